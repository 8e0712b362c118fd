// The season's rule blocks: their JSON text, the "zero" read rule and the
// sanitize overrides.
#include "racing/records/rule_records.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/racing/records/record_json_text.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using recordtest::parseJson;
using recordtest::readFromText;
using recordtest::toJsonText;

namespace {

// One entry per rule block, so a test can loop over all seven blocks through the same calls; name
// labels each failure.
struct BlockText {
    const char* name;
    std::function<std::wstring()> writeDefault;
    std::function<std::wstring(const std::wstring&)> rewrite;  // read, then write
    // This is exactly what a default-constructed record writes, with its keys in writer order and
    // four-space indentation.
    std::wstring defaultText;
    std::wstring distinctText;  // every key holds a value unlike its default
};

// Writes a value-initialised record, so the text shows the block's member defaults.
template <class R>
std::wstring writeDefault() { return toJsonText(R{}); }

// Sends the text through readFromText and then toJsonText. A key the reader skips, or stores in
// the wrong member, shows up as a changed value in the output.
template <class R>
std::wstring rewrite(const std::wstring& text) { return toJsonText(readFromText<R>(text)); }

template <class R>
BlockText block(const char* name, std::wstring defaults, std::wstring distinct) {
    // The function templates convert to plain function pointers, which the std::function members
    // hold.
    return {name, writeDefault<R>, rewrite<R>, std::move(defaults), std::move(distinct)};
}

// Built fresh on each call. The distinct texts include a description with an escaped quote and a
// non-ASCII letter, and a negative playerSessionPostTime, so escaping and signed values must round
// trip too.
std::vector<BlockText> blocks() {
    return {
        block<HudRules>("HudRules",
                        LR"({
    "highlightTargetLocation": 1,
    "highlightRollingStartLocation": 2,
    "showVirtualMirror": 2,
    "showVirtualFlags": 2,
    "showRadar": 2,
    "showFuelAlert": 2,
    "showTyreTempAlert": 2
})",
                        LR"({
    "highlightTargetLocation": 0,
    "highlightRollingStartLocation": 1,
    "showVirtualMirror": 0,
    "showVirtualFlags": 1,
    "showRadar": 0,
    "showFuelAlert": 1,
    "showTyreTempAlert": 0
})"),
        block<AssistRules>("AssistRules",
                           LR"({
    "presetIndex": 0,
    "description": "",
    "autoGear": 2,
    "autoClutch": 2,
    "stabilityControlLevelMin": 0.0,
    "stabilityControlLevelMax": 1.0,
    "autoEngineSwitch": 2,
    "autoPitLimiter": 2,
    "autoWiper": 2,
    "autoLights": 2,
    "showIdealLine": 2,
    "allowAutoSteer": 2
})",
                           LR"({
    "presetIndex": 3,
    "description": "Pro \"wet\" Ä",
    "autoGear": 1,
    "autoClutch": 0,
    "stabilityControlLevelMin": 0.25,
    "stabilityControlLevelMax": 0.75,
    "autoEngineSwitch": 0,
    "autoPitLimiter": 1,
    "autoWiper": 0,
    "autoLights": 1,
    "showIdealLine": 0,
    "allowAutoSteer": 1
})"),
        block<GraphicsRules>("GraphicsRules",
                             LR"({
    "rainSprayLevelMin": 0,
    "rainSprayLevelMax": 5,
    "rainWindShieldLevelMin": 0,
    "rainWindShieldLevelMax": 5,
    "cockpitLevelMirrorMin": 0,
    "cockpitLevelMirrorMax": 4
})",
                             LR"({
    "rainSprayLevelMin": 1,
    "rainSprayLevelMax": 3,
    "rainWindShieldLevelMin": 2,
    "rainWindShieldLevelMax": 4,
    "cockpitLevelMirrorMin": 1,
    "cockpitLevelMirrorMax": 2
})"),
        block<RealismRules>("RealismRules",
                            LR"({
    "presetIndex": 0,
    "description": "",
    "eventIndex": 0,
    "sessionIndex": 0,
    "damageRate": -1.0,
    "penalties": 1,
    "tyreFuelWear": 2,
    "unlimitedTyreSet": 2,
    "brakeFading": 2,
    "fastRollingStart": 2,
    "isTeleportAllowed": 2
})",
                            LR"({
    "presetIndex": 2,
    "description": "Sim",
    "eventIndex": 3,
    "sessionIndex": 4,
    "damageRate": 0.5,
    "penalties": 0,
    "tyreFuelWear": 1,
    "unlimitedTyreSet": 0,
    "brakeFading": 1,
    "fastRollingStart": 0,
    "isTeleportAllowed": 1
})"),
        block<GameplayRules>("GameplayRules",
                             LR"({
    "eventIndex": 0,
    "sessionIndex": 0,
    "superpoleVirtualSession": 2,
    "skillMultiplier": 100,
    "aggroMultiplier": 100,
    "playerSessionPostTime": 15
})",
                             LR"({
    "eventIndex": 1,
    "sessionIndex": 2,
    "superpoleVirtualSession": 0,
    "skillMultiplier": 90,
    "aggroMultiplier": 80,
    "playerSessionPostTime": -7
})"),
        block<OnlineRules>("OnlineRules",
                           LR"({
    "eventIndex": 0,
    "sessionIndex": 0,
    "singleEvents": 2,
    "loopSeason": 2,
    "maxPing": 300,
    "lagSecs": 10,
    "lagCount": 3,
    "simulateAsOneManTeam": 2,
    "forcePlayerSwap": 2,
    "cockpitCameraMode": 2,
    "dashCameraMode": 2,
    "chaseCameraMode": 2,
    "bumperCameraMode": 2,
    "bonnetCameraMode": 2,
    "freeJoinMode": 2
})",
                           LR"({
    "eventIndex": 1,
    "sessionIndex": 2,
    "singleEvents": 0,
    "loopSeason": 1,
    "maxPing": 1000,
    "lagSecs": 5,
    "lagCount": 7,
    "simulateAsOneManTeam": 0,
    "forcePlayerSwap": 1,
    "cockpitCameraMode": 0,
    "dashCameraMode": 1,
    "chaseCameraMode": 0,
    "bumperCameraMode": 1,
    "bonnetCameraMode": 0,
    "freeJoinMode": 1
})"),
        block<RaceDirectorRules>("RaceDirectorRules",
                                 LR"({
    "eventIndex": 0,
    "sessionIndex": 0,
    "humanRaceDirector": 0,
    "lightCutTimeLimit": 100,
    "severeCutTimeLimit": 3000,
    "cutClearTime": 15,
    "activeCutInvestigationLimit": 3
})",
                                 LR"({
    "eventIndex": 1,
    "sessionIndex": 2,
    "humanRaceDirector": 1,
    "lightCutTimeLimit": 250,
    "severeCutTimeLimit": 4000,
    "cutClearTime": 20,
    "activeCutInvestigationLimit": 5
})"),
    };
}

}  // namespace

