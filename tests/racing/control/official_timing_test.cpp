// Cars, splits and laps of official timing: the split sequences with their
// log lines, closing laps, the serve window, the session-over flags, the wet
// flag and the resets.
#include "racing/control/official_timing.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

using namespace tqRacing;

namespace {

// Flag bits these tests pass to addLap or expect from the session-over updates. kInLap marks a
// closed lap that the serve window skips. kSessionOver is set by updateSessionOverFlags and copied
// by keepSessionOverFlag. kDisqualifiedFlag is set together with kSessionOver for a disqualified
// car.
constexpr uint16_t kInLap = 0x0008;
constexpr uint16_t kSessionOver = 0x0400;
constexpr uint16_t kDisqualifiedFlag = 0x0080;

// The race number is id - 1000, so car(1001) has race number 1, which the reconnect test checks.
// Drivers are named Driver0, Driver1 and so on, with one driver by default.
CarEntry car(int32_t id, int drivers = 1) {
    CarEntry entry;
    entry.carId = id;
    entry.raceNumber = id - 1000;
    for (int d = 0; d < drivers; ++d) {
        DriverEntry driver;
        driver.firstName = L"Driver" + std::to_wstring(d);
        entry.drivers.push_back(driver);
    }
    return entry;
}

// One call of addSplit, or a closing lap when index is negative.
struct Step {
    // A negative index makes the step call addLap, with time as the lap time, instead of addSplit.
    int32_t index;
    // The time in milliseconds. A lap time of 93000 is logged as 1:33:000.
    int32_t time;
};

// One parameter row. It holds the calls to make, then the open lap and closed lap the calls must
// leave, and the log lines they must write.
struct SplitCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<int32_t> openSplits;    // splits of the open lap at the end (empty: no open lap)
    std::vector<int32_t> closedSplits;  // splits of the one closed lap (empty: none)
    std::vector<std::wstring> logged;   // fragments that must be logged
    std::vector<std::wstring> errors;   // fragments that must go to the error log
    // The count of information lines must match exactly. Each line is only compared over the
    // length of its expected start, so the rest of the lap text is not pinned.
    std::vector<std::wstring> infoLines;  // every information line, in order, each given by its start
};

// The lap line after a split that opens a lap and after a closed lap ("Lap"
// and the lap text, which begins with a blank), and after a split appended
// to an open lap ("Lap " and the lap text).
const std::wstring kLapLine = L"Lap carId 1001, driverId 0, lapTime ";
const std::wstring kOpenLapLine = L"Lap  carId 1001, driverId 0, lapTime ";

// Makes gtest print a failing row by its name, not as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitSequenceTest : public ::testing::TestWithParam<SplitCase> {};

// Every step gets its own timestamp: 1010, 1020 and so on, 10 apart. The fuel and flags given to
// addLap are not checked here.
TEST_P(SplitSequenceTest, EndsWithTheExpectedLapsAndLogLines) {
    const SplitCase& c = GetParam();
    LogCapture log;
    OfficialTiming timing(3, 1.0f);
    timing.addCar(car(1001));
    double t = 1000.0;
    for (const Step& step : c.steps) {
        t += 10.0;
        if (step.index < 0) {
            timing.addLap(1001, 0, step.time, t, 12.5f, 0);
        } else {
            timing.addSplit(1001, 0, step.time, step.index, t, 0);
        }
    }
    // An open lap must still carry no lap time (kNoLapTime). Its time only comes when addLap
    // closes it.
    if (c.openSplits.empty()) {
        EXPECT_TRUE(timing.openLaps.empty());
    } else {
        ASSERT_EQ(timing.openLaps.size(), 1u);
        EXPECT_EQ(timing.openLaps[0].splits, c.openSplits);
        EXPECT_EQ(timing.openLaps[0].lapTime, kNoLapTime);
    }
    if (c.closedSplits.empty()) {
        EXPECT_TRUE(timing.laps.empty());
    } else {
        ASSERT_EQ(timing.laps.size(), 1u);
        EXPECT_EQ(timing.laps[0].splits, c.closedSplits);
    }
    for (const std::wstring& fragment : c.logged) {
        // The fragments are ASCII, so copying each wide character into a char keeps the failure
        // message readable.
        EXPECT_TRUE(log.contains(fragment)) << std::string(fragment.begin(), fragment.end());
    }
    // Error lines are compared whole and in order. An extra or missing error fails the row even
    // when every fragment was found.
    std::vector<std::wstring> errors;
    for (const CapturedLine& line : log.lines()) {
        if (line.error) errors.push_back(line.text);
    }
    EXPECT_EQ(errors, c.errors);
    std::vector<std::wstring> info;
    for (const CapturedLine& line : log.lines()) {
        if (!line.error) info.push_back(line.text);
    }
    // Asserted first, so the prefix loop below never reads past either vector.
    ASSERT_EQ(info.size(), c.infoLines.size());
    for (size_t i = 0; i < info.size(); ++i) {
        // substr takes at most the expected length, so a log line that is too short fails rather
        // than throwing.
        EXPECT_EQ(info[i].substr(0, c.infoLines[i].size()), c.infoLines[i]) << "line " << i;
    }
}

