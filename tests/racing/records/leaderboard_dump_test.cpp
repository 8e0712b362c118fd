// The session result file and the leaderboard records it is made of: what a
// user finds under results after a session.
#include "racing/records/leaderboard_json_dump.h"

#include <gtest/gtest.h>

#include <set>

#include "core/text.h"
#include "racing/vocab/timing_codes.h"
#include "racing/records/lap.h"
#include "racing/records/leaderboard.h"
#include "tests/racing/records/record_json_text.h"
#include "tests/racing/records/temp_folder.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using recordtest::parseJson;
using recordtest::readFromText;
using recordtest::toJsonText;

namespace {

// Rebuilds each 16-bit unit from two bytes, low byte first, and makes it one wchar_t. Surrogate
// pairs are not joined. An odd trailing byte is dropped by the i + 1 < size bound. For example,
// bytes 0x41 0x00 give L"A".
std::wstring fromUtf16le(const std::string& bytes) {
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return text;
}

// Every driver built here gets the same nonzero category and nationality. The expected file shows
// only the four name and id keys for each driver, so neither value reaches the file.
DriverEntry driver(const wchar_t* first, const wchar_t* last, const wchar_t* shortName, const wchar_t* id) {
    DriverEntry d;
    d.firstName = first;
    d.lastName = last;
    d.shortName = shortName;
    d.playerId = id;
    d.driverCategory = 2;  // no key: must not show up in the file
    d.nationality = 14;
    return d;
}

// A race of round 1 with two cars: car 1001 leads with a drive-through
// pending, car 1002 has cut its only lap and carries 5 s of post-race time.
LeaderboardJsonDump fixtureDump() {
    LeaderboardJsonDump dump;
    // Type 10 with round 1 gives "R1". Both the expected text and the read-back test compare
    // against this value.
    dump.sessionType = sessionTypeShortText(10, 1);
    dump.trackName = L"monza";
    dump.sessionIndex = 2;
    dump.raceWeekendIndex = 1;
    dump.metaData = L"league night";
    dump.serverName = L"Test Server";

    Leaderboard& board = dump.sessionResult;
    // The board's best lap and splits copy car 1001's best lap, the only lap in the fixture that
    // counts for best with that time.
    board.bestlap = 100500;
    board.bestSplits = {30000, 40000, 30500};
    // true is written as the number 1 and not as a JSON boolean, as kFixtureFile shows, and it
    // reads back as true.
    board.isWetSession = true;
    board.type = 1;

    LeaderboardLine first;
    first.car.carId = 1001;
    first.car.raceNumber = 7;
    first.car.carModel = 12;
    first.car.cupCategory = 0;
    first.car.carGroup = L"GT3";
    first.car.teamName = L"Team A";
    first.car.drivers = {driver(L"Anna", L"Berg", L"BER", L"S100")};
    first.car.nationality = 3;
    // Only the first car sets teamGuid. The second car's file entry shows the default -1, and
    // carGuid stays -1 for both cars.
    first.car.teamGuid = 42;
    first.currentDriver = first.car.drivers[0];
    first.timing.lastLap = 101000;
    first.timing.lastSplits = {30500, 40000, 30500};
    // Nonzero so the file test can prove this field is left out of the file, rather than being
    // omitted only because it is zero.
    first.timing.lastLapFlags = 0x0400;
    first.timing.bestLap = 100500;
    first.timing.bestSplits = {30000, 40000, 30500};
    first.timing.totalTime = 201500;
    first.timing.lapCount = 2;
    // The encoded summary has no key in the file. The read-back test clears it in its expected
    // copy before comparing lines.
    first.penaltyShortcut = encodePenaltyShortcut(PenaltyReason::Cutting, PenaltyType::DriveThrough, 3);
    first.missingMandatoryPitstop = 0;
    first.driverTotalTimes = {201500.0f};

    LeaderboardLine second;
    second.car.carId = 1002;
    second.car.raceNumber = 99;
    second.car.carModel = 20;
    second.car.cupCategory = 2;
    second.car.carGroup = L"GT4";
    second.car.teamName = L"Team B";
    second.car.drivers = {driver(L"Carl", L"Dahl", L"DAH", L"S200")};
    second.car.ballastKg = 15;
    // 0.1f has no exact binary form. The file carries its widened double value
    // 0.10000000149011612, and that reads back equal to 0.1f.
    second.car.restrictor = 0.1f;
    second.currentDriver = second.car.drivers[0];
    second.timing.lastLap = 105000;
    second.timing.lastSplits = {31000, 42000, 32000};
    second.timing.bestLap = kNoLapTime;
    // kNoLapTime marks a car without a valid best lap. The expected text shows it as 2147483647
    // for the lap and for each split.
    second.timing.bestSplits = {kNoLapTime, kNoLapTime, kNoLapTime};
    second.timing.totalTime = 110000;
    second.timing.lapCount = 1;
    // -1 is written through an unsigned 32-bit form and appears as 4294967295. Reading it back
    // gives -1 again.
    second.timing.lastSplitId = -1;
    second.penaltyShortcut = encodePenaltyShortcut(PenaltyReason::Cutting, PenaltyType::PostRaceTime, 5);
    second.missingMandatoryPitstop = 1;
    // 105000.1f rounds to the nearest float, 105000.1015625, which is the digit string the file
    // holds.
    second.driverTotalTimes = {105000.1f};
    board.leaderBoardLines = {first, second};

    // Every lap built here belongs to driver 0. The splits vector is moved into the record rather
    // than copied.
    auto lap = [](int32_t car, int32_t time, bool valid, std::vector<int32_t> splits) {
        LeaderboardJsonDumpLap l;
        l.carId = car;
        l.driverIndex = 0;
        l.laptime = time;
        l.isValidForBest = valid;
        l.splits = std::move(splits);
        return l;
    };
    // Laps keep the order given and are not grouped by car: the file lists 1001, 1002, 1001.
    dump.laps = {lap(1001, 100500, true, {30000, 40000, 30500}), lap(1002, 105000, false, {31000, 42000, 32000}),
                 lap(1001, 101000, true, {30500, 40000, 30500})};

    LeaderboardJsonDumpPenalty driveThrough;
    driveThrough.carId = 1001;
    driveThrough.driverIndex = 0;
    // Reason and penalty are stored as name text, not as enum numbers. The file shows the same
    // strings.
    driveThrough.reason = getPenaltyReasonName(PenaltyReason::Cutting);
    driveThrough.penalty = getPenaltyTypeName(PenaltyType::DriveThrough);
    driveThrough.penaltyValue = 3;
    driveThrough.violationInLap = 1;
    driveThrough.clearedInLap = 0;
    dump.penalties = {driveThrough};

    LeaderboardJsonDumpPenalty postRace;
    postRace.carId = 1002;
    postRace.driverIndex = 0;
    postRace.reason = getPenaltyReasonName(PenaltyReason::RaceControl);
    postRace.penalty = getPenaltyTypeName(PenaltyType::PostRaceTime);
    postRace.penaltyValue = 5;
    postRace.violationInLap = 0;
    postRace.clearedInLap = 0;
    dump.post_race_penalties = {postRace};
    return dump;
}

// Exact expected bytes after decoding: four-space indent, keys in a fixed order, no newline after
// the final brace. The first car has no ballastKg or restrictor keys. The second car, which sets
// both to nonzero values, has them.
const wchar_t* const kFixtureFile =
    LR"({
    "sessionType": "R1",
    "trackName": "monza",
    "sessionIndex": 2,
    "raceWeekendIndex": 1,
    "metaData": "league night",
    "serverName": "Test Server",
    "sessionResult": {
        "bestlap": 100500,
        "bestSplits": [
            30000,
            40000,
            30500
        ],
        "isWetSession": 1,
        "type": 1,
        "leaderBoardLines": [
            {
                "car": {
                    "carId": 1001,
                    "raceNumber": 7,
                    "carModel": 12,
                    "cupCategory": 0,
                    "carGroup": "GT3",
                    "teamName": "Team A",
                    "nationality": 3,
                    "carGuid": -1,
                    "teamGuid": 42,
                    "drivers": [
                        {
                            "firstName": "Anna",
                            "lastName": "Berg",
                            "shortName": "BER",
                            "playerId": "S100"
                        }
                    ]
                },
                "currentDriver": {
                    "firstName": "Anna",
                    "lastName": "Berg",
                    "shortName": "BER",
                    "playerId": "S100"
                },
                "currentDriverIndex": 0,
                "timing": {
                    "lastLap": 101000,
                    "lastSplits": [
                        30500,
                        40000,
                        30500
                    ],
                    "bestLap": 100500,
                    "bestSplits": [
                        30000,
                        40000,
                        30500
                    ],
                    "totalTime": 201500,
                    "lapCount": 2,
                    "lastSplitId": 0
                },
                "missingMandatoryPitstop": 0,
                "driverTotalTimes": [
                    201500.0
                ]
            },
            {
                "car": {
                    "carId": 1002,
                    "raceNumber": 99,
                    "carModel": 20,
                    "cupCategory": 2,
                    "carGroup": "GT4",
                    "teamName": "Team B",
                    "nationality": 0,
                    "carGuid": -1,
                    "teamGuid": -1,
                    "drivers": [
                        {
                            "firstName": "Carl",
                            "lastName": "Dahl",
                            "shortName": "DAH",
                            "playerId": "S200"
                        }
                    ],
                    "ballastKg": 15,
                    "restrictor": 0.10000000149011612
                },
                "currentDriver": {
                    "firstName": "Carl",
                    "lastName": "Dahl",
                    "shortName": "DAH",
                    "playerId": "S200"
                },
                "currentDriverIndex": 0,
                "timing": {
                    "lastLap": 105000,
                    "lastSplits": [
                        31000,
                        42000,
                        32000
                    ],
                    "bestLap": 2147483647,
                    "bestSplits": [
                        2147483647,
                        2147483647,
                        2147483647
                    ],
                    "totalTime": 110000,
                    "lapCount": 1,
                    "lastSplitId": 4294967295
                },
                "missingMandatoryPitstop": 1,
                "driverTotalTimes": [
                    105000.1015625
                ]
            }
        ]
    },
    "laps": [
        {
            "carId": 1001,
            "driverIndex": 0,
            "laptime": 100500,
            "isValidForBest": true,
            "splits": [
                30000,
                40000,
                30500
            ]
        },
        {
            "carId": 1002,
            "driverIndex": 0,
            "laptime": 105000,
            "isValidForBest": false,
            "splits": [
                31000,
                42000,
                32000
            ]
        },
        {
            "carId": 1001,
            "driverIndex": 0,
            "laptime": 101000,
            "isValidForBest": true,
            "splits": [
                30500,
                40000,
                30500
            ]
        }
    ],
    "penalties": [
        {
            "carId": 1001,
            "driverIndex": 0,
            "reason": "Cutting",
            "penalty": "DriveThrough",
            "penaltyValue": 3,
            "violationInLap": 1,
            "clearedInLap": 0
        }
    ],
    "post_race_penalties": [
        {
            "carId": 1002,
            "driverIndex": 0,
            "reason": "Trolling",
            "penalty": "PostRaceTime",
            "penaltyValue": 5,
            "violationInLap": 0,
            "clearedInLap": 0
        }
    ]
})";