TEST(RuleBlocks, DefaultBlocksWriteTheirKeysInOrderWithTheirDefaults) {
    // An exact text match checks key order and indentation. It also checks number form, such as
    // 0.0 for float limits and -1.0 for damageRate.
    for (const auto& b : blocks()) EXPECT_EQ(b.writeDefault(), b.defaultText) << b.name;
}

// Catches a reader that looks up another key than the writer writes, or
// stores a key in the wrong member.
TEST(RuleBlocks, EveryKeyReadsBackIntoItsOwnMember) {
    for (const auto& b : blocks()) {
        LogCapture log;
        // Every value differs from its default, so the text comes back unchanged only when each
        // key is read into its own member and written from it. Zero "Error reading" lines show
        // that every key was found with a usable type.
        EXPECT_EQ(b.rewrite(b.distinctText), b.distinctText) << b.name;
        EXPECT_EQ(log.count(L"Error reading"), 0) << b.name;
    }
}

TEST(RuleBlocks, MissingOrMistypedOptionsBecomeZeroAndAreLogged) {
    LogCapture log;
    // An integer option rejects the string "1", the fraction 1.5 and boolean true, and each
    // becomes 0; showFuelAlert 1 is kept. Absent keys also become 0 rather than their default:
    // highlightRollingStartLocation writes 2 by default but reads back as 0.
    auto hud = readFromText<HudRules>(LR"({"highlightTargetLocation": "1", "showRadar": 1.5,
                                           "showVirtualMirror": true, "showFuelAlert": 1})");
    EXPECT_EQ(hud.highlightTargetLocation, 0);
    EXPECT_EQ(hud.showRadar, 0);
    EXPECT_EQ(hud.showVirtualMirror, 0);
    EXPECT_EQ(hud.showFuelAlert, 1);
    EXPECT_EQ(hud.highlightRollingStartLocation, 0);
    // Three rejected values plus three absent keys (highlightRollingStartLocation,
    // showVirtualFlags, showTyreTempAlert) give six lines.
    EXPECT_EQ(log.count(L"Error reading"), 6);
    for (const auto& line : log.lines()) {
        if (line.text.find(L"Error reading") == std::wstring::npos) continue;
        // Each such line goes to channel 6 and is not flagged as an error.
        EXPECT_EQ(line.channel, 6);
        EXPECT_FALSE(line.error);
    }
    EXPECT_TRUE(log.contains(L"Error reading highlightTargetLocation"));
    EXPECT_TRUE(log.contains(L"Error reading showRadar"));
}