// In ThreeSplitsThenTheLap, each split logs a "new split" line and then a lap line. The first
// split opens the lap, so it uses kLapLine; later splits are appended, so they use kOpenLapLine. A
// repeated index replaces the split and only warns. A future index warns and is also jumped with
// an error. A split at index 2 with no open lap leaves no open lap, so the following addLap warns
// too. Index 0 after a close opens a fresh lap.
INSTANTIATE_TEST_SUITE_P(
    Splits, SplitSequenceTest,
    ::testing::Values(
        SplitCase{"ThreeSplitsThenTheLap",
                  {{0, 30000}, {1, 31000}, {2, 32000}, {-1, 93000}},
                  {},
                  {30000, 31000, 32000},
                  {L"CarID 1001 : new split on sector 0 (30000)", L"CarID 1001 : new split on sector 2 (32000)",
                   L"CarID 1001 : lap closed (93000)", L"Lap  carId 1001"},
                  {},
                  {L"CarID 1001 : new split on sector 0 (30000)", kLapLine,
                   L"CarID 1001 : new split on sector 1 (31000)", kOpenLapLine,
                   L"CarID 1001 : new split on sector 2 (32000)", kOpenLapLine, L"CarID 1001 : lap closed (93000)",
                   kLapLine + L"1:33:000"}},
        SplitCase{"RepeatedSplitOverwrites",
                  {{0, 30000}, {1, 31000}, {1, 31500}},
                  {30000, 31500},
                  {},
                  {L"WARNING: Unexpected split index 1, was expecting 2"},
                  {},
                  {L"CarID 1001 : new split on sector 0 (30000)", kLapLine,
                   L"CarID 1001 : new split on sector 1 (31000)", kOpenLapLine,
                   L"WARNING: Unexpected split index 1, was expecting 2"}},
        SplitCase{"SplitFromTheFutureIsDropped",
                  {{0, 30000}, {1, 31000}, {3, 33000}},
                  {30000, 31000},
                  {},
                  {L"WARNING: Unexpected split index 3, was expecting 2"},
                  {L"Jumping this addSplit"},
                  {L"CarID 1001 : new split on sector 0 (30000)", kLapLine,
                   L"CarID 1001 : new split on sector 1 (31000)", kOpenLapLine,
                   L"WARNING: Unexpected split index 3, was expecting 2"}},
        SplitCase{"NoOpenLapAndNotTheFirstSplit",
                  {{2, 32000}, {-1, 90000}},
                  {},
                  {},
                  {L"WARNING: Creating a new unexpected open lap on splitIndex: 2",
                   L"WARNING: OfficialTiming::addLap no open lap found with carId: 1001"},
                  {},
                  {L"WARNING: Creating a new unexpected open lap on splitIndex: 2",
                   L"WARNING: OfficialTiming::addLap no open lap found with carId: 1001"}},
        SplitCase{"TheNextLapOpensAtIndexZero",
                  {{0, 30000}, {-1, 90000}, {0, 29000}},
                  {29000},
                  {30000},
                  {L"Lap carId 1001"},
                  {},
                  {L"CarID 1001 : new split on sector 0 (30000)", kLapLine, L"CarID 1001 : lap closed (90000)",
                   kLapLine + L"1:30:000", L"CarID 1001 : new split on sector 0 (29000)", kLapLine}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// No car is added here. addSplit alone is enough to open a lap.
TEST(OfficialTimingSplitTest, NegativeSplitIndexOnAnOpenLapIsDroppedWithTheError) {
    // Not a closing lap: a raw index below 0 on an open lap.
    LogCapture log;
    OfficialTiming timing(3, 1.0f);
    timing.addSplit(1001, 0, 30000, 0, 10.0, 0);
    // The time of 1 is never stored. The lap keeps its split of 30000 and its timestamp of 10.0.
    timing.addSplit(1001, 0, 1, -1, 20.0, 0);
    ASSERT_EQ(timing.openLaps.size(), 1u);
    EXPECT_EQ(timing.openLaps[0].splits, std::vector<int32_t>{30000});
    EXPECT_EQ(timing.openLaps[0].timestampMS, 10.0);
    EXPECT_TRUE(log.contains(L"Jumping this addSplit"));
}

TEST(OfficialTimingSplitTest, AnOverwrittenSplitTakesTheCallsDriverTimeAndFlagsAFutureOneNothing) {
    OfficialTiming timing(3, 1.0f);
    timing.addSplit(1001, 0, 30000, 0, 10.0, 0x0001);
    timing.addSplit(1001, 0, 31000, 1, 20.0, 0x0001);
    timing.addSplit(1001, 2, 29000, 0, 30.0, 0x0010);
    ASSERT_EQ(timing.openLaps.size(), 1u);
    // lap is a reference into openLaps. The checks after the next call rely on the dropped split
    // leaving openLaps' storage in place.
    const Lap& lap = timing.openLaps[0];
    EXPECT_EQ(lap.splits, (std::vector<int32_t>{29000, 31000}));
    EXPECT_EQ(lap.driverId, 2);
    EXPECT_EQ(lap.timestampMS, 30.0);
    EXPECT_EQ(lap.flags, 0x0010);
    EXPECT_EQ(lap.fuel, 0.0f);

    // Index 5 is past the expected index 2, so the call changes nothing: not the splits, the
    // driver, the timestamp or the flags.
    timing.addSplit(1001, 1, 33000, 5, 40.0, 0x0008);
    EXPECT_EQ(lap.splits, (std::vector<int32_t>{29000, 31000}));
    EXPECT_EQ(lap.driverId, 2);
    EXPECT_EQ(lap.timestampMS, 30.0);
    EXPECT_EQ(lap.flags, 0x0010);
}

// Driver, lap time, timestamp, fuel and flags of the closed lap come from the addLap call, not
// from the splits. For example, the first split's flag 0x0001 is gone. The splits carry over, and
// the open lap is removed.
TEST(OfficialTimingLapTest, ClosedLapTakesTheLapArgumentsAndKeepsItsSplits) {
    OfficialTiming timing(3, 1.0f);
    timing.addSplit(1001, 0, 30000, 0, 100.0, 0x0001);
    timing.addSplit(1001, 1, 31000, 1, 200.0, 0);
    timing.addLap(1001, 1, 95000, 300.0, 42.5f, 0x0010);
    ASSERT_EQ(timing.laps.size(), 1u);
    const Lap& lap = timing.laps[0];
    EXPECT_EQ(lap.carId, 1001);
    EXPECT_EQ(lap.driverId, 1);
    EXPECT_EQ(lap.lapTime, 95000);
    EXPECT_EQ(lap.timestampMS, 300.0);
    EXPECT_EQ(lap.fuel, 42.5f);
    EXPECT_EQ(lap.flags, 0x0010);
    EXPECT_EQ(lap.splits, (std::vector<int32_t>{30000, 31000}));
    EXPECT_TRUE(timing.openLaps.empty());
}

// The lap list's laps of a car: its closed laps with a time, in the order
// closed, also of laps closed after an earlier answer, never another car's,
// and none of the session before a reset.
TEST(OfficialTimingLapTest, TheTimedLapsOfACarFollowTheClosedLaps) {
    // Only captures the lines these calls log. Nothing reads it.
    LogCapture quiet;
    OfficialTiming timing(3, 1.0f);
    // Opens a lap with one split a second before at, then closes it at at with the given time.
    const auto close = [&timing](int32_t carId, int32_t lapTime, double at) {
        timing.addSplit(carId, 0, 30000, 0, at - 1.0, 0);
        timing.addLap(carId, 0, lapTime, at, 10.0f, 0);
    };
    // Besides collecting the times, it checks that every lap returned belongs to the car asked
    // about.
    const auto lapTimesOf = [&timing](int32_t carId) {
        std::vector<int32_t> times;
        for (const Lap& lap : timing.timedLapsOf(carId)) {
            EXPECT_EQ(lap.carId, carId);
            times.push_back(lap.lapTime);
        }
        return times;
    };
    close(1001, 90000, 100.0);
    close(1002, 91000, 110.0);
    // This lap was closed without a time, so 1001 still shows only 90000.
    close(1001, kNoLapTime, 200.0);  // closed without a time
    EXPECT_EQ(lapTimesOf(1001), std::vector<int32_t>{90000});
    // A car with no laps gets an empty answer, not an error.
    EXPECT_TRUE(lapTimesOf(1003).empty());
    close(1001, 89000, 300.0);
    close(1002, 92000, 310.0);
    EXPECT_EQ(lapTimesOf(1001), (std::vector<int32_t>{90000, 89000}));
    EXPECT_EQ(lapTimesOf(1002), (std::vector<int32_t>{91000, 92000}));
    timing.laps.change(0).lapTime = kNoLapTime;  // a lap changed in place is read as it is now
    EXPECT_EQ(lapTimesOf(1001), std::vector<int32_t>{89000});

    // resetSession(false) drops the laps, so 1001's 89000 no longer shows.
    timing.resetSession(false);
    EXPECT_TRUE(lapTimesOf(1001).empty());
    std::vector<int32_t> expected;
    for (int i = 0; i < 6; ++i) {  // more laps than the session before had
        close(1002, 93000 + i, 100.0 * (i + 1));
        expected.push_back(93000 + i);
    }
    EXPECT_EQ(lapTimesOf(1002), expected) << "the new session's laps only, each once";
}

// Closing 1001's lap removes only that car's open lap. 1002's lap keeps both of its splits.
TEST(OfficialTimingLapTest, OpenLapsOfOtherCarsStayApart) {
    OfficialTiming timing(3, 1.0f);
    timing.addSplit(1001, 0, 30000, 0, 100.0, 0);
    timing.addSplit(1002, 0, 30500, 0, 110.0, 0);
    timing.addSplit(1002, 0, 31500, 1, 120.0, 0);
    timing.addLap(1001, 0, 90000, 130.0, 0.0f, 0);
    ASSERT_EQ(timing.openLaps.size(), 1u);
    EXPECT_EQ(timing.openLaps[0].carId, 1002);
    EXPECT_EQ(timing.openLaps[0].splits.size(), 2u);
}

// Drives one closed lap per call. The split comes at t and the close at t + 1 with the given
// flags, so a lap driven at 400.0 is stamped 401.0.
void driveLap(OfficialTiming& timing, int32_t carId, double t, uint16_t flags = 0) {
    timing.addSplit(carId, 0, 30000, 0, t, 0);
    timing.addLap(carId, 0, 90000, t + 1.0, 0.0f, flags);
}

// Serve-window trace, starting from weight 3. The first lap brings it to 2. The in-lap leaves it
// at 2. After the next counted lap the shortcut code is 1. The third counted lap, stamped 401.0,
// disqualifies the car for the same reason. The drive-through moves to the history, cleaned at
// that same time.
TEST(ServeWindowTest, DriveThroughWithThreeLapsDisqualifiesOnTheThirdLapThatIsNotAnInLap) {
    OfficialTiming timing(3, 1.0f);
    timing.addCar(car(1001));
    timing.addPenalty(1001, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, 50.0, 3, true);
    driveLap(timing, 1001, 100.0);
    EXPECT_EQ(timing.penaltySheets[0].currentPenalty.weight, 2);
    driveLap(timing, 1001, 200.0, kInLap);  // does not count
    EXPECT_EQ(timing.penaltySheets[0].currentPenalty.weight, 2);
    driveLap(timing, 1001, 300.0);
    EXPECT_EQ(timing.getPenaltyShortcut(1001).code, 1);
    driveLap(timing, 1001, 400.0);
    const Penalty& current = timing.penaltySheets[0].currentPenalty;
    EXPECT_EQ(current.penaltyType, PenaltyType::Disqualified);
    EXPECT_EQ(current.investigationType, PenaltyReason::Cutting);
    EXPECT_EQ(current.assignedAtTimeMS, 401.0);
    EXPECT_TRUE(timing.getPenaltyShortcut(1001).isDisqualified());
    ASSERT_EQ(timing.penaltySheets[0].history.size(), 1u);
    EXPECT_EQ(timing.penaltySheets[0].history[0].penaltyType, PenaltyType::DriveThrough);
    EXPECT_EQ(timing.penaltySheets[0].history[0].cleanedAtTimeMS, 401.0);
}

// Adding a StopAndGo_10 on top of a pending DriveThrough leaves a StopAndGo_30 with the new
// weight, 0. At weight 0 the five laps never turn it into a disqualification.
TEST(ServeWindowTest, EscalatedStopAndGoWithWeightZeroNeverDisqualifies) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(1001, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, 0.0, 3, false);
    timing.addPenalty(1001, 0, PenaltyReason::Cutting, PenaltyType::StopAndGo_10, 1.0, 0, false);
    ASSERT_EQ(timing.penaltySheets[0].currentPenalty.penaltyType, PenaltyType::StopAndGo_30);
    ASSERT_EQ(timing.penaltySheets[0].currentPenalty.weight, 0);
    for (int lap = 0; lap < 5; ++lap) driveLap(timing, 1001, 100.0 * (lap + 1));
    EXPECT_EQ(timing.penaltySheets[0].currentPenalty.penaltyType, PenaltyType::StopAndGo_30);
}

// Counting down from the lowest int32 would leave the int32 range, so the weight must stay exactly
// at that value.
TEST(ServeWindowTest, LowestWeightFromAClientDoesNotCountBelowTheInt32Range) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(1001, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, 0.0,
                      std::numeric_limits<int32_t>::min(), false);
    driveLap(timing, 1001, 100.0);
    const Penalty& current = timing.penaltySheets[0].currentPenalty;
    EXPECT_EQ(current.penaltyType, PenaltyType::DriveThrough);
    EXPECT_EQ(current.weight, std::numeric_limits<int32_t>::min());
}

// Weight 1 would disqualify on the first counted lap if it counted down. The penalty stays a
// RemoveBestLaptime with weight 1.
TEST(ServeWindowTest, PenaltiesThatAreNotServedInThePitsDoNotCountDown) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(1001, 0, PenaltyReason::Cutting, PenaltyType::RemoveBestLaptime, 0.0, 1, true);
    driveLap(timing, 1001, 100.0);
    EXPECT_EQ(timing.penaltySheets[0].currentPenalty.weight, 1);
    EXPECT_EQ(timing.penaltySheets[0].currentPenalty.penaltyType, PenaltyType::RemoveBestLaptime);
}

