/*
 * Tests serverTick, the routine a timer calls once per period, and the timer that drives it. When
 * a tick finds the step still busy, it only counts a late step and logs the running count, unless
 * weekend-reset reporting is switched off. A tick that runs the step instead clears the count and
 * busy flag, publishes the current time to the server's clock, and runs the per-second update once
 * more than 1000 ms have passed since the last one. A timer that cannot start ends the process
 * with exit code 1.
 */
#include "server/step/server_tick.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/timer.h"
#include "server/race_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

namespace {



// The expected late-step line for a given running count, built with the same format string the
// server's log line is matched against.
std::wstring lateLine(int count) {
    wchar_t text[128];
    std::swprintf(text, 128, L"Server was running late for %d step(s), not enough CPU power", count);
    return text;
}

// serverTime refers to the in-process server's clock, so each test can read directly what a tick
// published.
class ServerTick : public ::testing::Test {
protected:
    LogCapture log;
    InProcessServer inProcess;
    RaceServer& server = inProcess.server();
    double& serverTime = inProcess.clock;
};

TEST_F(ServerTick, ATickThatFindsTheStepBusyCountsAndLogsItself) {
    RaceServerTestAccess::tick(server).stepBusy = 1;
    log.clear();
    // Three ticks while the flag is set give the counts 1, 2 and 3, one log line each.
    for (int i = 1; i <= 3; ++i) serverTick(server, 0.0, 3);
    EXPECT_EQ(server.tick.lateSteps, 3);
    EXPECT_EQ(server.tick.stepBusy, 1) << "a skipped tick leaves the busy flag alone";
    EXPECT_EQ(serverTime, 0.0) << "a skipped tick publishes no time";
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(lines[i].error);
        EXPECT_EQ(lines[i].text, lateLine(i + 1));
    }

    // While a weekend reset runs, skipped ticks are counted silently.
    RaceServerTestAccess::tick(server).reportLateSteps = false;
    // The count still rises to 4, but no fourth line is logged.
    serverTick(server, 0.0, 3);
    EXPECT_EQ(server.tick.lateSteps, 4);
    EXPECT_EQ(log.lines().size(), 3u);
    RaceServerTestAccess::tick(server).reportLateSteps = true;

    // The next tick that runs starts the count again.
    RaceServerTestAccess::tick(server).stepBusy = 0;
    // With the flag cleared, this tick runs the step and resets the count to 0. So setting the
    // flag again makes the next skipped tick log "1 step(s)" rather than 5.
    serverTick(server, 0.0, 3);
    EXPECT_EQ(server.tick.lateSteps, 0);
    EXPECT_EQ(server.tick.stepBusy, 0);
    RaceServerTestAccess::tick(server).stepBusy = 1;
    serverTick(server, 0.0, 3);
    EXPECT_EQ(log.lines().back().text, lateLine(1));
}

TEST_F(ServerTick, ARunningTickPublishesTheServerTime) {
    const double before = tqGetTime();
    serverTick(server, 0.0, 3);
    // The published time lies between tqGetTime before the tick and after it.
    EXPECT_GE(serverTime, before);
    EXPECT_LE(serverTime, tqGetTime());
    EXPECT_EQ(server.tick.stepBusy, 0);
}

TEST_F(ServerTick, PerSecondUpdateRunsOnlyAfterMoreThanASecond) {
    serverTick(server, 0.0, 3);
    const double now = serverTime;
    RaceServerTestAccess::tick(server).lastPerSecondUpdate = now + 10000.0;  // not due
    serverTick(server, 0.0, 3);
    EXPECT_EQ(server.tick.lastPerSecondUpdate, now + 10000.0);
    // 1001 ms is more than a second, so the update runs and records this tick's published time. A
    // last update 10000 ms in the future is never due, since the elapsed time is negative.
    RaceServerTestAccess::tick(server).lastPerSecondUpdate = now - 1001.0;  // due
    serverTick(server, 0.0, 3);
    EXPECT_EQ(server.tick.lastPerSecondUpdate, serverTime);
}

// Logs to standard error, where a death test can see it.
class StderrCore : public CoreImpl {
public:
    // All four print overrides write to stderr, because EXPECT_EXIT matches its pattern against
    // the child's standard error.
    void printChannel(int, const wchar_t* format, va_list args) override { vfwprintf(stderr, format, args); }
    void print(const wchar_t* format, va_list args) override { vfwprintf(stderr, format, args); }
    void printErrorChannel(int, const wchar_t* format, va_list args) override { vfwprintf(stderr, format, args); }
    void printError(const wchar_t* format, va_list args) override { vfwprintf(stderr, format, args); }
};

TEST(ServerTimer, ATimerThatCannotStartEndsTheProcessWithCode1) {
    // A fresh process: a child forked from one where earlier tests left
    // threads (the background writer) hangs in its exit waiting for them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The static core outlives the child's exit path. The expected message ends with the errno
    // value EINVAL, which the timer reports for the zero period.
    EXPECT_EXIT(
        {
            static StderrCore core;
            setActiveCore(&core);
            InProcessServer server;
            runServerTimer(server.server(), 0);  // a period the timer refuses
        },
        ::testing::ExitedWithCode(1), "TimerProcess failed with " + std::to_string(EINVAL));
}

}  // namespace
