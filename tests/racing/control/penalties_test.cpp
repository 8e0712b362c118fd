// The penalty office: the escalation table, post-race time, conversions of
// pending penalties, special rules and driver stints.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "racing/control/official_timing.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;

namespace {

// Car id used by most tests here. Other tests use 1002 as a second car and 1003 as a car that was
// never given anything.
constexpr int32_t kCar = 1001;

// The arguments of one addPenalty call. A table row that writes only a type gets the reason
// Cutting, value 3 and automatic disqualification on.
struct PenaltyCall {
    PenaltyType type;
    PenaltyReason reason = PenaltyReason::Cutting;
    int32_t value = 3;
    bool autoDisqualify = true;
};

// One row of the escalation table: an optional penalty already pending, the penalty added after
// it, and how the sheet's current penalty must look afterwards.
struct EscalationCase {
    const char* name;
    // std::nullopt means the car has no sheet before the added call.
    std::optional<PenaltyCall> pending;
    PenaltyCall added;
    // The expected current penalty afterwards.
    PenaltyType type;
    int32_t weight;
    bool replaced;  // the new call's reason, driver and time are on it, the old one is in the history
};

class EscalationTableTest : public ::testing::TestWithParam<EscalationCase> {};

// The pending penalty goes in at driver 0 and 100 ms, the new one at driver 1 and 200 ms. The
// assertions use driverIndex and assignedAtTimeMS to tell which call the current penalty came
// from.
TEST_P(EscalationTableTest, NewPenaltyMeetsThePendingOne) {
    const EscalationCase& c = GetParam();
    OfficialTiming timing(3, 1.0f);
    if (c.pending) {
        timing.addPenalty(kCar, 0, c.pending->reason, c.pending->type, 100.0, c.pending->value,
                          c.pending->autoDisqualify);
    }
    timing.addPenalty(kCar, 1, c.added.reason, c.added.type, 200.0, c.added.value, c.added.autoDisqualify);

    // Both calls concern kCar, so they must share one sheet and not create a second.
    ASSERT_EQ(timing.penaltySheets.size(), 1u);
    const PenaltySheet& sheet = timing.penaltySheets[0];
    EXPECT_EQ(sheet.currentPenalty.penaltyType, c.type);
    EXPECT_EQ(sheet.currentPenalty.weight, c.weight);
    // When the new call wins, the old pending penalty is closed at the new call's time (200) but
    // keeps its own assignment time (100). With nothing pending, the history stays empty.
    if (c.replaced) {
        EXPECT_EQ(sheet.currentPenalty.investigationType, c.added.reason);
        EXPECT_EQ(sheet.currentPenalty.driverIndex, 1);
        EXPECT_EQ(sheet.currentPenalty.assignedAtTimeMS, 200.0);
        const size_t closed = c.pending ? 1u : 0u;
        ASSERT_EQ(sheet.history.size(), closed);
        if (closed) {
            EXPECT_EQ(sheet.history[0].penaltyType, c.pending->type);
            EXPECT_EQ(sheet.history[0].cleanedAtTimeMS, 200.0);
            EXPECT_EQ(sheet.history[0].assignedAtTimeMS, 100.0);
        }
    } else {
        // When the pending penalty stays, it keeps its assignment time of 100 and nothing is moved
        // into the history.
        EXPECT_EQ(sheet.currentPenalty.assignedAtTimeMS, 100.0);
        EXPECT_TRUE(sheet.history.empty());
    }
    // Escalation only ever touches the current-penalty sheet; no row here produces post-race time.
    EXPECT_TRUE(timing.postRacePenaltySheets.empty());
}

using T = PenaltyType;
using R = PenaltyReason;

// Rows are named by their first field. In SecondDriveThrough a pending DriveThrough met by another
// DriveThrough becomes StopAndGo_30. In StopAndGo30ThenDriveThroughManual the StopAndGo_30 from
// 100 ms stays, because automatic disqualification is off. Type 9 lies outside the named types and
// leaves the pending DriveThrough as it was.
INSTANTIATE_TEST_SUITE_P(
    Table, EscalationTableTest,
    ::testing::Values(
        EscalationCase{"NothingPending", std::nullopt, {T::DriveThrough}, T::DriveThrough, 3, true},
        EscalationCase{"SecondDriveThrough", PenaltyCall{T::DriveThrough}, {T::DriveThrough}, T::StopAndGo_30, 3,
                       true},
        EscalationCase{"DriveThroughThenNone", PenaltyCall{T::DriveThrough}, {T::None}, T::StopAndGo_30, 3, true},
        EscalationCase{"DriveThroughThenStopAndGoAuto", PenaltyCall{T::DriveThrough}, {T::StopAndGo_10},
                       T::Disqualified, 0, true},
        EscalationCase{"DriveThroughThenStopAndGoManual", PenaltyCall{T::DriveThrough},
                       {T::StopAndGo_20, R::Cutting, 3, false}, T::StopAndGo_30, 0, true},
        EscalationCase{"DriveThroughThenRemoveBestLapManual", PenaltyCall{T::DriveThrough},
                       {T::RemoveBestLaptime, R::Cutting, 1, false}, T::StopAndGo_30, 0, true},
        EscalationCase{"StopAndGo10ThenAnythingAuto", PenaltyCall{T::StopAndGo_10}, {T::DriveThrough},
                       T::Disqualified, 3, true},
        EscalationCase{"StopAndGo20ThenAnythingManual", PenaltyCall{T::StopAndGo_20},
                       {T::DriveThrough, R::Collision, 3, false}, T::StopAndGo_30, 3, true},
        EscalationCase{"StopAndGo30ThenDriveThroughManual", PenaltyCall{T::StopAndGo_30},
                       {T::DriveThrough, R::Cutting, 3, false}, T::StopAndGo_30, 3, false},
        EscalationCase{"StopAndGo30ThenDriveThroughAuto", PenaltyCall{T::StopAndGo_30}, {T::DriveThrough},
                       T::Disqualified, 3, true},
        EscalationCase{"DisqualifiedStays", PenaltyCall{T::Disqualified, R::Cutting, 0}, {T::StopAndGo_30},
                       T::Disqualified, 0, false},
        EscalationCase{"RemoveBestLapStays", PenaltyCall{T::RemoveBestLaptime, R::Cutting, 1}, {T::StopAndGo_10},
                       T::RemoveBestLaptime, 1, false},
        EscalationCase{"AnyThenDisqualified", PenaltyCall{T::StopAndGo_30},
                       {T::Disqualified, R::WrongWay, 7, false}, T::Disqualified, 0, true},
        EscalationCase{"DisqualifiedAgain", PenaltyCall{T::Disqualified, R::Cutting, 0},
                       {T::Disqualified, R::PitExit, 0}, T::Disqualified, 0, true},
        EscalationCase{"UnknownTypeOnAPendingDriveThrough", PenaltyCall{T::DriveThrough},
                       {static_cast<PenaltyType>(9)}, T::DriveThrough, 3, false}),
    [](const ::testing::TestParamInfo<EscalationCase>& info) { return info.param.name; });

// Types 8 and 255 lie outside the named types. On a car without a sheet they must not create an
// empty sheet in either list.
TEST(AddPenaltyTest, UnknownTypeOnACleanCarCreatesNothing) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(kCar, 0, R::Cutting, static_cast<PenaltyType>(8), 10.0, 3, true);
    timing.addPenalty(kCar, 0, R::Cutting, static_cast<PenaltyType>(255), 10.0, 3, true);
    EXPECT_TRUE(timing.penaltySheets.empty());
    EXPECT_TRUE(timing.postRacePenaltySheets.empty());
}

