// The event's rules as the weekend reset reads them from cfg/eventRules.json
// and writes them to cfg/current: keep-when-missing keys, literal-true
// booleans, the pit-stop clamp and the written text.
#include "racing/records/event_rules.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "core/text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace tqRacing;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary root with cfg/current created, and the rules file path lies
// under that root.
class EventRulesFile : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(root_ / "cfg" / "current"); }

    fs::path rulesPath() const { return root_ / "cfg" / "eventRules.json"; }
    // The path is converted from its narrow form to the wide name that FileToStruct and
    // StructToFile take.
    std::wstring rulesName() const { return utf8ToWide(rulesPath().string()); }

    void writeBytes(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    std::string readBytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TempDir temp_;
    // root_ refers into temp_, which is declared above it and so already exists when the reference
    // is bound.
    const fs::path& root_ = temp_.path();
};

// Every member goes into one tuple so a single EXPECT_EQ compares the whole record; the two narrow
// members are converted to int so they compare and print as numbers.
auto fields(const EventRules& r) {
    return std::make_tuple(int(r.qualifyStandingType), r.superpoleMaxCar, r.pitWindowLengthSec,
                           r.driverStintTimeSec, r.isRefuellingAllowedInRace, r.isRefuellingTimeFixed,
                           int(r.maxDriversCount), r.mandatoryPitstopCount, r.maxTotalDrivingTime,
                           r.isMandatoryPitstopRefuellingRequired, r.isMandatoryPitstopTyreChangeRequired,
                           r.isMandatoryPitstopSwapDriverRequired, r.tyreSetCount);
}

// Each pair of bytes is one UTF-16 code unit, low byte first; an odd last byte is dropped and
// surrogate pairs are not combined.
std::wstring fromUtf16le(const std::string& bytes) {
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return text;
}

// The exact text a default record writes: four-space indent, one key per line and booleans as true
// and false.
const wchar_t* const kDefaultText = LR"({
    "qualifyStandingType": 1,
    "superpoleMaxCar": -1,
    "pitWindowLengthSec": -1,
    "driverStintTimeSec": -1,
    "isRefuellingAllowedInRace": true,
    "isRefuellingTimeFixed": false,
    "maxDriversCount": 1,
    "mandatoryPitstopCount": 0,
    "maxTotalDrivingTime": -1,
    "isMandatoryPitstopRefuellingRequired": false,
    "isMandatoryPitstopTyreChangeRequired": false,
    "isMandatoryPitstopSwapDriverRequired": false,
    "tyreSetCount": 50
})";

}  // namespace

TEST_F(EventRulesFile, FileValuesWithClampsTypesAndWidths) {
    struct Case {
        const char* json;
        std::function<void(EventRules&)> expect;  // applied to a default record
    };
    // Each row is a file and the change from a default record that reading it must give; keys
    // absent from the file keep their defaults.
    const Case cases[] = {
        {R"({"mandatoryPitstopCount":150})", [](EventRules& r) { r.mandatoryPitstopCount = 99; }},
        {R"({"mandatoryPitstopCount":100})", [](EventRules& r) { r.mandatoryPitstopCount = 99; }},
        {R"({"mandatoryPitstopCount":-3})", [](EventRules& r) { r.mandatoryPitstopCount = 0; }},
        {R"({"mandatoryPitstopCount":2})", [](EventRules& r) { r.mandatoryPitstopCount = 2; }},
        // Only the literal true sets a boolean; any other present value clears it.
        {R"({"isRefuellingAllowedInRace":0})", [](EventRules& r) { r.isRefuellingAllowedInRace = false; }},
        {R"({"isRefuellingAllowedInRace":1})", [](EventRules& r) { r.isRefuellingAllowedInRace = false; }},
        {R"({"isRefuellingAllowedInRace":"true"})", [](EventRules& r) { r.isRefuellingAllowedInRace = false; }},
        {R"({"isRefuellingAllowedInRace":true})", [](EventRules&) {}},
        {R"({"isMandatoryPitstopSwapDriverRequired":true,"isRefuellingTimeFixed":true})",
         [](EventRules& r) {
             r.isMandatoryPitstopSwapDriverRequired = true;
             r.isRefuellingTimeFixed = true;
         }},
        // A value of another type counts as missing: the default stays.
        {R"({"tyreSetCount":"12","driverStintTimeSec":12.5,"maxDriversCount":null})", [](EventRules&) {}},
        // A number a narrow member cannot hold counts as missing: the
        // default stays, rather than the low bits meaning another number.
        {R"({"maxDriversCount":65538,"qualifyStandingType":258})", [](EventRules&) {}},
        // The first occurrence of a key counts.
        {R"({"tyreSetCount":3,"tyreSetCount":4})", [](EventRules& r) { r.tyreSetCount = 3; }},
        {R"({"qualifyStandingType":2,"superpoleMaxCar":10,"pitWindowLengthSec":600,"driverStintTimeSec":1500,
            "maxDriversCount":4,"maxTotalDrivingTime":3000,"isMandatoryPitstopRefuellingRequired":true,
            "isMandatoryPitstopTyreChangeRequired":true,"tyreSetCount":5})",
         [](EventRules& r) {
             r.qualifyStandingType = 2;
             r.superpoleMaxCar = 10;
             r.pitWindowLengthSec = 600;
             r.driverStintTimeSec = 1500;
             r.maxDriversCount = 4;
             r.maxTotalDrivingTime = 3000;
             r.isMandatoryPitstopRefuellingRequired = true;
             r.isMandatoryPitstopTyreChangeRequired = true;
             r.tyreSetCount = 5;
         }},
    };
    // The file is rewritten for each row and read into a fresh record.
    for (const auto& c : cases) {
        writeBytes(rulesPath(), c.json);
        LogCapture log;
        EventRules rules;
        ASSERT_TRUE(rules.FileToStruct(rulesName(), false)) << c.json;
        EventRules expected;
        c.expect(expected);
        EXPECT_EQ(fields(rules), fields(expected)) << c.json;
        // No row logs an error, so in this record a missing or rejected key is silent.
        EXPECT_EQ(log.count(L"Error reading"), 0) << c.json;
    }
}