// A second addCar for a known id returns true and reconnects the entry. It keeps the stored race
// number 1 and its single driver, ignoring the changed 77 and the two drivers.
TEST(OfficialTimingCarsTest, AddCarKeepsTheFirstEntryAndReconnectsIt) {
    LogCapture log;
    OfficialTiming timing(3, 1.0f);
    timing.addCar(car(1001));
    EXPECT_TRUE(timing.disconnectCar(1001));
    EXPECT_FALSE(timing.carEntries[0].isConnected);
    CarEntry changed = car(1001, 2);
    changed.raceNumber = 77;
    EXPECT_TRUE(timing.addCar(changed));
    ASSERT_EQ(timing.carEntries.size(), 1u);
    EXPECT_TRUE(timing.carEntries[0].isConnected);
    EXPECT_EQ(timing.carEntries[0].raceNumber, 1);
    EXPECT_EQ(timing.carEntries[0].drivers.size(), 1u);

    // For an unknown id, both disconnectCar and updateCarEntry return false and log the id.
    // updateCarEntry then never runs its callback.
    EXPECT_FALSE(timing.disconnectCar(1005));
    EXPECT_TRUE(log.contains(L"OfficialTiming::disconnectCar(1005) didn't find a car"));
    EXPECT_TRUE(timing.updateCarEntry(1001, [](CarEntry& entry) { entry.ballastKg = 30; }));
    EXPECT_EQ(timing.carEntries[0].ballastKg, 30);
    EXPECT_FALSE(timing.updateCarEntry(1009, [](CarEntry& entry) { entry.ballastKg = 5; }));
    EXPECT_TRUE(log.contains(L"OfficialTiming::updateCarEntry(1009) didn't find a car"));
}

