// What the step's leaderboard was built from, kept beside the board so that
// a step with the same inputs can skip the build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class OfficialTiming;

// Everything a live leaderboard is built from. A build is a function of
// these alone, so a step whose inputs equal those of the board it holds
// would build that board again: it skips the build and the comparison, and
// sends nothing, as the comparison would have found no change. The timing
// office's change count covers what its member functions write; the sizes
// of its lists also catch a list that grew or shrank by another way.
struct LeaderboardInputs {
    bool built = false;
    const OfficialTiming* timing = nullptr;
    uint64_t timingChanges = 0;
    size_t laps = 0, openLaps = 0, carEntries = 0, penaltySheets = 0, postRacePenaltySheets = 0, driverStints = 0,
           specialRules = 0;
    int32_t sectorCount = 0;
    bool isWetSession = false;
    uint8_t sessionType = 0;
    bool removeDisconnected = false;
    bool addPostRaceTime = false;
    bool raceStartSet = false;
    double raceStartMs = 0.0;
    std::vector<int32_t> gridOrder;  // car ids by grid position

    bool operator==(const LeaderboardInputs& other) const;
};