// Every object in the document holds each key once.
void expectUniqueKeys(const JsonValue& value, const std::string& where) {
    // Walks arrays and object values recursively and extends the label as it goes: "[]" for array
    // elements and ".name" for members, e.g. root.sessionResult.leaderBoardLines[].car. Numbers,
    // strings and booleans end the walk.
    if (value.IsArray()) {
        for (const auto& element : value.GetArray()) expectUniqueKeys(element, where + "[]");
        return;
    }
    if (!value.IsObject()) return;
    // The set is per object. The same key in two sibling objects is accepted; only a repeat inside
    // one object fails.
    std::set<std::wstring> seen;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        const std::wstring name(it->name.GetString(), it->name.GetStringLength());
        // insert returns false in second when the key is already in the set, which marks the
        // repeat.
        EXPECT_TRUE(seen.insert(name).second) << "key " << toNarrow(name) << " twice in " << where;
        expectUniqueKeys(it->value, where + "." + toNarrow(name));
    }
}

TEST(LeaderboardJsonDumpFile, FixtureSessionWritesTheResultFile) {
    TempFolder tmp;
    // ASSERT stops the test if the write fails, because the reads below would otherwise find no
    // file.
    ASSERT_TRUE(fixtureDump().StructToFile(tmp.file("251014_203000_R1.json"), false));
    const std::string bytes = tmp.get("251014_203000_R1.json");
    // At least four bytes must exist before the prefix is compared; substr would otherwise return
    // fewer bytes.
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x7B\x00\x0A\x00", 4));  // no byte-order mark

    // The file holds UTF-16LE units. Decoding them to wide text lets the whole file be compared
    // with the literal in one check.
    const std::wstring text = fromUtf16le(bytes);
    // Both sides are converted with toNarrow so the two texts are compared as narrow strings.
    EXPECT_EQ(toNarrow(text), toNarrow(kFixtureFile));
    // The current penalty summary and the last lap's flags have no key.
    EXPECT_EQ(text.find(L"penaltyShortcut"), std::wstring::npos);
    EXPECT_EQ(text.find(L"lastLapFlags"), std::wstring::npos);
    EXPECT_EQ(text.find(L"driverCategory"), std::wstring::npos);
    // Parsing the written text also shows the file is valid JSON. The unique-key walk then covers
    // every nested object, including each line, car and driver.
    expectUniqueKeys(parseJson(text), "root");
}

