#include "server/server_tick.h"

#include <atomic>
#include <cstdlib>

#include "core/log.h"
#include "core/platform/process.h"
#include "core/timer.h"
#include "server/race_server.h"

namespace {

// Test-only: BVL_TEST_SLOW_STEP_MS=n makes every 100th tick take n ms more,
// so the end-to-end tests can watch the late-step lines of the real server.
// Unset (the normal case) it costs one relaxed load per tick.
std::atomic<int32_t> testSlowStepMs{0};
int testTickCount = 0;  // touched only inside a running tick
constexpr int testSlowStepEvery = 100;

int32_t readTestSlowStep() {
    const char* value = std::getenv("BVL_TEST_SLOW_STEP_MS");
    if (!value) return 0;
    const long ms = std::strtol(value, nullptr, 10);
    return ms > 0 && ms <= 1000 ? static_cast<int32_t>(ms) : 0;
}

}  // namespace

void runServerTimer(RaceServer& server, int32_t period) {
    testSlowStepMs.store(readTestSlowStep());
    const double timerStartTime = tqGetTime();
    int32_t error = 0;
    TimerProcess timer(period, [&server, timerStartTime, period] { serverTick(server, timerStartTime, period); },
                       error);
    if (error != 0) {
        logError(L"TimerProcess failed with %d", error);
        platform::exitProcess(1);
    }
    for (;;) tqSleep(10);
}

void serverTick(RaceServer& server, double timerStartTime, int32_t period) {
    uint8_t idle = 0;
    if (!server.stepBusy.compare_exchange_strong(idle, 1)) {
        const int32_t late = server.lateSteps.fetch_add(1) + 1;
        if (server.reportLateSteps.load())
            logMessage(L"Server was running late for %d step(s), not enough CPU power", late);
        return;
    }
    server.lateSteps.store(0);
    const double now = tqGetTime();
    std::atomic_ref<double>(*server.serverTime).store(now, std::memory_order_relaxed);
    server.step(now - timerStartTime, static_cast<double>(period));
    if (const int32_t slow = testSlowStepMs.load(std::memory_order_relaxed); slow > 0) {
        if (++testTickCount % testSlowStepEvery == 0) tqSleep(slow);
    }
    if (now - server.lastPerSecondUpdate > 1000.0) {
        server.perSecondUpdate();
        server.lastPerSecondUpdate = now;
    }
    server.stepBusy.store(0);
}
