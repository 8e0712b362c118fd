// The results of the sessions that have finished in the current race
// weekend, and the starting grid of a race built from the stored qualifying
// results. The session flow stores each finished session; a (type, round)
// pair that repeats replaces its earlier result in place.
#pragma once

#include <cstdint>
#include <vector>

#include "racing/records/closed_laps.h"
#include "racing/records/event_rules.h"
#include "racing/records/lap.h"
#include "racing/records/leaderboard.h"
#include "racing/records/session_def.h"
#include "racing/records/session_points.h"
#include "racing/records/session_res.h"

// One row of a race grid.
struct GridResult {
    int32_t carId = -1;
    int32_t driverIndex = 0;
    int32_t bestLap = 2147483647;  // ms; 2147483647 without a valid lap
    int32_t sessionCount = 0;      // qualifying sessions the row rests on
    uint8_t cupCategory = 0;
};

class WeekendResults {
public:
    WeekendResults();

    // Stores copies; replaces the first result of the same round and
    // session type, else appends.
    void storeSessionResult(const tqRacing::SessionDef& definition, const tqRacing::Leaderboard& leaderboard,
                            const std::vector<tqRacing::Lap>& closedLaps,
                            const std::vector<tqRacing::SessionPoints>& sessionPoints, bool skipped);
    // The same with the session's frozen list of closed laps, which the
    // result shares with whoever else holds it (the result dump) instead
    // of copying.
    void keepSessionResult(const tqRacing::SessionDef& definition, const tqRacing::Leaderboard& leaderboard,
                           tqRacing::ClosedLaps closedLaps, const std::vector<tqRacing::SessionPoints>& sessionPoints,
                           bool skipped);
    std::vector<tqRacing::SessionRes> getResults() const { return results; }
    // The stored results themselves, for readers that need a part of one.
    const std::vector<tqRacing::SessionRes>& storedResults() const { return results; }

    // The grid of the next session; empty unless it is a race and results
    // are stored. qualifyStandingType 1 takes the rows of the qualifying
    // leaderboards (of the race's round unless the weekend has one
    // qualifying session), 0 the combined grid, anything else nothing.
    static std::vector<GridResult> buildRaceGrid(const std::vector<tqRacing::SessionRes>& storedResults,
                                                 const tqRacing::EventRules& rules,
                                                 const tqRacing::SessionDef& nextSession, int32_t qualifyingCount);
    // Every car of the stored qualifying leaderboards, ordered by the number
    // of sessions in which it set a valid lap, then by its average best lap
    // over them, then by the average time its best laps were set.
    static std::vector<GridResult> buildCombinedQualifyingGrid(const std::vector<tqRacing::SessionRes>& storedResults);

    void clear();

    std::vector<tqRacing::SessionRes> results;  // one per (type, round), in order first stored
    std::vector<tqRacing::SessionPoints> points;  // always empty
    tqRacing::SessionPoints currentPoints;        // segment -1, no groups
};