// The same reason and type end differently depending only on the automatic-disqualification flag.
// With it off the car gets 130 s of post-race time and no current penalty; with it on the car gets
// a current penalty with code 13.
TEST(AddPenaltyTest, MissedMandatoryPitWithoutAutoDisqualificationIs130SecondsOfPostRaceTime) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(kCar, 0, R::IgnoredMandatoryPit, T::Disqualified, 10.0, 0, false);
    EXPECT_EQ(timing.getPenaltyShortcut(kCar).code, 0);
    EXPECT_EQ(timing.getPostRacePenaltyShortcut(kCar), (PenaltyShortcut{14, 130}));
    // With automatic disqualification on it is a disqualification.
    timing.addPenalty(1002, 0, R::IgnoredMandatoryPit, T::Disqualified, 10.0, 0, true);
    EXPECT_EQ(timing.getPenaltyShortcut(1002).code, 13);
}

// A sequence of PostRaceTime values added to one car, with the post-race weight expected after all
// of them.
struct PostRaceCase {
    const char* name;
    std::vector<int32_t> values;
    int32_t weight;      // the post-race sheet's weight afterwards
    bool disqualified;   // the car was disqualified for race control instead
};

class PostRaceTimeTest : public ::testing::TestWithParam<PostRaceCase> {};

