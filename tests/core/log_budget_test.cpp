// The budget of a log line that outsiders can repeat: a few lines a second,
// the rest counted and summed up once their second is over.
#include "core/log_budget.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "tests/support/log_capture.h"

namespace {

// Writes the line when the budget allows it.
void offer(LogBudget& budget, double now) {
    if (budget.allow(now)) logMessage(L"the line");
}

TEST(LogBudgetTest, WritesTheFirstLinesOfASecondAndSumsUpTheRest) {
    LogCapture log;
    LogBudget budget(L"test lines", 3);
    for (int i = 0; i < 1000; ++i) offer(budget, 5000.0 + i * 0.5);  // 1000 in half a second
    EXPECT_EQ(log.count(L"the line"), 3);
    EXPECT_EQ(log.count(L"more lines"), 0);  // the second is not over yet
    offer(budget, 6000.0);                   // the next second starts
    EXPECT_EQ(log.count(L"the line"), 4);
    EXPECT_EQ(log.count(L"997 more lines of test lines were not logged in the last second"), 1);
    EXPECT_EQ(budget.heldBackTotal(), 997);
}

TEST(LogBudgetTest, FlushSumsUpASecondThatEndedWithoutAnotherLine) {
    LogCapture log;
    LogBudget budget(L"test lines", 2);
    for (int i = 0; i < 10; ++i) offer(budget, 100.0);
    budget.flush(600.0);  // still the same second
    EXPECT_EQ(log.count(L"more lines"), 0);
    budget.flush(1100.0);
    EXPECT_EQ(log.count(L"8 more lines of test lines"), 1);
    budget.flush(5000.0);  // nothing held back since
    EXPECT_EQ(log.count(L"more lines"), 1);
    // A quiet stretch writes nothing, and the next burst has its full budget.
    for (int i = 0; i < 2; ++i) offer(budget, 9000.0);
    EXPECT_EQ(log.count(L"the line"), 4);
}

TEST(LogBudgetTest, ASteadyTrickleBelowTheBudgetIsWrittenInFull) {
    LogCapture log;
    LogBudget budget(L"test lines", 5);
    for (int i = 0; i < 100; ++i) offer(budget, i * 250.0);  // 4 a second
    EXPECT_EQ(log.count(L"the line"), 100);
    EXPECT_EQ(budget.heldBackTotal(), 0);
}

TEST(LogBudgetTest, AClockThatGoesBackStartsANewSecond) {
    LogCapture log;
    LogBudget budget(L"test lines", 1);
    offer(budget, 10000.0);
    offer(budget, 10000.0);
    offer(budget, 20.0);
    EXPECT_EQ(log.count(L"the line"), 2);
    EXPECT_EQ(log.count(L"1 more lines of test lines"), 1);
}

// Per source: a burst, then a steady rate, each source apart; the held-back
// lines of a source summed up once a second with its address; past the
// bound on sources the others share one budget; full sources are forgotten.
TEST(SourceLogBudgetTest, EachSourceHasABurstAndARateOfItsOwn) {
    LogCapture log;
    SourceLogBudget budget(L"test lines", 10, 2, 3);
    const uint32_t a = 0x0200007F, b = 0x0300007F;  // 127.0.0.2, 127.0.0.3 in network order
    int fromA = 0;
    for (int i = 0; i < 100; ++i) fromA += budget.allow(a, 1000.0);
    EXPECT_EQ(fromA, 10);
    EXPECT_TRUE(budget.allow(b, 1000.0)) << "another source is not held back";
    EXPECT_EQ(budget.heldBackTotal(), 90);
    EXPECT_EQ(log.count(L"more lines"), 0) << "summed up after its second";
    budget.flush(2000.0);
    EXPECT_EQ(log.count(L"90 more lines of test lines from 127.0.0.2 were not logged in the last second"), 1);
    // One second at two lines a second.
    int refilled = 0;
    for (int i = 0; i < 100; ++i) refilled += budget.allow(a, 2000.0);
    EXPECT_EQ(refilled, 2);
    budget.flush(2500.0);
    EXPECT_EQ(log.count(L"more lines of test lines from 127.0.0.2"), 1) << "at most once a second";
    budget.flush(3000.0);
    EXPECT_EQ(log.count(L"98 more lines of test lines from 127.0.0.2"), 1);

    // Past three sources the rest share one budget.
    EXPECT_EQ(budget.sourcesKept(), 1u) << "127.0.0.3 was full again and forgotten";
    budget.allow(0x0400007F, 3000.0);
    budget.allow(0x0500007F, 3000.0);
    int others = 0;
    for (uint32_t host = 6; host < 100; ++host) others += budget.allow((host << 24) | 0x7F, 3000.0);
    EXPECT_EQ(others, 10);
    EXPECT_EQ(budget.sourcesKept(), 3u);
    budget.flush(4000.0);
    EXPECT_EQ(log.count(L"84 more lines of test lines from other addresses"), 1);
    // Once full again, a source is forgotten.
    budget.flush(60000.0);
    EXPECT_EQ(budget.sourcesKept(), 0u);
}

// However many sources: all of them together write no more than the
// budget in all, a few of them are summed up by name each second and the
// rest in one line.
TEST(SourceLogBudgetTest, ManySourcesShareABudgetInAllAndASummaryLine) {
    LogCapture log;
    SourceLogBudget budget(L"test lines", 10, 1, 10000, 100, 20);
    int written = 0;
    for (uint32_t host = 1; host <= 5000; ++host)
        for (int i = 0; i < 3; ++i) written += budget.allow((host << 8) | 0x7F, 1000.0);
    EXPECT_EQ(written, 100) << "the burst in all";
    budget.flush(2000.0);
    EXPECT_EQ(log.count(L"more lines of test lines from 127."), SourceLogBudget::kNamedSummariesPerSecond);
    EXPECT_EQ(log.count(L"more addresses were not logged in the last second"), 1);
    const size_t linesAfterOneSecond = log.lines().size();
    written = 0;
    for (double now = 2000.0; now < 12000.0; now += 10.0) {
        for (uint32_t host = 1; host <= 50; ++host) written += budget.allow((host << 8) | 0x7F, now);
        budget.flush(now);
    }
    EXPECT_LE(written, 20 * 10 + 20) << "ten seconds at twenty lines a second";
    EXPECT_LE(log.lines().size() - linesAfterOneSecond,
              static_cast<size_t>(11 * (SourceLogBudget::kNamedSummariesPerSecond + 1)))
        << "a few summary lines a second";
}

}  // namespace
