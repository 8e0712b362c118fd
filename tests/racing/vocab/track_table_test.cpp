/*
 * Checks the static track table and the helpers built on it. buildTrackList appends sixteen base
 * rows and then up to four optional groups, in a fixed order, to whatever the list already holds.
 * The row tests pin each row's values, and the TrackInfo default pins a row built without the
 * table. normalizeTrackName drops a trailing year suffix. pickRandomTrack scales a 0..32767 draw
 * over a list in which the last two groups are present while the first two follow its switches,
 * and it logs an error when the draw lands past the end. trackStatusValues flattens a TrackStatus
 * into a fixed seven-value order.
 */
#include "racing/vocab/track_table.h"
#include "racing/vocab/track_status.h"

#include <gtest/gtest.h>

#include "core/random.h"
#include "tests/support/log_capture.h"

namespace {

// Reduces rows to their keys, so that a single EXPECT_EQ compares both membership and order and
// prints the whole list on failure.
std::vector<std::wstring> keys(const std::vector<TrackInfo>& list) {
    std::vector<std::wstring> result;
    for (const TrackInfo& t : list) result.push_back(t.track);
    return result;
}

// These are the sixteen rows present with every switch off, in table order. Every optional group
// is appended after them.
const std::vector<std::wstring> kBaseKeys = {
    L"monza",       L"brands_hatch", L"spa",       L"misano",    L"paul_ricard", L"zolder",
    L"silverstone", L"hungaroring",  L"nurburgring", L"barcelona", L"zandvoort", L"imola",
    L"cota",        L"indianapolis", L"watkins_glen", L"valencia",
};

// Takes the first vector by value, so nested calls build new vectors and kBaseKeys is never
// modified.
std::vector<std::wstring> concat(std::vector<std::wstring> a, const std::vector<std::wstring>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(TrackListTest, GroupsAppendInTableOrder) {
    const std::vector<std::wstring> igt = {L"kyalami", L"mount_panorama", L"suzuka", L"laguna_seca"};
    const std::vector<std::wstring> bgt = {L"oulton_park", L"snetterton", L"donington"};
    const std::vector<std::wstring> gt2 = {L"red_bull_ring"};
    const std::vector<std::wstring> n24 = {L"nurburgring_24h"};

    std::vector<TrackInfo> list;
    buildTrackList(list, false, false, false, false);
    EXPECT_EQ(keys(list), kBaseKeys);

    list.clear();
    // With all four switches on, the groups follow the base rows as igt, bgt, gt2, n24, giving 16
    // + 4 + 3 + 1 + 1 rows.
    buildTrackList(list, true, true, true, true);
    EXPECT_EQ(keys(list), concat(concat(concat(concat(kBaseKeys, igt), bgt), gt2), n24));

    // Each switch brings its own group only; N and R are not swapped.
    list.clear();
    // The third switch alone brings nurburgring_24h and the fourth alone brings red_bull_ring.
    // When both are on, red_bull_ring still comes first in the list.
    buildTrackList(list, false, true, true, false);
    EXPECT_EQ(keys(list), concat(concat(kBaseKeys, bgt), n24));
    list.clear();
    buildTrackList(list, true, false, false, true);
    EXPECT_EQ(keys(list), concat(concat(kBaseKeys, igt), gt2));
}

TEST(TrackListTest, AppendsWithoutClearing) {
    // The list starts with one default row. Because the builder appends, the size is 1 + 16 = 17
    // and the default row keeps index 0.
    std::vector<TrackInfo> list(1);
    buildTrackList(list, false, false, false, false);
    ASSERT_EQ(list.size(), 17u);
    EXPECT_EQ(list[0].track, L"undefined");
    EXPECT_EQ(list[1].track, L"monza");
}

// Checks every field of a row. sectorCount is expected to be 3 for every row, so it is not a
// parameter. The trace label copies each wide character into a char, which is enough for the ASCII
// keys used here.
void expectRow(const TrackInfo& t, const wchar_t* key, int pub, int priv, float factor, float formation,
               float greenStart, float greenEnd, float grip) {
    SCOPED_TRACE(std::string(key, key + wcslen(key)));
    EXPECT_EQ(t.track, key);
    EXPECT_EQ(t.publicPitCount, pub);
    EXPECT_EQ(t.privatePitCount, priv);
    EXPECT_EQ(t.sectorCount, 3);
    // EXPECT_EQ compares floats exactly, so each literal here must match the table's value bit for
    // bit.
    EXPECT_EQ(t.penaltyTimeFactor, factor);
    EXPECT_EQ(t.formationTriggerNormalizedRangeStart, formation);
    EXPECT_EQ(t.greenFlagTriggerNormalizedRangeStart, greenStart);
    EXPECT_EQ(t.greenFlagTriggerNormalizedRangeEnd, greenEnd);
    EXPECT_EQ(t.baseGrip, grip);
}

TEST(TrackListTest, RowsCarryTheirValues) {
    std::vector<TrackInfo> list;
    buildTrackList(list, true, true, true, true);
    // 25 rows = 16 base + 4 igt + 3 bgt + 1 gt2 + 1 n24.
    ASSERT_EQ(list.size(), 25u);
    expectRow(list[0], L"monza", 29, 60, 1.0f, 0.8f, 0.991555f, 0.999999f, 0.96f);
    expectRow(list[1], L"brands_hatch", 32, 50, 1.0f, 0.729944f, 0.976505f, 0.999999f, 0.96f);
    // Spa (2.67) and indianapolis (2.0) are the only rows whose penalty time factor is not 1.0.
    expectRow(list[2], L"spa", 82, 82, 2.67f, 0.904878f, 0.1f, 0.115506f, 0.96f);
    expectRow(list[3], L"misano", 30, 50, 1.0f, 0.749902f, 0.97f, 0.989999f, 0.97f);
    expectRow(list[4], L"paul_ricard", 33, 80, 1.0f, 0.784907f, 0.991412f, 0.999999f, 0.965f);
    expectRow(list[5], L"zolder", 34, 50, 1.0f, 0.777603f, 0.991696f, 0.999999f, 0.96f);
    expectRow(list[6], L"silverstone", 36, 60, 1.0f, 0.797316f, 0.994035f, 0.999999f, 0.97f);
    expectRow(list[7], L"hungaroring", 27, 50, 1.0f, 0.75782f, 0.0f, 0.007999f, 0.96f);
    expectRow(list[8], L"nurburgring", 30, 50, 1.0f, 0.788562f, 0.98f, 0.999999f, 0.96f);
    expectRow(list[9], L"barcelona", 29, 50, 1.0f, 0.76698f, 0.983808f, 0.999999f, 0.97f);
    expectRow(list[10], L"zandvoort", 25, 50, 1.0f, 0.692674f, 0.975237f, 0.984975f, 0.96f);
    expectRow(list[11], L"imola", 30, 50, 1.0f, 0.782439f, 0.015f, 0.034f, 0.96f);
    expectRow(list[12], L"cota", 30, 70, 1.0f, 0.881473f, 0.045404f, 0.060588f, 0.96f);
    expectRow(list[13], L"indianapolis", 30, 60, 2.0f, 0.699949f, 0.957155f, 0.992209f, 0.96f);
    expectRow(list[14], L"watkins_glen", 30, 60, 1.0f, 0.781006f, 0.970686f, 0.993568f, 0.96f);
    expectRow(list[15], L"valencia", 29, 60, 1.0f, 0.747798f, 0.98f, 0.999999f, 0.96f);
    // The green window starts at 0.999999 and ends at 0.017329, so it runs from just before the
    // line to just past it.
    expectRow(list[16], L"kyalami", 40, 50, 1.0f, 0.725155f, 0.999999f, 0.017329f, 0.97f);
    expectRow(list[17], L"mount_panorama", 36, 50, 1.0f, 0.855904f, 0.01f, 0.020491f, 0.96f);
    expectRow(list[18], L"suzuka", 51, 105, 1.0f, 0.782439f, 0.985635f, 0.999999f, 0.96f);
    expectRow(list[19], L"laguna_seca", 30, 50, 1.0f, 0.633184f, 0.972128f, 0.999999f, 0.95f);
    expectRow(list[20], L"oulton_park", 28, 50, 1.0f, 0.775755f, 0.986666f, 0.999999f, 0.97f);
    expectRow(list[21], L"snetterton", 26, 50, 1.0f, 0.747738f, 0.986666f, 0.999999f, 0.97f);
    expectRow(list[22], L"donington", 37, 50, 1.0f, 0.782439f, 0.014379f, 0.024f, 0.98f);
    expectRow(list[23], L"red_bull_ring", 28, 50, 1.0f, 0.774977f, 0.0f, 0.019206f, 0.97f);
    expectRow(list[24], L"nurburgring_24h", 50, 110, 1.0f, 0.943408f, 0.993301f, 0.999999f, 0.97f);

    // Every position is a normalized lap position, and only kyalami's green
    // window wraps past the line.
    for (const TrackInfo& t : list) {
        SCOPED_TRACE(std::string(t.track.begin(), t.track.end()));
        for (float p : {t.formationTriggerNormalizedRangeStart, t.greenFlagTriggerNormalizedRangeStart,
                        t.greenFlagTriggerNormalizedRangeEnd}) {
            // The lower bound is inclusive and the upper bound exclusive, so 0.0 (hungaroring,
            // red_bull_ring) is allowed and 1.0 is not.
            EXPECT_GE(p, 0.0f);
            EXPECT_LT(p, 1.0f);
        }
        // Compares two booleans, so a second wrapping row fails this check, and so does a kyalami
        // window that no longer wraps.
        EXPECT_EQ(t.greenFlagTriggerNormalizedRangeEnd < t.greenFlagTriggerNormalizedRangeStart,
                  t.track == L"kyalami");
    }
}

TEST(TrackInfoTest, DefaultRow) {
    // A row built without the table has 32 public and 32 private pits, all trigger positions at
    // zero and grip 0.96.
    TrackInfo t;
    expectRow(t, L"undefined", 32, 32, 1.0f, 0.0f, 0.0f, 0.0f, 0.96f);
}

TEST(TrackNameTest, TrailingYearIsDropped) {
    // A name loses its last five characters only if it is longer than five and "_20" starts
    // exactly five from the end. For "monza_2019" (length 10), "_20" is at index 5, so the result
    // is "monza". For "monza_20190" it is at index 5 of 11, so the name is kept.
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"monza_2019", L"monza"},
        {L"x_2019", L"x"},
        {L"track_20xy", L"track"},       // only "_20" is tested
        {L"spa_2020", L"spa"},
        {L"monza", L"monza"},            // five characters
        {L"_2019", L"_2019"},            // exactly five
        {L"monza_1999", L"monza_1999"},
        {L"monza_201", L"monza_201"},    // "_20" not five from the end
        {L"monza_20190", L"monza_20190"},
        {L"", L""},
    };
    for (auto [name, normalized] : cases) EXPECT_EQ(normalizeTrackName(name), normalized) << name;
}