// The threshold is strictly above 0.1. The call returns true only when it turns the session wet; a
// later 0.5 returns false. A reset clears the mark, so 0.11 returns true again.
TEST(OfficialTimingWetTest, WetnessAboveOneTenthMarksTheSessionOnceUntilTheReset) {
    OfficialTiming timing(3, 1.0f);
    EXPECT_FALSE(timing.updateWetSession(0.1f));
    EXPECT_TRUE(timing.updateWetSession(0.11f));
    EXPECT_FALSE(timing.updateWetSession(0.5f));
    EXPECT_TRUE(timing.isWetSession);
    timing.resetSession(false);
    EXPECT_FALSE(timing.isWetSession);
    EXPECT_TRUE(timing.updateWetSession(0.11f));
}

// Fills the session data that expectSessionDataCleared checks: four cars, rules for 1003, a closed
// lap of 1003 and an open lap of 1005. It also adds a drive-through and a PostRaceTime penalty for
// 1003, and marks the session wet.
OfficialTiming timingWithSessionData() {
    OfficialTiming timing(3, 1.0f);
    for (int id : {1001, 1003, 1005, 1007}) timing.addCar(car(id));
    EventRules rules;
    rules.mandatoryPitstopCount = 1;
    timing.addSpecialRules(rules, 1003, 1);
    driveLap(timing, 1003, 100.0);
    timing.addSplit(1005, 0, 30000, 0, 150.0, 0);
    timing.addPenalty(1003, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, 10.0, 3, true);
    timing.addPenalty(1003, 0, PenaltyReason::Cutting, PenaltyType::PostRaceTime, 10.0, 5, true);
    timing.updateWetSession(0.5f);
    return timing;
}

