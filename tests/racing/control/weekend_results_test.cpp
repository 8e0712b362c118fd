// The weekend results store, the race grid and the combined qualifying grid.
#include "racing/control/weekend_results.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

using namespace tqRacing;

namespace {

// Session type codes as stored in sessionType; the grid builders below keep only results whose
// type matches kQualifying.
constexpr uint8_t kPractice = 0;
constexpr uint8_t kQualifying = 4;
constexpr uint8_t kRace = 10;

SessionDef definition(uint8_t type, int32_t round) {
    SessionDef def;
    def.sessionType = type;
    def.round = round;
    return def;
}

// A bestLap of 2147483647 (the int32 maximum) is the no-time value: the grids report it for a car
// with no counted lap.
LeaderboardLine line(int32_t carId, uint8_t cup = 0, int32_t bestLap = 2147483647, int32_t driver = 0) {
    LeaderboardLine result;
    result.car.carId = carId;
    result.car.cupCategory = cup;
    result.timing.bestLap = bestLap;
    result.currentDriverIndex = driver;
    return result;
}

// In the grid tests, laps flagged 0x0001 or 0x0008 and laps of 0 or 2147483647 are not counted.
// The stamp is only used to break ties between equal averages.
Lap lap(int32_t carId, int32_t time, double stamp = 1000.0, uint16_t flags = 0) {
    Lap result;
    result.carId = carId;
    result.lapTime = time;
    result.timestampMS = stamp;
    result.flags = flags;
    return result;
}

// Stores one session whose leaderboard has the given lines.
void store(WeekendResults& store, uint8_t type, int32_t round, const std::vector<LeaderboardLine>& lines,
           const std::vector<Lap>& laps = {}) {
    Leaderboard board;
    board.leaderBoardLines = lines;
    // The stored result comes back with hasBeenSkipped set, because of the final true, and with
    // empty points.
    store.storeSessionResult(definition(type, round), board, laps, {}, true);
}

// Only these three GridResult fields are compared by RowsAre; driverIndex and cupCategory are
// checked one by one where a test needs them.
struct Row {
    int32_t carId;
    int32_t bestLap;
    int32_t sessionCount;
};

std::vector<Row> rowsOf(const std::vector<GridResult>& grid) {
    std::vector<Row> rows;
    for (const GridResult& r : grid) rows.push_back({r.carId, r.bestLap, r.sessionCount});
    return rows;
}

// The rows must match in count and in order. On the first row that differs, the matcher prints
// that row's values. A size mismatch fails with no explanation.
MATCHER_P(RowsAre, expected, "") {
    const std::vector<Row> got = rowsOf(arg);
    if (got.size() != expected.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].carId != expected[i].carId || got[i].bestLap != expected[i].bestLap ||
            got[i].sessionCount != expected[i].sessionCount) {
            *result_listener << "row " << i << " is car " << got[i].carId << " best " << got[i].bestLap << " count "
                             << got[i].sessionCount;
            return false;
        }
    }
    return true;
}

TEST(WeekendResultsStoreTest, RepeatedSessionReplacesItsResultInPlace) {
    WeekendResults results;
    std::vector<Lap> laps{lap(1001, 90000)};
    // Results are keyed by session type and round: kRace round 1 and kRace round 2 are separate
    // entries, and kQualifying round 1 is separate again.
    store(results, kRace, 1, {line(1001)}, laps);
    store(results, kQualifying, 1, {line(1002)});
    store(results, kRace, 2, {line(1003)});
    // This has the same type and round as the first store, so it overwrites entry 0 in place
    // instead of appending. Insertion order stays race 1, qualifying 1, race 2.
    store(results, kRace, 1, {line(1004)}, {lap(1004, 91000), lap(1004, 92000)});

    const std::vector<SessionRes> stored = results.getResults();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].snapShot.leaderBoardLines[0].car.carId, 1004);
    EXPECT_EQ(stored[0].laps.size(), 2u);
    EXPECT_TRUE(stored[0].hasBeenSkipped);
    EXPECT_TRUE(stored[0].points.empty());
    EXPECT_EQ(stored[1].sessionDef.sessionType, kQualifying);
    EXPECT_EQ(stored[2].sessionDef.round, 2);
    EXPECT_EQ(laps.size(), 1u);  // the caller's list is copied, not taken

    // clear also resets the points tables, with the current segment going back to -1, not only the
    // stored sessions.
    results.clear();
    EXPECT_TRUE(results.getResults().empty());
    EXPECT_TRUE(results.points.empty());
    EXPECT_EQ(results.currentPoints.segment, -1);
    EXPECT_TRUE(results.currentPoints.points.empty());
}