TEST_P(PostRaceTimeTest, AccumulatesUpTo255Seconds) {
    const PostRaceCase& c = GetParam();
    OfficialTiming timing(3, 1.0f);
    double t = 0.0;
    // Each call comes 10 ms after the previous one, so t ends as the time of the last call. An
    // overflow disqualification is expected to be assigned at that time.
    for (int32_t value : c.values) timing.addPenalty(kCar, 0, R::Collision, T::PostRaceTime, t += 10.0, value, true);
    ASSERT_EQ(timing.postRacePenaltySheets.size(), 1u);
    const Penalty& postRace = timing.postRacePenaltySheets[0].currentPenalty;
    EXPECT_EQ(postRace.penaltyType, T::PostRaceTime);
    EXPECT_EQ(postRace.weight, c.weight);
    const PenaltyShortcut current = timing.getPenaltyShortcut(kCar);
    // When a sum would pass 255, the post-race weight keeps its last accepted value and the
    // current sheet gets a race-control disqualification instead.
    if (c.disqualified) {
        EXPECT_EQ(current.code, static_cast<uint8_t>(PenaltyShortcutCode::Disqualified_RaceControl));
        EXPECT_EQ(timing.penaltySheets[0].currentPenalty.assignedAtTimeMS, t);
    } else {
        EXPECT_EQ(current.code, 0);
    }
}

// 200 + 55 = 255 is kept, while 200 + 60 = 260 disqualifies and leaves 200. Adding INT32_MAX to
// 200 also disqualifies, so the sum may not wrap into a small or negative number. 10 - 25 = -15 is
// stored as 0, and so is 10 + INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    Sums, PostRaceTimeTest,
    ::testing::Values(PostRaceCase{"Adds", {5, 10}, 15, false}, PostRaceCase{"Exactly255", {200, 55}, 255, false},
                      PostRaceCase{"OverflowDisqualifies", {200, 60}, 200, true},
                      PostRaceCase{"HugeValueDisqualifiesInsteadOfWrapping",
                                   {200, std::numeric_limits<int32_t>::max()}, 200, true},
                      PostRaceCase{"NegativeSumCountsAsZero", {10, -25}, 0, false},
                      PostRaceCase{"MostNegativeValue", {10, std::numeric_limits<int32_t>::min()}, 0, false}),
    [](const ::testing::TestParamInfo<PostRaceCase>& info) { return info.param.name; });

// The DriveThrough pending since 10 ms moves into the history at 30 ms, the time of the
// overflowing call, before the weight-0 disqualification becomes current. The pending penalty is
// therefore neither lost nor overwritten.
TEST(AddPenaltyTest, OverflowClearsThePendingPenaltyBeforeTheDisqualification) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(kCar, 0, R::Cutting, T::DriveThrough, 10.0, 3, true);
    timing.addPenalty(kCar, 0, R::Collision, T::PostRaceTime, 20.0, 200, true);
    timing.addPenalty(kCar, 0, R::Collision, T::PostRaceTime, 30.0, 60, true);
    const PenaltySheet& sheet = timing.penaltySheets[0];
    EXPECT_EQ(sheet.currentPenalty.penaltyType, T::Disqualified);
    EXPECT_EQ(sheet.currentPenalty.investigationType, R::RaceControl);
    EXPECT_EQ(sheet.currentPenalty.weight, 0);
    ASSERT_EQ(sheet.history.size(), 1u);
    EXPECT_EQ(sheet.history[0].penaltyType, T::DriveThrough);
    EXPECT_EQ(sheet.history[0].cleanedAtTimeMS, 30.0);
}

