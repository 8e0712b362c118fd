// The pieces both leaderboard builds are made of: buildLeaderboard
// (leaderboard_builder.cpp), which keeps each car's closed-lap figures from
// one build to the next, and buildLeaderboardFromAllLaps
// (leaderboard_full_build.cpp), which reads every closed lap in every build.
// The two differ only in how they gather the closed laps into the CarRows;
// fillLeaderboard does the rest of a build for both.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "racing/control/official_timing.h"

namespace leaderboardParts {

using namespace tqRacing;

inline constexpr uint8_t kPostRaceTimeCode = static_cast<uint8_t>(PenaltyShortcutCode::PostRaceTime);
// The largest total time that still is a time: one more would read as "no time".
inline constexpr int64_t kLastTotalTime = static_cast<int64_t>(kNoLapTime) - 1;

// A sort key that keeps the comparison a strict order.
inline double orderKey(double value) { return std::isnan(value) ? kNoTimestamp : value; }

// Car id to index into the car entries. The table spans the 16-bit ids of
// the entries (server car ids are 16-bit), so a look-up is one array read.
class CarIndex {
public:
    CarIndex() = default;
    explicit CarIndex(const std::vector<CarEntry>& entries) : CarIndex(idsOf(entries)) {}
    // Over a list of car ids: a look-up gives the place in that list.
    explicit CarIndex(std::vector<int32_t> carIds) : carIds_(std::move(carIds)) {
        if (carIds_.empty()) return;
        uint16_t low = 0xFFFF;
        uint16_t high = 0;
        for (const int32_t carId : carIds_) {
            const uint16_t key = static_cast<uint16_t>(carId);
            low = std::min(low, key);
            high = std::max(high, key);
        }
        base_ = low;
        table_.assign(static_cast<size_t>(high - low) + 1, -1);
        for (size_t i = 0; i < carIds_.size(); ++i) {
            int32_t& slot = table_[static_cast<uint16_t>(carIds_[i]) - base_];
            if (slot < 0) slot = static_cast<int32_t>(i);
        }
    }

    // The first entry whose 16-bit id matches; -1 when none.
    int32_t by16(int32_t carId) const {
        const uint16_t key = static_cast<uint16_t>(carId);
        if (key < base_ || static_cast<size_t>(key - base_) >= table_.size()) return -1;
        return table_[key - base_];
    }

    // The first entry with exactly this id; -1 when none.
    int32_t exact(int32_t carId) const {
        const int32_t index = by16(carId);
        if (index < 0 || carIds_[static_cast<size_t>(index)] == carId) return index;
        // Two ids 65536 apart share a slot; never so for server car ids.
        for (size_t i = 0; i < carIds_.size(); ++i) {
            if (carIds_[i] == carId) return static_cast<int32_t>(i);
        }
        return -1;
    }

private:
    static std::vector<int32_t> idsOf(const std::vector<CarEntry>& entries) {
        std::vector<int32_t> ids;
        ids.reserve(entries.size());
        for (const CarEntry& entry : entries) ids.push_back(entry.carId);
        return ids;
    }

