// The running session's lap list and the frozen list it becomes at the
// session's end: the same laps in the same order either way, the frozen list
// untouched by what the session does afterwards, and the full blocks shared
// rather than copied.
#include "racing/records/lap_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tqRacing;

namespace {

Lap lapNumber(int n) {
    Lap lap;
    lap.carId = 1001 + n % 110;
    lap.lapTime = 90000 + n;
    lap.splits = {n, n + 1, n + 2};
    return lap;
}

std::vector<int32_t> lapTimes(const ClosedLaps& laps) {
    std::vector<int32_t> times;
    for (const Lap& lap : laps) times.push_back(lap.lapTime);
    return times;
}

std::vector<int32_t> firstTimes(int count) {
    std::vector<int32_t> times;
    for (int n = 0; n < count; ++n) times.push_back(90000 + n);
    return times;
}

}  // namespace

TEST(LapLogTest, HoldsTheLapsInOrderAcrossBlocksAndKeepsThemInPlace) {
    constexpr int kCount = 2 * static_cast<int>(LapLog::kBlockLaps) + 500;
    LapLog log;
    log.push_back(lapNumber(0));
    const Lap* first = &log[0];
    for (int n = 1; n < kCount; ++n) log.push_back(lapNumber(n));

    EXPECT_EQ(&log[0], first) << "a lap moved while the list grew";
    ASSERT_EQ(log.size(), static_cast<size_t>(kCount));
    std::vector<int32_t> walked;
    for (const Lap& lap : log) walked.push_back(lap.lapTime);
    EXPECT_EQ(walked, firstTimes(kCount));
    for (const size_t i : {size_t{0}, LapLog::kBlockLaps - 1, LapLog::kBlockLaps, size_t{kCount - 1}}) {
        EXPECT_EQ(log[i].lapTime, 90000 + static_cast<int32_t>(i));
        EXPECT_EQ(log[i].splits, (std::vector<int32_t>{static_cast<int32_t>(i), static_cast<int32_t>(i) + 1,
                                                       static_cast<int32_t>(i) + 2}));
    }
    EXPECT_EQ(log.back().lapTime, 90000 + kCount - 1);

    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(log.begin() == log.end());
    log.push_back(lapNumber(7));
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].lapTime, 90007);
}

// The sizes around a block's end: none, one lap, a block less one, a full
// block, a block and one, several blocks and a part.
TEST(LapLogTest, FreezingGivesTheSameLapsAndSharesOnlyFullBlocks) {
    const int block = static_cast<int>(LapLog::kBlockLaps);
    for (const int count : {0, 1, block - 1, block, block + 1, 3 * block + 17}) {
        SCOPED_TRACE(count);
        LapLog log;
        for (int n = 0; n < count; ++n) log.push_back(lapNumber(n));
        const ClosedLaps frozen = log.freeze();

        ASSERT_EQ(frozen.size(), static_cast<size_t>(count));
        EXPECT_EQ(lapTimes(frozen), firstTimes(count));
        for (int n = 0; n < count; ++n) {
            ASSERT_EQ(frozen[static_cast<size_t>(n)].lapTime, 90000 + n);
            const bool inFullBlock = n < count / block * block;
            EXPECT_EQ(&frozen[static_cast<size_t>(n)] == &log[static_cast<size_t>(n)], inFullBlock)
                << "lap " << n << (inFullBlock ? " was copied" : " of the unfinished block is shared");
        }
    }
}

TEST(LapLogTest, AFrozenListStaysAsItWasWhateverTheSessionDoesAfterwards) {
    const int block = static_cast<int>(LapLog::kBlockLaps);
    LapLog log;
    for (int n = 0; n < block + 10; ++n) log.push_back(lapNumber(n));
    const ClosedLaps frozen = log.freeze();
    const ClosedLaps copy = frozen;
    EXPECT_EQ(copy.shared(), frozen.shared()) << "a copy holds the same list";

    // Laps close after the end, in the unfinished block and in new ones;
    // laps are changed in a shared full block and in the unfinished one.
    for (int n = block + 10; n < 3 * block; ++n) log.push_back(lapNumber(n));
    log.change(5).lapTime = 1;
    log.change(static_cast<size_t>(block) + 3).lapTime = 2;

    EXPECT_EQ(log[5].lapTime, 1);
    EXPECT_EQ(log[static_cast<size_t>(block) + 3].lapTime, 2);
    EXPECT_EQ(log[6].lapTime, 90006) << "the copied block keeps its other laps";
    EXPECT_EQ(log.size(), static_cast<size_t>(3 * block));
    EXPECT_EQ(lapTimes(frozen), firstTimes(block + 10));

    // The session's list let go of, the frozen one lives on.
    log.clear();
    EXPECT_EQ(lapTimes(copy), firstTimes(block + 10));
}

