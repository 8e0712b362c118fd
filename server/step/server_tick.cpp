#include "server/step/server_tick.h"

#include <atomic>

#include "core/log.h"
#include "core/platform/process.h"
#include "core/platform/stop_signals.h"
#include "core/timer.h"
#include "server/race_server.h"

namespace {

// Nothing in the server installs it: only test builds do.
std::atomic<StepHook> stepHook{nullptr};
std::atomic<StepHook> stepStartHook{nullptr};

// Set once a stop has begun: from then on no tick runs a step.
std::atomic<bool> stopping{false};
std::atomic<RaceServer*> stoppingServer{nullptr};
// A step that hangs must not keep the files from being written.
constexpr int32_t kStepEndWaitMs = 5000;

void stopServer(const wchar_t* signalName) {
    logMessage(L"Stopping on %s: no further steps, writing the queued files", signalName);
    stopping.store(true);
    if (RaceServer* server = stoppingServer.load()) {
        // Taking the step's flag waits for the step that runs now, if any.
        bool stepHeld = false;
        for (int32_t waited = 0; waited < kStepEndWaitMs && !stepHeld; ++waited) {
            stepHeld = server->takeStepFlag();
            if (!stepHeld) tqSleep(1);
        }
        // No step runs from here on, so the race state is this thread's:
        // the session that runs now goes to a file before the process ends.
        if (stepHeld) server->dumpUnfinishedSession(L"the server stops");
    }
    // A lost file makes the exit code kFilesLostExitCode.
    platform::exitProcess(0);
}

}  // namespace

void setStepHook(StepHook hook) { stepHook.store(hook); }
void setStepStartHook(StepHook hook) { stepStartHook.store(hook); }

void stopOnSignals(RaceServer& server) {
    stoppingServer.store(&server);
    platform::setStopHandler(&stopServer);
}

void runServerTimer(RaceServer& server, int32_t period) {
    const double timerStartTime = tqGetTime();
    int32_t error = 0;
    TimerProcess timer(period, [&server, timerStartTime, period] { serverTick(server, timerStartTime, period); },
                       error);
    if (error != 0) {
        logError(L"TimerProcess failed with %d", error);
        platform::exitProcess(1);
    }
    stopOnSignals(server);
    // The steps run on the timer's threads and a stop ends the process from
    // the signal thread: this one only has to stay, without waking.
    for (;;) tqSleep(3'600'000);
}

void serverTick(RaceServer& server, double timerStartTime, int32_t period) {
    if (stopping.load()) return;
    if (!server.takeStepFlag()) {
        if (stopping.load()) return;  // the stop holds the step's flag
        const int32_t late = server.tick_.lateSteps.fetch_add(1) + 1;
        if (server.tick_.reportLateSteps.load())
            logMessage(L"Server was running late for %d step(s), not enough CPU power", late);
        return;
    }
    server.tick_.lateSteps.store(0);
    const double now = tqGetTime();
    std::atomic_ref<double>(*server.process.serverTime).store(now, std::memory_order_relaxed);
    if (const StepHook hook = stepStartHook.load(std::memory_order_relaxed)) hook();
    server.step(now - timerStartTime, static_cast<double>(period));
    if (const StepHook hook = stepHook.load(std::memory_order_relaxed)) hook();
    if (now - server.tick_.lastPerSecondUpdate > 1000.0) {
        server.perSecondUpdate();
        server.tick_.lastPerSecondUpdate = now;
    }
    server.tick_.stepBusy.store(0);
}

void RaceServer::pauseLateStepReports() { tick_.reportLateSteps = false; }

void RaceServer::resumeLateStepReports() { tick_.reportLateSteps = true; }

bool RaceServer::takeStepFlag() {
    uint8_t idle = 0;
    return tick_.stepBusy.compare_exchange_strong(idle, 1);
}