TEST(LeaderboardJsonDumpFile, ResultFileReadsBackIntoTheSameValues) {
    TempFolder tmp;
    const LeaderboardJsonDump written = fixtureDump();
    // The same fixture is written and then read with FileToStruct, so every value checked below
    // has passed through the file.
    ASSERT_TRUE(written.StructToFile(tmp.file("dump.json"), false));

    // The capture starts after the write, so only messages from reading are checked.
    LogCapture log;
    LeaderboardJsonDump back;
    ASSERT_TRUE(back.FileToStruct(tmp.file("dump.json"), false));
    // Every key the reader asks for is in the file, so no missing-key message appears.
    EXPECT_FALSE(log.contains(L"Error reading"));

    EXPECT_EQ(back.sessionType, L"R1");
    EXPECT_EQ(back.trackName, L"monza");
    EXPECT_EQ(back.sessionIndex, 2);
    EXPECT_EQ(back.raceWeekendIndex, 1);
    EXPECT_EQ(back.metaData, L"league night");
    EXPECT_EQ(back.serverName, L"Test Server");

    const Leaderboard& board = back.sessionResult;
    EXPECT_EQ(board.bestlap, 100500);
    EXPECT_EQ(board.bestSplits, written.sessionResult.bestSplits);
    EXPECT_TRUE(board.isWetSession);
    EXPECT_EQ(board.type, 1);
    ASSERT_EQ(board.leaderBoardLines.size(), 2u);
    const LeaderboardLine& second = board.leaderBoardLines[1];
    EXPECT_EQ(second.car.carId, 1002);
    EXPECT_EQ(second.car.ballastKg, 15);
    EXPECT_EQ(second.car.restrictor, 0.1f);
    // carGuid was never set in the fixture. Its default -1 travels through the file and back.
    EXPECT_EQ(second.car.carGuid, -1);
    ASSERT_EQ(second.car.drivers.size(), 1u);
    EXPECT_EQ(second.car.drivers[0].playerId, L"S200");
    EXPECT_EQ(second.currentDriver.lastName, L"Dahl");
    EXPECT_EQ(second.timing.lastSplitId, -1);  // 4294967295 reads back as -1
    EXPECT_EQ(second.timing.bestLap, kNoLapTime);
    EXPECT_EQ(second.missingMandatoryPitstop, 1);
    EXPECT_EQ(second.driverTotalTimes, std::vector<float>{105000.1f});
    // Everything the file carries about the lines compares equal; the
    // penalty summary is not in the file.
    LeaderboardLine expected = written.sessionResult.leaderBoardLines[1];
    // The read line holds a default summary because the file has no key for it. Clearing the
    // expected copy lets operator== cover every other compared field.
    expected.penaltyShortcut = {};
    EXPECT_TRUE(second == expected);

    ASSERT_EQ(back.laps.size(), 3u);
    EXPECT_EQ(back.laps[1].carId, 1002);
    EXPECT_FALSE(back.laps[1].isValidForBest);
    EXPECT_TRUE(back.laps[2].isValidForBest);
    EXPECT_EQ(back.laps[2].splits, (std::vector<int32_t>{30500, 40000, 30500}));
    ASSERT_EQ(back.penalties.size(), 1u);
    EXPECT_EQ(back.penalties[0].penalty, L"DriveThrough");
    EXPECT_EQ(back.penalties[0].violationInLap, 1);
    ASSERT_EQ(back.post_race_penalties.size(), 1u);
    EXPECT_EQ(back.post_race_penalties[0].reason, L"Trolling");
    EXPECT_EQ(back.post_race_penalties[0].penaltyValue, 5);
}

