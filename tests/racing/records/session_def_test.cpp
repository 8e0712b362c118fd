/*
 * Checks how SessionDef and SessionPhaseDescriptor turn into indented JSON text and back.
 * toJsonText renders a record through a JsonWriter. readFromText parses text into a copy of a
 * record the caller passes in, and the fixture test writes a real file and decodes its UTF-16LE
 * bytes by hand. Together the tests pin the golden text of a default definition and how floats and
 * negative integers are written. They also pin which fields a read resets, keeps or zeroes, and
 * which "Error reading" lines it logs on channel 6.
 */
#include "racing/records/session_def.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using tqRacing::JsonDocument;
using tqRacing::JsonStringBuffer;
using tqRacing::JsonWriter;
using tqRacing::SessionDef;
using tqRacing::SessionPhaseDescriptor;

// Renders any writable record with four-space indentation. GetSize is divided by sizeof(wchar_t),
// so it counts bytes, and the division gives the character count that the golden strings are
// compared against.
std::wstring toJsonText(const tqRacing::WritableRaceStructure& record) {
    JsonStringBuffer buffer;
    JsonWriter writer(buffer);
    writer.SetIndent(' ', 4);
    record.writeToJson(writer);
    return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

// Takes the starting record by value, so a test can pre-fill fields and then see which ones the
// read overwrites, keeps or zeroes. A parse error fails the test, but the read still runs.
template <class Record>
Record readFromText(const std::wstring& text, Record record = Record{}) {
    JsonDocument doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << toNarrow(text);
    record.readFromJson(doc);
    return record;
}

// The exact text a default SessionDef writes: key order, four-space indent, floats with a trailing
// .0 and a nested trackStatus object of six keys. Any change to the writer's order or defaults
// breaks this comparison.
const wchar_t* const kDefaultSessionDefJson =
    L"{\n"
    L"    \"dateHour\": 14,\n"
    L"    \"dateMinute\": 0,\n"
    L"    \"raceDay\": 0,\n"
    L"    \"timeMultiplier\": 1.0,\n"
    L"    \"preSessionDuration\": 10,\n"
    L"    \"sessionDuration\": 600,\n"
    L"    \"overtimeDuration\": 60,\n"
    L"    \"round\": 1,\n"
    L"    \"sessionType\": 0,\n"
    L"    \"dynamicTrackMultiplier\": 1.0,\n"
    L"    \"trackStatus\": {\n"
    L"        \"idealLineGrip\": 1.0,\n"
    L"        \"outsideLineGrip\": 0.5,\n"
    L"        \"marblesLevel\": 0.0,\n"
    L"        \"puddlesLevel\": 0.0,\n"
    L"        \"wetDryLineLevel\": 0.0,\n"
    L"        \"wetLevel\": 0.0\n"
    L"    }\n"
    L"}";

class SessionDefFileTest : public ::testing::Test {
protected:
    // temp_ is declared before dir_, so it is constructed first and dir_ can bind to its path.
    // Swapping the two would bind the reference to a member not yet built.
    TempDir temp_;
    const std::filesystem::path& dir_ = temp_.path();
};

TEST_F(SessionDefFileTest, DefaultRecordWritesTheGoldenFile) {
    const std::filesystem::path file = dir_ / "session.json";
    ASSERT_TRUE(SessionDef().StructToFile(utf8ToWide(file.string()), false));

    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file holds UTF-16LE code units of two bytes each, so an odd size already means a broken
    // write.
    ASSERT_EQ(bytes.size() % 2, 0u);
    std::wstring text;
    // Rebuilds each code unit low byte first; for example, bytes 0x7B 0x00 give L'{'. A byte-order
    // mark would land as a first character and fail the comparison below.
    for (size_t i = 0; i < bytes.size(); i += 2) {
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    EXPECT_EQ(text, kDefaultSessionDefJson);

    // And the file reads back into the same values.
    SessionDef back;
    // Non-default values before the read prove that it overwrites them: dateHour must come back as
    // 14, and wetLevel, set to 0.7, must return to its default.
    back.dateHour = 3;
    back.trackStatus.wetLevel = 0.7f;
    ASSERT_TRUE(back.FileToStruct(utf8ToWide(file.string()), false));
    EXPECT_EQ(back.dateHour, 14);
    // TrackStatus{} also covers rubberedGripLevel, which the file never holds. It matches because
    // a present trackStatus resets all seven values first.
    EXPECT_EQ(back.trackStatus, TrackStatus{});
}

TEST(SessionDefTest, DefaultsAndPath) {
    SessionDef def;
    EXPECT_EQ(def.path, L"RaceStructures/Debug/");
    // A copy keeps the record's folder path.
    EXPECT_EQ(SessionDef(def).path, L"RaceStructures/Debug/");
    EXPECT_EQ(def.sessionDuration, 600);
    EXPECT_EQ(def.trackStatus, TrackStatus{});
    EXPECT_EQ(toJsonText(def), kDefaultSessionDefJson);
}

// Floats are widened to double before writing, so 0.1f shows its full binary value. Integers go
// out unsigned, so dateMinute -1 becomes 4294967295, that is 2^32 - 1.
TEST(SessionDefTest, FloatsWidenAndIntegersWriteUnsigned) {
    SessionDef def;
    def.timeMultiplier = 0.1f;
    def.dateMinute = -1;
    def.sessionType = 10;
    def.trackStatus.wetLevel = 0.3f;
    const std::wstring text = toJsonText(def);
    EXPECT_NE(text.find(L"\"timeMultiplier\": 0.10000000149011612,"), std::wstring::npos) << toNarrow(text);
    EXPECT_NE(text.find(L"\"dateMinute\": 4294967295,"), std::wstring::npos) << toNarrow(text);
    EXPECT_NE(text.find(L"\"sessionType\": 10,"), std::wstring::npos) << toNarrow(text);
    EXPECT_NE(text.find(L"\"wetLevel\": 0.30000001192092896\n"), std::wstring::npos) << toNarrow(text);
}

TEST(SessionDefTest, WrittenValuesReadBack) {
    SessionDef def;
    def.dateHour = 23;
    def.dateMinute = 59;
    def.raceDay = 2;
    def.timeMultiplier = 0.1f;
    def.preSessionDuration = 120;
    def.sessionDuration = 2700;
    // -1 is written as 4294967295 and must read back as -1, so the unsigned form round-trips for
    // signed fields.
    def.overtimeDuration = -1;
    def.round = 3;
    def.sessionType = 13;
    def.dynamicTrackMultiplier = 0.25f;
    def.trackStatus = {0.98f, 0.96f, 0.4f, 0.3f, 0.2f, 0.1f, 0.05f};

    SessionDef back = readFromText<SessionDef>(toJsonText(def));
    EXPECT_EQ(back.dateHour, 23);
    EXPECT_EQ(back.dateMinute, 59);
    EXPECT_EQ(back.raceDay, 2);
    EXPECT_EQ(back.timeMultiplier, 0.1f);
    EXPECT_EQ(back.preSessionDuration, 120);
    EXPECT_EQ(back.sessionDuration, 2700);
    EXPECT_EQ(back.overtimeDuration, -1);
    EXPECT_EQ(back.round, 3);
    EXPECT_EQ(back.sessionType, 13);
    EXPECT_EQ(back.dynamicTrackMultiplier, 0.25f);
    // rubberedGripLevel has no key: the reset leaves it at its default.
    TrackStatus expected = def.trackStatus;
    expected.rubberedGripLevel = 0.0f;
    EXPECT_EQ(back.trackStatus, expected);
}

TEST(SessionDefTest, MissingKeysReadAsZeroAndAreLogged) {
    LogCapture log;
    SessionDef def;
    def.trackStatus.wetLevel = 0.6f;
    def.trackStatus.rubberedGripLevel = 0.7f;
    // Starts from a record with non-default trackStatus values. The text has only round and a
    // string sessionDuration, so every other integer and float read zeroes its field, while the
    // absent trackStatus object is left alone.
    def = readFromText<SessionDef>(L"{\"round\": 4, \"sessionDuration\": \"600\"}", def);

    EXPECT_EQ(def.round, 4);
    EXPECT_EQ(def.dateHour, 0);
    EXPECT_EQ(def.sessionDuration, 0);  // a string is no integer
    EXPECT_EQ(def.timeMultiplier, 0.0f);
    EXPECT_EQ(def.dynamicTrackMultiplier, 0.0f);
    // A missing trackStatus keeps all seven values.
    EXPECT_EQ(def.trackStatus.wetLevel, 0.6f);
    EXPECT_EQ(def.trackStatus.rubberedGripLevel, 0.7f);
    EXPECT_EQ(def.trackStatus.idealLineGrip, 1.0f);

    // Each absent or mistyped key logs exactly one line; sessionDuration counts because its value
    // is a string.
    for (const wchar_t* key : {L"dateHour", L"dateMinute", L"raceDay", L"timeMultiplier", L"preSessionDuration",
                               L"sessionDuration", L"overtimeDuration", L"sessionType", L"dynamicTrackMultiplier",
                               L"trackStatus"}) {
        EXPECT_EQ(log.count(std::wstring(L"Error reading ") + key), 1) << toNarrow(key);
    }
    EXPECT_FALSE(log.contains(L"Error reading round"));
    // Every captured line goes to channel 6 and none carries the error flag.
    for (const CapturedLine& line : log.lines()) {
        EXPECT_EQ(line.channel, 6);
        EXPECT_FALSE(line.error);
    }
}

TEST(SessionDefTest, PresentTrackStatusResetsAllSevenBeforeReading) {
    LogCapture log;
    SessionDef def;
    def.trackStatus = {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f};
    // A present trackStatus first resets all seven values and then reads its keys.
    // rubberedGripLevel has no key and stays at 0, and each absent key logs and reads as 0 rather
    // than its default; for example, idealLineGrip becomes 0, not 1.0.
    def = readFromText<SessionDef>(L"{\"trackStatus\": {\"wetLevel\": 0.5, \"marblesLevel\": 1}}", def);
    EXPECT_EQ(def.trackStatus.wetLevel, 0.5f);
    EXPECT_EQ(def.trackStatus.marblesLevel, 1.0f);
    EXPECT_EQ(def.trackStatus.rubberedGripLevel, 0.0f);
    // The keys missing inside the object follow the zero rule.
    EXPECT_EQ(def.trackStatus.idealLineGrip, 0.0f);
    EXPECT_EQ(def.trackStatus.outsideLineGrip, 0.0f);
    EXPECT_EQ(def.trackStatus.puddlesLevel, 0.0f);
    EXPECT_TRUE(log.contains(L"Error reading outsideLineGrip"));
    EXPECT_FALSE(log.contains(L"Error reading trackStatus"));

    // A trackStatus that is no object counts as missing.
    def.trackStatus.wetLevel = 0.25f;
    // An array where an object belongs is handled like an absent key: the values are kept and one
    // line is logged.
    def = readFromText<SessionDef>(L"{\"trackStatus\": [1, 2]}", def);
    EXPECT_EQ(def.trackStatus.wetLevel, 0.25f);
    EXPECT_TRUE(log.contains(L"Error reading trackStatus"));
}

TEST(SessionPhaseDescriptorTest, DefaultWriteAndReadBack) {
    SessionPhaseDescriptor phase;
    EXPECT_TRUE(phase.path.empty());
    // A fresh descriptor is unset, with endTimeMS -1.0 and no path.
    EXPECT_EQ(toJsonText(phase), L"{\n    \"isSet\": false,\n    \"endTimeMS\": -1.0\n}");

    phase.isSet = true;
    phase.endTimeMS = 123456.789;
    SessionPhaseDescriptor back = readFromText<SessionPhaseDescriptor>(toJsonText(phase));
    EXPECT_TRUE(back.isSet);
    // Doubles are written at full precision, so 123456.789 compares exactly equal after the round
    // trip.
    EXPECT_EQ(back.endTimeMS, 123456.789);
}

TEST(SessionPhaseDescriptorTest, MissingKeysReadAsFalseAndZero) {
    LogCapture log;
    SessionPhaseDescriptor phase;
    phase.isSet = true;
    phase.endTimeMS = 5.0;
    // The number 1 is not the literal true, so isSet becomes false; endTimeMS is absent, so it
    // reads as 0 and logs a line.
    phase = readFromText<SessionPhaseDescriptor>(L"{\"isSet\": 1}", phase);
    EXPECT_FALSE(phase.isSet);  // only the literal true sets it
    EXPECT_EQ(phase.endTimeMS, 0.0);
    EXPECT_TRUE(log.contains(L"Error reading endTimeMS"));
}

}  // namespace
