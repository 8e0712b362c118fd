/*
 * These tests check the penalty, session and lap vocabularies through their free functions.
 * encodePenaltyShortcut turns a (reason, type) pair into a one-byte code, checked against a table
 * written out by hand, and keeps the penalty value's low byte beside it. isDisqualified is then
 * tested on that code alone. Name lookups for penalty types, penalty reasons, session phases and
 * session types are checked, including the fallback text for values out of range. Lap-state bit
 * names, the best-lap validity rule and the minutes:seconds:milliseconds lap-time text are covered
 * last.
 */
#include "racing/vocab/timing_codes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <utility>

namespace {

// These casts let raw integers outside the enumerators, such as 100 or 255, reach the functions
// under test.
PenaltyReason reason(int r) { return static_cast<PenaltyReason>(r); }
PenaltyType type(int t) { return static_cast<PenaltyType>(t); }

// The code table as (type, reason) -> code, written out independently of the
// encoder's switch statements. Type 5 (post-race time) is code 14 for any
// reason and is checked separately.
const std::map<std::pair<int, int>, int>& listedCodes() {
    // Keys are ordered (type, reason), while encodePenaltyShortcut takes the reason first. Any
    // pair absent from this table is expected to give code 0.
    static const std::map<std::pair<int, int>, int> codes = {
        {{1, 0}, 1},   {{2, 0}, 2},   {{3, 0}, 3},   {{4, 0}, 4},   {{6, 0}, 5},   {{7, 0}, 6},
        {{1, 3}, 7},   {{2, 3}, 8},   {{3, 3}, 9},   {{4, 3}, 10},  {{6, 3}, 11},  {{7, 3}, 12},
        {{6, 6}, 13},  {{1, 8}, 15},  {{2, 8}, 16},  {{3, 8}, 17},  {{4, 8}, 18},  {{6, 8}, 19},
        {{6, 4}, 20},  {{6, 5}, 21},  {{6, 10}, 22}, {{6, 15}, 23}, {{1, 11}, 24}, {{4, 11}, 25},
        {{6, 11}, 26}, {{6, 12}, 27}, {{6, 13}, 28}, {{6, 14}, 29}, {{1, 16}, 30}, {{4, 16}, 31},
        {{6, 16}, 32}, {{1, 17}, 33}, {{4, 17}, 34}, {{6, 17}, 35},
    };
    return codes;
}

// Types include values past the last enumerator, and reasons run from 0 to 20. For example, type 6
// with reason 4 finds code 20 in the table, while type 6 with reason 1 finds nothing and expects
// 0.
TEST(PenaltyShortcutTest, EveryTypeAndReasonPairGivesItsTableCode) {
    const int types[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 100, 255};
    for (int t : types) {
        for (int r = 0; r <= 20; ++r) {
            int expected = 0;
            if (t == 5) {
                expected = 14;
            } else if (auto it = listedCodes().find({t, r}); it != listedCodes().end()) {
                expected = it->second;
            }
            EXPECT_EQ(encodePenaltyShortcut(reason(r), type(t), 0).code, expected) << "type " << t << " reason " << r;
        }
        // Reason 255 is in no table entry, so only type 5 gives it a nonzero code.
        EXPECT_EQ(encodePenaltyShortcut(reason(255), type(t), 0).code, t == 5 ? 14 : 0) << "type " << t;
    }
}

TEST(PenaltyShortcutTest, ReasonAndTypeAreNotInterchangeable) {
    // (reason 3, type 1) is a pit-speeding drive-through; swapped it is a
    // stop-and-go for a collision, which has no code.
    EXPECT_EQ(encodePenaltyShortcut(reason(3), type(1), 0).code, 7);
    EXPECT_EQ(encodePenaltyShortcut(reason(1), type(3), 0).code, 0);
    // (reason 6, type 6) and (reason 4, type 6) against (reason 6, type 4).
    EXPECT_EQ(encodePenaltyShortcut(reason(4), type(6), 0).code, 20);
    EXPECT_EQ(encodePenaltyShortcut(reason(6), type(4), 0).code, 0);
    // Post-race time does not depend on the reason, but a reason of 5 is not
    // a post-race time.
    EXPECT_EQ(encodePenaltyShortcut(reason(5), type(0), 0).code, 0);
}

// IgnoredDriverStint is reason 11 and IgnoredMandatoryPit is reason 6. The table has reason 6 only
// with type 6, so a drive-through for it encodes to 0.
TEST(PenaltyShortcutTest, SharedTextsStillEncodeApart) {
    // Reason 11 prints like reason 6 yet has codes of its own.
    EXPECT_STREQ(getPenaltyReasonName(PenaltyReason::IgnoredDriverStint), getPenaltyReasonName(PenaltyReason::IgnoredMandatoryPit));
    EXPECT_EQ(encodePenaltyShortcut(PenaltyReason::IgnoredDriverStint, PenaltyType::DriveThrough, 0).code, 24);
    EXPECT_EQ(encodePenaltyShortcut(PenaltyReason::IgnoredDriverStint, PenaltyType::StopAndGo_30, 0).code, 25);
    EXPECT_EQ(encodePenaltyShortcut(PenaltyReason::IgnoredDriverStint, PenaltyType::Disqualified, 0).code, 26);
    EXPECT_EQ(encodePenaltyShortcut(PenaltyReason::IgnoredMandatoryPit, PenaltyType::DriveThrough, 0).code, 0);
}

// The value byte is the value modulo 256: 300 gives 44, -1 gives 255 and 0x1234 gives 0x34. It is
// kept even when the code is 0.
TEST(PenaltyShortcutTest, ValueByteIsTheLowByteWhateverTheCode) {
    struct Case {
        PenaltyType type;
        int32_t value;
        uint8_t code;
        uint8_t byte;
    };
    const Case cases[] = {
        {PenaltyType::PostRaceTime, 35, 14, 35},
        {PenaltyType::PostRaceTime, 300, 14, 44},
        {PenaltyType::DriveThrough, -1, 15, 255},
        {PenaltyType::StopAndGo_10, 0x1234, 16, 0x34},
        {PenaltyType::None, 7, 0, 7},
    };
    for (const Case& c : cases) {
        PenaltyShortcut s = encodePenaltyShortcut(PenaltyReason::RaceControl, c.type, c.value);
        EXPECT_EQ(s.code, c.code) << c.value;
        EXPECT_EQ(s.value, c.byte) << c.value;
    }
    // A car without a penalty sheet is encoded from an empty penalty.
    EXPECT_EQ(encodePenaltyShortcut(PenaltyReason::Cutting, PenaltyType::None, 0), PenaltyShortcut{});
}

// All 256 code bytes are checked. The disqualifying set is exactly the codes the table gives to
// type 6, so the result depends on the code and not on the value.
TEST(PenaltyShortcutTest, DisqualifiedExactlyForTheDisqualifyingCodes) {
    const std::set<int> disqualifying = {5, 11, 13, 19, 20, 21, 22, 23, 26, 27, 28, 29, 32, 35};
    for (int code = 0; code <= 255; ++code) {
        PenaltyShortcut s{static_cast<uint8_t>(code), 0};
        EXPECT_EQ(s.isDisqualified(), disqualifying.count(code) == 1) << code;
    }
    // A disqualification for a reason that has no code is not shown or
    // ranked as one; for reason 13 it is.
    EXPECT_FALSE(encodePenaltyShortcut(PenaltyReason::Collision, PenaltyType::Disqualified, 0).isDisqualified());
    EXPECT_FALSE(encodePenaltyShortcut(PenaltyReason::DriverRanNoStint, PenaltyType::StopAndGo_30, 0).isDisqualified());
    EXPECT_TRUE(encodePenaltyShortcut(PenaltyReason::DriverRanNoStint, PenaltyType::Disqualified, 0).isDisqualified());
}

// Equality needs both the code byte and the value byte to match.
TEST(PenaltyShortcutTest, EqualOnlyWhenBothBytesAre) {
    EXPECT_EQ((PenaltyShortcut{14, 5}), (PenaltyShortcut{14, 5}));
    EXPECT_NE((PenaltyShortcut{14, 5}), (PenaltyShortcut{14, 6}));
    EXPECT_NE((PenaltyShortcut{14, 5}), (PenaltyShortcut{15, 5}));
}

// Types 1 to 4 are the only ones that must be served. Anything past 7 takes the name of type 0.
TEST(PenaltyTypeTest, NamesAndServingRule) {
    struct Case {
        int type;
        const wchar_t* name;
        bool needsServing;
    };
    const Case cases[] = {
        {0, L"None", false},          {1, L"DriveThrough", true},        {2, L"StopAndGo_10", true},
        {3, L"StopAndGo_20", true},   {4, L"StopAndGo_30", true},        {5, L"PostRaceTime", false},
        {6, L"Disqualified", false},  {7, L"RemoveBestLaptime", false},  {8, L"None", false},
        {255, L"None", false},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(getPenaltyTypeName(type(c.type)), c.name) << c.type;
        EXPECT_EQ(penaltyNeedsServing(type(c.type)), c.needsServing) << c.type;
    }
}

// Reasons 14 to 18 and 255 fall back to "None". Reason 11 shares the text of reason 6.
TEST(PenaltyReasonTest, ResultFileTexts) {
    const wchar_t* expected[] = {
        L"Cutting",    L"Collision",           L"IllegalOvertake",          L"PitSpeeding",
        L"PitEntry",   L"PitExit",             L"IgnoredMandatoryPit",      L"UnsafeRejoin",
        L"Trolling",   L"ReverseInPitlane",    L"WrongWay",                 L"IgnoredMandatoryPit",
        L"ExceededDriverStintLimit", L"DriverRanNoStint", L"None", L"None", L"None", L"None", L"None",
    };
    for (int r = 0; r < static_cast<int>(std::size(expected)); ++r) {
        EXPECT_STREQ(getPenaltyReasonName(reason(r)), expected[r]) << r;
    }
    EXPECT_STREQ(getPenaltyReasonName(reason(255)), L"None");
}

TEST(SessionPhaseTest, LogTexts) {
    const wchar_t* expected[] = {
        L"<undefined>", L"<waiting for drivers>", L"<pre session>",      L"<formation>",
        L"<doubleFile>", L"<session>",            L"<session overtime>", L"<session completed>",
    };
    // Phases 0 to 7 each have a bracketed text, and anything beyond gets "<unknown>".
    for (int p = 0; p < 8; ++p) {
        EXPECT_STREQ(sessionPhaseToString(static_cast<SessionPhase>(p)), expected[p]) << p;
    }
    EXPECT_STREQ(sessionPhaseToString(static_cast<SessionPhase>(8)), L"<unknown>");
    EXPECT_STREQ(sessionPhaseToString(static_cast<SessionPhase>(255)), L"<unknown>");
}

// Only types 0, 4 and 10 have texts. Type 12 has no text yet is still race-ordered, like 10.
TEST(SessionTypeTest, LogTextsAndOrdering) {
    struct Case {
        int type;
        const wchar_t* text;
        bool raceOrdered;
    };
    const Case cases[] = {
        {0, L"Practice", false},
        {4, L"Qualifying", false},
        {9, L"Unknown session type", false},
        {10, L"Race", true},
        {11, L"Unknown session type", false},
        {12, L"Unknown session type", true},
        {13, L"Unknown session type", false},
        {1, L"Unknown session type", false},
    };
    for (const Case& c : cases) {
        auto t = static_cast<SessionType>(c.type);
        EXPECT_STREQ(sessionTypeToString(t), c.text) << c.type;
        EXPECT_EQ(isRaceOrderedSessionType(t), c.raceOrdered) << c.type;
    }
}

// The name list follows the bit order. 0x0480 names IsDisqualified for 0x0080 and IsSessionOver
// for 0x0400, while 0x1000, 0x8000 and kLapFlagPostRaceTimeAdded produce no name. All sixteen bits
// set yield twelve names.
TEST(LapStateFlagsTest, NamesOfSetBitsInAscendingOrder) {
    EXPECT_TRUE(lapStateFlagsToStrings(0).empty());
    EXPECT_TRUE(lapStateFlagsToStrings(0x1000 | kLapFlagPostRaceTimeAdded | 0x8000).empty());
    EXPECT_EQ(lapStateFlagsToStrings(0x0480), (std::vector<std::wstring>{L"IsDisqualified", L"IsSessionOver"}));
    EXPECT_EQ(lapStateFlagsToStrings(0xFFFF),
              (std::vector<std::wstring>{L"HasCut", L"HasPenalty", L"IsOutLap", L"IsInLap", L"IsSafetyCarOnTrack",
                                         L"IsFullCourseYellow", L"IsRetired", L"IsDisqualified",
                                         L"IsOnPitWorkingZone", L"DriverSwap", L"IsSessionOver", L"NextLapHasCut"}));
}

// Only bits 0x1 to 0x8 and 0x1000 make a lap invalid for best. A disqualified lap (0x0080) stays
// valid.
TEST(LapStateFlagsTest, ValidForBestUnlessCutPenaltyOutInOrTheUnnamedBit) {
    const std::pair<uint16_t, bool> cases[] = {
        {0x0000, true},  {0x0001, false}, {0x0002, false}, {0x0004, false}, {0x0008, false},
        {0x1000, false}, {0x0010, true},  {0x0080, true},  {0x0800, true},  {0x2000, true},
    };
    for (auto [flags, valid] : cases) EXPECT_EQ(isLapValidForBest(flags), valid) << flags;
    // 0x0440 is IsRetired (0x0040) plus IsSessionOver (0x0400), without the IsDisqualified bit.
    EXPECT_TRUE(hasLapFlag(0x0440, LapStateFlags::IsRetired));
    EXPECT_FALSE(hasLapFlag(0x0440, LapStateFlags::IsDisqualified));
}

// Minutes have no upper bound: 2147483647 ms is 35791 minutes (2147460000 ms) with 23647 left,
// giving 23 s 647 ms. Zero and below give the dashed text, with INT32_MIN spelled as -2147483647 -
// 1 because 2147483648 does not fit an int literal.
TEST(LapTimeTextTest, MinutesSecondsMilliseconds) {
    const std::pair<int32_t, const wchar_t*> cases[] = {
        {60000, L"1:00:000"},   {61001, L"1:01:001"},        {1, L"0:00:001"},
        {599999, L"9:59:999"},  {6000000, L"100:00:000"},    {2147483647, L"35791:23:647"},
        {0, L"-:--:---"},       {-5, L"-:--:---"},           {-2147483647 - 1, L"-:--:---"},
    };
    for (auto [ms, text] : cases) EXPECT_EQ(formatLapTime(ms), text) << ms;
}

}  // namespace