TEST(LeaderboardJsonDumpFile, FolderThatDoesNotExistWritesNothing) {
    TempFolder tmp;
    // A missing subfolder makes the write fail instead of creating the folder. The next check
    // confirms that no folder was made.
    EXPECT_FALSE(fixtureDump().StructToFile(tmp.file("results/dump.json"), false));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "results"));
}

// Types 0, 4, 9 and 10 map to FP, Q, SP and R. A positive round is appended, while 0 or a negative
// round leaves the letters alone. Any other type gives "?", its number and "?", then the round if
// positive; e.g. type 13, round 2 gives "?13?2".
TEST(SessionTypeShortText, TypeAndRound) {
    const struct {
        uint8_t type;
        int32_t round;
        const wchar_t* text;
    } cases[] = {
        {0, 0, L"FP"},     {0, 1, L"FP1"},    {4, 0, L"Q"},      {4, 3, L"Q3"},    {9, 1, L"SP1"},
        {10, 1, L"R1"},    {10, 2, L"R2"},    {10, 12, L"R12"},  {10, -1, L"R"},   {11, 1, L"?11?1"},
        {12, 0, L"?12?"},  {13, 2, L"?13?2"}, {1, 1, L"?1?1"},   {255, 0, L"?255?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sessionTypeShortText(c.type, c.round), c.text) << int(c.type) << " round " << c.round;
    }
}

TEST(LeaderboardRecords, DefaultsWriteTheirNoValueForms) {
    Leaderboard board;
    EXPECT_EQ(board.path, L"RaceStructures/Debug/");
    // The unset best lap is written in its unsigned form, 4294967295. Empty vectors become [] on
    // one line.
    EXPECT_EQ(toJsonText(board), L"{\n"
                                 L"    \"bestlap\": 4294967295,\n"
                                 L"    \"bestSplits\": [],\n"
                                 L"    \"isWetSession\": 0,\n"
                                 L"    \"type\": 0,\n"
                                 L"    \"leaderBoardLines\": []\n"
                                 L"}");

    // A best-lap ordered line: no pit-stop count and no driving times.
    const JsonDocument line = parseJson(toJsonText(LeaderboardLine()));
    // A default line writes -1 for the pit-stop count, [] for driving times and 0 for the driver
    // index.
    EXPECT_EQ(line[L"missingMandatoryPitstop"].GetInt(), -1);
    EXPECT_EQ(line[L"driverTotalTimes"].Size(), 0u);
    EXPECT_EQ(line[L"currentDriverIndex"].GetUint(), 0u);

    // A default lap writes -1 for its ids and time, false for the flag and an empty split list.
    EXPECT_EQ(toJsonText(LeaderboardJsonDumpLap()), L"{\n"
                                                    L"    \"carId\": -1,\n"
                                                    L"    \"driverIndex\": -1,\n"
                                                    L"    \"laptime\": -1,\n"
                                                    L"    \"isValidForBest\": false,\n"
                                                    L"    \"splits\": []\n"
                                                    L"}");
    const JsonDocument penalty = parseJson(toJsonText(LeaderboardJsonDumpPenalty()));
    // Every numeric field of a default penalty is -1.
    for (const wchar_t* key : {L"carId", L"driverIndex", L"penaltyValue", L"violationInLap", L"clearedInLap"})
        EXPECT_EQ(penalty[key].GetInt(), -1) << toNarrow(key);
}

TEST(LeaderboardRecords, MissingKeysReadAsZeroAndAreLogged) {
    LogCapture log;
    Leaderboard board;
    board.bestSplits = {1};
    // The text has type, isWetSession and one empty line object. bestlap and bestSplits are
    // missing, and each missing key adds one log message.
    board = readFromText<Leaderboard>(L"{\"type\": 1, \"isWetSession\": 1, \"leaderBoardLines\": [{}]}");
    // A missing scalar reads as 0, not as the unset default that writes as 4294967295.
    EXPECT_EQ(board.bestlap, 0);
    EXPECT_TRUE(board.isWetSession);
    EXPECT_EQ(board.type, 1);
    ASSERT_EQ(board.leaderBoardLines.size(), 1u);
    // A line read from an empty object keeps its nested defaults.
    const LeaderboardLine& line = board.leaderBoardLines[0];
    // The line has no car key, so car keeps its default carId -1. The missing
    // missingMandatoryPitstop scalar still becomes 0 instead of -1.
    EXPECT_EQ(line.car.carId, -1);
    EXPECT_EQ(line.missingMandatoryPitstop, 0);
    std::multiset<std::wstring> logged;
    for (const CapturedLine& l : log.lines()) {
        // Every missing-key message goes to channel 6.
        EXPECT_EQ(l.channel, 6);
        logged.insert(l.text);
    }
    // Eight messages: two from the board and six from the empty line, one per key the line reads.
    // Keys present in the text log nothing.
    const std::multiset<std::wstring> expected = {
        L"Error reading bestlap",      L"Error reading bestSplits",
        L"Error reading car",          L"Error reading currentDriver",
        L"Error reading currentDriverIndex", L"Error reading timing",
        L"Error reading missingMandatoryPitstop", L"Error reading driverTotalTimes"};
    EXPECT_EQ(logged, expected);

    LeaderboardJsonDumpLap lap = readFromText<LeaderboardJsonDumpLap>(L"{\"isValidForBest\": 1}");
    EXPECT_FALSE(lap.isValidForBest);  // a JSON boolean: only true sets it
    // laptime is missing and reads 0, not the -1 a default lap carries.
    EXPECT_EQ(lap.laptime, 0);
}

// Two drivers and two driving times, so cases can change the second entry or the counts and still
// have an entry to change.
LeaderboardLine sampleLine() {
    LeaderboardLine line;
    line.car.carId = 1005;
    line.car.raceNumber = 12;
    line.car.drivers = {driver(L"Eva", L"Fors", L"FOR", L"S5"), driver(L"Gus", L"Holm", L"HOL", L"S6")};
    line.currentDriver = line.car.drivers[0];
    line.timing.lastSplits = {1, 2, 3};
    line.timing.bestSplits = {1, 2, 3};
    line.timing.lapCount = 4;
    line.driverTotalTimes = {1000.0f, 0.0f};
    return line;
}

// Each case changes one field of a fresh copy. equal says whether operator== still holds, and
// Leaderboard::isEqual over one-line boards must give the same answer. The true cases list fields
// left out of the comparison: current driver, last-lap flags, car id, model, team name and driver
// last names.
TEST(LeaderboardRecords, LineChangeTestComparesWhatTheBroadcastShows) {
    const struct {
        const char* change;
        void (*apply)(LeaderboardLine&);
        bool equal;
    } cases[] = {
        {"nothing", [](LeaderboardLine&) {}, true},
        {"current driver", [](LeaderboardLine& l) { l.currentDriver.firstName = L"X"; }, true},
        {"last lap flags", [](LeaderboardLine& l) { l.timing.lastLapFlags = 0x2000; }, true},
        {"car id", [](LeaderboardLine& l) { l.car.carId = 1; }, true},
        {"car model", [](LeaderboardLine& l) { l.car.carModel = 30; }, true},
        {"team name", [](LeaderboardLine& l) { l.car.teamName = L"Other"; }, true},
        {"driver last name", [](LeaderboardLine& l) { l.car.drivers[1].lastName = L"X"; }, true},
        {"driver first name", [](LeaderboardLine& l) { l.car.drivers[1].firstName = L"X"; }, false},
        {"driver count", [](LeaderboardLine& l) { l.car.drivers.pop_back(); }, false},
        {"race number", [](LeaderboardLine& l) { l.car.raceNumber = 13; }, false},
        {"car guid", [](LeaderboardLine& l) { l.car.carGuid = 5; }, false},
        {"team guid", [](LeaderboardLine& l) { l.car.teamGuid = 5; }, false},
        {"ballast", [](LeaderboardLine& l) { l.car.ballastKg = 10; }, false},
        {"restrictor", [](LeaderboardLine& l) { l.car.restrictor = 0.05f; }, false},
        {"driver index", [](LeaderboardLine& l) { l.currentDriverIndex = 1; }, false},
        {"missing pit stops", [](LeaderboardLine& l) { l.missingMandatoryPitstop = 0; }, false},
        {"driving time", [](LeaderboardLine& l) { l.driverTotalTimes[1] = 1.0f; }, false},
        {"driving time count", [](LeaderboardLine& l) { l.driverTotalTimes.push_back(0.0f); }, false},
        {"last split", [](LeaderboardLine& l) { l.timing.lastSplits[2] = 4; }, false},
        {"best split", [](LeaderboardLine& l) { l.timing.bestSplits.pop_back(); }, false},
        {"last lap", [](LeaderboardLine& l) { l.timing.lastLap = 9; }, false},
        {"best lap", [](LeaderboardLine& l) { l.timing.bestLap = 9; }, false},
        {"total time", [](LeaderboardLine& l) { l.timing.totalTime = 9; }, false},
        {"lap count", [](LeaderboardLine& l) { l.timing.lapCount = 5; }, false},
        {"split id", [](LeaderboardLine& l) { l.timing.lastSplitId = 1; }, false},
        {"penalty code", [](LeaderboardLine& l) { l.penaltyShortcut.code = 1; }, false},
        {"penalty value", [](LeaderboardLine& l) { l.penaltyShortcut.value = 2; }, false},
    };
    for (const auto& c : cases) {
        LeaderboardLine changed = sampleLine();
        c.apply(changed);
        // sampleLine() is called anew for the reference, so both sides start from identical values
        // and differ only by the applied change.
        EXPECT_EQ(sampleLine() == changed, c.equal) << c.change;

        Leaderboard a, b;
        a.leaderBoardLines = {sampleLine()};
        b.leaderBoardLines = {changed};
        // The two boards differ only in their one line, so isEqual follows the line comparison.
        EXPECT_EQ(a.isEqual(b), c.equal) << c.change;
    }
}

TEST(LeaderboardRecords, BoardChangeTestLooksAtOrderWetnessAndLines) {
    LeaderboardLine other = sampleLine();
    other.car.raceNumber = 50;
    Leaderboard base;
    base.leaderBoardLines = {sampleLine(), other};

    Leaderboard same = base;
    same.bestlap = 1;              // not compared
    same.bestSplits = {5, 6, 7};   // not compared
    EXPECT_TRUE(base.isEqual(same));

    Leaderboard swapped = base;
    std::swap(swapped.leaderBoardLines[0], swapped.leaderBoardLines[1]);
    // Lines are compared by position, so the same two lines in the other order are unequal.
    EXPECT_FALSE(base.isEqual(swapped));

    Leaderboard wet = base;
    wet.isWetSession = true;
    EXPECT_FALSE(base.isEqual(wet));

    Leaderboard raceOrder = base;
    raceOrder.type = 1;
    // type is compared, so changing it alone makes the boards unequal.
    EXPECT_FALSE(base.isEqual(raceOrder));

    Leaderboard shorter = base;
    shorter.leaderBoardLines.pop_back();
    EXPECT_FALSE(base.isEqual(shorter));
    // Different line counts are unequal whichever board is asked.
    EXPECT_FALSE(shorter.isEqual(base));
}

TEST(LeaderboardRecords, LineByCarIdCopiesTheFirstMatch) {
    Leaderboard board;
    LeaderboardLine a = sampleLine();
    LeaderboardLine b = sampleLine();
    b.timing.lapCount = 9;  // a second line of the same car: the first one counts
    LeaderboardLine c = sampleLine();
    c.car.carId = 1010;
    board.leaderBoardLines = {c, a, b};

    LeaderboardLine found;
    // The first line with car id 1005 is copied into found. c comes before it but has another id,
    // and b, the later match with lapCount 9, is ignored.
    ASSERT_TRUE(board.getLineByCarId(1005, found));
    EXPECT_EQ(found.timing.lapCount, 4);
    // The copy includes the car's full driver list.
    EXPECT_EQ(found.car.drivers.size(), 2u);

    LeaderboardLine untouched;
    untouched.timing.lapCount = 77;
    // With no match the call returns false and leaves the out-parameter as it was.
    EXPECT_FALSE(board.getLineByCarId(2000, untouched));
    EXPECT_EQ(untouched.timing.lapCount, 77);
}

// Reading into a filled dump: each missing header key is logged and becomes empty or 0.
// sessionResult given as an array and laps given as an object are logged and keep their previous
// contents, as do the missing penalty lists.
TEST(LeaderboardJsonDumpFile, MissingKeysZeroTheHeaderAndKeepTheParts) {
    LeaderboardJsonDump dump = fixtureDump();
    LogCapture log;
    dump.readFromJson(parseJson(L"{\"sessionResult\": [], \"laps\": {}}"));
    std::multiset<std::wstring> logged;
    for (const CapturedLine& l : log.lines()) logged.insert(l.text);
    EXPECT_EQ(logged, (std::multiset<std::wstring>{
                          L"Error reading sessionType", L"Error reading trackName", L"Error reading sessionIndex",
                          L"Error reading raceWeekendIndex", L"Error reading metaData", L"Error reading serverName",
                          L"Error reading sessionResult", L"Error reading laps", L"Error reading penalties",
                          L"Error reading post_race_penalties"}));
    EXPECT_EQ(dump.sessionType, L"");
    EXPECT_EQ(dump.trackName, L"");
    EXPECT_EQ(dump.sessionIndex, 0);
    EXPECT_EQ(dump.raceWeekendIndex, 0);
    EXPECT_EQ(dump.serverName, L"");
    // The wrong-typed and missing parts still hold the fixture's values: two lines, best lap
    // 100500, three laps and one penalty.
    EXPECT_EQ(dump.sessionResult.leaderBoardLines.size(), 2u);
    EXPECT_EQ(dump.sessionResult.bestlap, 100500);
    EXPECT_EQ(dump.laps.size(), 3u);
    EXPECT_EQ(dump.penalties.size(), 1u);

    log.clear();
    LeaderboardJsonDumpPenalty penalty = readFromText<LeaderboardJsonDumpPenalty>(L"{\"reason\": 8}");
    // Seven messages: one for each of the six missing keys, plus one for reason, whose number
    // value is not a string.
    EXPECT_EQ(log.lines().size(), 7u);
    EXPECT_EQ(penalty.reason, L"");  // a number is no text
    // Missing integer fields read as 0, not as the -1 of a default penalty.
    for (int32_t v : {penalty.carId, penalty.driverIndex, penalty.penaltyValue, penalty.violationInLap,
                      penalty.clearedInLap})
        EXPECT_EQ(v, 0);
}

}  // namespace
