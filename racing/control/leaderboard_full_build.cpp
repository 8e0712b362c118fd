// The leaderboard built the slow way: one pass over every closed lap of the
// session in every build. buildLeaderboard keeps each car's closed-lap
// figures instead; this build is the reference that the tests and the
// benchmarks hold it against. Only the gathering of the closed laps is its
// own, and it must stay as it is: the rest of the build is fillLeaderboard,
// shared with buildLeaderboard.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "racing/control/leaderboard_parts.h"
#include "racing/control/official_timing.h"

using namespace tqRacing;
using namespace leaderboardParts;

Leaderboard buildLeaderboardFromAllLaps(const OfficialTiming& source, SessionType sessionType, bool addPostRaceTime,
                                        const TimestampStruct& raceStart, const std::vector<int32_t>& gridOrder,
                                        bool removeDisconnected) {
    const size_t sectors = static_cast<size_t>(std::max(source.sectorCount, 0));
    const size_t carCount = source.carEntries.size();
    const CarIndex index(source.carEntries);

    std::vector<CarRow> rows(carCount);
    std::vector<int32_t> bestSplits(carCount * sectors, kNoLapTime);
    for (const Lap& lap : source.laps) {
        const int32_t i = index.exact(lap.carId);
        if (i < 0) continue;
        addClosedLap(rows[static_cast<size_t>(i)].laps, bestSplits.data() + static_cast<size_t>(i) * sectors, sectors,
                     lap);
    }

    Leaderboard board;
    fillLeaderboard(board, source, index, rows, bestSplits, sessionType, addPostRaceTime, raceStart, gridOrder,
                    removeDisconnected);
    return board;
}