// The row is count * draw / 32767, truncated. With neither switch the count is 18 (16 +
// red_bull_ring + nurburgring_24h); bgt adds 3 (21), igt adds 4 (22), and both give 25.
TEST(RandomTrackTest, DrawScalesOverTheListWithNAndRAlwaysOn) {
    struct Case {
        bool igt;
        bool bgt;
        int draw;
        const wchar_t* track;
    };
    const Case cases[] = {
        {true, true, 0, L"monza"},
        {true, true, 32766, L"nurburgring_24h"},
        {false, false, 32766, L"nurburgring_24h"},
        {false, false, 16383, L"nurburgring"},   // 18 * 16383 / 32767 = 8.9997 -> row 8
        {false, true, 29000, L"donington"},      // 21 * 29000 / 32767 = 18.59 -> row 18
        {true, false, 31000, L"red_bull_ring"},  // 22 * 31000 / 32767 = 20.81 -> row 20
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The lambda stands in for the random generator. An in-range draw must not write the
        // failure line.
        EXPECT_EQ(pickRandomTrack(c.igt, c.bgt, [&] { return c.draw; }), c.track) << c.draw;
        EXPECT_FALSE(log.contains(L"Couldn't determine track"));
    }
}

TEST(RandomTrackTest, TopDrawLandsOnTheCountAndFallsBackToTheFirstRow) {
    // A draw of 32767 makes the index equal to the count, for example 25 * 32767 / 32767 = 25,
    // which is one past the last row. The lookup fails, one error line names the count, and the
    // first row is returned.
    for (auto [igt, bgt, count] : {std::tuple{true, true, 25}, std::tuple{false, false, 18}}) {
        LogCapture log;
        EXPECT_EQ(pickRandomTrack(igt, bgt, [] { return 32767; }), L"monza");
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].error);
        EXPECT_EQ(lines[0].text, L"Couldn't determine track for " + std::to_wstring(count));
    }
}