// A session's frozen lap list is kept as it is: the stored result, its
// copies and whoever else holds the list (the result dump) share it, and a
// result stored over it in place lets it go.
TEST(WeekendResultsStoreTest, AFrozenLapListIsSharedNotCopied) {
    WeekendResults results;
    const ClosedLaps frozen{std::vector<Lap>{lap(1001, 90000), lap(1002, 91000, 2000.0, 0x0001)}};
    Leaderboard board;
    board.leaderBoardLines = {line(1001), line(1002)};
    // keepSessionResult takes a ClosedLaps that holds its vector by shared pointer.
    // storeSessionResult, used by store() above, builds its own list from a plain vector.
    results.keepSessionResult(definition(kRace, 1), board, frozen, {}, true);

    ASSERT_EQ(results.storedResults().size(), 1u);
    const SessionRes& stored = results.storedResults()[0];
    EXPECT_EQ(stored.laps.shared(), frozen.shared());
    EXPECT_EQ(stored.laps.size(), 2u);
    EXPECT_EQ(stored.laps[1].flags, 0x0001);
    EXPECT_EQ(stored.snapShot.leaderBoardLines.size(), 2u);
    // getResults hands back copies of SessionRes, but those copies still point at the same lap
    // vector.
    const std::vector<SessionRes> copies = results.getResults();
    EXPECT_EQ(copies[0].laps.shared(), frozen.shared());

    // The same session again, from a list of its own.
    store(results, kRace, 1, {line(1003)}, {lap(1003, 95000)});
    ASSERT_EQ(results.storedResults().size(), 1u);
    EXPECT_NE(results.storedResults()[0].laps.shared(), frozen.shared());
    EXPECT_EQ(results.storedResults()[0].laps[0].carId, 1003);
    // Of the two owners left, one is frozen and the other is copies[0]. The stored result dropped
    // its reference when it was overwritten.
    EXPECT_EQ(frozen.shared().use_count(), 2) << "the frozen list and the copies above only";
}

TEST(CombinedGridTest, MoreSessionsFirstThenTheAverageBestLap) {
    WeekendResults results;
    // A: 90 000 and 90 001 (average 90 000); B: 89 000 in one session only;
    // C and D: one session each, ordered by their laps.
    store(results, kQualifying, 1, {line(1001, 1), line(1002, 2), line(1003, 3)},
          {lap(1001, 90000), lap(1002, 89000), lap(1003, 95000), lap(1001, 99000)});
    store(results, kQualifying, 2, {line(1001), line(1004, 4)},
          {lap(1001, 90001), lap(1004, 94000), lap(1004, 80000, 5.0, 0x0001)});
    const std::vector<GridResult> grid = WeekendResults::buildCombinedQualifyingGrid(results.getResults());
    EXPECT_THAT(grid, RowsAre(std::vector<Row>{{1001, 90000, 2}, {1002, 89000, 1}, {1004, 94000, 1},
                                               {1003, 95000, 1}}));
    EXPECT_EQ(grid[0].driverIndex, 0);
    EXPECT_EQ(grid[0].cupCategory, 1);  // from the line where the car first appeared
    EXPECT_EQ(grid[2].cupCategory, 4);
}

TEST(CombinedGridTest, CarWithoutAValidLapComesLastWithNoTime) {
    WeekendResults results;
    store(results, kQualifying, 1, {line(1001), line(1002), line(1003)},
          {lap(1001, 80000, 1.0, 0x0008), lap(1001, 2147483647), lap(1002, 91000), lap(1003, 92000), lap(1003, 0)});
    EXPECT_THAT(WeekendResults::buildCombinedQualifyingGrid(results.getResults()),
                RowsAre(std::vector<Row>{{1002, 91000, 1}, {1003, 92000, 1}, {1001, 2147483647, 0}}));
}

