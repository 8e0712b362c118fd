/*
 * Keeps the server clock as a counter reading taken once by tqInitTimer and turns the ticks since
 * then into milliseconds. TimerProcess owns a platform timer queue that calls the static
 * TimerRoutine with the object as its parameter; TimerRoutine forwards to onTimer, which runs the
 * callback.
 */
#include "core/timer.h"

#include <atomic>
#include <cstdio>
#include <limits>

#include "core/console.h"
#include "core/log.h"
#include "core/platform/clock.h"
#include "core/platform/timer_queue.h"

namespace {

// Marks the clock as not started; tqInitTimer stores an origin only while the clock still holds
// this value.
constexpr int64_t notStarted = std::numeric_limits<int64_t>::min();
// Written once by tqInitTimer, read from any thread.
std::atomic<int64_t> clockOrigin{notStarted};

constexpr int firstExpiryMs = 1;

}  // namespace

void tqInitTimer() {
    int64_t expected = notStarted;
    // Only the first call can swap the sentinel for a counter reading; a later call finds expected
    // changed and logs instead.
    if (!clockOrigin.compare_exchange_strong(expected, platform::monotonicCounter()))
        logError(L"tqInitTimer was already initialized, please take care of this");
}

double tqGetTime() {
    const int64_t origin = clockOrigin.load(std::memory_order_relaxed);
    if (origin == notStarted) return 0.0;
    const int64_t elapsed = platform::monotonicCounter() - origin;
    // For example, 3,000,000 ticks at 10,000,000 ticks per second give 300 ms.
    return static_cast<double>(elapsed) * 1000.0 / static_cast<double>(platform::counterFrequency());
}

double tqGetPerformanceTime() { return tqGetTime(); }

void tqShutdownTimer() {}

void tqSleep(int32_t milliseconds) { platform::sleepMilliseconds(milliseconds); }

TimerProcess::TimerProcess(int32_t period, std::function<void()> callback, int32_t& error)
    : period(period), callback(std::move(callback)), queue(std::make_unique<platform::TimerQueue>()) {
    const int code = queue->start(&TimerProcess::TimerRoutine, this, firstExpiryMs, period);
    error = code;
    if (code != 0) {
        printConsole("CreateTimerQueue failed (%d)\n", code);
        return;
    }
    // Set only after the queue started without an error.
    timer = 1;
}

TimerProcess::~TimerProcess() {
    // Deleting the queue waits for a running callback, so the callback is
    // never called once it is released.
    queue.reset();
    callback = nullptr;
}

void TimerProcess::onTimer() { callback(); }

void TimerProcess::TimerRoutine(void* parameter, bool) {
    if (!parameter) {
        printConsole("TimerRoutine lpParam is NULL\n");
        return;
    }
    static_cast<TimerProcess*>(parameter)->onTimer();
}