// Checks every session list and the wet flag. The cars are left for the caller to check.
void expectSessionDataCleared(const OfficialTiming& timing) {
    EXPECT_TRUE(timing.openLaps.empty());
    EXPECT_TRUE(timing.laps.empty());
    EXPECT_TRUE(timing.penaltySheets.empty());
    EXPECT_TRUE(timing.postRacePenaltySheets.empty());
    EXPECT_TRUE(timing.specialRules.empty());
    EXPECT_TRUE(timing.driverStints.empty());
    EXPECT_FALSE(timing.isWetSession);
}

// clearSessionData keeps all four cars. resetSession(true) clears the same data and drops the cars
// too.
TEST(OfficialTimingResetTest, SessionResetsClearTheSessionDataAndOptionallyTheCars) {
    OfficialTiming kept = timingWithSessionData();
    kept.clearSessionData();
    expectSessionDataCleared(kept);
    EXPECT_EQ(kept.carEntries.size(), 4u);

    OfficialTiming all = timingWithSessionData();
    all.resetSession(true);
    expectSessionDataCleared(all);
    EXPECT_TRUE(all.carEntries.empty());
}

// The second addCar(1003) adds no entry, so the weekend reset still counts 4 entries. The kept
// cars stay in carEntries order (1003 before 1007), not in the order given to resetWeekend.
TEST(OfficialTimingResetTest, WeekendResetKeepsTheConnectedCarsInTheirOrder) {
    LogCapture log;
    OfficialTiming timing = timingWithSessionData();
    timing.addCar(car(1003));
    timing.resetWeekend({1007, 1003});
    expectSessionDataCleared(timing);
    ASSERT_EQ(timing.carEntries.size(), 2u);
    EXPECT_EQ(timing.carEntries[0].carId, 1003);
    EXPECT_EQ(timing.carEntries[1].carId, 1007);
    EXPECT_TRUE(log.contains(L"Weekend reset, clearing entry list with 4 entries"));
    EXPECT_TRUE(log.contains(L"Car_id 1003 is still connected, keeping the entry"));
    EXPECT_TRUE(log.contains(L"Purging car_id 1001"));
    EXPECT_TRUE(log.contains(L"Purging car_id 1005"));

    // With no connected ids, every entry is purged.
    timing.resetWeekend({});
    EXPECT_TRUE(timing.carEntries.empty());
}

