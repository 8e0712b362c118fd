// assistRules.json and weatherRules.json: how the weekend reset reads them
// and what a rewritten weatherRules.json holds.
#include <gtest/gtest.h>

#include "racing/records/server_assist_settings.h"
#include "racing/records/threshold_rule.h"
#include "tests/racing/records/temp_folder.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;

namespace {

// The weekend reset's handling: read without the log line, rewrite only an
// active rule.
bool readAndRewrite(const TempFolder& tmp, MultiplayerRaceWeekendThresholdRule& rule) {
    // FileToStruct returns false when the file cannot be read or parsed. Clearing isActive then
    // makes a failed read look the same as an inactive rule, so the caller gets false either way.
    if (!rule.FileToStruct(tmp.file("weatherRules.json"), false)) {
        rule.isActive = false;
        return false;
    }
    // Only an active rule is written back. An inactive or unreadable file therefore keeps its
    // exact bytes, which the inactive-rules test compares byte for byte.
    if (rule.isActive) {
        EXPECT_TRUE(rule.StructToFile(tmp.file("weatherRules.json"), false));
    }
    return rule.isActive;
}

// The file names only isActive, yet the rewrite lists all fourteen keys in one fixed order, as
// UTF-16LE text with four-space indentation. Absent integer limits come out as -1, absent float
// limits as -1.0, and abortSimulationsAfterMs as 300.
TEST(WeatherRulesFile, ActiveRuleIsRewrittenWithEveryKey) {
    TempFolder tmp;
    tmp.put("weatherRules.json", utf16le(L"{\"isActive\": true}", true));
    LogCapture log;
    MultiplayerRaceWeekendThresholdRule rule;
    ASSERT_TRUE(readAndRewrite(tmp, rule));
    // A file without withLogging is no mistake: it is off, without a line.
    EXPECT_EQ(log.count(L"Error reading"), 0);
    EXPECT_EQ(tmp.get("weatherRules.json"), utf16le(L"{\n"
                                                    L"    \"isActive\": true,\n"
                                                    L"    \"withLogging\": false,\n"
                                                    L"    \"abortSimulationsAfterMs\": 300,\n"
                                                    L"    \"raceTempMin\": -1,\n"
                                                    L"    \"raceTempMax\": -1,\n"
                                                    L"    \"maxTempDifference\": -1,\n"
                                                    L"    \"raceRainMin\": -1.0,\n"
                                                    L"    \"raceRainMax\": -1.0,\n"
                                                    L"    \"minRainDifference\": -1.0,\n"
                                                    L"    \"maxRainDifference\": -1.0,\n"
                                                    L"    \"minCloudLevel\": -1.0,\n"
                                                    L"    \"maxCloudLevel\": -1.0,\n"
                                                    L"    \"raceRainChanges\": -1\n"
                                                    L"}"));
}

TEST(WeatherRulesFile, RewriteKeepsTheUsersLimits) {
    TempFolder tmp;
    // The input is 8-bit text with its keys in any order, while the rewrite is UTF-16LE in the
    // fixed order. Integer keys keep their default when given anything but an integer: raceTempMax
    // 26.5 becomes -1, and the string "500" leaves abortSimulationsAfterMs at 300. Float keys
    // accept integers, so minCloudLevel 0 is written as 0.0.
    tmp.put("weatherRules.json", R"({
  "raceRainChanges": 2, "withLogging": true, "isActive": true,
  "raceTempMin": 18, "raceTempMax": 26.5, "raceRainMax": 0.3, "minCloudLevel": 0,
  "maxCloudLevel": 1, "abortSimulationsAfterMs": "500"
})");
    MultiplayerRaceWeekendThresholdRule rule;
    ASSERT_TRUE(readAndRewrite(tmp, rule));
    // raceRainMax 0.3 is held as a float, so writing it at double precision gives
    // 0.30000001192092896 rather than 0.3.
    EXPECT_EQ(tmp.get("weatherRules.json"), utf16le(L"{\n"
                                                    L"    \"isActive\": true,\n"
                                                    L"    \"withLogging\": true,\n"
                                                    L"    \"abortSimulationsAfterMs\": 300,\n"
                                                    L"    \"raceTempMin\": 18,\n"
                                                    L"    \"raceTempMax\": -1,\n"
                                                    L"    \"maxTempDifference\": -1,\n"
                                                    L"    \"raceRainMin\": -1.0,\n"
                                                    L"    \"raceRainMax\": 0.30000001192092896,\n"
                                                    L"    \"minRainDifference\": -1.0,\n"
                                                    L"    \"maxRainDifference\": -1.0,\n"
                                                    L"    \"minCloudLevel\": 0.0,\n"
                                                    L"    \"maxCloudLevel\": 1.0,\n"
                                                    L"    \"raceRainChanges\": 2\n"
                                                    L"}"));
    // The rewritten file reads back to the same rule.
    MultiplayerRaceWeekendThresholdRule back;
    ASSERT_TRUE(back.FileToStruct(tmp.file("weatherRules.json"), false));
    // That long decimal reads back to exactly 0.3f, so a second rewrite produces the same text.
    EXPECT_EQ(back.raceRainMax, 0.3f);
    EXPECT_EQ(back.raceRainChanges, 2);
    EXPECT_TRUE(back.withLogging);
}