TEST(CombinedGridTest, CarMissingFromALaterLeaderboardKeepsItsPlaceAndItsLaps) {
    WeekendResults results;
    store(results, kQualifying, 1, {line(1001), line(1002)}, {lap(1001, 92000), lap(1002, 91000)});
    // 1001 is not in the second leaderboard, but its laps there count; laps
    // of a car that no qualifying leaderboard lists are skipped.
    store(results, kQualifying, 2, {line(1002)}, {lap(1001, 90000), lap(1002, 93000), lap(1009, 50000)});
    // Car 1001 averages (92000 + 90000) / 2 = 91000 and car 1002 averages (91000 + 93000) / 2 =
    // 92000. Both have count 2, so their averages decide the order.
    EXPECT_THAT(WeekendResults::buildCombinedQualifyingGrid(results.getResults()),
                RowsAre(std::vector<Row>{{1001, 91000, 2}, {1002, 92000, 2}}));
}

TEST(CombinedGridTest, OnlyQualifyingResultsCount) {
    WeekendResults results;
    // The practice 80000 and the race 70000 would beat every qualifying lap if they counted. Car
    // 1003 does not appear at all, because it is listed only in practice.
    store(results, kPractice, 1, {line(1003)}, {lap(1003, 80000)});
    store(results, kQualifying, 1, {line(1001), line(1002)}, {lap(1001, 92000), lap(1002, 91000)});
    store(results, kRace, 1, {line(1001)}, {lap(1001, 70000)});
    EXPECT_THAT(WeekendResults::buildCombinedQualifyingGrid(results.getResults()),
                RowsAre(std::vector<Row>{{1002, 91000, 1}, {1001, 92000, 1}}));
}

TEST(CombinedGridTest, SecondQualifyingOfTheSameRoundReplacesTheFirst) {
    WeekendResults results;
    store(results, kQualifying, 1, {line(1001), line(1002)}, {lap(1001, 80000), lap(1002, 81000)});
    // Car 1001 is on the new leaderboard but has no lap there. The replaced session's laps are
    // gone with it, so 1001 ends last with no time.
    store(results, kQualifying, 1, {line(1002), line(1003), line(1001)}, {lap(1003, 90000), lap(1002, 91000)});
    ASSERT_EQ(results.getResults().size(), 1u);
    EXPECT_THAT(WeekendResults::buildCombinedQualifyingGrid(results.getResults()),
                RowsAre(std::vector<Row>{{1003, 90000, 1}, {1002, 91000, 1}, {1001, 2147483647, 0}}));
}

TEST(CombinedGridTest, AverageOfLongLapsDoesNotOverflow) {
    WeekendResults results;
    // Each car's two-session sum is about 4e9, which does not fit in int32. The exact averages
    // below show that the sum is held in a wider type.
    store(results, kQualifying, 1, {line(1001), line(1002)}, {lap(1001, 2000000000), lap(1002, 2000000001)});
    store(results, kQualifying, 2, {line(1001), line(1002)}, {lap(1001, 2000000000), lap(1002, 2000000001)});
    EXPECT_THAT(WeekendResults::buildCombinedQualifyingGrid(results.getResults()),
                RowsAre(std::vector<Row>{{1001, 2000000000, 2}, {1002, 2000000001, 2}}));
}

TEST(CombinedGridTest, ASumThatEqualsTheNoTimeValueStillCounts) {
    // 1073741823 + 1073741824 is 2147483647: after two sessions the sum reads
    // like "no time", yet the third session must add to it, not restart it.
    WeekendResults results;
    store(results, kQualifying, 1, {line(1001)}, {lap(1001, 1073741823)});
    store(results, kQualifying, 2, {line(1001)}, {lap(1001, 1073741824)});
    store(results, kQualifying, 3, {line(1001)}, {lap(1001, 1000)});
    // The sum of the three laps is 2147484647. Divided by 3 and truncated, that gives 715828215.
    EXPECT_THAT(WeekendResults::buildCombinedQualifyingGrid(results.getResults()),
                RowsAre(std::vector<Row>{{1001, 715828215, 3}}));
}

