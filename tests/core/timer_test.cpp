#include "core/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;

TEST(Clock, StartsNearZeroAndNeverGoesBack) {
    tqInitTimer();
    double previous = tqGetTime();
    EXPECT_GE(previous, 0.0);
    for (int i = 0; i < 10000; ++i) {
        const double now = tqGetTime();
        ASSERT_GE(now, previous);
        previous = now;
    }
    EXPECT_GE(tqGetPerformanceTime(), previous);
}

TEST(Clock, ASecondInitLogsAnErrorAndKeepsTheOrigin) {
    tqInitTimer();
    const double before = tqGetTime();
    std::this_thread::sleep_for(20ms);
    LogCapture log;
    tqInitTimer();
    const double after = tqGetTime();
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].error);
    EXPECT_EQ(log.lines()[0].text, L"tqInitTimer was already initialized, please take care of this");
    EXPECT_GE(after - before, 19.0) << "the origin must stay that of the first call";
}

TEST(Clock, SleepWaitsAtLeastTheGivenTime) {
    tqInitTimer();
    const double start = tqGetTime();
    tqSleep(15);
    EXPECT_GE(tqGetTime() - start, 14.9);
}

struct CallLog {
    std::mutex mutex;
    std::vector<double> starts;
    std::vector<double> ends;
    std::vector<std::thread::id> threads;
    int count() {
        std::lock_guard lock(mutex);
        return static_cast<int>(starts.size());
    }
};

TEST(TimerProcess, FirstCallAfterOneMillisecondThenEveryPeriod) {
    tqInitTimer();
    CallLog calls;
    const double created = tqGetTime();
    {
        int32_t error = -1;
        TimerProcess timer(3, [&] {
            std::lock_guard lock(calls.mutex);
            calls.starts.push_back(tqGetTime());
        }, error);
        ASSERT_EQ(error, 0);
        ASSERT_TRUE(waitUntil([&] { return calls.count() >= 101; }, 10s));
    }
    const std::vector<double> starts = calls.starts;
    const double first = starts[0] - created;
    EXPECT_GE(first, 0.95);
    EXPECT_LT(first, 250.0);
    // The deadlines are counted from the start, 1 ms + 3 ms * i: a call may
    // come late by scheduling delay but never early, and lateness does not
    // add up.
    for (size_t i = 0; i < starts.size(); ++i)
        ASSERT_GE(starts[i] - created, 1.0 + 3.0 * static_cast<double>(i) - 0.05) << "call " << i;
    EXPECT_LT(starts[100] - created, 2000.0);
    // And not late by design: most calls follow the one before by the period.
    std::vector<double> spacing;
    for (size_t i = 1; i < starts.size(); ++i) spacing.push_back(starts[i] - starts[i - 1]);
    std::sort(spacing.begin(), spacing.end());
    EXPECT_NEAR(spacing[spacing.size() / 2], 3.0, 1.0);
}

TEST(TimerProcess, TheFirstCallDoesNotWaitForAPeriod) {
    tqInitTimer();
    std::atomic<double> first{-1.0};
    const double created = tqGetTime();
    {
        int32_t error = -1;
        TimerProcess timer(1000, [&] {
            double none = -1.0;
            first.compare_exchange_strong(none, tqGetTime());
        }, error);
        ASSERT_EQ(error, 0);
        ASSERT_TRUE(waitUntil([&] { return first.load() >= 0.0; }, 10s));
    }
    EXPECT_LT(first.load() - created, 500.0) << "the first call comes 1 ms after construction";
}

// Runs a 3 ms timer whose first call takes `slow`, until `count` calls have
// begun: each call's start and thread, and its end, go into the log.
void runWithASlowFirstCall(CallLog& calls, std::chrono::milliseconds slow, int count) {
    std::atomic<int> index{0};
    int32_t error = -1;
    TimerProcess timer(3, [&] {
        const int i = index++;
        const double start = tqGetTime();
        {
            std::lock_guard lock(calls.mutex);
            calls.starts.push_back(start);
            calls.threads.push_back(std::this_thread::get_id());
        }
        if (i == 0) std::this_thread::sleep_for(slow);
        std::lock_guard lock(calls.mutex);
        calls.ends.push_back(tqGetTime());
    }, error);
    ASSERT_EQ(error, 0);
    ASSERT_TRUE(waitUntil([&] { return calls.count() >= count; }, 20s));
}