// Which cars left without a lap or a penalty: a lap or a penalty in an
// earlier session of the weekend still counts, a car on the server never
// does, and the weekend's purge starts the record afresh.
TEST(OfficialTimingCarsTest, CarsThatLeftWithoutALapOrAPenaltyAreNamedInTheirOrderAndRemovedWhole) {
    // Per car: 1002 has a closed lap and 1003 a penalty, and clearSessionData keeps both on
    // record. 1004 has only an open lap, rules and a stint, and none of these count. 1005 stays
    // connected. 1006 is named in the server list.
    OfficialTiming timing(3, 1.0f);
    for (int id : {1001, 1002, 1003, 1004, 1005, 1006, 1007}) timing.addCar(car(id));
    driveLap(timing, 1002, 100.0);
    timing.addPenalty(1003, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, 10.0, 3, true);
    timing.clearSessionData();  // both stay on record for the weekend
    timing.addSplit(1004, 0, 30000, 0, 150.0, 0);  // an open lap is no lap
    timing.addSpecialRules(EventRules(), 1004, 1);
    timing.onDriverChange(1004, 0, 150.0);
    for (int id : {1001, 1002, 1003, 1004, 1006, 1007}) timing.disconnectCar(id);

    EXPECT_EQ(timing.departedCarsWithoutRecord({1006}), (std::vector<int32_t>{1001, 1004, 1007}))
        << "1002 drove a lap, 1003 got a penalty, 1005 is connected, 1006 is on the server";
    // removeCars must remove 1004's open lap, rules and stint along with the entries. It must also
    // raise changeCount and change entriesStamp.
    const uint64_t changes = timing.changeCount();
    const uint64_t stamp = timing.entriesStamp();
    timing.removeCars({1001, 1004});
    std::vector<int32_t> left;
    for (const CarEntry& entry : timing.carEntries) left.push_back(entry.carId);
    EXPECT_EQ(left, (std::vector<int32_t>{1002, 1003, 1005, 1006, 1007}));
    EXPECT_TRUE(timing.openLaps.empty());
    EXPECT_TRUE(timing.specialRules.empty());
    EXPECT_TRUE(timing.driverStints.empty());
    EXPECT_GT(timing.changeCount(), changes) << "the leaderboard is built again";
    EXPECT_NE(timing.entriesStamp(), stamp);

    // addCar reconnects 1002 so that resetWeekend keeps it. Disconnecting it again makes it
    // eligible, and its lap from before the reset no longer counts.
    timing.addCar(car(1002));
    timing.resetWeekend({1002});
    timing.disconnectCar(1002);
    EXPECT_EQ(timing.departedCarsWithoutRecord({}), (std::vector<int32_t>{1002}))
        << "a new weekend starts without last weekend's laps";
}