TEST(WeatherRulesFile, InactiveOrUnreadableRulesAreNotRewritten) {
    // Every case must leave isActive false and the file unchanged. The integer 1 does not switch
    // the rule on, and it logs no isActive error. A file with no isActive key logs exactly one.
    // The trailing comma makes the last case fail to parse, and that logs no isActive line either.
    const struct {
        const char* what;
        std::string bytes;
        int isActiveErrors;
    } cases[] = {
        {"isActive as the integer 1", R"({"isActive": 1, "withLogging": true})", 0},
        {"isActive false", R"({"isActive": false, "withLogging": false})", 0},
        {"no isActive", R"({"withLogging": true, "raceRainMax": 0.5})", 1},
        {"not JSON", R"({"isActive": true,})", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder tmp;
        tmp.put("weatherRules.json", c.bytes);
        LogCapture log;
        MultiplayerRaceWeekendThresholdRule rule;
        EXPECT_FALSE(readAndRewrite(tmp, rule));
        EXPECT_FALSE(rule.isActive);
        EXPECT_EQ(log.count(L"Error reading isActive"), c.isActiveErrors);
        EXPECT_EQ(tmp.get("weatherRules.json"), c.bytes);
    }
    // A folder with no weatherRules.json reads as inactive.
    TempFolder empty;
    MultiplayerRaceWeekendThresholdRule rule;
    EXPECT_FALSE(readAndRewrite(empty, rule));
}

TEST(WeatherRulesFile, CopiesCarryEveryLimit) {
    MultiplayerRaceWeekendThresholdRule rule;
    rule.isActive = true;
    rule.maxTempDifference = 4;
    rule.minRainDifference = 0.25f;
    // A copy keeps every limit as well as the rule's path, Rules/ThresholdRule/.
    const MultiplayerRaceWeekendThresholdRule copy = rule;
    EXPECT_TRUE(copy.isActive);
    EXPECT_EQ(copy.maxTempDifference, 4);
    EXPECT_EQ(copy.minRainDifference, 0.25f);
    EXPECT_EQ(copy.path, L"Rules/ThresholdRule/");
}

TEST(AssistRulesFile, FlagsNeedAPositiveIntegerAndTheLevelAnInteger) {
    TempFolder tmp;
    // A flag is set only by a positive integer: 1, 2 and 7 set it, while true, -1 and the string
    // "1" leave it false. stabilityControlLevelMax keeps 100 when given the non-integer 55.5.
    // Flags not named in the file stay false.
    tmp.put("assistRules.json", R"({
  "forceCockpitcams": 1, "disableIdealLine": 2, "disableAutosteer": true,
  "stabilityControlLevelMax": 55.5, "disableAutoPitLimiter": -1,
  "disableAutoGear": "1", "disableAutoClutch": 1, "disableAutoLights": 7
})");
    ServerAssistSettings assists;
    LogCapture log;
    ASSERT_TRUE(assists.FileToStruct(tmp.file("assistRules.json"), true));
    EXPECT_TRUE(assists.forceCockpitcams);
    EXPECT_TRUE(assists.disableIdealLine);
    EXPECT_FALSE(assists.disableAutosteer);
    EXPECT_EQ(assists.stabilityControlLevelMax, 100);
    EXPECT_FALSE(assists.disableAutoPitLimiter);
    EXPECT_FALSE(assists.disableAutoGear);
    EXPECT_TRUE(assists.disableAutoClutch);
    EXPECT_FALSE(assists.disableAutoEngineStart);
    EXPECT_FALSE(assists.disableAutoWiper);
    EXPECT_TRUE(assists.disableAutoLights);
    // With true as the second argument, the read logs one line naming the file and nothing else,
    // since the count below is exactly one.
    EXPECT_TRUE(log.contains(L"FileToStruct " + tmp.file("assistRules.json")));
    EXPECT_EQ(log.lines().size(), 1u);

    // A second read into the same object changes only the keys it names. forceCockpitcams is
    // absent, so it keeps true from the first read, while 0 clears disableIdealLine and 40
    // replaces 100.
    tmp.put("assistRules.json", R"({"stabilityControlLevelMax": 40, "disableIdealLine": 0})");
    ASSERT_TRUE(assists.FileToStruct(tmp.file("assistRules.json"), false));
    EXPECT_EQ(assists.stabilityControlLevelMax, 40);
    EXPECT_FALSE(assists.disableIdealLine);
    EXPECT_TRUE(assists.forceCockpitcams);
}

}  // namespace