// A PostRaceTime value of 0 acts as a reset. Besides zeroing the weight it empties the post-race
// history, which is why a dummy entry is pushed in first.
TEST(AddPenaltyTest, PostRaceValueZeroClearsTheTimeAndItsHistory) {
    LogCapture log;
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(kCar, 0, R::Collision, T::PostRaceTime, 10.0, 100, true);
    timing.postRacePenaltySheets[0].history.push_back(Penalty());
    timing.addPenalty(kCar, 0, R::Collision, T::PostRaceTime, 20.0, 0, true);
    const PenaltySheet& sheet = timing.postRacePenaltySheets[0];
    EXPECT_EQ(sheet.currentPenalty.penaltyType, T::None);
    EXPECT_EQ(sheet.currentPenalty.weight, 0);
    EXPECT_TRUE(sheet.history.empty());
    EXPECT_EQ(timing.getPostRacePenaltyShortcut(kCar), (PenaltyShortcut{0, 0}));
    // The clear is logged exactly once, and on channel 1.
    ASSERT_EQ(log.count(L"Post Race Penalty cleared for carId 1001"), 1);
    for (const CapturedLine& line : log.lines()) {
        if (line.text.find(L"Post Race Penalty cleared") != std::wstring::npos) {
            EXPECT_EQ(line.channel, 1);
        }
    }
}

// Clearing a car without a sheet creates none. Clearing twice still leaves one history entry,
// because the second call finds only a None penalty pending.
TEST(ClearCurrentPenaltyTest, MovesThePenaltyIntoTheHistoryAndNeverAddsAnEmptyOne) {
    OfficialTiming timing(3, 1.0f);
    timing.clearCurrentPenalty(kCar, 5.0);  // no sheet: nothing
    EXPECT_TRUE(timing.penaltySheets.empty());
    timing.addPenalty(kCar, 2, R::PitSpeeding, T::StopAndGo_10, 10.0, 3, true);
    timing.clearCurrentPenalty(kCar, 50.0);
    timing.clearCurrentPenalty(kCar, 60.0);  // nothing pending any more
    const PenaltySheet& sheet = timing.penaltySheets[0];
    ASSERT_EQ(sheet.history.size(), 1u);
    EXPECT_EQ(sheet.history[0].penaltyType, T::StopAndGo_10);
    EXPECT_EQ(sheet.history[0].investigationType, R::PitSpeeding);
    EXPECT_EQ(sheet.history[0].driverIndex, 2);
    EXPECT_EQ(sheet.history[0].cleanedAtTimeMS, 50.0);
    EXPECT_EQ(sheet.currentPenalty.penaltyType, T::None);
    // A penalty that is still open carries -1 as cleanedAtTimeMS.
    EXPECT_EQ(sheet.currentPenalty.cleanedAtTimeMS, -1.0);
}

// kCar + 65536 has the same low 16 bits as kCar, so it finds kCar's sheet. Car 1002 finds nothing
// and yields {0, 0}.
TEST(PenaltyShortcutLookupTest, ComparesCarIdsAsSixteenBitValues) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(kCar, 0, R::PitSpeeding, T::DriveThrough, 10.0, 2, true);
    EXPECT_EQ(timing.getPenaltyShortcut(kCar + 65536), (PenaltyShortcut{7, 2}));
    EXPECT_EQ(timing.getPenaltyShortcut(1002), (PenaltyShortcut{0, 0}));
}

// A pending penalty type and the conversion factor passed to OfficialTiming, with the post-race
// seconds expected.
struct ConversionCase {
    float factor;
    PenaltyType pending;
    int32_t seconds;  // -1: nothing is converted
    // Rows with -1 never reach the log check, so their empty logLine is not looked at.
    const wchar_t* logLine;
};

class ConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// Conversion closes the pending penalty at the conversion time (500 ms) whatever its type. Only
// DriveThrough and the stop-and-go types also yield post-race seconds.
TEST_P(ConversionTest, PendingPenaltyBecomesPostRaceSeconds) {
    const ConversionCase& c = GetParam();
    LogCapture log;
    OfficialTiming timing(3, c.factor);
    timing.addPenalty(kCar, 1, R::PitSpeeding, c.pending, 10.0, 2, true);
    timing.convertPendingPenalties(kCar, 500.0);
    const PenaltySheet& sheet = timing.penaltySheets[0];
    EXPECT_EQ(sheet.currentPenalty.penaltyType, T::None);
    ASSERT_EQ(sheet.history.size(), 1u);
    EXPECT_EQ(sheet.history[0].cleanedAtTimeMS, 500.0);
    if (c.seconds < 0) {
        EXPECT_TRUE(timing.postRacePenaltySheets.empty());
        return;
    }
    EXPECT_EQ(timing.getPostRacePenaltyShortcut(kCar), (PenaltyShortcut{14, static_cast<uint8_t>(c.seconds)}));
    EXPECT_EQ(timing.postRacePenaltySheets[0].currentPenalty.weight, c.seconds);
    EXPECT_TRUE(log.contains(c.logLine));
}

// Base seconds are 30 for DriveThrough and 40, 50 and 60 for the stop-and-go types. They are
// multiplied by the factor and cut toward zero: with 2.67, 40 gives 106.8, stored as 106, and 50
// gives 133.5, stored as 133. RemoveBestLaptime and Disqualified convert to nothing.
INSTANTIATE_TEST_SUITE_P(
    Factors, ConversionTest,
    ::testing::Values(
        ConversionCase{1.0f, T::DriveThrough, 30, L"Converted pending DT penalty to 30s time penalty for carId 1001"},
        ConversionCase{1.0f, T::StopAndGo_10, 40,
                       L"Converted pending 10s S&G penalty to 40s time penalty for carId 1001"},
        ConversionCase{1.0f, T::StopAndGo_20, 50,
                       L"Converted pending 20s S&G penalty to 50s time penalty for carId 1001"},
        ConversionCase{1.0f, T::StopAndGo_30, 60,
                       L"Converted pending 30s S&G penalty to 60s time penalty for carId 1001"},
        ConversionCase{2.67f, T::DriveThrough, 80, L"Converted pending DT"},
        ConversionCase{2.67f, T::StopAndGo_10, 106, L"Converted pending 10s S&G"},
        ConversionCase{2.67f, T::StopAndGo_20, 133, L"Converted pending 20s S&G"},
        ConversionCase{2.67f, T::StopAndGo_30, 160, L"Converted pending 30s S&G"},
        ConversionCase{2.0f, T::DriveThrough, 60, L"Converted pending DT"},
        ConversionCase{2.0f, T::StopAndGo_30, 120, L"Converted pending 30s S&G"},
        ConversionCase{2.0f, T::RemoveBestLaptime, -1, L""}, ConversionCase{2.0f, T::Disqualified, -1, L""}));

// The post-race time already stands at 230 when the pending DriveThrough is converted.
TEST(ConversionEdgeTest, ConvertedSecondsPastTheLimitDisqualify) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(kCar, 1, R::PitSpeeding, T::DriveThrough, 10.0, 2, true);
    timing.addPenalty(kCar, 0, R::Collision, T::PostRaceTime, 20.0, 230, true);
    timing.convertPendingPenalties(kCar, 500.0);
    // 230 + 30 passes 255: the car is disqualified instead.
    EXPECT_EQ(timing.postRacePenaltySheets[0].currentPenalty.weight, 230);
    EXPECT_EQ(timing.getPenaltyShortcut(kCar).code, static_cast<uint8_t>(PenaltyShortcutCode::Disqualified_RaceControl));
}

// After the DriveThrough is cleared at 20 ms only a None penalty is pending, so conversion adds no
// second history entry. For 1002, which has no sheet, conversion creates none.
TEST(ConversionEdgeTest, CarWithoutAPendingPenaltyGetsNoHistoryEntry) {
    OfficialTiming timing(3, 1.0f);
    timing.addPenalty(kCar, 0, R::Cutting, T::DriveThrough, 10.0, 2, true);
    timing.clearCurrentPenalty(kCar, 20.0);
    timing.convertPendingPenalties(kCar, 30.0);
    timing.convertPendingPenalties(1002, 30.0);
    EXPECT_EQ(timing.penaltySheets.size(), 1u);
    EXPECT_EQ(timing.penaltySheets[0].history.size(), 1u);
    EXPECT_TRUE(timing.postRacePenaltySheets.empty());
}