// --- session-over flags ---

LeaderboardLine lineWith(int32_t carId, int32_t lapCount, uint16_t lastLapFlags) {
    // Only the lap count and the flags of the last closed lap are set. These are the two inputs
    // the session-over checks below vary.
    LeaderboardLine line;
    line.car = car(carId);
    line.timing.lapCount = lapCount;
    line.timing.lastLapFlags = lastLapFlags;
    return line;
}

// kSessionOver is added only when the line's last lap carries it. The other bit, 0x0001, is kept
// either way.
TEST(SessionOverFlagsTest, KeepSessionOverFlagFollowsTheLastClosedLap) {
    OfficialTiming timing(3, 1.0f);
    uint16_t flags = 0x0001;
    timing.keepSessionOverFlag(flags, lineWith(1001, 3, 0));
    EXPECT_EQ(flags, 0x0001);
    timing.keepSessionOverFlag(flags, lineWith(1001, 3, kSessionOver));
    EXPECT_EQ(flags, 0x0001 | kSessionOver);
}

// carLaps and carLastFlags describe the car being updated, 1002. leaderLaps and leaderLastFlags
// describe the leader, 1001.
struct SessionOverCase {
    const char* name;
    bool isRace;
    bool timeOver;
    int32_t carLaps;
    uint16_t carLastFlags;
    int32_t leaderLaps;
    uint16_t leaderLastFlags;
    uint16_t expectedFlags;
};

class SessionOverTableTest : public ::testing::TestWithParam<SessionOverCase> {};

// The flags start at 0, so expectedFlags is exactly the set of bits the call adds.
TEST_P(SessionOverTableTest, SetsTheSessionOverBitAsTheSessionDemands) {
    const SessionOverCase& c = GetParam();
    OfficialTiming timing(3, 1.0f);
    uint16_t flags = 0;
    timing.updateSessionOverFlags(flags, 1000.0, lineWith(1002, c.carLaps, c.carLastFlags),
                                  lineWith(1001, c.leaderLaps, c.leaderLastFlags), c.isRace, c.timeOver);
    EXPECT_EQ(flags, c.expectedFlags);
}

// Outside a race, the bit follows timeOver alone. In a race before time is over, only a car whose
// last lap already carries the bit gets it. After time is over, a car level with the leader (9 and
// 9) gets it. A car behind gets it only when the leader's last lap carries the bit, even when it
// is four laps down (6 against 10).
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionOverTableTest,
    ::testing::Values(SessionOverCase{"PracticeRunning", false, false, 3, 0, 5, 0, 0},
                      SessionOverCase{"PracticeTimeOver", false, true, 3, 0, 5, 0, kSessionOver},
                      SessionOverCase{"RaceRunning", true, false, 3, 0, 5, 0, 0},
                      SessionOverCase{"AlreadyOver", true, false, 3, kSessionOver, 5, 0, kSessionOver},
                      SessionOverCase{"LeaderCrossesAfterTheTime", true, true, 9, 0, 9, 0, kSessionOver},
                      SessionOverCase{"BehindAnUnfinishedLeader", true, true, 8, 0, 9, 0, 0},
                      SessionOverCase{"BehindAFinishedLeader", true, true, 8, 0, 10, kSessionOver, kSessionOver},
                      SessionOverCase{"LappedBehindAFinishedLeader", true, true, 6, 0, 10, kSessionOver,
                                      kSessionOver}),
    [](const ::testing::TestParamInfo<SessionOverCase>& info) { return info.param.name; });