TEST(RuleBlocks, IntegerOptionsKeepTheLowBitsOfTheirWidth) {
    LogCapture log;
    // Each value is cut to its member's width. maxPing keeps 70000 & 0xFFFF = 4464, lagSecs keeps
    // 258 - 256 = 2, and lagCount -1 wraps to 255.
    auto online = readFromText<OnlineRules>(LR"({"maxPing": 70000, "lagSecs": 258, "lagCount": -1})");
    EXPECT_EQ(online.maxPing, 70000 & 0xFFFF);
    EXPECT_EQ(online.lagSecs, 2);
    EXPECT_EQ(online.lagCount, 255);
    // 4294967295 is 0xFFFFFFFF, which a 32-bit signed member holds as -1.
    auto gameplay = readFromText<GameplayRules>(LR"({"playerSessionPostTime": 4294967295})");
    EXPECT_EQ(gameplay.playerSessionPostTime, -1);
}

TEST(AssistRules, EmptyObjectLogsEveryKeyButAutoSteerWhichBecomesOne) {
    LogCapture log;
    auto rules = readFromText<AssistRules>(L"{}");

    // The block has twelve keys, but only eleven are logged. allowAutoSteer is absent yet becomes
    // 1 without a line, while every other member becomes 0 or empty.
    EXPECT_EQ(log.count(L"Error reading"), 11);
    EXPECT_EQ(log.count(L"Error reading allowAutoSteer"), 0);
    // The read also logs stabilityControlLevelMax as it was read, printed with six decimals; here
    // it is 0.
    EXPECT_EQ(log.count(L"X128 Reading AssistRules SC 0.000000"), 1);
    EXPECT_EQ(rules.allowAutoSteer, 1);
    EXPECT_EQ(rules.presetIndex, 0);
    EXPECT_TRUE(rules.description.empty());
    EXPECT_EQ(rules.autoGear, 0);
    EXPECT_EQ(rules.autoClutch, 0);
    EXPECT_EQ(rules.stabilityControlLevelMin, 0.0f);
    EXPECT_EQ(rules.stabilityControlLevelMax, 0.0f);
    EXPECT_EQ(rules.autoEngineSwitch, 0);
    EXPECT_EQ(rules.autoPitLimiter, 0);
    EXPECT_EQ(rules.autoWiper, 0);
    EXPECT_EQ(rules.autoLights, 0);
    EXPECT_EQ(rules.showIdealLine, 0);
}

TEST(AssistRules, LogsTheStabilityControlMaximumAsRead) {
    LogCapture log;
    // The maximum is logged with the value read (0.5 prints as 0.500000), and an explicit 0 for
    // allowAutoSteer is kept rather than becoming 1.
    auto rules = readFromText<AssistRules>(LR"({"stabilityControlLevelMax": 0.5, "allowAutoSteer": 0})");
    EXPECT_EQ(rules.stabilityControlLevelMax, 0.5f);
    EXPECT_EQ(rules.allowAutoSteer, 0);
    EXPECT_TRUE(log.contains(L"X128 Reading AssistRules SC 0.500000"));
}

