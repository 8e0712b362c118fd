// Stored session results and the competition result file they become.
#include "racing/records/session_res.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "tests/racing/records/record_json_text.h"
#include "tests/racing/records/temp_folder.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using recordtest::parseJson;
using recordtest::toJsonText;

namespace {

// Decodes UTF-16LE bytes low byte first. The i + 1 < size guard drops a trailing odd byte instead
// of reading past the end; for example, bytes 0x22 0x00 become a double quote.
std::wstring fromUtf16le(const std::string& bytes) {
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return text;
}

// Lists an object's member names in the order they were written. Each name is built from its
// pointer and length rather than from a terminator.
std::vector<std::wstring> keysOf(const JsonValue& object) {
    std::vector<std::wstring> keys;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
        keys.emplace_back(it->name.GetString(), it->name.GetStringLength());
    return keys;
}

// Builds a finished lap whose three splits add up exactly to its time: the first two are time / 3
// and the third takes the rest. For example, 91000 gives 30333, 30333 and 30334, and 90000 gives
// three splits of 30000.
Lap closedLap(int32_t car, int32_t time, double at) {
    Lap lap;
    lap.carId = car;
    lap.lapTime = time;
    lap.splits = {time / 3, time / 3, time - 2 * (time / 3)};
    lap.timestampMS = at;
    return lap;
}

TEST(SessionResRecord, TakesTheCallersListsOver) {
    SessionDef race;
    race.sessionType = 10;
    race.round = 2;
    Leaderboard board;
    board.type = 1;
    board.leaderBoardLines.resize(2);
    std::vector<Lap> laps = {closedLap(1001, 90000, 1000.0), closedLap(1002, 91000, 2000.0)};
    SessionPoints segment;
    // points maps a group number to its list of entries; this puts one default entry into group 0.
    segment.points[0].emplace_back();
    std::vector<SessionPoints> points = {segment};

    // laps and points are passed with std::move, and the checks below expect the caller's two
    // vectors to be empty afterwards.
    const SessionRes result(race, board, std::move(laps), true, std::move(points));
    EXPECT_TRUE(laps.empty());
    EXPECT_TRUE(points.empty());
    ASSERT_EQ(result.laps.size(), 2u);
    EXPECT_EQ(result.laps[1].carId, 1002);
    ASSERT_EQ(result.points.size(), 1u);
    EXPECT_EQ(result.points[0].points.at(0).size(), 1u);
    EXPECT_EQ(result.sessionDef.round, 2);
    EXPECT_EQ(result.snapShot.leaderBoardLines.size(), 2u);
    EXPECT_TRUE(result.hasBeenSkipped);
    // The definition and leaderboard were copies: the caller's stay.
    EXPECT_EQ(board.leaderBoardLines.size(), 2u);
    // The result record has no folder path of its own.
    EXPECT_TRUE(result.path.empty());

    // Copies and assignments are independent: replacing copy with an empty result leaves result
    // with its two laps.
    SessionRes copy = result;
    EXPECT_EQ(copy.laps.size(), 2u);
    copy = SessionRes(SessionDef(), Leaderboard(), {}, false, {});
    EXPECT_TRUE(copy.laps.empty());
    EXPECT_EQ(result.laps.size(), 2u);
}

TEST(SessionResFile, RaceWithoutLapsWritesTheCompetitionFile) {
    SessionDef race;
    race.sessionType = 10;
    race.sessionDuration = 1800;
    Leaderboard board;
    board.type = 1;
    board.bestlap = 0;
    board.bestSplits = {0, 0, 0};
    // A skipped race with no laps and no points still has to write every top-level key.
    SessionRes result(race, board, {}, true, {});

    TempFolder tmp;
    // tmp.file turns the name into a wide path inside the test's own folder.
    ASSERT_TRUE(result.StructToFile(tmp.file("251014_203000_CP_2.json"), false));
    const std::wstring text = fromUtf16le(tmp.get("251014_203000_CP_2.json"));
    const JsonDocument doc = parseJson(text);
    // Top-level keys appear in this fixed order, and empty lap and point lists are written as
    // empty arrays rather than left out.
    EXPECT_EQ(keysOf(doc),
              (std::vector<std::wstring>{L"sessionDef", L"snapShot", L"hasBeenSkipped", L"laps", L"points"}));
    EXPECT_TRUE(doc[L"hasBeenSkipped"].IsTrue());
    EXPECT_TRUE(doc[L"laps"].IsArray());
    EXPECT_EQ(doc[L"laps"].Size(), 0u);
    EXPECT_TRUE(doc[L"points"].IsArray());
    EXPECT_EQ(doc[L"points"].Size(), 0u);
    // The nested records are their own objects, as they write themselves.
    EXPECT_EQ(keysOf(doc[L"snapShot"]),
              (std::vector<std::wstring>{L"bestlap", L"bestSplits", L"isWetSession", L"type", L"leaderBoardLines"}));
    EXPECT_EQ(doc[L"snapShot"][L"type"].GetUint(), 1u);
    EXPECT_EQ(doc[L"sessionDef"][L"sessionType"].GetUint(), 10u);
    EXPECT_EQ(doc[L"sessionDef"][L"sessionDuration"].GetUint(), 1800u);
    // Nested objects are indented one level deeper, so the first key of snapShot has eight spaces.
    EXPECT_NE(text.find(L"    \"snapShot\": {\n        \"bestlap\": 0,\n"), std::wstring::npos);
}

TEST(SessionResFile, StoredRaceReadsBack) {
    SessionDef race;
    race.sessionType = 10;
    race.round = 3;
    race.timeMultiplier = 0.1f;
    Leaderboard board;
    board.bestlap = 90000;
    board.leaderBoardLines.resize(1);
    board.leaderBoardLines[0].car.carId = 1001;
    board.leaderBoardLines[0].timing.lapCount = 2;
    // The second lap's time is 2147483647, the largest int32, to check that the extreme value
    // survives the file.
    std::vector<Lap> laps = {closedLap(1001, 90000, 1000.5), closedLap(1001, 2147483647, 2000.25)};
    laps[1].flags = 0x0441;
    laps[1].fuel = 0.1f;
    const SessionRes result(race, board, std::move(laps), true, {});

    TempFolder tmp;
    ASSERT_TRUE(result.StructToFile(tmp.file("cp.json"), false));
    const std::wstring text = fromUtf16le(tmp.get("cp.json"));
    // Each lap object writes its seven keys in this order.
    EXPECT_EQ(keysOf(parseJson(text)[L"laps"][0]),
              (std::vector<std::wstring>{L"carId", L"driverId", L"lapTime", L"splits", L"fuel", L"flags",
                                         L"timestampMS"}));
    // fuel 0.1f is widened to double on writing.
    EXPECT_NE(text.find(L"\"fuel\": 0.10000000149011612,"), std::wstring::npos);

    LogCapture log;
    // Reads into an empty result, so every value checked below must come from the file. No "Error
    // reading" line means each key was found.
    SessionRes back(SessionDef(), Leaderboard(), {}, false, {});
    ASSERT_TRUE(back.FileToStruct(tmp.file("cp.json"), false));
    EXPECT_FALSE(log.contains(L"Error reading"));
    EXPECT_TRUE(back.hasBeenSkipped);
    EXPECT_EQ(back.sessionDef.round, 3);
    EXPECT_EQ(back.sessionDef.timeMultiplier, 0.1f);
    EXPECT_EQ(back.snapShot.bestlap, 90000);
    ASSERT_EQ(back.snapShot.leaderBoardLines.size(), 1u);
    EXPECT_EQ(back.snapShot.leaderBoardLines[0].timing.lapCount, 2);
    ASSERT_EQ(back.laps.size(), 2u);
    EXPECT_EQ(back.laps[1].lapTime, 2147483647);
    EXPECT_EQ(back.laps[1].flags, 0x0441);
    EXPECT_EQ(back.laps[1].timestampMS, 2000.25);
    // The splits of 30000, 30000 and 30000 come back unchanged.
    EXPECT_EQ(back.laps[0].splits, result.laps[0].splits);
    EXPECT_TRUE(back.points.empty());
}

TEST(SessionResFile, MissingKeysKeepNestedRecordsAndLogEach) {
    LogCapture log;
    SessionDef def;
    def.round = 4;
    SessionRes result(def, Leaderboard(), {}, true, {});
    // Only laps and points are present. sessionDef and snapShot keep their values, and
    // hasBeenSkipped reads as false. laps ends up with one lap read from the empty object, and
    // points, a number instead of an array, leaves the list empty.
    result.readFromJson(parseJson(L"{\"laps\": [{}], \"points\": 3}"));
    EXPECT_EQ(result.sessionDef.round, 4);
    EXPECT_FALSE(result.hasBeenSkipped);
    EXPECT_EQ(result.laps.size(), 1u);
    EXPECT_TRUE(result.points.empty());
    // Each of these four keys logs its own line, whether it is absent or has the wrong type.
    for (const wchar_t* key : {L"sessionDef", L"snapShot", L"hasBeenSkipped", L"points"})
        EXPECT_TRUE(log.contains(std::wstring(L"Error reading ") + key)) << toNarrow(key);
}

TEST(SessionPointsRecord, GroupsInAscendingOrder) {
    SessionPoints segment;
    segment.segment = 1;
    CategoryPoints gt4;
    gt4.carId = 1010;
    gt4.points = {25.0f, 0.1f};
    CategoryPoints gt3;
    gt3.carId = 1001;
    // Groups are filled out of order, 7 before 0, and group 250 is created empty.
    segment.points[7] = {gt4};
    segment.points[0] = {gt3, gt3};
    segment.points[250] = {};

    // Groups are written as an array of objects with keys g and p in ascending group order (0, 7,
    // 250), whatever the insertion order. An empty group still writes an empty p, and 0.1f appears
    // widened.
    EXPECT_EQ(toJsonText(segment), L"{\n"
                                   L"    \"segment\": 1,\n"
                                   L"    \"points\": [\n"
                                   L"        {\n"
                                   L"            \"g\": 0,\n"
                                   L"            \"p\": [\n"
                                   L"                {\n"
                                   L"                    \"carId\": 1001,\n"
                                   L"                    \"points\": []\n"
                                   L"                },\n"
                                   L"                {\n"
                                   L"                    \"carId\": 1001,\n"
                                   L"                    \"points\": []\n"
                                   L"                }\n"
                                   L"            ]\n"
                                   L"        },\n"
                                   L"        {\n"
                                   L"            \"g\": 7,\n"
                                   L"            \"p\": [\n"
                                   L"                {\n"
                                   L"                    \"carId\": 1010,\n"
                                   L"                    \"points\": [\n"
                                   L"                        25.0,\n"
                                   L"                        0.10000000149011612\n"
                                   L"                    ]\n"
                                   L"                }\n"
                                   L"            ]\n"
                                   L"        },\n"
                                   L"        {\n"
                                   L"            \"g\": 250,\n"
                                   L"            \"p\": []\n"
                                   L"        }\n"
                                   L"    ]\n"
                                   L"}");

    // Reading the text back rebuilds the same three groups, the empty one included.
    const SessionPoints back = recordtest::readFromText<SessionPoints>(toJsonText(segment));
    EXPECT_EQ(back.segment, 1);
    ASSERT_EQ(back.points.size(), 3u);
    EXPECT_EQ(back.points.at(0).size(), 2u);
    ASSERT_EQ(back.points.at(7).size(), 1u);
    EXPECT_EQ(back.points.at(7)[0].carId, 1010);
    EXPECT_EQ(back.points.at(7)[0].points, gt4.points);
    EXPECT_TRUE(back.points.at(250).empty());

    // A fresh segment has segment -1 and no groups.
    EXPECT_EQ(toJsonText(SessionPoints()), L"{\n    \"segment\": -1,\n    \"points\": []\n}");
}

TEST(SessionPointsRecord, MissingKeysZeroNumbersAndKeepLists) {
    SessionPoints segment;
    segment.segment = 2;
    segment.points[7].emplace_back();
    CategoryPoints car;
    car.carId = 1001;
    car.points = {10.0f};

    LogCapture log;
    // points is an object, not an array, so the existing groups are kept and a line is logged;
    // segment is absent and becomes 0.
    segment.readFromJson(parseJson(L"{\"points\": {}}"));
    // carId 1.5 is no integer and reads as 0; the absent points list keeps its one value.
    car.readFromJson(parseJson(L"{\"carId\": 1.5}"));
    std::vector<std::wstring> logged;
    for (const CapturedLine& l : log.lines()) logged.push_back(l.text);
    // Lines arrive in read order: both of the segment's lines first, then both of the car's, with
    // each record logging its own points key.
    EXPECT_EQ(logged, (std::vector<std::wstring>{L"Error reading segment", L"Error reading points",
                                                 L"Error reading carId", L"Error reading points"}));
    EXPECT_EQ(segment.segment, 0);
    EXPECT_EQ(segment.points.at(7).size(), 1u);
    EXPECT_EQ(car.carId, 0);  // a fraction is no integer
    EXPECT_EQ(car.points, std::vector<float>{10.0f});
}

}  // namespace