TEST(TimerProcess, ASlowCallDoesNotDelayTheNextOnes) {
    tqInitTimer();
    CallLog calls;
    runWithASlowFirstCall(calls, 60ms, 20);
    if (HasFatalFailure()) return;
    std::lock_guard lock(calls.mutex);
    const double slowStart = calls.starts[0];
    const double slowEnd = *std::max_element(calls.ends.begin(), calls.ends.end());
    int during = 0;
    for (size_t i = 1; i < calls.starts.size(); ++i) {
        if (calls.starts[i] < slowStart + 60.0) {
            ++during;
            EXPECT_NE(calls.threads[i], calls.threads[0]) << "an overlapping call runs on another thread";
        }
    }
    EXPECT_GE(during, 3) << "calls go on while the slow one sleeps";
    EXPECT_GE(slowEnd, slowStart + 60.0);
}

// Once a slow call has made the pool grow, calls that do not overlap go
// back to one thread (the one that went idle last) instead of passing from
// worker to worker, each on a core whose caches hold none of the step.
TEST(TimerProcess, CallsThatDoNotOverlapStayOnOneThread) {
    tqInitTimer();
    CallLog calls;
    runWithASlowFirstCall(calls, 30ms, 160);
    if (HasFatalFailure()) return;
    std::lock_guard lock(calls.mutex);
    const std::vector<std::thread::id>& all = calls.threads;
    ASSERT_GE(std::set<std::thread::id>(all.begin(), all.end()).size(), 2u) << "the slow call made the pool grow";
    // The last 100 calls, well after the slow one: a switch only where a
    // call was held up on a loaded machine.
    int switches = 0;
    for (size_t i = all.size() - 99; i < all.size(); ++i) switches += all[i] != all[i - 1] ? 1 : 0;
    EXPECT_LE(switches, 10);
}

// The sleeps ended (voluntary switches) by the timer's own threads so far.
long timerThreadWakes() {
    long wakes = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "timer" && name != "timer worker") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) wakes += std::stol(line.substr(line.find(':') + 1));
    }
    return wakes;
}

// A deadline whose call comes in time wakes the thread that runs it and no
// other: each thread woken costs a switch, and on a virtual machine a wake
// across cores costs more than a short step.
TEST(TimerProcess, ACallThatComesInTimeWakesOneThread) {
    tqInitTimer();
    std::atomic<int> calls{0};
    std::atomic<long> wakesAtTen{-1};
    std::atomic<long> wakesAtTwoHundredTen{-1};
    {
        int32_t error = -1;
        TimerProcess timer(3, [&] {
            const int call = ++calls;
            if (call == 10) wakesAtTen = timerThreadWakes();
            if (call == 210) wakesAtTwoHundredTen = timerThreadWakes();
        }, error);
        ASSERT_EQ(error, 0);
        ASSERT_TRUE(waitUntil([&] { return wakesAtTwoHundredTen.load() >= 0; }, 20s));
    }
    const long perTwoHundredCalls = wakesAtTwoHundredTen - wakesAtTen;
    // One wake a call, and some to spare for a loaded machine.
    EXPECT_LE(perTwoHundredCalls, 300) << "two threads woken for each call";
}

TEST(TimerProcess, DestructorWaitsForARunningCallAndNoCallFollows) {
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    {
        int32_t error = -1;
        TimerProcess timer(3, [&] {
            if (calls++ != 0) return;
            inside = true;
            std::this_thread::sleep_for(50ms);
            finished = true;
        }, error);
        ASSERT_EQ(error, 0);
        ASSERT_TRUE(waitUntil([&] { return inside.load(); }, 10s));
    }
    EXPECT_TRUE(finished) << "the destructor returned while a call was running";
    const int after = calls;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls, after);
}

TEST(TimerProcess, AnInvalidPeriodReportsTheErrorCode) {
    StdoutCapture console;
    int32_t error = 0;
    bool called = false;
    {
        TimerProcess timer(0, [&] { called = true; }, error);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(called);
    EXPECT_EQ(console.finish(), "CreateTimerQueue failed (" + std::to_string(EINVAL) + ")\n");
}

TEST(TimerProcess, RoutineWithoutParameterOnlyComplains) {
    StdoutCapture console;
    TimerProcess::TimerRoutine(nullptr, true);
    EXPECT_EQ(console.finish(), "TimerRoutine lpParam is NULL\n");
}

}  // namespace