TEST(LapLogTest, AListOfOneBlockFromAVectorReadsAndCopiesBack) {
    std::vector<Lap> laps;
    for (int n = 0; n < 3000; ++n) laps.push_back(lapNumber(n));
    const ClosedLaps closed{std::vector<Lap>(laps)};
    ASSERT_EQ(closed.size(), 3000u);
    EXPECT_EQ(closed[2999].lapTime, 92999);
    EXPECT_EQ(lapTimes(closed), firstTimes(3000));
    const std::vector<Lap> back = closed.copy();
    ASSERT_EQ(back.size(), 3000u);
    EXPECT_EQ(back[1234].splits, laps[1234].splits);

    const ClosedLaps none;
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(none.begin() == none.end());
    EXPECT_TRUE(none.copy().empty());
    EXPECT_EQ(none.shared(), nullptr);
}

// Both lists grow after the copy, into what was the one unfinished block;
// each keeps its own laps and its own size, and a lap changed in a shared
// full block changes only the list it was changed in. The sizes around a
// block's end, as for freezing.
TEST(LapLogTest, ACopyOwnsItsUnfinishedBlockAndSharesNoChange) {
    const int block = static_cast<int>(LapLog::kBlockLaps);
    for (const int count : {0, 1, block - 1, block, block + 1, 2 * block + 7}) {
        SCOPED_TRACE(count);
        LapLog log;
        for (int n = 0; n < count; ++n) log.push_back(lapNumber(n));
        LapLog copy(log);
        LapLog assigned;
        assigned.push_back(lapNumber(500));
        assigned = log;

        log.push_back(lapNumber(count));
        copy.push_back(lapNumber(count + 1));
        copy.push_back(lapNumber(count + 2));
        if (count > 0) copy.change(0).lapTime = 1;

        std::vector<int32_t> expectLog = firstTimes(count + 1);
        std::vector<int32_t> expectCopy = firstTimes(count);
        expectCopy.push_back(90000 + count + 1);
        expectCopy.push_back(90000 + count + 2);
        if (count > 0) expectCopy[0] = 1;
        std::vector<int32_t> walkedLog, walkedCopy, walkedAssigned;
        for (const Lap& lap : log) walkedLog.push_back(lap.lapTime);
        for (const Lap& lap : copy) walkedCopy.push_back(lap.lapTime);
        for (const Lap& lap : assigned) walkedAssigned.push_back(lap.lapTime);
        EXPECT_EQ(walkedLog, expectLog);
        EXPECT_EQ(log.size(), walkedLog.size());
        EXPECT_EQ(walkedCopy, expectCopy);
        EXPECT_EQ(copy.size(), walkedCopy.size());
        EXPECT_EQ(walkedAssigned, firstTimes(count));
        EXPECT_EQ(assigned.size(), static_cast<size_t>(count));

        LapLog moved(std::move(copy));
        EXPECT_EQ(moved.size(), expectCopy.size());
        EXPECT_TRUE(copy.empty());  // NOLINT: the moved-from list is specified as empty
        EXPECT_TRUE(copy.begin() == copy.end());
    }
}

// A frozen list read and dropped on another thread, which says it is done
// through a relaxed flag only: nothing orders its reads before a write in
// place, so the change goes to a copy of the block all the same, and from
// then on to that copy in place. A block never handed out is changed in
// place from the start.
TEST(LapLogTest, AChangeWritesInPlaceOnlyInABlockNeverHandedOut) {
    const int block = static_cast<int>(LapLog::kBlockLaps);
    LapLog log;
    for (int n = 0; n < 2 * block; ++n) log.push_back(lapNumber(n));
    const Lap* unshared = &log[5];
    log.change(5).lapTime = 1;
    EXPECT_EQ(&log[5], unshared) << "a block no one else ever held was copied";

    const Lap* handedOutLap = &log[static_cast<size_t>(block) + 5];
    ClosedLaps handed = log.freeze();
    std::atomic<bool> dropped{false};
    std::atomic<long long> sum{0};
    std::thread writer([&] {
        ClosedLaps mine = std::move(handed);
        long long s = 0;
        for (const Lap& lap : mine) s += lap.lapTime;
        sum.store(s, std::memory_order_relaxed);
        mine = ClosedLaps();
        dropped.store(true, std::memory_order_relaxed);
    });
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    log.change(static_cast<size_t>(block) + 5).lapTime = 2;
    writer.join();
    const Lap* copied = &log[static_cast<size_t>(block) + 5];
    EXPECT_NE(copied, handedOutLap) << "a block handed out to another thread was written in place";
    EXPECT_EQ(log[static_cast<size_t>(block) + 5].lapTime, 2);
    EXPECT_EQ(log[static_cast<size_t>(block) + 6].lapTime, 90000 + block + 6);
    log.change(static_cast<size_t>(block) + 6).lapTime = 3;
    EXPECT_EQ(&log[static_cast<size_t>(block) + 6], copied + 1) << "the list's own copy was copied again";

    long long expected = 0;
    for (int n = 0; n < 2 * block; ++n) expected += n == 5 ? 1 : 90000 + n;
    EXPECT_EQ(sum.load(), expected);
}
