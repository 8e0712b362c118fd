#include "core/platform/stop_signals.h"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

namespace platform {

namespace {

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> caughtSignal{0};
std::atomic<StopHandler> stopHandler{nullptr};
sem_t signalCame;
sem_t handlerSet;

// Async-signal-safe only: an atomic exchange, sem_post, sigaction, raise.
void onStopSignal(int signal) {
    int none = 0;
    if (caughtSignal.compare_exchange_strong(none, signal)) {
        sem_post(&signalCame);
        return;
    }
    // A second stop: the default action, which ends the process once this
    // handler returns and the signal is unblocked.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

const wchar_t* signalName(int signal) {
    switch (signal) {
        case SIGTERM: return L"SIGTERM";
        case SIGINT: return L"SIGINT";
        case SIGHUP: return L"SIGHUP";
        default: return L"a stop signal";
    }
}

void waitFor(sem_t& semaphore) {
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {
    }
}

void stopThread() {
    waitFor(signalCame);
    waitFor(handlerSet);
    stopHandler.load()(signalName(caughtSignal.load()));
}

}  // namespace

void catchStopSignals() {
    sem_init(&signalCame, 0, 0);
    sem_init(&handlerSet, 0, 0);
    std::thread(stopThread).detach();

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    // One handler at a time: a second signal of another kind waits until
    // the first has been noted.
    for (int signal : stopSignals) sigaddset(&stop.sa_mask, signal);
    stop.sa_flags = SA_RESTART;
    for (int signal : stopSignals) sigaction(signal, &stop, nullptr);
}

void setStopHandler(StopHandler handler) {
    StopHandler none = nullptr;
    if (stopHandler.compare_exchange_strong(none, handler)) sem_post(&handlerSet);
}

}  // namespace platform