// The disqualified shortcut adds kDisqualifiedFlag next to kSessionOver. No post-race penalty
// sheet is made, even though the rules require a pit stop after only four laps.
TEST(SessionOverFlagsTest, DisqualifiedCarIsMarkedAndNothingElseHappens) {
    LogCapture log;
    OfficialTiming timing(3, 1.0f);
    EventRules rules;
    rules.mandatoryPitstopCount = 1;
    timing.addSpecialRules(rules, 1002, 1);
    LeaderboardLine line = lineWith(1002, 4, 0);
    line.penaltyShortcut = encodePenaltyShortcut(PenaltyReason::WrongWay, PenaltyType::Disqualified, 0);
    uint16_t flags = 0;
    timing.updateSessionOverFlags(flags, 1000.0, line, lineWith(1001, 9, kSessionOver), true, true);
    EXPECT_EQ(flags, kDisqualifiedFlag | kSessionOver);
    EXPECT_TRUE(timing.postRacePenaltySheets.empty());
}

// The stint starts at 100.0 and the finish comes at 2100.0, so totalTime is 2100 - 100 = 2000 and
// the start is unset. Default EventRules add no charge. The pending drive-through becomes None,
// and the post-race shortcut is {14, 30}.
TEST(SessionOverFlagsTest, FinishEndsStintsChecksRulesAndConvertsThePendingPenalty) {
    OfficialTiming timing(3, 1.0f);
    EventRules rules;
    timing.addSpecialRules(rules, 1002, 1);
    timing.onDriverChange(1002, 0, 100.0);
    timing.addPenalty(1002, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, 500.0, 3, true);
    uint16_t flags = 0;
    timing.updateSessionOverFlags(flags, 2100.0, lineWith(1002, 8, 0), lineWith(1001, 10, kSessionOver), true, true);
    EXPECT_EQ(flags, kSessionOver);
    EXPECT_EQ(timing.driverStints[0].totalTime, 2000.0);
    EXPECT_FALSE(timing.driverStints[0].startingTime.isSet);
    EXPECT_EQ(timing.penaltySheets[0].currentPenalty.penaltyType, PenaltyType::None);
    EXPECT_EQ(timing.getPostRacePenaltyShortcut(1002), (PenaltyShortcut{14, 30}));
}

// Car and leader both have 9 laps and neither last lap carries the bit, so the finish comes from
// the equal lap count. The missed mandatory stop is charged before any conversion.
TEST(SessionOverFlagsTest, MissedPitStopAtTheFinishStopsBeforeTheConversion) {
    OfficialTiming timing(3, 1.0f);
    EventRules rules;
    rules.mandatoryPitstopCount = 1;
    timing.addSpecialRules(rules, 1002, 1);
    timing.addPenalty(1002, 0, PenaltyReason::Cutting, PenaltyType::DriveThrough, 500.0, 3, true);
    uint16_t flags = 0;
    timing.updateSessionOverFlags(flags, 2100.0, lineWith(1002, 9, 0), lineWith(1001, 9, 0), true, true);
    EXPECT_EQ(flags, kSessionOver);
    // 130 s for the pit stop; the drive-through stays pending.
    EXPECT_EQ(timing.getPostRacePenaltyShortcut(1002), (PenaltyShortcut{14, 130}));
    EXPECT_EQ(timing.penaltySheets[0].currentPenalty.penaltyType, PenaltyType::DriveThrough);
}

// The car's last lap already carries the bit, so the missed mandatory stop is not charged. The
// pending StopAndGo_10 still converts, and the post-race shortcut is {14, 40}.
TEST(SessionOverFlagsTest, CarAlreadyOverSkipsStintsAndRulesButConverts) {
    OfficialTiming timing(3, 1.0f);
    EventRules rules;
    rules.mandatoryPitstopCount = 1;
    timing.addSpecialRules(rules, 1002, 1);
    timing.addPenalty(1002, 0, PenaltyReason::Cutting, PenaltyType::StopAndGo_10, 500.0, 3, true);
    uint16_t flags = 0;
    timing.updateSessionOverFlags(flags, 2100.0, lineWith(1002, 9, kSessionOver), lineWith(1001, 10, kSessionOver),
                                  true, true);
    EXPECT_EQ(flags, kSessionOver);
    EXPECT_EQ(timing.getPostRacePenaltyShortcut(1002), (PenaltyShortcut{14, 40}));
}

}  // namespace
