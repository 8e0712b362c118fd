// The entry list and the balance-of-performance file: the conversions
// between the file's 1-based grid position and whole-percent restrictor and
// the members, the read guards, and a file written back and read again.
#include "racing/records/bop.h"
#include "racing/records/entry_list.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/text.h"
#include "racing/records/json_helpers.h"

#include "tests/racing/records/record_json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace tqRacing;
using recordtest::readFromText;
using recordtest::toJsonText;

namespace {

// The integer the item's writer gives for a key.
int writtenInt(const ServerEntryListItem& item, const wchar_t* key) {
    // The item is written to text and parsed again, so the check sees what a file would hold.
    const auto doc = recordtest::parseJson(toJsonText(item));
    const JsonValue* v = findJsonMember(doc, key);
    EXPECT_TRUE(v && v->IsInt()) << "no integer " << toNarrow(key);
    // -999 is returned only after the EXPECT above has already failed, so callers need no check of
    // their own.
    return v && v->IsInt() ? v->GetInt() : -999;
}

// An empty drivers array is always included because without one the item reads none of its other
// keys.
std::wstring itemWith(const std::wstring& key, int value) {
    return L"{\"drivers\": [], \"" + key + L"\": " + std::to_wstring(value) + L"}";
}

}  // namespace

TEST(EntryListItem, GridPositionIsOneBasedInTheFile) {
    struct Case {
        int file;
        int member;
        int writtenBack;
    };
    // A positive file position becomes one less in the member and 0 becomes -1; a negative file
    // value is kept as it is, and any negative member is written back as -1, so -5 does not
    // survive a round trip.
    for (const Case c : {Case{1, 0, 1}, Case{12, 11, 12}, Case{0, -1, -1}, Case{-5, -5, -1}}) {
        SCOPED_TRACE(c.file);
        auto item = readFromText<ServerEntryListItem>(itemWith(L"defaultGridPosition", c.file));
        EXPECT_EQ(item.defaultGridPosition, c.member);
        EXPECT_EQ(writtenInt(item, L"defaultGridPosition"), c.writtenBack);
    }
}

TEST(EntryListItem, RestrictorIsAWholePercentInTheFile) {
    struct Case {
        int file;
        float member;
    };
    // The member is the file's integer divided by 100, and the writer gives back the same integer.
    for (const Case c : {Case{15, 0.15f}, Case{0, 0.0f}, Case{10, 0.1f}, Case{29, 0.29f}, Case{100, 1.0f}}) {
        SCOPED_TRACE(c.file);
        auto item = readFromText<ServerEntryListItem>(itemWith(L"restrictor", c.file));
        EXPECT_FLOAT_EQ(item.restrictor, c.member);
        EXPECT_EQ(writtenInt(item, L"restrictor"), c.file);
    }
}

// A missing key keeps the member through the whole percentage, which must not
// lose a point to float rounding.
TEST(EntryListItem, MissingRestrictorKeepsEveryWholePercent) {
    for (int percent = 0; percent <= 100; ++percent) {
        ServerEntryListItem item;
        // The multiplication runs in double before narrowing to float.
        item.restrictor = static_cast<float>(percent * 0.01);
        const float before = item.restrictor;
        // With no restrictor key the member passes through a whole percentage and back; the ASSERT
        // needs exact equality for all 101 values.
        item.readFromJson(recordtest::parseJson(L"{\"drivers\": []}"));
        ASSERT_EQ(item.restrictor, before) << percent;
    }
}

// A member that came from a packet can hold any float; the whole percentage
// is held in the int32 range and NaN is none.
TEST(EntryListItem, RestrictorOutsideTheIntRangeIsHeldAtItsEnds) {
    struct Case {
        float member;
        int32_t written;
    };
    // 3e7 is 3e9 percent, past INT32_MAX, so it is held at the top; NaN gives 0, infinity the top,
    // and 0.155 gives 16 rather than 15, so the percentage is rounded and not truncated.
    for (const Case c : {Case{3e7f, INT32_MAX}, Case{-3e7f, INT32_MIN}, Case{std::numeric_limits<float>::quiet_NaN(), 0},
                         Case{std::numeric_limits<float>::infinity(), INT32_MAX}, Case{0.155f, 16}}) {
        SCOPED_TRACE(c.member);
        ServerEntryListItem item;
        item.restrictor = c.member;
        EXPECT_EQ(writtenInt(item, L"restrictor"), c.written);
        // Reading with no restrictor key then stores the held percentage divided by 100, so the
        // member no longer equals the original float.
        item.readFromJson(recordtest::parseJson(L"{\"drivers\": []}"));
        EXPECT_FLOAT_EQ(item.restrictor, static_cast<float>(c.written * 0.01));
    }
}

