// The records of official timing: laps, car and driver entries, timing,
// penalties and special rules.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "core/text.h"
#include "racing/records/car_entry.h"
#include "racing/records/driver_entry.h"
#include "racing/records/lap.h"
#include "racing/records/penalty.h"
#include "racing/records/special_rules.h"
#include "racing/records/timing_data.h"
#include "tests/racing/records/record_json_text.h"
#include "tests/racing/records/temp_folder.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using recordtest::parseJson;
using recordtest::readFromText;
using recordtest::toJsonText;

namespace {

// The member names of a JSON object in their written order.
std::vector<std::wstring> keysOf(const JsonValue& object) {
    // Names are copied with their explicit length, so each key is compared exactly as written.
    std::vector<std::wstring> keys;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
        keys.emplace_back(it->name.GetString(), it->name.GetStringLength());
    return keys;
}

TEST(CarEntryJson, DefaultEntryWritesTheNoValueForms) {
    // A fresh entry writes carId, raceNumber and carModel as 4294967295 through the unsigned
    // writer, while carGuid and teamGuid are written signed as -1. cupCategory starts at 4, and
    // ballastKg and restrictor are left out because both are zero.
    EXPECT_EQ(toJsonText(CarEntry()), L"{\n"
                                      L"    \"carId\": 4294967295,\n"
                                      L"    \"raceNumber\": 4294967295,\n"
                                      L"    \"carModel\": 4294967295,\n"
                                      L"    \"cupCategory\": 4,\n"
                                      L"    \"carGroup\": \"\",\n"
                                      L"    \"teamName\": \"\",\n"
                                      L"    \"nationality\": 0,\n"
                                      L"    \"carGuid\": -1,\n"
                                      L"    \"teamGuid\": -1,\n"
                                      L"    \"drivers\": []\n"
                                      L"}");
    // Entries carry no folder path.
    EXPECT_TRUE(CarEntry().path.empty());
}

TEST(CarEntryJson, BalanceKeysOnlyWhenSetAndSignedAndWidened) {
    CarEntry car;
    car.ballastKg = -5;
    car.restrictor = 0.1f;
    const JsonDocument doc = parseJson(toJsonText(car));
    const std::vector<std::wstring> keys = keysOf(doc);
    // Twelve keys: the ten that are always written, then ballastKg and restrictor after drivers.
    ASSERT_EQ(keys.size(), 12u);
    EXPECT_EQ(keys[10], L"ballastKg");
    EXPECT_EQ(keys[11], L"restrictor");
    // ballastKg keeps its sign, -5, unlike the unsigned ids, and restrictor is widened to double.
    EXPECT_NE(toJsonText(car).find(L"\"ballastKg\": -5,\n    \"restrictor\": 0.10000000149011612\n"),
              std::wstring::npos);

    // Each balance key is left out on its own when its value is zero, whatever the other one
    // holds.
    car.ballastKg = 0;
    EXPECT_EQ(toJsonText(car).find(L"ballastKg"), std::wstring::npos);
    car.restrictor = 0.0f;
    car.ballastKg = 30;
    EXPECT_EQ(toJsonText(car).find(L"restrictor"), std::wstring::npos);
}

TEST(CarEntryJson, WrittenEntryReadsBack) {
    CarEntry car;
    car.carId = 1003;
    car.raceNumber = 911;
    car.carModel = 25;
    car.cupCategory = 1;
    car.carGroup = L"GT2";
    // A non-ASCII letter and embedded quotes must survive the round trip unchanged.
    car.teamName = L"\u00c9quipe \"Z\"";
    DriverEntry d;
    d.firstName = L"Jo";
    d.lastName = L"Kay";
    d.shortName = L"KAY";
    d.playerId = L"S7656119";
    d.driverCategory = 3;
    d.nationality = 9;
    car.drivers = {d, d};
    car.nationality = 17;
    car.teamGuid = 123456;
    car.ballastKg = 40;
    car.restrictor = 0.25f;
    // isConnected is never written, so this false cannot come back.
    car.isConnected = false;

    LogCapture log;
    const CarEntry back = readFromText<CarEntry>(toJsonText(car));
    EXPECT_FALSE(log.contains(L"Error reading"));
    EXPECT_EQ(back.carId, 1003);
    EXPECT_EQ(back.raceNumber, 911);
    EXPECT_EQ(back.carModel, 25);
    EXPECT_EQ(back.cupCategory, 1);
    EXPECT_EQ(back.carGroup, L"GT2");
    EXPECT_EQ(back.teamName, car.teamName);
    EXPECT_EQ(back.nationality, 17);
    // carGuid was never set, so its written -1 reads back as -1.
    EXPECT_EQ(back.carGuid, -1);
    EXPECT_EQ(back.teamGuid, 123456);
    EXPECT_EQ(back.ballastKg, 40);
    EXPECT_EQ(back.restrictor, 0.25f);
    EXPECT_TRUE(back.isConnected);  // no key: a fresh entry's value
    ASSERT_EQ(back.drivers.size(), 2u);
    EXPECT_EQ(back.drivers[1].playerId, L"S7656119");
    EXPECT_EQ(back.drivers[1].driverCategory, 0);  // no key
    EXPECT_EQ(back.drivers[1].nationality, 0);
}

TEST(CarEntryJson, MissingKeysZeroExceptTheBalanceWhichIsKept) {
    LogCapture log;
    CarEntry car;
    car.ballastKg = 20;
    car.restrictor = 0.5f;
    car.drivers.resize(1);
    // carId is a string and drivers is an object, so both count as absent, and every other key is
    // absent too.
    car.readFromJson(parseJson(L"{\"carId\": \"1001\", \"drivers\": {}}"));
    EXPECT_EQ(car.carId, 0);  // a string is no integer
    EXPECT_EQ(car.raceNumber, 0);
    EXPECT_EQ(car.cupCategory, 0);
    EXPECT_EQ(car.carGuid, 0);
    // The balance values are kept and, unlike the other keys, log nothing when absent.
    EXPECT_EQ(car.ballastKg, 20);
    EXPECT_EQ(car.restrictor, 0.5f);
    EXPECT_EQ(car.drivers.size(), 1u);  // no array: the list stays
    for (const wchar_t* key : {L"carId", L"raceNumber", L"carModel", L"cupCategory", L"carGroup", L"teamName",
                               L"nationality", L"carGuid", L"teamGuid", L"drivers"})
        EXPECT_EQ(log.count(std::wstring(L"Error reading ") + key), 1) << toNarrow(key);
    EXPECT_FALSE(log.contains(L"Error reading ballastKg"));
    EXPECT_FALSE(log.contains(L"Error reading restrictor"));
}

TEST(CarEntryEquality, ComparesNamesNumberGuidsAndBalanceOnly) {
    CarEntry base;
    base.carId = 1001;
    base.raceNumber = 5;
    base.drivers.resize(2);
    base.drivers[0].firstName = L"Ann";
    base.drivers[1].firstName = L"Bob";

    // Each case applies one change to a copy of base and states whether the copy still equals
    // base.
    const struct {
        const char* change;
        void (*apply)(CarEntry&);
        bool equal;
    } cases[] = {
        {"car id", [](CarEntry& c) { c.carId = 1002; }, true},
        {"car model", [](CarEntry& c) { c.carModel = 3; }, true},
        {"cup category", [](CarEntry& c) { c.cupCategory = 0; }, true},
        {"team name", [](CarEntry& c) { c.teamName = L"T"; }, true},
        {"car group", [](CarEntry& c) { c.carGroup = L"GT4"; }, true},
        {"connected", [](CarEntry& c) { c.isConnected = false; }, true},
        {"driver player id", [](CarEntry& c) { c.drivers[0].playerId = L"S1"; }, true},
        {"first name", [](CarEntry& c) { c.drivers[1].firstName = L"Bo"; }, false},
        {"driver order", [](CarEntry& c) { std::swap(c.drivers[0], c.drivers[1]); }, false},
        {"driver count", [](CarEntry& c) { c.drivers.emplace_back(); }, false},
        {"race number", [](CarEntry& c) { c.raceNumber = 6; }, false},
        {"car guid", [](CarEntry& c) { c.carGuid = 1; }, false},
        {"team guid", [](CarEntry& c) { c.teamGuid = 1; }, false},
        {"ballast", [](CarEntry& c) { c.ballastKg = 1; }, false},
        {"restrictor", [](CarEntry& c) { c.restrictor = 0.01f; }, false},
    };
    // Both operand orders are checked, so equality must be symmetric. The table shows that it
    // ignores car id, model, cup category, team name, group, connection and driver player ids, and
    // compares drivers position by position.
    for (const auto& c : cases) {
        CarEntry changed = base;
        c.apply(changed);
        EXPECT_EQ(base == changed, c.equal) << c.change;
        EXPECT_EQ(changed == base, c.equal) << c.change;
    }
}

TEST(LapJson, OpenLapWithoutSplits) {
    Lap lap;
    lap.carId = 1001;
    // A fresh lap with only carId set writes lapTime 2147483647 and timestampMS 2147483647.0, with
    // no splits and zero fuel and flags.
    EXPECT_EQ(toJsonText(lap), L"{\n"
                               L"    \"carId\": 1001,\n"
                               L"    \"driverId\": 0,\n"
                               L"    \"lapTime\": 2147483647,\n"
                               L"    \"splits\": [],\n"
                               L"    \"fuel\": 0.0,\n"
                               L"    \"flags\": 0,\n"
                               L"    \"timestampMS\": 2147483647.0\n"
                               L"}");
}

TEST(LapJson, ClosedLapReadsBackAtFullPrecision) {
    Lap lap;
    // carId -1 and a -1 split check that negatives written unsigned come back signed.
    lap.carId = -1;
    lap.driverId = 2;
    lap.lapTime = 98765;
    lap.splits = {30000, -1, 38765};
    lap.fuel = 42.3f;
    lap.flags = 0x0409;
    // A double with many digits checks that timestampMS is written at full precision.
    lap.timestampMS = 1234567.0123456789;

    const std::wstring text = toJsonText(lap);
    EXPECT_NE(text.find(L"\"carId\": 4294967295,"), std::wstring::npos);
    EXPECT_NE(text.find(L"        4294967295,\n"), std::wstring::npos);  // the -1 split
    // 42.3f widens to 42.29999923706055, yet it reads back equal to 42.3f once narrowed to float
    // again.
    EXPECT_NE(text.find(L"\"fuel\": 42.29999923706055,"), std::wstring::npos);

    LogCapture log;
    const Lap back = readFromText<Lap>(text);
    EXPECT_FALSE(log.contains(L"Error reading"));
    EXPECT_EQ(back.carId, -1);
    EXPECT_EQ(back.driverId, 2);
    EXPECT_EQ(back.lapTime, 98765);
    EXPECT_EQ(back.splits, lap.splits);
    EXPECT_EQ(back.fuel, 42.3f);
    EXPECT_EQ(back.flags, 0x0409);
    EXPECT_EQ(back.timestampMS, 1234567.0123456789);
}

TEST(LapJson, MissingKeysReadAsZero) {
    LogCapture log;
    Lap lap;
    lap.splits = {1, 2};
    // splits is read onto the end of the existing list: 3 and 5 are integers and follow 1 and 2,
    // while "x" and 4.5 are skipped.
    lap.readFromJson(parseJson(L"{\"splits\": [3, \"x\", 4.5, 5]}"));
    EXPECT_EQ(lap.lapTime, 0);
    EXPECT_EQ(lap.carId, 0);
    EXPECT_EQ(lap.timestampMS, 0.0);
    EXPECT_EQ(lap.splits, (std::vector<int32_t>{1, 2, 3, 5}));  // appends, skips what is no integer
    // Six lines for the six absent keys, every key but splits; the skipped elements log nothing.
    EXPECT_EQ(log.count(L"Error reading"), 6);
    EXPECT_TRUE(log.contains(L"Error reading timestampMS"));
}

TEST(LapText, LogLine) {
    Lap lap;
    lap.carId = 1004;
    lap.driverId = 1;
    lap.lapTime = 61001;
    lap.timestampMS = 5000.25;
    lap.splits = {60000, 0, -5};
    lap.fuel = 12.5f;
    lap.flags = 0x0001 | 0x0004 | 0x0008 | 0x0080 | 0x0400;
    // Times print as minutes:seconds:milliseconds, so 61001 gives 1:01:001, and splits of 0 or
    // below print as dashes. The flags value is 1 + 4 + 8 + 128 + 1024 = 1165, and its five set
    // flags add five names at the end.
    EXPECT_EQ(lap.toString(),
              L" carId 1004, driverId 1, lapTime 1:01:001, timestampMS 5000.250000, flags: 1165"
              L", S1 1:00:000, S2 -:--:---, S3 -:--:---, fuel 12.500000"
              L", hasCut , InLap , OutLap , DSQ , SessionOver");

    Lap open;
    // A lap without splits prints no S entries; its lapTime of 2147483647 ms gives 35791 minutes,
    // 23 seconds and 647 ms.
    EXPECT_EQ(open.toString(),
              L" carId -1, driverId 0, lapTime 35791:23:647, timestampMS 2147483647.000000, flags: 0, fuel 0.000000");
}

TEST(LapValidity, BestLapRule) {
    const struct {
        int32_t lapTime;
        uint16_t flags;
        bool valid;
    } cases[] = {
        {90000, 0, true},          {1, 0, true},           {2147483646, 0, true},
        {0, 0, false},             {-1, 0, false},         {kNoLapTime, 0, false},
        {90000, 0x0001, false},    {90000, 0x0002, false}, {90000, 0x0004, false},
        {90000, 0x0008, false},    {90000, 0x1000, false}, {90000, 0x0010 | 0x0040 | 0x0400 | 0x2000, true},
    };
    // A lap counts for best only with a positive time other than kNoLapTime and none of the flags
    // 0x0001, 0x0002, 0x0004, 0x0008 or 0x1000. The flags in the last case do not block it.
    for (const auto& c : cases) {
        Lap lap;
        lap.lapTime = c.lapTime;
        lap.flags = c.flags;
        EXPECT_EQ(lap.isValidForBest(), c.valid) << c.lapTime << " flags " << c.flags;
    }
}

TEST(TimingDataJson, FlagsStayOutAndValuesReadBack) {
    TimingData timing;
    timing.lastLap = 99000;
    timing.lastSplits = {33000, 33000, 33000};
    timing.lastLapFlags = 0x2000;
    timing.bestLap = 98000;
    // bestSplits holds kNoLapTime, which must survive writing and reading.
    timing.bestSplits = {32000, kNoLapTime};
    timing.totalTime = -1;
    timing.lapCount = 7;
    timing.lastSplitId = 2;

    // lastLapFlags is not among the written keys, and totalTime -1 shows as 4294967295.
    const JsonDocument doc = parseJson(toJsonText(timing));
    EXPECT_EQ(keysOf(doc), (std::vector<std::wstring>{L"lastLap", L"lastSplits", L"bestLap", L"bestSplits",
                                                      L"totalTime", L"lapCount", L"lastSplitId"}));
    EXPECT_EQ(doc[L"totalTime"].GetUint(), 4294967295u);

    TimingData back = readFromText<TimingData>(toJsonText(timing));
    EXPECT_EQ(back.lastLap, 99000);
    EXPECT_EQ(back.lastSplits, timing.lastSplits);
    // lastLapFlags is not written, so the read leaves a fresh record's 0.
    EXPECT_EQ(back.lastLapFlags, 0);
    EXPECT_EQ(back.bestSplits, timing.bestSplits);
    EXPECT_EQ(back.totalTime, -1);
    EXPECT_EQ(back.lapCount, 7);
    EXPECT_EQ(back.lastSplitId, 2);

    TimingData assigned;
    // Assignment still copies lastLapFlags; only the JSON leaves it out.
    assigned = timing;
    EXPECT_EQ(assigned.lastLapFlags, 0x2000);
}

TEST(PenaltyJson, DefaultSheetAndServingRule) {
    PenaltySheet sheet(1007);
    // The constructor sets only carId. The current penalty starts with zeros and cleanedAtTimeMS
    // -1.0, and the history starts empty.
    EXPECT_EQ(toJsonText(sheet), L"{\n"
                                 L"    \"carId\": 1007,\n"
                                 L"    \"currentPenalty\": {\n"
                                 L"        \"investigationType\": 0,\n"
                                 L"        \"penaltyType\": 0,\n"
                                 L"        \"driverIndex\": 0,\n"
                                 L"        \"assignedAtTimeMS\": 0.0,\n"
                                 L"        \"cleanedAtTimeMS\": -1.0,\n"
                                 L"        \"weight\": 0\n"
                                 L"    },\n"
                                 L"    \"history\": []\n"
                                 L"}");

    const struct {
        PenaltyType type;
        bool serving;
    } cases[] = {
        {PenaltyType::None, false},         {PenaltyType::DriveThrough, true},
        {PenaltyType::StopAndGo_10, true},  {PenaltyType::StopAndGo_20, true},
        {PenaltyType::StopAndGo_30, true},  {PenaltyType::PostRaceTime, false},
        {PenaltyType::Disqualified, false}, {PenaltyType::RemoveBestLaptime, false},
        {static_cast<PenaltyType>(200), false},
    };
    // Only a drive-through and the three stop-and-go penalties need serving; an unnamed value such
    // as 200 does not.
    for (const auto& c : cases) {
        Penalty p;
        p.penaltyType = c.type;
        EXPECT_EQ(p.needsServing(), c.serving) << int(c.type);
    }
}

TEST(PenaltyJson, SheetWithHistoryReadsBack) {
    PenaltySheet sheet(1002);
    Penalty served;
    served.investigationType = PenaltyReason::PitSpeeding;
    served.penaltyType = PenaltyType::DriveThrough;
    served.driverIndex = 1;
    // Fractional times check that both timestamps are written as doubles.
    served.assignedAtTimeMS = 100000.5;
    served.cleanedAtTimeMS = 250000.125;
    served.weight = 2;
    sheet.history = {served};
    sheet.currentPenalty.investigationType = PenaltyReason::RaceControl;
    sheet.currentPenalty.penaltyType = PenaltyType::StopAndGo_30;
    sheet.currentPenalty.weight = 3;

    LogCapture log;
    // The current penalty's cleanedAtTimeMS of -1.0 and the served penalty's fractional times must
    // all survive the round trip.
    const PenaltySheet back = readFromText<PenaltySheet>(toJsonText(sheet));
    EXPECT_FALSE(log.contains(L"Error reading"));
    EXPECT_EQ(back.carId, 1002);
    EXPECT_EQ(back.currentPenalty.investigationType, PenaltyReason::RaceControl);
    EXPECT_EQ(back.currentPenalty.penaltyType, PenaltyType::StopAndGo_30);
    EXPECT_EQ(back.currentPenalty.cleanedAtTimeMS, -1.0);
    EXPECT_EQ(back.currentPenalty.weight, 3);
    ASSERT_EQ(back.history.size(), 1u);
    EXPECT_EQ(back.history[0].investigationType, PenaltyReason::PitSpeeding);
    EXPECT_EQ(back.history[0].driverIndex, 1);
    EXPECT_EQ(back.history[0].assignedAtTimeMS, 100000.5);
    EXPECT_EQ(back.history[0].cleanedAtTimeMS, 250000.125);
    EXPECT_EQ(back.history[0].weight, 2);
}

TEST(SpecialRulesRecord, DrivingTimePerDriver) {
    // m, k and n are the constructor's last three arguments. The expected values fit m × (n + k) /
    // n with integer division; for example, 3600 × 3 / 2 = 5400. A result beyond int32 clamps, so
    // 2000000000 × 3 = 6000000000 becomes INT_MAX, and n of 0 or below acts as 1, giving 3600 × 3
    // / 1 = 10800.
    const struct {
        int32_t m, k, n, expected;
    } cases[] = {
        {3600, 1, 2, 5400},
        {3600, 0, 2, 3600},
        {-1, 2, 1, -3},
        {3600, 1, 3, 4800},
        {100, 1, 3, 133},        // truncates
        {-100, 1, 3, -133},      // toward zero
        {3600, -1, 2, 1800},     // more drivers than allowed
        {0, 3, 1, 0},
        // Sound forms: no drivers counts as one, and no overflow.
        {3600, 2, 0, 10800},
        {3600, 2, -4, 10800},
        {2000000000, 2, 1, INT_MAX},
        {-2000000000, 2, 1, INT_MIN},
        {INT_MAX, INT_MAX, 1, INT_MAX},
        {1000000, 3000, 2, 1501000000},  // m x k alone exceeds 32 bits
    };
    for (const auto& c : cases) {
        const SpecialRules rules(1005, 1, c.m, c.k, c.n);
        EXPECT_EQ(rules.maxTotalDrivingTime, c.expected) << c.m << " " << c.k << " " << c.n;
        EXPECT_EQ(rules.carId, 1005);
        // carId and pitCount pass through unchanged in every case.
        EXPECT_EQ(rules.pitCount, 1);
    }
}

TEST(SpecialRulesRecord, LogsAndWritesItsRules) {
    LogCapture log;
    const SpecialRules rules(1005, 2, 3600, 1, 2);
    ASSERT_EQ(log.lines().size(), 1u);
    // The log line shows the computed 5400 next to the given 3600, plus the pit count, and it is a
    // plain line rather than an error.
    EXPECT_EQ(log.lines()[0].text, L"Special Rules for carid 1005: \n\tmax_total_driving_time is 5400 (from 3600), "
                                   L"pitCount 2");
    EXPECT_FALSE(log.lines()[0].error);

    EXPECT_EQ(toJsonText(rules), L"{\n"
                                 L"    \"carId\": 1005,\n"
                                 L"    \"pitCount\": 2,\n"
                                 L"    \"maxTotalDrivingTime\": 5400\n"
                                 L"}");
    // back's own values are replaced by the read. SpecialRules(7, -1, -1, 0, 1) computes -1 × 1 /
    // 1 = -1, and both -1 values come back signed.
    SpecialRules back(0, 0, 0, 0, 1);
    back.readFromJson(parseJson(toJsonText(SpecialRules(7, -1, -1, 0, 1))));
    EXPECT_EQ(back.carId, 7);
    EXPECT_EQ(back.pitCount, -1);
    EXPECT_EQ(back.maxTotalDrivingTime, -1);
}

// What each reader does with an object that holds none of its keys: numbers
// become 0 with one line per key, nested records and lists keep their values.
TEST(TimingRecordsJson, EmptyObjectFollowsEachKeysMissingRule) {
    const JsonDocument empty = parseJson(L"{}");
    // Strips the "Error reading " prefix from each line and checks that the line went to channel
    // 6. The keys go into a multiset, so a key logged twice shows up twice.
    const auto loggedKeys = [](const LogCapture& log) {
        std::multiset<std::wstring> keys;
        for (const CapturedLine& line : log.lines()) {
            EXPECT_EQ(line.channel, 6) << toNarrow(line.text);
            keys.insert(line.text.substr(std::wstring(L"Error reading ").size()));
        }
        return keys;
    };

    {
        TimingData timing;
        timing.lastLap = 90000;
        timing.lastSplits = {1};
        timing.bestLap = 89000;
        timing.bestSplits = {2};
        timing.totalTime = 5;
        timing.lapCount = 3;
        timing.lastSplitId = 1;
        LogCapture log;
        // Every numeric field is zeroed and logged, while both split lists keep their contents.
        timing.readFromJson(empty);
        EXPECT_EQ(loggedKeys(log), (std::multiset<std::wstring>{L"lastLap", L"lastSplits", L"bestLap", L"bestSplits",
                                                                 L"totalTime", L"lapCount", L"lastSplitId"}));
        EXPECT_EQ(timing.lastLap, 0);
        EXPECT_EQ(timing.bestLap, 0);
        EXPECT_EQ(timing.totalTime, 0);
        EXPECT_EQ(timing.lapCount, 0);
        EXPECT_EQ(timing.lastSplitId, 0);
        EXPECT_EQ(timing.lastSplits, std::vector<int32_t>{1});
        EXPECT_EQ(timing.bestSplits, std::vector<int32_t>{2});
    }
    {
        PenaltySheet sheet(1004);
        sheet.currentPenalty.penaltyType = PenaltyType::StopAndGo_10;
        sheet.currentPenalty.weight = 2;
        sheet.history.resize(1);
        LogCapture log;
        // carId is zeroed, while the nested currentPenalty and the history list keep their values;
        // all three keys still log.
        sheet.readFromJson(empty);
        EXPECT_EQ(loggedKeys(log), (std::multiset<std::wstring>{L"carId", L"currentPenalty", L"history"}));
        EXPECT_EQ(sheet.carId, 0);
        EXPECT_EQ(sheet.currentPenalty.penaltyType, PenaltyType::StopAndGo_10);
        EXPECT_EQ(sheet.currentPenalty.weight, 2);
        EXPECT_EQ(sheet.history.size(), 1u);
    }
    {
        Penalty penalty;
        penalty.investigationType = PenaltyReason::WrongWay;
        penalty.penaltyType = PenaltyType::Disqualified;
        penalty.driverIndex = 2;
        penalty.assignedAtTimeMS = 10.0;
        penalty.weight = 3;
        LogCapture log;
        penalty.readFromJson(empty);
        EXPECT_EQ(loggedKeys(log), (std::multiset<std::wstring>{L"investigationType", L"penaltyType", L"driverIndex",
                                                                 L"assignedAtTimeMS", L"cleanedAtTimeMS", L"weight"}));
        // Each enum reads as its zero value, which for investigationType is PenaltyReason::Cutting
        // and for penaltyType is None.
        EXPECT_EQ(penalty.investigationType, PenaltyReason::Cutting);
        EXPECT_EQ(penalty.penaltyType, PenaltyType::None);
        EXPECT_EQ(penalty.driverIndex, 0);
        EXPECT_EQ(penalty.assignedAtTimeMS, 0.0);
        EXPECT_EQ(penalty.cleanedAtTimeMS, 0.0);  // zero, not the -1 of a fresh penalty
        EXPECT_EQ(penalty.weight, 0);
    }
    {
        // 3600 with k 0 and n 1 gives 3600, and the read then zeroes all three fields.
        SpecialRules rules(1005, 2, 3600, 0, 1);
        LogCapture log;
        rules.readFromJson(empty);
        EXPECT_EQ(loggedKeys(log), (std::multiset<std::wstring>{L"carId", L"pitCount", L"maxTotalDrivingTime"}));
        EXPECT_EQ(rules.carId, 0);
        EXPECT_EQ(rules.pitCount, 0);
        EXPECT_EQ(rules.maxTotalDrivingTime, 0);
    }
}

TEST(DriverEntryJson, ProfileCopiesStayOut) {
    DriverEntry d;
    d.firstName = L"Li";
    d.playerId = L"S1";
    d.driverCategory = 3;
    d.nationality = 44;
    // Only the four name and id keys are written; driverCategory and nationality stay out of the
    // JSON.
    EXPECT_EQ(toJsonText(d), L"{\n"
                             L"    \"firstName\": \"Li\",\n"
                             L"    \"lastName\": \"\",\n"
                             L"    \"shortName\": \"\",\n"
                             L"    \"playerId\": \"S1\"\n"
                             L"}");
    LogCapture log;
    DriverEntry back = readFromText<DriverEntry>(L"{\"lastName\": \"Ma\"}");
    EXPECT_EQ(back.lastName, L"Ma");
    // One line for each of the three absent keys: firstName, shortName and playerId.
    EXPECT_EQ(log.count(L"Error reading"), 3);
}

}  // namespace
