#include "core/platform/clock.h"

#include <sys/prctl.h>
#include <time.h>

#include <chrono>
#include <thread>

namespace platform {

namespace {

int64_t readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The timer slack a thread gets by default (50 µs); 1 ns asks for the
// closest wake-up the kernel gives.
constexpr unsigned long defaultTimerSlackNs = 50'000;
constexpr unsigned long fineTimerSlackNs = 1;

}  // namespace

int64_t monotonicCounter() { return readClock(CLOCK_MONOTONIC); }

int64_t counterFrequency() { return 1'000'000'000; }

uint32_t tickCount32() {
    return static_cast<uint32_t>(static_cast<uint64_t>(readClock(CLOCK_BOOTTIME) / 1'000'000));
}

void sleepMilliseconds(int32_t milliseconds) {
    if (milliseconds <= 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void raiseTimerResolution() { prctl(PR_SET_TIMERSLACK, fineTimerSlackNs, 0, 0, 0); }

void restoreTimerResolution() { prctl(PR_SET_TIMERSLACK, defaultTimerSlackNs, 0, 0, 0); }

}  // namespace platform