TEST(EntryListItem, WithoutDriversArrayKeepsAllDefaults) {
    // With the drivers key absent, or holding an object, none of the other keys are read.
    for (const wchar_t* text : {LR"({"raceNumber": 5, "ballastKg": 20, "customCar": "a.json"})",
                                LR"({"drivers": {}, "raceNumber": 5})"}) {
        LogCapture log;
        auto item = readFromText<ServerEntryListItem>(text);
        // -1, 0 and empty text are a default item's values.
        EXPECT_EQ(item.raceNumber, -1);
        EXPECT_EQ(item.ballastKg, 0);
        EXPECT_EQ(item.customCar, L"");
        EXPECT_EQ(log.count(L"Error reading drivers"), 1);
    }
}

TEST(EntryListItem, FlagsFollowTheirRules) {
    auto item = readFromText<ServerEntryListItem>(
        LR"({"drivers": [], "overrideDriverInfo": -1, "isServerAdmin": 2, "overrideCarModelForCustomCar": -1})");
    EXPECT_TRUE(item.overrideDriverInfo) << "non-zero sets";
    EXPECT_TRUE(item.isServerAdmin);
    // -1 clears this flag though it sets the other two, because this one needs a positive value.
    EXPECT_FALSE(item.overrideCarModelForCustomCar) << "only a value above 0 sets";
    // entryListId has no key in the text and keeps -1.
    EXPECT_EQ(item.entryListId, -1);
}

TEST(EntryList, WithoutEntriesArrayReadsNothingElse) {
    LogCapture log;
    // forceEntryList 1 and configVersion 0 are both ignored because entries is missing: the flag
    // stays false and the version stays 1.
    auto list = readFromText<ServerEntryList>(LR"({"forceEntryList": 1, "configVersion": 0})");
    EXPECT_FALSE(list.forceEntryList);
    EXPECT_EQ(list.configVersion, 1);
    EXPECT_EQ(log.count(L"Error reading entries"), 1);
}

TEST(EntryList, WrittenTextHasTheFileLayout) {
    ServerEntryList list;
    ServerEntryListItem item;
    DriverInfo driver;
    driver.firstName = L"A";
    driver.lastName = L"B";
    driver.shortName = L"AB";
    driver.playerID = L"S765";
    item.drivers.push_back(driver);
    item.raceNumber = 7;
    // Member 0 is written as position 1, and restrictor 0.1 as 10.
    item.defaultGridPosition = 0;
    item.ballastKg = 30;
    item.restrictor = 0.1f;
    list.entries.push_back(item);
    list.forceEntryList = true;
    // The driver's default optional keys are left out as in the driver's own text, and the item
    // carries its own configVersion beside the list's.
    EXPECT_EQ(toJsonText(list), LR"({
    "entries": [
        {
            "drivers": [
                {
                    "firstName": "A",
                    "lastName": "B",
                    "shortName": "AB",
                    "driverCategory": 0,
                    "helmetTemplateKey": 503,
                    "helmetBaseColor": 17,
                    "helmetDetailColor": 243,
                    "helmetMaterialType": 0,
                    "helmetGlassColor": 0,
                    "helmetGlassMetallic": 0.0,
                    "glovesTemplateKey": 200,
                    "suitTemplateKey": 504,
                    "suitDetailColor1": 243,
                    "suitDetailColor2": 341,
                    "playerID": "S765",
                    "aiSkill": 100,
                    "aiAggro": 50,
                    "aiRainSkill": 50,
                    "aiConsistency": 50
                }
            ],
            "customCar": "",
            "raceNumber": 7,
            "defaultGridPosition": 1,
            "forcedCarModel": -1,
            "overrideDriverInfo": 0,
            "isServerAdmin": 0,
            "overrideCarModelForCustomCar": 1,
            "ballastKg": 30,
            "restrictor": 10,
            "configVersion": 1
        }
    ],
    "configVersion": 1,
    "forceEntryList": 1
})");
}