TEST(CombinedGridTest, EqualAveragesGoByWhenTheBestLapsWereSet) {
    WeekendResults results;
    store(results, kQualifying, 1, {line(1001), line(1002)},
          {lap(1002, 90000, 500.0), lap(1001, 90000, 700.0), lap(1002, 95000, 100.0)});
    EXPECT_THAT(WeekendResults::buildCombinedQualifyingGrid(results.getResults()),
                RowsAre(std::vector<Row>{{1002, 90000, 1}, {1001, 90000, 1}}));
    store(results, kQualifying, 2, {line(1001), line(1002)}, {lap(1001, 90000, 900.0), lap(1002, 90000, 1500.0)});
    // Averages 800 for 1001, 1000 for 1002.
    EXPECT_THAT(WeekendResults::buildCombinedQualifyingGrid(results.getResults()),
                RowsAre(std::vector<Row>{{1001, 90000, 2}, {1002, 90000, 2}}));
}

TEST(RaceGridTest, StandingType1TakesTheQualifyingLinesOfTheRacesRound) {
    WeekendResults results;
    store(results, kQualifying, 1, {line(1002, 2, 91000, 1), line(1001, 0, 92000)});
    store(results, kQualifying, 2, {line(1003, 3, 89000), line(1002, 2, 90000)});
    store(results, kRace, 1, {line(1009)});
    EventRules rules;
    rules.qualifyStandingType = 1;

    // Standing type 1 copies the qualifying leaderboard lines of the race's round. The best lap
    // comes from each line's timing, the count is 1, and cup and driver are taken from the line.
    // The last argument is the weekend's count of qualifying sessions.
    const std::vector<GridResult> round2 =
        WeekendResults::buildRaceGrid(results.getResults(), rules, definition(kRace, 2), 2);
    EXPECT_THAT(round2, RowsAre(std::vector<Row>{{1003, 89000, 1}, {1002, 90000, 1}}));
    EXPECT_EQ(round2[0].cupCategory, 3);

    // One qualifying session in the weekend: the rows of every stored
    // qualifying result, nothing merged.
    const std::vector<GridResult> any =
        WeekendResults::buildRaceGrid(results.getResults(), rules, definition(kRace, 5), 1);
    EXPECT_THAT(any, RowsAre(std::vector<Row>{{1002, 91000, 1}, {1001, 92000, 1}, {1003, 89000, 1},
                                              {1002, 90000, 1}}));
    EXPECT_EQ(any[0].driverIndex, 1);
}

TEST(RaceGridTest, StandingType0IsTheCombinedGrid) {
    WeekendResults results;
    store(results, kQualifying, 1, {line(1001), line(1002)}, {lap(1001, 92000), lap(1002, 91000)});
    EventRules rules;
    rules.qualifyStandingType = 0;
    // With standing type 0, the race round and the qualifying count make no difference: the result
    // equals buildCombinedQualifyingGrid.
    EXPECT_THAT(WeekendResults::buildRaceGrid(results.getResults(), rules, definition(kRace, 7), 3),
                RowsAre(std::vector<Row>{{1002, 91000, 1}, {1001, 92000, 1}}));
}

TEST(RaceGridTest, EmptyWhenTheNextSessionIsNoRaceOrNothingIsStored) {
    WeekendResults results;
    EventRules rules;
    rules.qualifyStandingType = 1;
    EXPECT_TRUE(WeekendResults::buildRaceGrid(results.getResults(), rules, definition(kRace, 1), 1).empty());
    store(results, kQualifying, 1, {line(1001)}, {lap(1001, 92000)});
    // Only a race definition gets a grid; qualifying and practice return empty even when
    // qualifying data exists.
    EXPECT_TRUE(WeekendResults::buildRaceGrid(results.getResults(), rules, definition(kQualifying, 1), 1).empty());
    EXPECT_TRUE(WeekendResults::buildRaceGrid(results.getResults(), rules, definition(kPractice, 1), 1).empty());
    rules.qualifyStandingType = 2;
    // Standing type 2 is neither of the handled types, so the grid is empty.
    EXPECT_TRUE(WeekendResults::buildRaceGrid(results.getResults(), rules, definition(kRace, 1), 1).empty());
}

}  // namespace
