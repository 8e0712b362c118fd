#include "core/platform/stop_signals.h"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "core/platform/thread_name.h"

namespace platform {

namespace {

// Every signal whose default action ends the process without a core dump
// and that a host may send by mistake or on purpose: each one stops the
// server in order instead. SIGALRM stays the crash report's own time limit
// (the crash handler sets it back to its default before it arms the alarm).
constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR};
// Ends nothing: a write to a peer or console that went away fails with
// EPIPE, and a write past the file-size limit fails with EFBIG; both are
// errors of that write.
constexpr int ignoredSignals[] = {SIGPIPE, SIGXFSZ};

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
        case SIGUSR1: return L"SIGUSR1";
        case SIGUSR2: return L"SIGUSR2";
        case SIGALRM: return L"SIGALRM";
        case SIGVTALRM: return L"SIGVTALRM";
        case SIGPROF: return L"SIGPROF";
        case SIGPWR: return L"SIGPWR";
        default: return L"a stop signal";
    }
}

void waitFor(sem_t& semaphore) {
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {
    }
}

void stopThread() {
    nameThisThread("stop signals");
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
    for (int signal : ignoredSignals) sigaction(signal, &ignore, nullptr);

    struct sigaction stop {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    // One handler at a time: a second signal of another kind waits until
    // the first has been noted.
    for (int signal : stopSignals) sigaddset(&stop.sa_mask, signal);
    stop.sa_flags = SA_RESTART;
    for (int signal : stopSignals) {
        // A signal that was ignored when the process started stays ignored,
        // as the starter asked (nohup, a daemon manager): a server started
        // by hand over SSH goes on when the session hangs up.
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(signal, &stop, nullptr);
    }
}

void setStopHandler(StopHandler handler) {
    StopHandler none = nullptr;
    if (stopHandler.compare_exchange_strong(none, handler)) sem_post(&handlerSet);
}

}  // namespace platform