TEST(RandomTrackTest, DrawsFromTheProcessGenerator) {
    for (uint32_t seed : {1u, 7u, 12345u}) {
        // The first tqRand call uses up one value, so the generator is seeded again before the
        // overload without a draw callback runs. That overload must then draw exactly r.
        tqSrand(seed);
        const int r = tqRand();
        tqSrand(seed);
        EXPECT_EQ(pickRandomTrack(true, false), pickRandomTrack(true, false, [r] { return r; })) << seed;
    }
}

TEST(TrackStatusTest, DefaultsAndFixedOrder) {
    TrackStatus status;
    // The default values put 1.0 and 0.5 in the first two slots and zero in the rest.
    EXPECT_EQ(trackStatusValues(status), (std::array<float, 7>{1.0f, 0.5f, 0, 0, 0, 0, 0}));

    // Each field gets a different value, so two fields swapped in the array order would show up as
    // a mismatch.
    status.idealLineGrip = 0.1f;
    status.outsideLineGrip = 0.2f;
    status.wetLevel = 0.3f;
    status.puddlesLevel = 0.4f;
    status.wetDryLineLevel = 0.5f;
    status.marblesLevel = 0.6f;
    status.rubberedGripLevel = 0.7f;
    EXPECT_EQ(trackStatusValues(status), (std::array<float, 7>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}));
}

}  // namespace