// --- special rules and stints ---

EventRules rulesWith(int32_t pits, int32_t maxDrivingSeconds, uint16_t maxDrivers) {
    // Only the three fields the special-rule tests vary are set; all other fields keep their
    // EventRules defaults.
    EventRules rules;
    rules.mandatoryPitstopCount = pits;
    rules.maxTotalDrivingTime = maxDrivingSeconds;
    rules.maxDriversCount = maxDrivers;
    return rules;
}

// With two of the three allowed drivers the limit grows from 3600 to 5400 s, as the log line also
// reports.
TEST(SpecialRulesTest, AddedOncePerCarWithAStintPerDriver) {
    LogCapture log;
    OfficialTiming timing(3, 1.0f);
    timing.addSpecialRules(rulesWith(2, 3600, 3), kCar, 2);
    ASSERT_EQ(timing.specialRules.size(), 1u);
    EXPECT_EQ(timing.specialRules[0].pitCount, 2);
    EXPECT_EQ(timing.specialRules[0].maxTotalDrivingTime, 5400);
    EXPECT_TRUE(log.contains(L"max_total_driving_time is 5400 (from 3600), pitCount 2"));
    ASSERT_EQ(timing.driverStints.size(), 2u);

    // A later call with a third driver adds only that driver's stint.
    timing.onMandatoryPitstopServed(kCar);
    timing.addSpecialRules(rulesWith(2, 3600, 3), kCar, 3);
    ASSERT_EQ(timing.specialRules.size(), 1u);
    // The served pit stop lowered pitCount to 1. The second addSpecialRules for the same car keeps
    // that rule and does not reset it to 2.
    EXPECT_EQ(timing.specialRules[0].pitCount, 1);
    ASSERT_EQ(timing.driverStints.size(), 3u);
    // Stints are stored in driver order and start empty: no time driven and no starting time.
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(timing.driverStints[d].carId, kCar);
        EXPECT_EQ(timing.driverStints[d].driverIndex, d);
        EXPECT_EQ(timing.driverStints[d].totalTime, 0.0);
        EXPECT_FALSE(timing.driverStints[d].startingTime.isSet);
    }
}

// The rules and per-driver driven times for one car, with the expected checkSpecialRules result
// and the penalties that should follow.
struct RulesCase {
    const char* name;
    int32_t pits;
    int32_t maxSeconds;
    std::vector<double> drivenMs;   // one driver per value
    bool penalised;
    uint8_t currentCode;            // the car's current shortcut afterwards
    uint8_t postRaceSeconds;        // 0: no post-race time
};

class CheckSpecialRulesTest : public ::testing::TestWithParam<RulesCase> {};

TEST_P(CheckSpecialRulesTest, FindsTheFirstBrokenRule) {
    const RulesCase& c = GetParam();
    OfficialTiming timing(3, 1.0f);
    const int drivers = static_cast<int>(c.drivenMs.size());
    timing.addSpecialRules(rulesWith(c.pits, c.maxSeconds, static_cast<uint16_t>(drivers)), kCar, drivers);
    // Driven time is written straight into the stints in milliseconds, while the rule limit is
    // given in seconds.
    for (int d = 0; d < drivers; ++d) timing.driverStints[d].totalTime = c.drivenMs[d];
    EXPECT_EQ(timing.checkSpecialRules(kCar, 0, 1000.0), c.penalised);
    EXPECT_EQ(timing.getPenaltyShortcut(kCar).code, c.currentCode);
    if (c.postRaceSeconds) {
        EXPECT_EQ(timing.getPostRacePenaltyShortcut(kCar), (PenaltyShortcut{14, c.postRaceSeconds}));
    } else {
        EXPECT_TRUE(timing.postRacePenaltySheets.empty());
    }
}

