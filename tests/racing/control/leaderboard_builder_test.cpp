// The leaderboard builder: race order, best-lap order, the per-car timing,
// the line contents and totals, the session result dump, and a race from
// the start to the finish.
#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "racing/control/official_timing.h"

using namespace tqRacing;

namespace {

// Flag bits the tests pass in or read back from lastLapFlags. The other bit values below (0x1000,
// 0x2000, 0x0080) appear only as literals in the cases that need them.
constexpr uint16_t kHasCut = 0x0001;
constexpr uint16_t kIsRetired = 0x0040;
constexpr uint16_t kSessionOver = 0x0400;

// A car whose race number is its id less 1000 (1001 gives 1) and whose drivers are named
// D<id>_<index>, e.g. L"D1001_2" for the third driver. This lets a test tell from a line's name
// which driver it shows.
CarEntry car(int32_t id, int drivers = 1) {
    CarEntry entry;
    entry.carId = id;
    entry.raceNumber = id - 1000;
    for (int d = 0; d < drivers; ++d) {
        DriverEntry driver;
        driver.firstName = L"D" + std::to_wstring(id) + L"_" + std::to_wstring(d);
        entry.drivers.push_back(driver);
    }
    return entry;
}

// One closed lap of three equal splits, ending at end.
void closedLap(OfficialTiming& timing, int32_t carId, double end, int32_t lapTime = 90000, uint16_t flags = 0,
               int32_t driver = 0) {
    // Integer division gives the first two splits and the third takes the remainder, so the splits
    // always sum to lapTime: 92000 gives 30666, 30666, 30668. The splits land 2 ms and 1 ms before
    // end, and the lap closes at end itself.
    const int32_t split = lapTime / 3;
    timing.addSplit(carId, driver, split, 0, end - 2.0, 0);
    timing.addSplit(carId, driver, split, 1, end - 1.0, 0);
    timing.addSplit(carId, driver, lapTime - 2 * split, 2, end, 0);
    timing.addLap(carId, driver, lapTime, end, 0.0f, flags);
}

// n laps of the given time, the last one ending at end.
void closedLaps(OfficialTiming& timing, int32_t carId, int n, double end, int32_t lapTime = 90000) {
    // Laps are added oldest first, each ending i lap times before end: n = 3 and end E give laps
    // ending at E − 180000, E − 90000 and E.
    for (int i = n - 1; i >= 0; --i) closedLap(timing, carId, end - i * lapTime, lapTime);
}

void openSplits(OfficialTiming& timing, int32_t carId, int n, double last, uint16_t flags = 0, int32_t driver = 0) {
    // Splits of an unfinished lap, 30000 each, with indices 0 to n − 1, spaced 1 ms apart with the
    // last at last. For example, n = 2 and last = L give splits at L − 1 and L.
    for (int k = 0; k < n; ++k) timing.addSplit(carId, driver, 30000, k, last - (n - 1 - k), flags);
}

// Car ids in board order, the form every order expectation below is written in.
std::vector<int32_t> order(const Leaderboard& board) {
    std::vector<int32_t> ids;
    for (const LeaderboardLine& line : board.leaderBoardLines) ids.push_back(line.car.carId);
    return ids;
}

// A race start that is marked as set. A default TimestampStruct is used wherever a test wants no
// start.
TimestampStruct startAt(double value) {
    TimestampStruct start;
    start.isSet = true;
    start.value = value;
    return start;
}

// One ordering case: the session type, whether post-race time is added, the grid passed to the
// build, the timing fed to cars 1001 to 1003, and the expected order of their ids.
struct OrderCase {
    const char* name;
    SessionType type;
    bool addPostRaceTime;
    std::vector<int32_t> grid;
    std::function<void(OfficialTiming&)> setup;
    std::vector<int32_t> expected;
};

class LeaderboardOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(LeaderboardOrderTest, PutsTheCarsInOrder) {
    const OrderCase& c = GetParam();
    // Three splits per lap. Every case starts from the same three cars added in id order, and the
    // Hotstint case expects that order back when nothing else decides.
    OfficialTiming timing(3, 1.0f);
    for (int32_t id : {1001, 1002, 1003}) timing.addCar(car(id));
    c.setup(timing);
    // The last argument false keeps disconnected cars in the board, though all three cars are
    // connected here.
    const Leaderboard board = timing.buildLeaderboard(c.type, c.addPostRaceTime, startAt(0.0), c.grid, false);
    EXPECT_EQ(order(board), c.expected);
}

// Large enough that the first of twelve 90000 ms laps ending here closes at a positive time:
// 1000000 − 11 × 90000 = 10000.
const double kEnd = 1000000.0;

INSTANTIATE_TEST_SUITE_P(
    Race, LeaderboardOrderTest,
    ::testing::Values(
        OrderCase{"MoreLapsAheadWhateverTheTime", SessionType::Race, false, {}, [](OfficialTiming& t) {
                      // Lap count alone decides: 10, 9 and 8 laps give 1002, 1001, 1003, even
                      // though 1002 finished last in time.
                      closedLaps(t, 1001, 9, kEnd - 50000);
                      closedLaps(t, 1002, 10, kEnd);
                      closedLaps(t, 1003, 8, kEnd - 90000);
                  }, {1002, 1001, 1003}},
        OrderCase{"MoreSplitsAheadOnTheSameLap", SessionType::Race, false, {}, [](OfficialTiming& t) {
                      // 1001 and 1002 both have 10 laps, so 1001's one open split puts it ahead.
                      // 1003 has two splits but no closed lap and comes last.
                      closedLaps(t, 1001, 10, kEnd - 80000);
                      closedLaps(t, 1002, 10, kEnd - 90000);
                      openSplits(t, 1001, 1, kEnd);
                      openSplits(t, 1003, 2, kEnd + 10);
                  }, {1001, 1002, 1003}},
        OrderCase{"EarlierLatestSplitAhead", SessionType::Race, false, {}, [](OfficialTiming& t) {
                      // Every car has four laps and two open splits, so the time of the latest
                      // split decides: 1003 at kEnd + 29990, then 1001 at + 30000, then 1002 at +
                      // 30010.
                      closedLaps(t, 1001, 4, kEnd);
                      closedLaps(t, 1002, 4, kEnd - 20);
                      closedLaps(t, 1003, 4, kEnd);
                      openSplits(t, 1001, 2, kEnd + 30000);
                      openSplits(t, 1002, 2, kEnd + 30010);
                      openSplits(t, 1003, 2, kEnd + 29990);
                  }, {1003, 1001, 1002}},
        OrderCase{"PostRaceTimeMovesACarBehind", SessionType::Race, true, {}, [](OfficialTiming& t) {
                      // All three finish 5 laps. 1001's post-race value 5 counts as 5000 ms, which
                      // puts its kEnd + 5000 between 1002 at kEnd + 4999 and 1003 at kEnd + 5001.
                      closedLaps(t, 1001, 5, kEnd);
                      closedLaps(t, 1002, 5, kEnd + 4999);
                      closedLaps(t, 1003, 5, kEnd + 5001);
                      t.addPenalty(1001, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 1.0, 5, true);
                  }, {1002, 1001, 1003}},
        OrderCase{"PostRaceTimeLeftOutWhenNotAsked", SessionType::Race, false, {}, [](OfficialTiming& t) {
                      // The same timing with addPostRaceTime false: the penalty is not applied,
                      // and 1001 stays ahead on its earlier finish.
                      closedLaps(t, 1001, 5, kEnd);
                      closedLaps(t, 1002, 5, kEnd + 4999);
                      closedLaps(t, 1003, 5, kEnd + 5001);
                      t.addPenalty(1001, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 1.0, 5, true);
                  }, {1001, 1002, 1003}},
        OrderCase{"DisqualifiedCarIsLastWithTheMostLaps", SessionType::Race, false, {}, [](OfficialTiming& t) {
                      // A WrongWay disqualification sends 1001 behind even the untimed 1003,
                      // despite its 12 laps.
                      closedLaps(t, 1001, 12, kEnd);
                      closedLaps(t, 1002, 10, kEnd);
                      t.addPenalty(1001, 0, PenaltyReason::WrongWay, PenaltyType::Disqualified, 1.0, 0, true);
                  }, {1002, 1003, 1001}},
        OrderCase{"DisqualificationWithoutACodeIsNotRanked", SessionType::Race, false, {}, [](OfficialTiming& t) {
                      // The same disqualification for a Collision leaves 1001 first on laps; per
                      // the case name, this is a disqualification without a code.
                      closedLaps(t, 1001, 12, kEnd);
                      closedLaps(t, 1002, 10, kEnd);
                      t.addPenalty(1001, 0, PenaltyReason::Collision, PenaltyType::Disqualified, 1.0, 0, true);
                  }, {1001, 1002, 1003}},
        OrderCase{"RetiredOnTheOpenLapComesAfterTheOthers", SessionType::Race, false, {}, [](OfficialTiming& t) {
                      closedLaps(t, 1001, 12, kEnd);
                      // A retired flag on the open split puts the 12-lap car behind the untimed
                      // 1003.
                      openSplits(t, 1001, 1, kEnd + 30000, kIsRetired);
                      closedLaps(t, 1002, 10, kEnd);
                  }, {1002, 1003, 1001}},
        OrderCase{"RetiredOnTheLastClosedLapComesAfterTheOthers", SessionType::Race, false, {},
                  [](OfficialTiming& t) {
                      closedLaps(t, 1001, 11, kEnd - 90000);
                      // The same result when the retired flag comes on the last closed lap
                      // instead.
                      closedLap(t, 1001, kEnd, 90000, kIsRetired);
                      closedLaps(t, 1002, 10, kEnd);
                  }, {1002, 1003, 1001}},
        OrderCase{"GridDecidesAmongCarsWithoutTiming", SessionType::Race, false, {1003, 1001, 1002},
                  [](OfficialTiming&) {}, {1003, 1001, 1002}},
        OrderCase{"CarMissingFromTheGridComesFirstAmongThem", SessionType::Race, false, {1003, 1001},
                  [](OfficialTiming&) {}, {1002, 1003, 1001}},
        OrderCase{"AnOpenLapBeatsNoTiming", SessionType::Race, false, {1003, 1001, 1002},
                  [](OfficialTiming& t) { openSplits(t, 1002, 1, kEnd); }, {1002, 1003, 1001}},
        OrderCase{"HotstintIgnoresTheGrid", SessionType::Hotstint, true, {1002, 1001, 1003},
                  [](OfficialTiming& t) {
                      // In Hotstint, neither the reversed grid nor post-race values of 5 and 9
                      // reorder the untimed cars, which stay in the order they were added.
                      t.addPenalty(1002, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 1.0, 5, true);
                      t.addPenalty(1003, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 1.0, 9, true);
                  }, {1001, 1002, 1003}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    BestLap, LeaderboardOrderTest,
    ::testing::Values(
        OrderCase{"SmallerBestLapAhead", SessionType::Qualifying, false, {}, [](OfficialTiming& t) {
                      // 1002's 90500 beats 1001's 91000. 1003's slower second lap of 95000 leaves
                      // its best at 92000.
                      closedLap(t, 1001, 100000, 91000);
                      closedLap(t, 1002, 100000, 90500);
                      closedLap(t, 1003, 100000, 92000);
                      closedLap(t, 1003, 200000, 95000);
                  }, {1002, 1001, 1003}},
        OrderCase{"InvalidLapsDoNotCount", SessionType::Practice, false, {}, [](OfficialTiming& t) {
                      // The cut 80000 lap is no best lap, so 1001 has none and goes behind both
                      // timed cars, even behind 1003's slow 100000.
                      closedLap(t, 1001, 100000, 80000, kHasCut);
                      closedLap(t, 1002, 100000, 99000);
                      closedLap(t, 1003, 200000, 100000);
                  }, {1002, 1003, 1001}},
        OrderCase{"EqualBestLapsByTheTimeTheyWereSet", SessionType::Qualifying, false, {}, [](OfficialTiming& t) {
                      // Equal 90000 best laps are ordered by when each was set: 1002 at 200000,
                      // 1001 at 300000, 1003 at 400000.
                      closedLap(t, 1001, 300000, 90000);
                      closedLap(t, 1002, 200000, 90000);
                      closedLap(t, 1003, 400000, 90000);
                  }, {1002, 1001, 1003}},
        OrderCase{"TheFirstOfTwoEqualBestLapsCounts", SessionType::Qualifying, false, {}, [](OfficialTiming& t) {
                      // 1001's best is the 90000 set at 100000, not the equal one at 500000, so it
                      // leads 1002's lap set at 300000.
                      closedLap(t, 1001, 100000, 90000);
                      closedLap(t, 1001, 500000, 90000);
                      closedLap(t, 1002, 300000, 90000);
                  }, {1001, 1002, 1003}},
        OrderCase{"DisqualifiedAndRetiredLast", SessionType::Qualifying, false, {}, [](OfficialTiming& t) {
                      // 1001 has the fastest lap but is disqualified for Cutting. 1002's retired
                      // second lap puts it behind the untimed 1003 as well.
                      closedLap(t, 1001, 100000, 85000);
                      t.addPenalty(1001, 0, PenaltyReason::Cutting, PenaltyType::Disqualified, 1.0, 0, true);
                      closedLap(t, 1002, 100000, 86000);
                      closedLap(t, 1002, 200000, 99000, kIsRetired);
                  }, {1003, 1002, 1001}},
        OrderCase{"TheGridIsNotUsed", SessionType::Superpole, false, {1003, 1002, 1001},
                  [](OfficialTiming& t) {
                      // Superpole orders by best lap alone; the reversed grid has no effect.
                      closedLap(t, 1001, 100000, 85000);
                      closedLap(t, 1002, 100000, 90000);
                      closedLap(t, 1003, 100000, 91000);
                  }, {1001, 1002, 1003}}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(CarTimingTest, GathersTheCarsLapsOnly) {
    OfficialTiming timing(3, 1.0f);
    // With no laps, splitCount −1 marks "no timed lap", every time is kNoLapTime, and bestSplits
    // holds one kNoLapTime per track split.
    CarTiming none = timing.computeCarTiming(1001);
    EXPECT_EQ(none.splitCount, -1);
    EXPECT_EQ(none.lapCount, 0);
    EXPECT_EQ(none.lastLap.lapTime, kNoLapTime);
    EXPECT_EQ(none.bestLap.lapTime, kNoLapTime);
    EXPECT_EQ(none.bestSplits, (std::vector<int32_t>{kNoLapTime, kNoLapTime, kNoLapTime}));
    EXPECT_EQ(none.currentLap.timestampMS, kNoTimestamp);

    // 1002's lap is interleaved to show it is not counted for 1001. The cut 91000 still counts as
    // a lap (lapCount 3) but not as best, so best is 92000 over 93000, with splits 30666, 30666,
    // 30668.
    closedLap(timing, 1001, 100000, 93000);
    closedLap(timing, 1002, 150000, 80000);
    closedLap(timing, 1001, 200000, 91000, kHasCut);
    closedLap(timing, 1001, 300000, 92000);
    CarTiming closed = timing.computeCarTiming(1001);
    // Right after a closed lap, splitCount is 0 and the current lap starts at that lap's end.
    EXPECT_EQ(closed.splitCount, 0);
    EXPECT_EQ(closed.lapCount, 3);
    EXPECT_EQ(closed.lastLap.timestampMS, 300000.0);
    EXPECT_EQ(closed.bestLap.lapTime, 92000);
    EXPECT_EQ(closed.bestSplits, (std::vector<int32_t>{30666, 30666, 30668}));
    EXPECT_EQ(closed.currentLap.timestampMS, 300000.0);

    // Two open splits, at 329999 and 330000. splitCount follows them and the current lap's
    // timestamp moves to the latest split, while lastLap stays the closed one.
    openSplits(timing, 1001, 2, 330000);
    CarTiming open = timing.computeCarTiming(1001);
    EXPECT_EQ(open.splitCount, 2);
    EXPECT_EQ(open.currentLap.timestampMS, 330000.0);
    EXPECT_EQ(open.lastLap.timestampMS, 300000.0);
}

TEST(CarTimingTest, ALapWithoutATimeIsNotCountedAndNoTimedLapMeansSplitCountMinusOne) {
    OfficialTiming timing(3, 1.0f);
    // A lap whose time is kNoLapTime is left out of lapCount, but its end time still becomes
    // lastLap's timestamp.
    closedLap(timing, 1001, 100000, kNoLapTime);
    CarTiming car = timing.computeCarTiming(1001);
    EXPECT_EQ(car.lapCount, 0);
    EXPECT_EQ(car.splitCount, -1);
    EXPECT_EQ(car.lastLap.timestampMS, 100000.0);
}

TEST(CarTimingTest, CutLapsCountAsLapsButGiveNoBestTimes) {
    OfficialTiming timing(3, 1.0f);
    timing.addCar(car(1001));
    // A lap flagged 0x1000 gives no best time either, just like the cut lap, while both still
    // count in lapCount.
    closedLap(timing, 1001, 100000, 90000, kHasCut);
    closedLap(timing, 1001, 200000, 88000, 0x1000);
    const Leaderboard board = timing.buildLeaderboard(SessionType::Practice, false, TimestampStruct(), {}, false);
    const TimingData& line = board.leaderBoardLines[0].timing;
    EXPECT_EQ(line.lapCount, 2);
    EXPECT_EQ(line.bestLap, kNoLapTime);
    EXPECT_EQ(line.bestSplits, (std::vector<int32_t>{kNoLapTime, kNoLapTime, kNoLapTime}));
}

TEST(CarTimingTest, BestSplitsReadOnlyTheSplitsALapHas) {
    // Four splits per lap here, so bestSplits has four entries.
    OfficialTiming timing(4, 1.0f);
    timing.addCar(car(1001));
    // Two splits on a four-sector track, then a lap with five splits.
    timing.addSplit(1001, 0, 40000, 0, 10.0, 0);
    timing.addSplit(1001, 0, 41000, 1, 20.0, 0);
    timing.addLap(1001, 0, 90000, 30.0, 0.0f, 0);
    // The second lap has five splits of 20000 + k. The fifth, index 4, lies past the track's four
    // splits and is not read; the first lap's absent splits 2 and 3 are not read either.
    for (int k = 0; k < 5; ++k) timing.addSplit(1001, 0, 20000 + k, k, 100.0 + k, 0);
    timing.addLap(1001, 0, 100010, 200.0, 0.0f, 0);
    const CarTiming result = timing.computeCarTiming(1001);
    EXPECT_EQ(result.bestSplits, (std::vector<int32_t>{20000, 20001, 20002, 20003}));
    // The line and the board totals must both agree with computeCarTiming.
    const Leaderboard board = timing.buildLeaderboard(SessionType::Practice, false, TimestampStruct(), {}, false);
    EXPECT_EQ(board.leaderBoardLines[0].timing.bestSplits, result.bestSplits);
    EXPECT_EQ(board.bestSplits, result.bestSplits);
}

TEST(LeaderboardLineTest, RaceLineCarriesTimingPenaltyAndDrivingTimes) {
    OfficialTiming timing(3, 1.0f);
    // Three drivers and two mandatory stops. Driver 0 drives from 1000 until driver 2 takes over
    // at 61000.
    timing.addCar(car(1001, 3));
    EventRules rules;
    rules.mandatoryPitstopCount = 2;
    rules.maxDriversCount = 3;
    timing.addSpecialRules(rules, 1001, 3);
    timing.onDriverChange(1001, 0, 1000.0);
    timing.onDriverChange(1001, 2, 61000.0);
    // Lap 1 by driver 0 (60000, ending 61000), lap 2 by driver 2 (59000, ending 121000), then one
    // open split by driver 2 at 141000.
    closedLap(timing, 1001, 61000.0, 60000);
    closedLap(timing, 1001, 121000.0, 59000, 0, 2);
    openSplits(timing, 1001, 1, 141000.0, 0, 2);
    timing.addPenalty(1001, 2, PenaltyReason::Collision, PenaltyType::PostRaceTime, 5.0, 10, true);

    // Race start 1000, with post-race time added. totalTime runs from the start to the latest
    // split, 141000 − 1000 = 140000, plus the post-race value 10 as 10000 ms.
    const Leaderboard board = timing.buildLeaderboard(SessionType::Race, true, startAt(1000.0), {}, false);
    ASSERT_EQ(board.leaderBoardLines.size(), 1u);
    const LeaderboardLine& line = board.leaderBoardLines[0];
    EXPECT_EQ(line.currentDriverIndex, 2);  // the open lap's driver
    EXPECT_EQ(line.currentDriver.firstName, L"D1001_2");
    EXPECT_EQ(line.timing.lastLap, 59000);
    // 59000 divides into splits of 19666, 19666, 19668.
    EXPECT_EQ(line.timing.lastSplits, (std::vector<int32_t>{19666, 19666, 19668}));
    EXPECT_EQ(line.timing.bestLap, 59000);
    EXPECT_EQ(line.timing.lapCount, 2);
    // One open split at index 0 reads as lastSplitId 1.
    EXPECT_EQ(line.timing.lastSplitId, 1);
    EXPECT_EQ(line.timing.totalTime, 140000 + 10000);
    EXPECT_EQ(line.timing.lastLapFlags, 0x2000);
    EXPECT_EQ(line.penaltyShortcut, (PenaltyShortcut{14, 10}));
    // No stop has been served, so both mandatory stops are still missing.
    EXPECT_EQ(line.missingMandatoryPitstop, 2);
    // Driver 0's stint from 1000 to 61000 gives 60000. Driver 2's running stint is not in the
    // totals yet, and driver 1 never drove.
    EXPECT_EQ(line.driverTotalTimes, (std::vector<float>{60000.0f, 0.0f, 0.0f}));

    // The current penalty wins over the post-race one.
    timing.addPenalty(1001, 2, PenaltyReason::PitSpeeding, PenaltyType::DriveThrough, 6.0, 3, true);
    // Built without post-race time, so the added 10000 ms and the 0x2000 flag drop away, and the
    // shortcut shows the drive-through as {7, 3}.
    const Leaderboard again = timing.buildLeaderboard(SessionType::Race, false, startAt(1000.0), {}, false);
    EXPECT_EQ(again.leaderBoardLines[0].penaltyShortcut, (PenaltyShortcut{7, 3}));
    EXPECT_EQ(again.leaderBoardLines[0].timing.totalTime, 140000);
    EXPECT_EQ(again.leaderBoardLines[0].timing.lastLapFlags, 0);
}

TEST(LeaderboardLineTest, CarWithoutLapsKeepsNoTimeAlsoWithPostRaceTime) {
    OfficialTiming timing(3, 1.0f);
    // An entry with no drivers at all, and no special rules are added for it.
    CarEntry entry = car(1001);
    entry.drivers.clear();
    timing.addCar(entry);
    timing.addPenalty(1001, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 5.0, 20, true);
    // Without laps the total stays kNoLapTime, rather than becoming 20000 of post-race time alone.
    const Leaderboard board = timing.buildLeaderboard(SessionType::Race, true, startAt(1000.0), {}, false);
    const LeaderboardLine& line = board.leaderBoardLines[0];
    EXPECT_EQ(line.timing.totalTime, kNoLapTime);
    EXPECT_EQ(line.timing.lastLap, kNoLapTime);
    EXPECT_EQ(line.timing.bestLap, kNoLapTime);
    EXPECT_EQ(line.timing.lapCount, 0);
    EXPECT_EQ(line.timing.lastSplitId, -1);
    EXPECT_EQ(line.timing.lastLapFlags, 0x2000);
    EXPECT_EQ(line.currentDriverIndex, 0);
    // With no drivers, the current driver is a default entry and the driving-time list is empty.
    // With no rules there are no missing stops: 0 here, not the −1 of best-lap order.
    EXPECT_EQ(line.currentDriver.firstName, L"");
    EXPECT_EQ(line.missingMandatoryPitstop, 0);
    EXPECT_TRUE(line.driverTotalTimes.empty());
}

TEST(LeaderboardLineTest, WithoutARaceStartTheTotalTimeIsNoTime) {
    OfficialTiming timing(3, 1.0f);
    timing.addCar(car(1001));
    closedLap(timing, 1001, 61000.0, 60000);
    // A default TimestampStruct is an unset start, so no total time can be measured even with a
    // closed lap.
    const Leaderboard board = timing.buildLeaderboard(SessionType::Race, true, TimestampStruct(), {}, false);
    EXPECT_EQ(board.leaderBoardLines[0].timing.totalTime, kNoLapTime);
}

TEST(LeaderboardLineTest, BestLapOrderLinesHaveNoRaceFields) {
    OfficialTiming timing(3, 1.0f);
    timing.addCar(car(1001, 2));
    EventRules rules;
    rules.mandatoryPitstopCount = 1;
    timing.addSpecialRules(rules, 1001, 2);
    timing.addPenalty(1001, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 5.0, 20, true);
    closedLap(timing, 1001, 61000.0, 60000);
    // Qualifying uses best-lap order, board type 0. The race-only fields stay empty: −1 missing
    // stops despite the rule, no driving times and no flag bits. The penalty shortcut still shows
    // {14, 20}.
    const Leaderboard board = timing.buildLeaderboard(SessionType::Qualifying, true, startAt(1000.0), {}, false);
    const LeaderboardLine& line = board.leaderBoardLines[0];
    EXPECT_EQ(board.type, 0);
    EXPECT_EQ(line.missingMandatoryPitstop, -1);
    EXPECT_TRUE(line.driverTotalTimes.empty());
    EXPECT_EQ(line.timing.lastLapFlags, 0);
    EXPECT_EQ(line.timing.totalTime, 60000);
    EXPECT_EQ(line.penaltyShortcut, (PenaltyShortcut{14, 20}));
}

TEST(LeaderboardTotalsTest, BestLapAndBestSplitsOverAllLines) {
    OfficialTiming timing(3, 1.0f);
    for (int32_t id : {1001, 1002, 1003}) timing.addCar(car(id));
    // 1001 and 1002 set different sector bests. 1003 has three slow laps of 95000, split as 31666,
    // 31666, 31668.
    timing.addSplit(1001, 0, 30000, 0, 1.0, 0);
    timing.addSplit(1001, 0, 29000, 1, 2.0, 0);
    timing.addSplit(1001, 0, 32000, 2, 3.0, 0);
    timing.addLap(1001, 0, 91000, 3.0, 0.0f, 0);
    timing.addSplit(1002, 0, 29500, 0, 1.0, 0);
    timing.addSplit(1002, 0, 31000, 1, 2.0, 0);
    timing.addSplit(1002, 0, 30000, 2, 3.0, 0);
    timing.addLap(1002, 0, 90500, 5.0, 0.0f, 0);
    closedLaps(timing, 1003, 3, 400000.0, 95000);  // most laps, slowest

    // Race order puts 1003 first on three laps, yet the board totals are minima over all lines.
    // bestlap is 90500 from 1002, and bestSplits are taken sector by sector: min(30000, 29500,
    // 31666) = 29500, min(29000, 31000, 31666) = 29000, min(32000, 30000, 31668) = 30000, mixing
    // cars.
    const Leaderboard race = timing.buildLeaderboard(SessionType::Race, false, startAt(0.0), {}, false);
    EXPECT_EQ(race.type, 1);
    EXPECT_EQ(race.leaderBoardLines[0].car.carId, 1003);
    EXPECT_EQ(race.bestlap, 90500);
    EXPECT_EQ(race.bestSplits, (std::vector<int32_t>{29500, 29000, 30000}));

    // Best-lap order gives the same totals.
    const Leaderboard practice = timing.buildLeaderboard(SessionType::Practice, false, startAt(0.0), {}, false);
    EXPECT_EQ(practice.type, 0);
    EXPECT_EQ(practice.bestlap, 90500);
    EXPECT_EQ(practice.bestSplits, race.bestSplits);

    // Best-lap order takes the first line's best lap, also when it is "no time".
    OfficialTiming empty(3, 1.0f);
    empty.addCar(car(1009));
    const Leaderboard noLaps = empty.buildLeaderboard(SessionType::Practice, false, TimestampStruct(), {}, false);
    EXPECT_EQ(noLaps.bestlap, kNoLapTime);
    EXPECT_EQ(noLaps.bestSplits, (std::vector<int32_t>{kNoLapTime, kNoLapTime, kNoLapTime}));
}

TEST(LeaderboardTotalsTest, SessionWithoutCars) {
    OfficialTiming timing(3, 1.0f);
    // A wetness value is set before the build. With no cars the totals are 0 rather than
    // kNoLapTime, yet the wet flag still comes through for both race and best-lap order.
    timing.updateWetSession(0.5f);
    for (SessionType type : {SessionType::Race, SessionType::Practice}) {
        const Leaderboard board = timing.buildLeaderboard(type, true, TimestampStruct(), {}, true);
        EXPECT_EQ(board.bestlap, 0);
        EXPECT_EQ(board.bestSplits, (std::vector<int32_t>{0, 0, 0}));
        EXPECT_TRUE(board.leaderBoardLines.empty());
        EXPECT_TRUE(board.isWetSession);
    }
}

TEST(LeaderboardTest, RemovingDisconnectedCarsKeepsTheOthersInOrder) {
    OfficialTiming timing(3, 1.0f);
    for (int32_t id : {1001, 1002, 1003, 1004}) timing.addCar(car(id));
    // 1004 has 5 laps, 1002 has 4, 1003 has 3 and 1001 has 2, all ending at 300000, so laps alone
    // give the order.
    closedLaps(timing, 1001, 2, 300000.0);
    closedLaps(timing, 1002, 4, 300000.0);
    closedLaps(timing, 1003, 3, 300000.0);
    closedLaps(timing, 1004, 5, 300000.0);
    timing.disconnectCar(1003);
    timing.disconnectCar(1004);
    const Leaderboard all = timing.buildLeaderboard(SessionType::Race, false, startAt(0.0), {}, false);
    EXPECT_EQ(order(all), (std::vector<int32_t>{1004, 1002, 1003, 1001}));
    // With the last argument true, the disconnected 1003 and 1004 drop out and the rest keep their
    // relative order.
    const Leaderboard connected = timing.buildLeaderboard(SessionType::Race, false, startAt(0.0), {}, true);
    EXPECT_EQ(order(connected), (std::vector<int32_t>{1002, 1001}));
}

TEST(LeaderboardTest, RebuiltBoardIsEqualUntilTimingChanges) {
    OfficialTiming timing(3, 1.0f);
    for (int32_t id : {1001, 1002}) timing.addCar(car(id));
    closedLaps(timing, 1001, 2, 300000.0);
    // isEqual holds between two builds of unchanged timing, and fails once 1002 gets a split.
    const Leaderboard first = timing.buildLeaderboard(SessionType::Race, false, startAt(0.0), {1001, 1002}, true);
    EXPECT_TRUE(first.isEqual(timing.buildLeaderboard(SessionType::Race, false, startAt(0.0), {1001, 1002}, true)));
    openSplits(timing, 1002, 1, 310000.0);
    EXPECT_FALSE(first.isEqual(timing.buildLeaderboard(SessionType::Race, false, startAt(0.0), {1001, 1002}, true)));
}

// --- the session result file ---

TEST(LeaderboardJsonDumpTest, HoldsTheHeaderTheLapsAndThePenaltiesWithTheirLaps) {
    OfficialTiming timing(3, 1.0f);
    for (int32_t id : {1001, 1002}) timing.addCar(car(id));
    // Laps are kept in the order added: index 0 is 1001 at 100, 1 is 1002's cut lap, 2 and 3 are
    // 1001's laps at 200 and 300.
    closedLap(timing, 1001, 100.0, 90000);
    closedLap(timing, 1002, 110.0, 91000, kHasCut);
    closedLap(timing, 1001, 200.0, 89000);
    closedLap(timing, 1001, 300.0, 88000);
    // Given during lap 1 (index 1), served during lap 2.
    timing.addPenalty(1001, 0, PenaltyReason::PitSpeeding, PenaltyType::DriveThrough, 150.0, 3, true);
    // Cleared at 250, after 1001's laps at 100 and 200, hence clearedInLap 2.
    timing.clearCurrentPenalty(1001, 250.0);
    // Given after the last lap: the last lap's number; never cleared: 0.
    timing.addPenalty(1001, 0, PenaltyReason::Cutting, PenaltyType::StopAndGo_10, 400.0, 3, true);
    // A car without laps.
    timing.addPenalty(1003, 1, PenaltyReason::RaceControl, PenaltyType::Disqualified, 50.0, 0, true);
    // Post-race time goes to post_race_penalties, not to penalties.
    timing.addPenalty(1002, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 10.0, 15, true);

    ResultDumpHeader header;
    header.sessionType = 10;
    header.round = 2;
    header.trackName = L"misano";
    header.sessionIndex = 2;
    header.raceWeekendIndex = 3;
    header.metaData = L"meta";
    header.serverName = L"server";
    // Session type 10 with round 2 renders as "R2"; the default header in a later test renders as
    // "FP1".
    const LeaderboardJsonDump dump = timing.buildLeaderboardJsonDump(header, true, startAt(0.0), {});

    EXPECT_EQ(dump.sessionType, L"R2");
    EXPECT_EQ(dump.trackName, L"misano");
    EXPECT_EQ(dump.sessionIndex, 2);
    EXPECT_EQ(dump.raceWeekendIndex, 3);
    EXPECT_EQ(dump.metaData, L"meta");
    EXPECT_EQ(dump.serverName, L"server");
    EXPECT_EQ(dump.sessionResult.type, 1);
    // 1001 leads on three laps to 1002's one. Car 1003 has only a penalty, was never added, and
    // gets no line.
    EXPECT_EQ(order(dump.sessionResult), (std::vector<int32_t>{1001, 1002}));

    ASSERT_EQ(dump.laps.size(), 4u);
    EXPECT_EQ(dump.laps[1].carId, 1002);
    EXPECT_EQ(dump.laps[1].laptime, 91000);
    // The cut lap is in the list but marked as not valid for best.
    EXPECT_FALSE(dump.laps[1].isValidForBest);
    EXPECT_TRUE(dump.laps[2].isValidForBest);
    // 89000 divides into splits of 29666, 29666, 29668.
    EXPECT_EQ(dump.laps[2].splits, (std::vector<int32_t>{29666, 29666, 29668}));

    ASSERT_EQ(dump.penalties.size(), 3u);
    const LeaderboardJsonDumpPenalty& served = dump.penalties[0];
    EXPECT_EQ(served.carId, 1001);
    EXPECT_EQ(served.reason, L"PitSpeeding");
    EXPECT_EQ(served.penalty, L"DriveThrough");
    EXPECT_EQ(served.penaltyValue, 3);
    EXPECT_EQ(served.violationInLap, 1);
    EXPECT_EQ(served.clearedInLap, 2);
    const LeaderboardJsonDumpPenalty& pending = dump.penalties[1];
    EXPECT_EQ(pending.penalty, L"StopAndGo_10");
    EXPECT_EQ(pending.violationInLap, 2);
    EXPECT_EQ(pending.clearedInLap, 0);
    const LeaderboardJsonDumpPenalty& noLaps = dump.penalties[2];
    EXPECT_EQ(noLaps.carId, 1003);
    EXPECT_EQ(noLaps.driverIndex, 1);
    // RaceControl is written as "Trolling" in the file. A car without laps gets −1 for both lap
    // numbers.
    EXPECT_EQ(noLaps.reason, L"Trolling");
    EXPECT_EQ(noLaps.violationInLap, -1);
    EXPECT_EQ(noLaps.clearedInLap, -1);

    ASSERT_EQ(dump.post_race_penalties.size(), 1u);
    EXPECT_EQ(dump.post_race_penalties[0].carId, 1002);
    EXPECT_EQ(dump.post_race_penalties[0].penalty, L"PostRaceTime");
    EXPECT_EQ(dump.post_race_penalties[0].penaltyValue, 15);
}

// At a session's end the dump takes the session's frozen lap list (shared
// with the stored result) instead of a dump lap per lap: the file is the
// same to the byte, laps of every kind and penalties in laps included, and
// the record holds the very list it was given.
TEST(LeaderboardJsonDumpTest, FromTheFrozenLapListTheFileIsTheSameToTheByte) {
    OfficialTiming timing(3, 1.0f);
    for (int32_t id : {1001, 1002, 1003}) timing.addCar(car(id));
    closedLap(timing, 1001, 100.0, 90000);
    closedLap(timing, 1002, 110.0, 91000, kHasCut);
    closedLap(timing, 1003, 120.0, 2147483647);  // a lap without a time
    closedLap(timing, 1001, 200.0, 89000);
    // The last lap is edited in place through change(), giving it another driver and splits above
    // 65535, so the file must carry values that do not fit in 16 bits.
    timing.laps.change(timing.laps.size() - 1).driverId = 2;
    timing.laps.change(timing.laps.size() - 1).splits = {70000, 65535, 65536};  // splits past 16 bits
    timing.addPenalty(1001, 0, PenaltyReason::PitSpeeding, PenaltyType::DriveThrough, 150.0, 3, true);
    timing.addPenalty(1002, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 10.0, 15, true);
    ResultDumpHeader header;
    header.sessionType = 10;
    header.trackName = L"spa";
    // A server name with quotes and a non-ASCII character, so escaping and encoding take part in
    // the byte comparison.
    header.serverName = L"\"quoted\" \u00e9";

    const LeaderboardJsonDump copied = timing.buildLeaderboardJsonDump(header, true, startAt(0.0), {});
    // freeze() gives the list handed to the second build; the first build makes dump laps of its
    // own.
    const ClosedLaps frozen = timing.laps.freeze();
    const LeaderboardJsonDump shared = timing.buildLeaderboardJsonDump(header, true, startAt(0.0), {}, frozen);
    EXPECT_TRUE(shared.laps.empty());
    ASSERT_EQ(shared.closedLaps.size(), frozen.size());
    // Equal addresses of the first element show the dump holds the frozen list's own storage.
    EXPECT_EQ(&shared.closedLaps[0], &frozen[0]) << "the list itself, not a copy";

    std::string copiedBytes, sharedBytes;
    // Different file names are passed, yet the bytes must match, so the name does not reach the
    // content.
    ASSERT_TRUE(copied.renderFileBytes(copiedBytes, L"copied.json"));
    ASSERT_TRUE(shared.renderFileBytes(sharedBytes, L"shared.json"));
    // More than 1000 bytes ensures the equality below compares real content rather than two
    // near-empty outputs.
    EXPECT_GT(copiedBytes.size(), 1000u);
    // Comparing with == inside EXPECT_TRUE reports a mismatch without printing both long strings.
    EXPECT_TRUE(sharedBytes == copiedBytes) << "the dump's bytes changed";

    // Without laps, and with laps of both kinds (those of a file read back
    // first), the same again.
    const LeaderboardJsonDump none = timing.buildLeaderboardJsonDump(header, true, startAt(0.0), {}, ClosedLaps());
    // An empty frozen list must render like a dump whose own laps were cleared.
    LeaderboardJsonDump noneCopied = copied;
    noneCopied.laps.clear();
    std::string noneBytes, noneCopiedBytes;
    ASSERT_TRUE(none.renderFileBytes(noneBytes, L"none.json"));
    ASSERT_TRUE(noneCopied.renderFileBytes(noneCopiedBytes, L"none.json"));
    EXPECT_TRUE(noneBytes == noneCopiedBytes);
    LeaderboardJsonDump mixed = shared;
    // The first two laps as dump laps and the rest as a closed list render the same as all four in
    // the closed list, so dump laps are written before closed laps.
    mixed.laps.assign(copied.laps.begin(), copied.laps.begin() + 2);
    mixed.closedLaps = ClosedLaps(std::vector<Lap>(std::next(timing.laps.begin(), 2), timing.laps.end()));
    std::string mixedBytes;
    ASSERT_TRUE(mixed.renderFileBytes(mixedBytes, L"shared.json"));
    EXPECT_TRUE(mixedBytes == sharedBytes);
}

// The session's final board is built with the cars' grid order and handed
// to its file, whose own build takes none: it may be only where the grid
// leaves every line where the file's build puts it, to the byte.
struct GridCase {
    const char* name;
    SessionType type;
    std::function<void(OfficialTiming&)> setup;
    // The value gridLeavesBoardAsBuilt must return for this case's board.
    bool gridLeavesBoard;
};

class BoardForTheFileTest : public ::testing::TestWithParam<GridCase> {};

TEST_P(BoardForTheFileTest, IsTakenOnlyWhereTheGridPlacesNoLine) {
    const GridCase& c = GetParam();
    OfficialTiming timing(3, 1.0f);
    for (int32_t id : {1001, 1002, 1003, 1004}) timing.addCar(car(id));
    c.setup(timing);
    // Post-race time on 1002 in every case, so the board that is taken over carries a penalty the
    // file must render the same way.
    timing.addPenalty(1002, 0, PenaltyReason::Collision, PenaltyType::PostRaceTime, 10.0, 15, true);
    // The reverse of the order the cars were added in, so any line the grid decides moves visibly.
    const std::vector<int32_t> grid = {1004, 1003, 1002, 1001};
    Leaderboard withGrid = timing.buildLeaderboard(c.type, true, startAt(0.0), grid, false);
    const Leaderboard withoutGrid = timing.buildLeaderboard(c.type, true, startAt(0.0), {}, false);
    ASSERT_EQ(OfficialTiming::gridLeavesBoardAsBuilt(c.type, withGrid), c.gridLeavesBoard);
    if (!c.gridLeavesBoard) {
        // Where the grid decides a line, the builds with and without it must differ, or the case
        // would prove nothing.
        EXPECT_NE(order(withGrid), order(withoutGrid)) << "the grid placed no line here";
        return;
    }
    ResultDumpHeader header;
    header.sessionType = static_cast<uint8_t>(c.type);
    header.trackName = L"spa";
    const ClosedLaps frozen = timing.laps.freeze();
    const LeaderboardJsonDump built = timing.buildLeaderboardJsonDump(header, true, startAt(0.0), {}, frozen);
    // This overload takes the already built board, moved in, instead of building its own.
    const LeaderboardJsonDump taken = timing.buildLeaderboardJsonDump(header, std::move(withGrid), frozen);
    std::string builtBytes, takenBytes;
    ASSERT_TRUE(built.renderFileBytes(builtBytes, L"built.json"));
    ASSERT_TRUE(taken.renderFileBytes(takenBytes, L"taken.json"));
    EXPECT_GT(builtBytes.size(), 1000u);
    EXPECT_TRUE(takenBytes == builtBytes) << "the file's bytes changed";
}

// Two timed cars, leaving 1003 and 1004 for each case to time or leave untimed.
void lapsForTheFirstTwo(OfficialTiming& timing) {
    closedLap(timing, 1001, 100.0, 90000);
    closedLap(timing, 1002, 110.0, 91000);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, BoardForTheFileTest,
    ::testing::Values(
        GridCase{"PracticeTakesNoGrid", SessionType::Practice, lapsForTheFirstTwo, true},
        GridCase{"HotstintTakesNoGrid", SessionType::Hotstint, lapsForTheFirstTwo, true},
        GridCase{"RaceEveryCarTimed", SessionType::Race,
                 [](OfficialTiming& t) {
                     lapsForTheFirstTwo(t);
                     closedLap(t, 1003, 120.0, 92000);
                     closedLap(t, 1004, 130.0, 93000);
                 },
                 true},
        GridCase{"RaceOneCarWithoutTiming", SessionType::Race,
                 [](OfficialTiming& t) {
                     lapsForTheFirstTwo(t);
                     // Only 1004 is untimed, and a single untimed car has no other to be ordered
                     // against, so the grid moves nothing.
                     closedLap(t, 1003, 120.0, 92000);
                 },
                 true},
        GridCase{"RaceAnOpenSplitIsTiming", SessionType::Race,
                 [](OfficialTiming& t) {
                     lapsForTheFirstTwo(t);
                     // An open split counts as timing, so again only 1004 is untimed.
                     openSplits(t, 1003, 1, 150.0);
                 },
                 true},
        GridCase{"RaceTwoCarsWithoutTiming", SessionType::Race, lapsForTheFirstTwo, false},
        GridCase{"RaceNoCarTimed", SessionType::Race, [](OfficialTiming&) {}, false}),
    [](const ::testing::TestParamInfo<GridCase>& info) { return std::string(info.param.name); });

TEST(LeaderboardJsonDumpTest, ClearingWithNothingPendingAddsNoEmptyPenalty) {
    OfficialTiming timing(3, 1.0f);
    timing.addCar(car(1001));
    // One drive-through, cleared at 20. The second clear at 30 and the conversion at 40 find
    // nothing pending and must add no penalty of their own.
    timing.addPenalty(1001, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, 10.0, 3, true);
    timing.clearCurrentPenalty(1001, 20.0);
    timing.clearCurrentPenalty(1001, 30.0);
    timing.convertPendingPenalties(1001, 40.0);
    const LeaderboardJsonDump dump = timing.buildLeaderboardJsonDump(ResultDumpHeader(), false, startAt(0.0), {});
    ASSERT_EQ(dump.penalties.size(), 1u);
    EXPECT_EQ(dump.penalties[0].penalty, L"DriveThrough");
    EXPECT_TRUE(dump.post_race_penalties.empty());
    EXPECT_EQ(dump.sessionType, L"FP1");
}

// --- a race from the green flag to the finish ---

// Feeds splits and laps the way the server's message handling does: the
// current leaderboard is built before each message, the session-over flags
// are set from it, then the split or lap goes to official timing.
class RaceSimulation {
public:
    // Every car on the grid gets one mandatory stop, a single driver and a stint starting at
    // kStart.
    RaceSimulation() {
        start_ = startAt(kStart);
        EventRules rules;
        rules.mandatoryPitstopCount = 1;
        for (int32_t id : grid_) {
            timing.addCar(car(id));
            timing.addSpecialRules(rules, id, 1);
            timing.onDriverChange(id, 0, kStart);
        }
    }

    // Built like the server's current board: connected cars only, with the grid and the race
    // start.
    Leaderboard board(bool addPostRaceTime = false) const {
        return timing.buildLeaderboard(SessionType::Race, addPostRaceTime, start_, grid_, true);
    }

    // The car's current line passes its session-over state into the split's flags through
    // keepSessionOverFlag. A car without a line sends flags 0.
    void split(int32_t carId, int32_t index, int32_t time, double t) {
        const Leaderboard current = board();
        LeaderboardLine line;
        uint16_t flags = 0;
        if (current.getLineByCarId(carId, line)) timing.keepSessionOverFlag(flags, line);
        timing.addSplit(carId, 0, time, index, t, flags);
    }

    void lap(int32_t carId, int32_t lapTime, double t) {
        const Leaderboard current = board();
        LeaderboardLine line;
        uint16_t flags = 0;
        if (current.getLineByCarId(carId, line)) {
            timing.updateSessionOverFlags(flags, t, line, current.leaderBoardLines[0], true, timeOver);
        }
        timing.addLap(carId, 0, lapTime, t, 50.0f, flags);
    }

    // Race start in ms; every event time below is an offset from it.
    static constexpr double kStart = 10000.0;
    OfficialTiming timing{3, 1.0f};
    bool timeOver = false;

private:
    TimestampStruct start_;
    // The grid in starting order; the board before any lap follows it, as the first check of the
    // race test shows.
    std::vector<int32_t> grid_{1001, 1004, 1005, 1002, 1003};
};

TEST(RaceFinishTest, EndsWithTheLeaderTheLappedCarTheDisqualificationAndTheMissedPitStop) {
    RaceSimulation race;
    EXPECT_EQ(order(race.board()), (std::vector<int32_t>{1001, 1004, 1005, 1002, 1003}));

    struct Event {
        double t;
        std::function<void()> run;
    };
    std::vector<Event> events;
    // Every car drives laps of three equal splits; the lap message comes with the last split.
    auto drive = [&](int32_t carId, int32_t lapTime, int laps) {
        for (int n = 0; n < laps; ++n) {
            for (int k = 0; k < 3; ++k) {
                // Split k of lap n ends (k + 1) thirds into the lap. For 1001, split 0 of lap 0 is
                // at 10000 + 20000 = 30000.
                const double t = RaceSimulation::kStart + n * lapTime + (k + 1) * (lapTime / 3);
                events.push_back({t, [&race, carId, k, lapTime, t] { race.split(carId, k, lapTime / 3, t); }});
            }
            const double end = RaceSimulation::kStart + (n + 1) * lapTime;
            // The lap message is queued 0.5 ms after the lap's end so that, after sorting, it
            // follows the third split, while still carrying the end time itself. For 60400 the
            // third split lands at end − 1, since 3 × 20133 = 60399.
            events.push_back({end + 0.5, [&race, carId, lapTime, end] { race.lap(carId, lapTime, end); }});
        }
    };
    drive(1001, 60000, 5);  // the leader, finishing at 300 s
    drive(1004, 60400, 5);  // two seconds behind, never makes its pit stop
    drive(1005, 62000, 5);  // ten seconds behind with an unserved drive-through
    drive(1002, 76000, 4);  // lapped: its fourth lap ends after the leader has finished
    drive(1003, 61000, 5);  // disqualified by race control after its third lap
    // Timed actions take race times from the start, shifted by kStart like the drive events.
    auto at = [&](double t, std::function<void()> run) { events.push_back({RaceSimulation::kStart + t, run}); };
    // Every car but 1004 has its stop served at 100 s.
    at(100000, [&] {
        for (int32_t id : {1001, 1005, 1002, 1003}) race.timing.onMandatoryPitstopServed(id);
    });
    at(130000, [&] {
        race.timing.addPenalty(1005, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, race.kStart + 130000, 3,
                               true);
    });
    at(190000, [&] {
        race.timing.addPenalty(1003, 0, PenaltyReason::RaceControl, PenaltyType::Disqualified, race.kStart + 190000,
                               0, true);
    });
    // Time runs out at 270 s, during each car's fifth lap; the finish flags come from the laps
    // that follow.
    at(270000, [&] { race.timeOver = true; });
    // stable_sort keeps events with equal times in the order they were pushed.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });
    for (const Event& event : events) event.run();

    // The final board, with post-race time added and disconnected cars kept.
    const Leaderboard final = race.timing.buildLeaderboard(SessionType::Race, true, startAt(RaceSimulation::kStart),
                                                           {1001, 1004, 1005, 1002, 1003}, false);
    // 1005 passes 1004: 310000 + 30000 = 340000 against 302000 + 130000 = 432000. 1002 is behind
    // on 4 laps, and the disqualified 1003 is last.
    ASSERT_EQ(order(final), (std::vector<int32_t>{1001, 1005, 1004, 1002, 1003}));
    struct Expected {
        int32_t lapCount;
        int32_t totalTime;
        PenaltyShortcut shortcut;
        uint16_t lastLapFlags;
        int32_t missingPitstops;
        float drivingTime;
    };
    // Rows in final board order: 1001, 1005, 1004, 1002, 1003. Lap time times laps gives 300000,
    // 310000, 302000, 304000 and 305000. 1004 is the one car with a stop missing, and the
    // disqualified 1003 shows no driving time.
    const Expected expected[] = {
        {5, 300000, {0, 0}, kSessionOver, 0, 300000.0f},
        {5, 310000 + 30000, {14, 30}, kSessionOver | 0x2000, 0, 310000.0f},
        {5, 302000 + 130000, {14, 130}, kSessionOver | 0x2000, 1, 302000.0f},
        {4, 304000, {0, 0}, kSessionOver, 0, 304000.0f},
        {5, 305000, {19, 0}, kSessionOver | 0x0080, 0, 0.0f},
    };
    for (size_t i = 0; i < 5; ++i) {
        const LeaderboardLine& line = final.leaderBoardLines[i];
        SCOPED_TRACE(line.car.carId);
        EXPECT_EQ(line.timing.lapCount, expected[i].lapCount);
        EXPECT_EQ(line.timing.totalTime, expected[i].totalTime);
        EXPECT_EQ(line.penaltyShortcut, expected[i].shortcut);
        EXPECT_EQ(line.timing.lastLapFlags, expected[i].lastLapFlags);
        EXPECT_EQ(line.missingMandatoryPitstop, expected[i].missingPitstops);
        ASSERT_EQ(line.driverTotalTimes.size(), 1u);
        EXPECT_EQ(line.driverTotalTimes[0], expected[i].drivingTime);
        // Every car finished on a closed lap, so lastSplitId is 0.
        EXPECT_EQ(line.timing.lastSplitId, 0);
    }
    EXPECT_EQ(final.bestlap, 60000);
    // 60000 / 3 = 20000 in each sector.
    EXPECT_EQ(final.bestSplits, (std::vector<int32_t>{20000, 20000, 20000}));
    // The drive-through was converted at the finish, so it never reached its
    // third lap and the disqualification that comes with it.
    EXPECT_EQ(race.timing.getPenaltyShortcut(1005).code, 0);
}

// A board built over the board of the step before keeps the memory of its
// lines; whatever member of a car's entry or of its current driver changed
// in between must show in the line, like in a board built afresh. Each case
// changes one member.
TEST(LeaderboardReuseTest, EveryChangedMemberOfAnEntryShowsInTheReusedLine) {
    using Change = std::function<void(CarEntry&)>;
    // Each pair names the member its change touches, which SCOPED_TRACE shows on failure.
    const std::vector<std::pair<const char*, Change>> changes = {
        {"raceNumber", [](CarEntry& e) { e.raceNumber = 77; }},
        {"carModel", [](CarEntry& e) { e.carModel = 12; }},
        {"cupCategory", [](CarEntry& e) { e.cupCategory = 2; }},
        {"carGroup", [](CarEntry& e) { e.carGroup = L"GT4"; }},
        {"teamName", [](CarEntry& e) { e.teamName = L"Team Blue"; }},
        {"nationality", [](CarEntry& e) { e.nationality = 9; }},
        {"carGuid", [](CarEntry& e) { e.carGuid = 4242; }},
        {"teamGuid", [](CarEntry& e) { e.teamGuid = 4343; }},
        {"isConnected", [](CarEntry& e) { e.isConnected = false; }},
        {"ballastKg", [](CarEntry& e) { e.ballastKg = 30; }},
        {"restrictor", [](CarEntry& e) { e.restrictor = 0.2f; }},
        {"path", [](CarEntry& e) { e.path = L"cfg/entrylist.json"; }},
        {"a second driver", [](CarEntry& e) { e.drivers.push_back(e.drivers[0]); }},
        {"firstName", [](CarEntry& e) { e.drivers[0].firstName = L"Renamed"; }},
        {"lastName", [](CarEntry& e) { e.drivers[0].lastName = L"Other"; }},
        {"shortName", [](CarEntry& e) { e.drivers[0].shortName = L"OTH"; }},
        {"playerId", [](CarEntry& e) { e.drivers[0].playerId = L"S76561199000000001"; }},
        {"driverCategory", [](CarEntry& e) { e.drivers[0].driverCategory = 3; }},
        {"driver nationality", [](CarEntry& e) { e.drivers[0].nationality = 5; }},
        {"driver path", [](CarEntry& e) { e.drivers[0].path = L"x"; }},
    };
    // Compares every driver member the changes can touch.
    const auto sameDriver = [](const DriverEntry& a, const DriverEntry& b) {
        return a.firstName == b.firstName && a.lastName == b.lastName && a.shortName == b.shortName &&
               a.playerId == b.playerId && a.driverCategory == b.driverCategory && a.nationality == b.nationality &&
               a.path == b.path;
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        OfficialTiming timing(3, 1.0f);
        for (int32_t id : {1001, 1002}) timing.addCar(car(id));
        closedLap(timing, 1001, 100000.0);
        Leaderboard reused;
        // The first build fills the board. After the change, the second build goes into the same
        // board and must match a board built fresh.
        timing.buildLeaderboard(reused, SessionType::Practice, false, TimestampStruct(), {}, false);
        ASSERT_EQ(reused.leaderBoardLines.size(), 2u);

        // updateCarEntry must find car 1001 and apply the change to its stored entry.
        ASSERT_TRUE(timing.updateCarEntry(1001, change));
        timing.buildLeaderboard(reused, SessionType::Practice, false, TimestampStruct(), {}, false);
        const Leaderboard fresh = timing.buildLeaderboard(SessionType::Practice, false, TimestampStruct(), {}, false);
        ASSERT_EQ(reused.leaderBoardLines.size(), fresh.leaderBoardLines.size());
        for (size_t i = 0; i < fresh.leaderBoardLines.size(); ++i) {
            const CarEntry& a = reused.leaderBoardLines[i].car;
            const CarEntry& b = fresh.leaderBoardLines[i].car;
            // The entry members are compared one by one, with the driver count last.
            EXPECT_TRUE(a.carId == b.carId && a.raceNumber == b.raceNumber && a.carModel == b.carModel &&
                        a.cupCategory == b.cupCategory && a.carGroup == b.carGroup && a.teamName == b.teamName &&
                        a.nationality == b.nationality && a.carGuid == b.carGuid && a.teamGuid == b.teamGuid &&
                        a.isConnected == b.isConnected && a.ballastKg == b.ballastKg &&
                        a.restrictor == b.restrictor && a.path == b.path && a.drivers.size() == b.drivers.size())
                << "line " << i;
            // Only up to the shorter driver list; a size mismatch is already reported above.
            for (size_t d = 0; d < std::min(a.drivers.size(), b.drivers.size()); ++d)
                EXPECT_TRUE(sameDriver(a.drivers[d], b.drivers[d])) << "line " << i << " driver " << d;
            // The line's current driver must match as well, since it is taken from the changed
            // entry.
            EXPECT_TRUE(sameDriver(reused.leaderBoardLines[i].currentDriver, fresh.leaderBoardLines[i].currentDriver))
                << "line " << i;
        }
    }
}

}  // namespace

// The step builds over the board of an earlier build, and a line that holds
// the same entry keeps its texts without comparing them. A board built from
// one timing office and then from another (a new weekend's), or read back
// from a file, must still get the entries of the office it is built from.
TEST(LeaderboardReuseTest, ALineHoldsTheEntryOfTheOfficeItWasLastBuiltFrom) {
    // Each office is its own OfficialTiming with the same car id 1001 but its own team name and
    // first driver name, so the board shows which office it was built from.
    auto office = [](const std::wstring& name) {
        auto timing = std::make_unique<OfficialTiming>(3, 1.0f);
        CarEntry entry = car(1001, 2);
        entry.teamName = name;
        entry.drivers[0].firstName = name;
        timing->addCar(entry);
        closedLap(*timing, 1001, 1000.0);
        return timing;
    };
    const auto first = office(L"First");
    const auto second = office(L"Second");
    Leaderboard board;
    first->buildLeaderboard(board, SessionType::Race, false, startAt(0.0), {1001}, false);
    ASSERT_EQ(board.leaderBoardLines.size(), 1u);
    EXPECT_EQ(board.leaderBoardLines[0].car.teamName, L"First");
    // The same board, built from the other office, holds car 1001 again yet must take the second
    // office's entry.
    second->buildLeaderboard(board, SessionType::Race, false, startAt(0.0), {1001}, false);
    EXPECT_EQ(board.leaderBoardLines[0].car.teamName, L"Second");
    EXPECT_EQ(board.leaderBoardLines[0].currentDriver.firstName, L"Second");

    // A copy of the office holds the same entries; once either changes one,
    // their boards part.
    OfficialTiming copy = *second;
    copy.disconnectCar(1001);
    copy.buildLeaderboard(board, SessionType::Race, false, startAt(0.0), {1001}, false);
    EXPECT_FALSE(board.leaderBoardLines[0].car.isConnected);
    // Building from the second office again brings back its connected entry.
    second->buildLeaderboard(board, SessionType::Race, false, startAt(0.0), {1001}, false);
    EXPECT_TRUE(board.leaderBoardLines[0].car.isConnected);
}