    std::vector<int32_t> carIds_;
    std::vector<int32_t> table_;
    uint32_t base_ = 0;
};

// The best-lap rule, inline: no invalidating flag, a time from 1 to 2147483646.
inline bool countsForBest(const Lap& lap) {
    return ::isLapValidForBest(lap.flags) && lap.lapTime >= 1 && lap.lapTime != kNoLapTime;
}

// What one pass over the laps gathers for a car. The laps are pointed at,
// never copied, while the pass runs.
struct LapFigures {
    const Lap* last = nullptr;
    const Lap* best = nullptr;
    const Lap* open = nullptr;
    int32_t bestTime = kNoLapTime;  // best->lapTime, kept here so the pass never reads an earlier lap again
    int32_t lapCount = 0;
};

// Adds one closed lap of the car. bestSplits holds the car's sectorCount
// values; only the splits the lap has are read.
inline void addClosedLap(LapFigures& figures, int32_t* bestSplits, size_t sectors, const Lap& lap) {
    figures.last = &lap;
    if (lap.lapTime != kNoLapTime) ++figures.lapCount;
    if (!countsForBest(lap)) return;
    if (!figures.best || lap.lapTime < figures.bestTime) {
        figures.best = &lap;
        figures.bestTime = lap.lapTime;
    }
    const size_t count = std::min(lap.splits.size(), sectors);
    for (size_t j = 0; j < count; ++j) {
        bestSplits[j] = std::min(bestSplits[j], lap.splits[j]);
    }
}

inline const Lap& defaultLap() {
    static const Lap lap;
    return lap;
}

inline const Lap& currentLapOf(const LapFigures& figures) {
    if (figures.open) return *figures.open;
    if (figures.last) return *figures.last;
    return defaultLap();
}

inline int32_t splitCountOf(const LapFigures& figures) {
    if (figures.open) return static_cast<int32_t>(figures.open->splits.size());
    return figures.lapCount == 0 ? -1 : 0;
}

// The per-car figures of one build, in carEntries order.
struct CarRow {
    LapFigures laps;
    PenaltyShortcut current;
    PenaltyShortcut postRace;
    bool hasCurrent = false;
    bool hasPostRace = false;
    bool disqualified = false;
    bool retired = false;
    int32_t splitCount = -1;
    int32_t gridPosition = -1;
    int64_t postRaceMs = 0;
    double raceKey = 0.0;     // post-race ms + the current lap's time stamp
    int32_t bestLapTime = kNoLapTime;
    double bestLapStamp = kNoTimestamp;
    int32_t missingPitstops = 0;
    int32_t stintsSeen = 0;
};

inline bool raceOrderLess(const CarRow& a, const CarRow& b) {
    if (a.disqualified != b.disqualified) return !a.disqualified;
    if (a.retired != b.retired) return !a.retired;
    if (a.laps.lapCount != b.laps.lapCount) return a.laps.lapCount > b.laps.lapCount;
    if (a.splitCount != b.splitCount) return a.splitCount > b.splitCount;
    // No timing at all: the grid decides (a car missing from it, -1, first).
    if (a.splitCount == -1 && a.gridPosition != b.gridPosition) return a.gridPosition < b.gridPosition;
    return a.raceKey < b.raceKey;
}

inline bool bestLapOrderLess(const CarRow& a, const CarRow& b) {
    if (a.disqualified != b.disqualified) return !a.disqualified;
    if (a.retired != b.retired) return !a.retired;
    if (a.bestLapTime != b.bestLapTime) return a.bestLapTime < b.bestLapTime;
    return a.bestLapStamp < b.bestLapStamp;
}

// The rest of a build once the closed-lap figures are in rows and bestSplits
// (sectorCount values a car; both in carEntries order): the open laps, the
// penalty sheets, the grid, stints and special rules, the sort and the
// lines. The lines are written over the ones board already holds.
void fillLeaderboard(Leaderboard& board, const OfficialTiming& timing, const CarIndex& index,
                     std::vector<CarRow>& rows, const std::vector<int32_t>& bestSplits, SessionType sessionType,
                     bool addPostRaceTime, const TimestampStruct& raceStart, const std::vector<int32_t>& gridOrder,
                     bool removeDisconnected);

// The departed cars' part of a board's totals.
struct DepartedTotals {
    bool any = false;
    std::vector<int32_t> bestSplits;  // the least of each split over them; all above 0
    int32_t leastBestLap = kNoLapTime;
    CarRow first;                     // the first of them in best-lap order
};

// The rows of a build and what goes with them, in the order of the rows.
struct BoardRows {
    std::vector<CarRow>& rows;
    const std::vector<uint32_t>* entryOf;  // the entry of each row; null: row i is entry i
    const std::vector<int32_t>& bestSplits;
    const std::vector<float>& drivingTimes;
    const std::vector<size_t>& drivingStart;
    // Kept from the build before (null: every row is new, lines are
    // written without a stamp): the stamp of each row's figures, which the
    // lines written from it carry, and which rows were figured anew. A line
    // that already holds its row's stamp and entry is left as it is, and
    // order holds the build before's order, to be sorted from.
    const std::vector<uint64_t>* stamps = nullptr;
    const std::vector<uint8_t>* fresh = nullptr;
};

// The end of every build once the rows hold their inputs: the figures of
// each row, the order, the totals (with the departed cars' share when one
// is given) and the lines. order is the caller's, for its memory.
void finishLeaderboard(Leaderboard& board, const OfficialTiming& timing, BoardRows rows, SessionType sessionType,
                       bool addPostRaceTime, const TimestampStruct& raceStart, bool removeDisconnected,
                       const DepartedTotals* departed, std::vector<size_t>& order);

}  // namespace leaderboardParts

// Where the departed cars' share was gathered from, and the scratch of the
// builds that use it.
struct OfficialTiming::DepartedShare {
    static constexpr size_t kNone = static_cast<size_t>(-1);
    bool held = false;    // gathered, and nothing changed it since
    bool usable = false;  // the share can stand in for the cars (see gatherDepartedShare)
    // The lists as far as the positions below cover them.
    size_t entries = 0, laps = 0, openLaps = 0, penaltySheets = 0, postRacePenaltySheets = 0, driverStints = 0,
           specialRules = 0;
    int32_t sectors = 0;
    std::vector<bool> departedIds;  // by 16-bit car id
    std::vector<uint32_t> present;  // the entries of the cars on the server, ascending
    leaderboardParts::CarIndex index;  // car id to place in present
    // Per car on the server: its first open lap, penalty sheets and rules, and its stints in list order.
    std::vector<size_t> openLapAt, sheetAt, postSheetAt, rulesAt;
    std::vector<std::vector<size_t>> stintsAt;
    leaderboardParts::DepartedTotals totals;
    // The rows of the last build from the share, in present order, with
    // its best splits, driving times and order. A build with the same
    // arguments figures anew only the rows of the cars written since
    // (noteWrite, or a record of theirs appended to a list) and keeps the
    // others: a car's row is a function of its own records alone.
    bool rowsKept = false;
    SessionType keptType = SessionType::Practice;
    bool keptPostRaceTime = false;
    bool keptStartSet = false;
    uint64_t keptStartBits = 0;
    std::vector<int32_t> keptGrid;
    std::vector<uint8_t> written;        // per car on the server: written since the last build
    std::vector<uint32_t> writtenCars;   // the same as a list, without repeats
    std::vector<uint64_t> stamps;        // per car on the server: names its row's figures
    std::vector<size_t> lastAt, bestAt;  // per car on the server: its last and best closed lap, or kNone
    std::vector<uint8_t> fresh;
    std::vector<leaderboardParts::CarRow> rows;
    std::vector<int32_t> bestSplits;
    std::vector<float> drivingTimes;
    std::vector<size_t> drivingStart;
    std::vector<size_t> order;
};