TEST(EntryList, FileRoundTripKeepsEveryEntry) {
    TempDir dir;
    const std::wstring file = (dir / "entrylist.json").wstring();
    ServerEntryList list;
    for (int i = 0; i < 2; ++i) {
        ServerEntryListItem item;
        DriverInfo d;
        d.playerID = L"S" + std::to_wstring(i);
        // A non-ASCII character checks that the file's encoding carries it through writing and
        // reading.
        d.nickName = L"n\u00e9";
        item.drivers.push_back(d);
        item.customCar = L"car" + std::to_wstring(i) + L".json";
        // Positions 0 and 1 are written as 1 and 2 and read back as 0 and 1.
        item.defaultGridPosition = i;
        item.forcedCarModel = 20 + i;
        item.isServerAdmin = i == 1;
        item.ballastKg = -10 * i;
        // 0.05 and 0.1 become 5 and 10 percent in the file.
        item.restrictor = 0.05f * static_cast<float>(i + 1);
        list.entries.push_back(item);
    }
    list.configVersion = 3;
    ASSERT_TRUE(list.StructToFile(file, false));

    ServerEntryList back;
    ASSERT_TRUE(back.FileToStruct(file, false));
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.configVersion, 3);
    // Equal written texts show that every field of both entries survived the file.
    EXPECT_EQ(toJsonText(back), toJsonText(list));
    EXPECT_EQ(back.entries[1].drivers[0].nickName, L"n\u00e9");
    EXPECT_EQ(back.entries[1].defaultGridPosition, 1);
    EXPECT_FLOAT_EQ(back.entries[1].restrictor, 0.1f);
}

TEST(BalanceOfPerformance, LinesAreClampedAndDefaulted) {
    struct Case {
        const wchar_t* line;
        std::wstring track;
        int carModel;
        int ballast;
        float restrictor;
    };
    // carModel defaults to 9 and restrictor to 0 when absent; ballast is held between -40 and 40
    // and restrictor at 20 percent at most; a negative or non-integer restrictor gives 0;
    // "spa_2019" is read as "spa".
    const Case cases[] = {
        {LR"({"track": "monza", "carModel": 3, "ballastKg": 10, "restrictor": 5})", L"monza", 3, 10, 0.05f},
        {LR"({"track": "spa_2019", "ballastKg": 55})", L"spa", 9, 40, 0.0f},
        {LR"({"track": "spa", "carModel": 1, "ballastKg": -41, "restrictor": 30})", L"spa", 1, -40, 0.2f},
        {LR"({"track": "spa", "carModel": 1, "restrictor": -5})", L"spa", 1, 0, 0.0f},
        {LR"({"track": "spa", "carModel": 1, "restrictor": 2.5})", L"spa", 1, 0, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toNarrow(c.line));
        auto entry = readFromText<ServerAdditionalBoPEntry>(c.line);
        EXPECT_EQ(entry.track, c.track);
        EXPECT_EQ(entry.carModel, c.carModel);
        EXPECT_EQ(entry.ballastKg, c.ballast);
        EXPECT_FLOAT_EQ(entry.restrictor, c.restrictor);
    }
}

TEST(BalanceOfPerformance, MissingKeysOverEarlierValues) {
    ServerAdditionalBoPEntry entry;
    entry.carModel = 3;
    entry.restrictor = 0.1f;
    entry.ballastKg = 12;
    LogCapture log;
    entry.readFromJson(recordtest::parseJson(L"{}"));
    // A missing carModel and restrictor overwrite the earlier values with 9 and 0, while a missing
    // ballast keeps 12.
    EXPECT_EQ(entry.carModel, 9);
    EXPECT_EQ(entry.restrictor, 0.0f);
    EXPECT_EQ(entry.ballastKg, 12);
    EXPECT_EQ(entry.track, L"");
    EXPECT_EQ(log.count(L"Error reading track"), 1);
    // Only the missing track is logged.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(BalanceOfPerformance, FileAppendsItsLines) {
    TempDir dir;
    // The second line has no ballast and a restrictor of 4, read as 0.04.
    dir.write("bop.json", R"({"entries": [{"track": "monza", "carModel": 2, "ballastKg": 5},
                                          {"track": "zolder", "carModel": 3, "restrictor": 4}]})");
    ServerAdditionalBoP bop;
    ASSERT_TRUE(bop.FileToStruct((dir / "bop.json").wstring(), false));
    ASSERT_EQ(bop.entries.size(), 2u);
    EXPECT_EQ(bop.entries[1].track, L"zolder");
    EXPECT_FLOAT_EQ(bop.entries[1].restrictor, 0.04f);

    LogCapture log;
    ServerAdditionalBoP empty;
    // An entries value that is not an array leaves the list empty and logs once.
    empty.readFromJson(recordtest::parseJson(L"{\"entries\": 3}"));
    EXPECT_TRUE(empty.entries.empty());
    EXPECT_EQ(log.count(L"Error reading entries"), 1);
}