// In OverTheLimit, 3600 s is 3600000 ms, so 3600001 ms breaks the limit; AllFine at exactly
// 3600000 does not. A limit of 0 skips the stint checks, so the 0 ms driver is not penalised. A
// driver with 0.5 ms still counts as having no stint. In FirstBrokenStintDecides, driver 0's
// missing stint gives code 28 before driver 1's excess is considered.
INSTANTIATE_TEST_SUITE_P(
    Rules, CheckSpecialRulesTest,
    ::testing::Values(RulesCase{"MissedPitStop", 1, 3600, {1000.0}, true, 0, 130},
                      RulesCase{"NoLimitChecksNoStints", 0, 0, {1000.0, 0.0}, false, 0, 0},
                      RulesCase{"AllFine", 0, 3600, {1000.0, 3600000.0}, false, 0, 0},
                      RulesCase{"DriverWithoutStint", 0, 3600, {1000.0, 0.5}, true, 28, 0},
                      RulesCase{"OverTheLimit", 0, 3600, {3600001.0, 1000.0}, true, 27, 0},
                      RulesCase{"FirstBrokenStintDecides", 0, 3600, {0.0, 4000000.0}, true, 28, 0},
                      // 3,000,000 s is 3e9 ms, past the int32 range.
                      RulesCase{"LimitPastTheInt32RangeInMs", 0, 3000000, {2500000000.0}, false, 0, 0}),
    [](const ::testing::TestParamInfo<RulesCase>& info) { return info.param.name; });

// A car that was never given special rules has nothing to check, so the result is false.
TEST(SpecialRulesTest, CarWithoutRulesHasNothingToCheck) {
    OfficialTiming timing(3, 1.0f);
    EXPECT_FALSE(timing.checkSpecialRules(kCar, 0, 10.0));
}

// Car kCar gets stints 0 to 2 and car 1002 gets stint 3, in the order addSpecialRules was called.
TEST(DriverStintTest, DriverChangeEndsTheOldStintAndStartsTheNewOneAtTheSameTime) {
    LogCapture log;
    OfficialTiming timing(3, 1.0f);
    timing.addSpecialRules(rulesWith(0, 0, 3), kCar, 3);
    timing.addSpecialRules(rulesWith(0, 0, 1), 1002, 1);
    timing.onDriverChange(kCar, 0, 100.0);
    timing.onDriverChange(1002, 0, 150.0);
    // The log is cleared so that only the lines from the change at 400 are counted.
    log.clear();
    timing.onDriverChange(kCar, 1, 400.0);

    // Driver 0 drove from 100 to 400. That gives a total of 300 and one closed (start, end) pair.
    EXPECT_EQ(timing.driverStints[0].totalTime, 300.0);
    ASSERT_EQ(timing.driverStints[0].history.size(), 1u);
    EXPECT_EQ(timing.driverStints[0].history[0], (std::pair<double, double>{100.0, 400.0}));
    EXPECT_TRUE(timing.driverStints[1].startingTime.isSet);
    EXPECT_EQ(timing.driverStints[1].startingTime.value, 400.0);
    EXPECT_FALSE(timing.driverStints[2].startingTime.isSet);
    // Drivers 1 and 2 were not driving; the other car is untouched.
    EXPECT_EQ(log.count(L"startingTime is not set?"), 2);
    EXPECT_TRUE(timing.driverStints[3].startingTime.isSet);

    // Ending kCar's stints at 1000 closes driver 1's stint, started at 400, with 600. Car 1002's
    // stint stays open.
    timing.endDriverStints(kCar, 1000.0);
    EXPECT_EQ(timing.driverStints[1].totalTime, 600.0);
    EXPECT_TRUE(timing.driverStints[3].startingTime.isSet);

    // getDriverStint overwrites the stint passed in with the car's first stint, driver 0's. For an
    // unknown car it returns false.
    DriverStint first(0, 0);
    ASSERT_TRUE(timing.getDriverStint(kCar, first));
    EXPECT_EQ(first.driverIndex, 0);
    EXPECT_EQ(first.totalTime, 300.0);
    EXPECT_FALSE(timing.getDriverStint(1003, first));
}

}  // namespace