TEST_F(EventRulesFile, PitstopClampRunsEvenWhenTheFileLacksTheKey) {
    // Both an empty object and a top-level array count as a successful read.
    for (const char* json : {"{}", "[1, 2]"}) {
        writeBytes(rulesPath(), json);
        EventRules rules;
        // 150 comes from code rather than from the file and is still clamped to 99 by the read.
        rules.mandatoryPitstopCount = 150;  // set in code, out of range
        rules.tyreSetCount = 7;
        ASSERT_TRUE(rules.FileToStruct(rulesName(), false)) << json;
        EXPECT_EQ(rules.mandatoryPitstopCount, 99) << json;
        // tyreSetCount is in neither file and keeps its in-code 7 rather than being reset to a
        // default.
        EXPECT_EQ(rules.tyreSetCount, 7) << json;
    }
}

TEST_F(EventRulesFile, MissingOrBrokenFileLeavesTheRulesUntouched) {
    EventRules rules;
    rules.mandatoryPitstopCount = 150;
    rules.isRefuellingAllowedInRace = false;
    // With no file yet, the read fails.
    EXPECT_FALSE(rules.FileToStruct(rulesName(), false));

    // The trailing comma makes the text invalid JSON.
    writeBytes(rulesPath(), R"({"mandatoryPitstopCount":3,})");
    EXPECT_FALSE(rules.FileToStruct(rulesName(), false));
    // On a failed read the clamp does not run either, so 150 stays beside the other in-code value.
    EXPECT_EQ(rules.mandatoryPitstopCount, 150);
    EXPECT_FALSE(rules.isRefuellingAllowedInRace);
}

TEST_F(EventRulesFile, DefaultRulesWriteTheirTextAsUtf16WithoutByteOrderMark) {
    fs::path out = root_ / "cfg" / "current" / "eventRules.txt";
    ASSERT_TRUE(EventRules().StructToFile(utf8ToWide(out.string()), false));
    std::string bytes = readBytes(out);
    ASSERT_GE(bytes.size(), 4u);
    // The file starts directly with the first two characters of the text in UTF-16LE, with no byte
    // order mark before them.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x7B\x00\x0A\x00", 4));
    // The whole file, decoded, equals the default text.
    EXPECT_EQ(fromUtf16le(bytes), kDefaultText);
}

TEST_F(EventRulesFile, WrittenRulesReadBackWhole) {
    EventRules rules;
    rules.qualifyStandingType = 2;
    rules.superpoleMaxCar = 12;
    rules.pitWindowLengthSec = 900;
    rules.driverStintTimeSec = 0;
    rules.isRefuellingAllowedInRace = false;
    rules.isRefuellingTimeFixed = true;
    rules.maxDriversCount = 3;
    rules.mandatoryPitstopCount = 2;
    rules.maxTotalDrivingTime = 7200;
    rules.isMandatoryPitstopRefuellingRequired = true;
    rules.isMandatoryPitstopTyreChangeRequired = true;
    rules.isMandatoryPitstopSwapDriverRequired = true;
    // A negative tyreSetCount and a zero stint time are written and read back unchanged.
    rules.tyreSetCount = -4;
    ASSERT_TRUE(rules.StructToFile(rulesName(), false));

    EventRules read;
    ASSERT_TRUE(read.FileToStruct(rulesName(), false));
    // All thirteen members match, so each true the writer emits passes the literal-true rule on
    // reading.
    EXPECT_EQ(fields(read), fields(rules));
}