// isTeleportAllowed has a key, so its 0 carries across. realismFlag1-4 and realismRate1-2 have no
// key, so the reading record keeps its own defaults of 2 and 1.0 whatever the writer held, and
// nothing is logged for them.
TEST(RealismRules, KeylessMembersStayWithTheReadingRecord) {
    RealismRules written;
    written.isTeleportAllowed = 0;
    written.realismFlag1 = 1;
    written.realismRate1 = 0.25f;
    written.realismRate2 = 0.5f;
    written.realismFlag2 = 0;
    written.realismFlag3 = 1;
    written.realismFlag4 = 0;

    LogCapture log;
    auto read = readFromText<RealismRules>(toJsonText(written));

    EXPECT_EQ(read.isTeleportAllowed, 0);
    EXPECT_EQ(read.realismFlag1, 2);
    EXPECT_EQ(read.realismRate1, 1.0f);
    EXPECT_EQ(read.realismRate2, 1.0f);
    EXPECT_EQ(read.realismFlag2, 2);
    EXPECT_EQ(read.realismFlag3, 2);
    EXPECT_EQ(read.realismFlag4, 2);
    EXPECT_EQ(log.count(L"Error reading"), 0);
}

TEST(RealismRules, SanitizeClampsOnlyANonNegativeDamageRate) {
    struct Case {
        float in;
        float out;
    };
    // Negative rates, such as the default -1, pass unchanged, and so do values from 0 to 1. Only
    // 1.5 is capped, to 1.0.
    for (Case c : {Case{-1.0f, -1.0f}, Case{-0.5f, -0.5f}, Case{0.0f, 0.0f}, Case{0.8f, 0.8f},
                   Case{1.5f, 1.0f}}) {
        RealismRules rules;
        rules.damageRate = c.in;
        rules.sanitize();
        EXPECT_EQ(rules.damageRate, c.out) << c.in;
    }
}

// presetIndex 9 is capped to 4, and each keyed option that defaults to 2 is capped to 1. penalties
// starts at 1 and stays there, and the keyless flags keep their 2.
TEST(RealismRules, SanitizeCapsPresetAndKeyedOptions) {
    RealismRules rules;
    rules.presetIndex = 9;
    rules.realismFlag1 = 2;  // keyless options are not touched
    rules.sanitize();
    EXPECT_EQ(rules.presetIndex, 4);
    EXPECT_EQ(rules.penalties, 1);
    EXPECT_EQ(rules.tyreFuelWear, 1);
    EXPECT_EQ(rules.unlimitedTyreSet, 1);
    EXPECT_EQ(rules.brakeFading, 1);
    EXPECT_EQ(rules.fastRollingStart, 1);
    EXPECT_EQ(rules.isTeleportAllowed, 1);
    EXPECT_EQ(rules.realismFlag1, 2);
    EXPECT_EQ(rules.realismFlag2, 2);
}

// Assists get the same caps. Preset 7 becomes 4, an option at 0 stays 0, and options at their
// default of 2 become 1. The float stabilityControlLevelMax is not an option, so 3.0 passes
// through.
TEST(AssistRules, SanitizeCapsPresetAndEveryAssistOption) {
    AssistRules rules;
    rules.presetIndex = 7;
    rules.autoWiper = 0;
    rules.stabilityControlLevelMax = 3.0f;  // not an option: left alone
    rules.sanitize();
    EXPECT_EQ(rules.presetIndex, 4);
    EXPECT_EQ(rules.autoWiper, 0);
    for (uint8_t option : {rules.autoGear, rules.autoClutch, rules.autoEngineSwitch, rules.autoPitLimiter,
                           rules.autoLights, rules.showIdealLine, rules.allowAutoSteer})
        EXPECT_EQ(option, 1);
    EXPECT_EQ(rules.stabilityControlLevelMax, 3.0f);
}
