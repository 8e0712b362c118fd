// The leaderboard built the slow way: one pass over every closed lap of the
// session in every build. buildLeaderboard keeps each car's closed-lap
// figures instead; this build is the reference that the tests and the
// benchmarks hold it against, and it must stay as it is.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "core/numeric.h"
#include "racing/control/official_timing.h"

using namespace tqRacing;

namespace {

constexpr uint8_t kPostRaceTimeCode = static_cast<uint8_t>(PenaltyShortcutCode::PostRaceTime);
// The largest total time that still is a time: one more would read as "no time".
constexpr int64_t kLastTotalTime = static_cast<int64_t>(kNoLapTime) - 1;

// A sort key that keeps the comparison a strict order.
double orderKey(double value) { return std::isnan(value) ? kNoTimestamp : value; }

// Car id to index into the car entries. The table spans the 16-bit ids of
// the entries (server car ids are 16-bit), so a look-up is one array read.
class CarIndex {
public:
    explicit CarIndex(const std::vector<CarEntry>& entries) {
        if (entries.empty()) return;
        carIds_.reserve(entries.size());
        for (const CarEntry& entry : entries) carIds_.push_back(entry.carId);
        uint16_t low = 0xFFFF;
        uint16_t high = 0;
        for (const CarEntry& entry : entries) {
            const uint16_t key = static_cast<uint16_t>(entry.carId);
            low = std::min(low, key);
            high = std::max(high, key);
        }
        base_ = low;
        table_.assign(static_cast<size_t>(high - low) + 1, -1);
        for (size_t i = 0; i < entries.size(); ++i) {
            int32_t& slot = table_[static_cast<uint16_t>(entries[i].carId) - base_];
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
    std::vector<int32_t> carIds_;
    std::vector<int32_t> table_;
    uint32_t base_ = 0;
};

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
void addClosedLap(LapFigures& figures, int32_t* bestSplits, size_t sectors, const Lap& lap) {
    figures.last = &lap;
    if (lap.lapTime != kNoLapTime) ++figures.lapCount;
    // The best-lap rule, inline: no invalidating flag, a time from 1 to 2147483646.
    if (!::isLapValidForBest(lap.flags) || lap.lapTime < 1 || lap.lapTime == kNoLapTime) return;
    if (!figures.best || lap.lapTime < figures.bestTime) {
        figures.best = &lap;
        figures.bestTime = lap.lapTime;
    }
    const size_t count = std::min(lap.splits.size(), sectors);
    for (size_t j = 0; j < count; ++j) {
        bestSplits[j] = std::min(bestSplits[j], lap.splits[j]);
    }
}

const Lap& defaultLap() {
    static const Lap lap;
    return lap;
}

const Lap& currentLapOf(const LapFigures& figures) {
    if (figures.open) return *figures.open;
    if (figures.last) return *figures.last;
    return defaultLap();
}

int32_t splitCountOf(const LapFigures& figures) {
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

bool raceOrderLess(const CarRow& a, const CarRow& b) {
    if (a.disqualified != b.disqualified) return !a.disqualified;
    if (a.retired != b.retired) return !a.retired;
    if (a.laps.lapCount != b.laps.lapCount) return a.laps.lapCount > b.laps.lapCount;
    if (a.splitCount != b.splitCount) return a.splitCount > b.splitCount;
    // No timing at all: the grid decides (a car missing from it, -1, first).
    if (a.splitCount == -1 && a.gridPosition != b.gridPosition) return a.gridPosition < b.gridPosition;
    return a.raceKey < b.raceKey;
}

bool bestLapOrderLess(const CarRow& a, const CarRow& b) {
    if (a.disqualified != b.disqualified) return !a.disqualified;
    if (a.retired != b.retired) return !a.retired;
    if (a.bestLapTime != b.bestLapTime) return a.bestLapTime < b.bestLapTime;
    return a.bestLapStamp < b.bestLapStamp;
}

}  // namespace

Leaderboard buildLeaderboardFromAllLaps(const OfficialTiming& source, SessionType sessionType, bool addPostRaceTime,
                                        const TimestampStruct& raceStart, const std::vector<int32_t>& gridOrder,
                                        bool removeDisconnected) {
    const std::vector<CarEntry>& carEntries = source.carEntries;
    const bool raceOrder = isRaceOrderedSessionType(sessionType);
    const bool useGrid = sessionType == SessionType::Race;
    const size_t sectors = static_cast<size_t>(std::max(source.sectorCount, 0));
    const size_t carCount = carEntries.size();
    const CarIndex index(carEntries);

    std::vector<CarRow> rows(carCount);
    std::vector<int32_t> bestSplits(carCount * sectors, kNoLapTime);

    for (const Lap& lap : source.laps) {
        const int32_t i = index.exact(lap.carId);
        if (i < 0) continue;
        addClosedLap(rows[static_cast<size_t>(i)].laps, bestSplits.data() + static_cast<size_t>(i) * sectors, sectors,
                     lap);
    }
    for (const Lap& lap : source.openLaps) {
        const int32_t i = index.exact(lap.carId);
        if (i >= 0 && !rows[static_cast<size_t>(i)].laps.open) rows[static_cast<size_t>(i)].laps.open = &lap;
    }
    // Shortcuts compare car ids as 16-bit values; the first sheet of a car decides.
    for (const PenaltySheet& sheet : source.penaltySheets) {
        const int32_t i = index.by16(sheet.carId);
        if (i < 0 || rows[static_cast<size_t>(i)].hasCurrent) continue;
        CarRow& row = rows[static_cast<size_t>(i)];
        row.hasCurrent = true;
        row.current = encodePenaltyShortcut(sheet.currentPenalty.investigationType, sheet.currentPenalty.penaltyType,
                                            sheet.currentPenalty.weight);
    }
    for (const PenaltySheet& sheet : source.postRacePenaltySheets) {
        const int32_t i = index.by16(sheet.carId);
        if (i < 0 || rows[static_cast<size_t>(i)].hasPostRace) continue;
        CarRow& row = rows[static_cast<size_t>(i)];
        row.hasPostRace = true;
        row.postRace = encodePenaltyShortcut(sheet.currentPenalty.investigationType, sheet.currentPenalty.penaltyType,
                                             sheet.currentPenalty.weight);
    }

    std::vector<std::vector<float>> drivingTimes;
    if (raceOrder) {
        if (useGrid) {
            for (size_t g = 0; g < gridOrder.size(); ++g) {
                const int32_t i = index.exact(gridOrder[g]);
                if (i >= 0 && rows[static_cast<size_t>(i)].gridPosition < 0) {
                    rows[static_cast<size_t>(i)].gridPosition = static_cast<int32_t>(g);
                }
            }
        }
        drivingTimes.resize(carCount);
        for (size_t i = 0; i < carCount; ++i) drivingTimes[i].assign(carEntries[i].drivers.size(), 0.0f);
        for (const DriverStint& stint : source.driverStints) {
            const int32_t i = index.exact(stint.carId);
            if (i < 0) continue;
            CarRow& row = rows[static_cast<size_t>(i)];
            std::vector<float>& times = drivingTimes[static_cast<size_t>(i)];
            if (row.stintsSeen >= static_cast<int32_t>(times.size())) continue;
            ++row.stintsSeen;
            if (stint.driverIndex >= 0 && static_cast<size_t>(stint.driverIndex) < times.size()) {
                times[static_cast<size_t>(stint.driverIndex)] = static_cast<float>(stint.totalTime);
            }
        }
        std::vector<bool> hasRules(carCount, false);
        for (const SpecialRules& rules : source.specialRules) {
            const int32_t i = index.exact(rules.carId);
            if (i < 0 || hasRules[static_cast<size_t>(i)]) continue;
            hasRules[static_cast<size_t>(i)] = true;
            rows[static_cast<size_t>(i)].missingPitstops = rules.pitCount;
        }
    }

    for (CarRow& row : rows) {
        const Lap& current = currentLapOf(row.laps);
        row.disqualified = row.current.isDisqualified();
        row.retired = hasLapFlag(current.flags, LapStateFlags::IsRetired);
        row.splitCount = splitCountOf(row.laps);
        if (addPostRaceTime && row.postRace.code == kPostRaceTimeCode) {
            row.postRaceMs = static_cast<int64_t>(row.postRace.value) * 1000;
        }
        row.raceKey = orderKey(static_cast<double>(row.postRaceMs) + current.timestampMS);
        if (row.laps.best) {
            row.bestLapTime = row.laps.best->lapTime;
            row.bestLapStamp = orderKey(row.laps.best->timestampMS);
        }
    }

    std::vector<size_t> order(carCount);
    std::iota(order.begin(), order.end(), size_t{0});
    if (raceOrder) {
        std::sort(order.begin(), order.end(), [&rows](size_t a, size_t b) { return raceOrderLess(rows[a], rows[b]); });
    } else {
        std::sort(order.begin(), order.end(),
                  [&rows](size_t a, size_t b) { return bestLapOrderLess(rows[a], rows[b]); });
    }

    Leaderboard board;
    board.type = raceOrder ? 1 : 0;
    board.isWetSession = source.isWetSession;
    board.bestlap = 0;
    board.bestSplits.assign(sectors, 0);
    // The totals count every car, also the ones whose lines are left out below.
    for (size_t place = 0; place < order.size(); ++place) {
        const size_t i = order[place];
        const int32_t* carSplits = bestSplits.data() + i * sectors;
        for (size_t j = 0; j < sectors; ++j) {
            if (carSplits[j] < board.bestSplits[j] || board.bestSplits[j] == 0) board.bestSplits[j] = carSplits[j];
        }
        const int32_t carBest = rows[i].bestLapTime;
        if (place == 0 || (raceOrder && carBest < board.bestlap)) board.bestlap = carBest;
    }

    board.leaderBoardLines.reserve(carCount);
    for (const size_t i : order) {
        const CarEntry& entry = carEntries[i];
        if (removeDisconnected && !entry.isConnected) continue;
        const CarRow& row = rows[i];
        const Lap& current = currentLapOf(row.laps);
        const Lap* last = row.laps.last;

        board.leaderBoardLines.emplace_back();
        LeaderboardLine& line = board.leaderBoardLines.back();
        line.car = entry;
        line.currentDriverIndex = current.driverId;
        if (current.driverId >= 0 && static_cast<size_t>(current.driverId) < entry.drivers.size()) {
            line.currentDriver = entry.drivers[static_cast<size_t>(current.driverId)];
        }
        TimingData& timing = line.timing;
        timing.lastLap = last ? last->lapTime : kNoLapTime;
        if (last) timing.lastSplits = last->splits;
        timing.lastLapFlags = last ? last->flags : 0;
        timing.bestLap = row.bestLapTime;
        timing.bestSplits.assign(bestSplits.begin() + static_cast<std::ptrdiff_t>(i * sectors),
                                 bestSplits.begin() + static_cast<std::ptrdiff_t>((i + 1) * sectors));
        timing.totalTime = kNoLapTime;
        if (raceStart.isSet) {
            if (current.timestampMS != kNoTimestamp) {
                timing.totalTime = saturatingInt32(current.timestampMS - raceStart.value);
            } else if (last && last->timestampMS != kNoTimestamp) {
                timing.totalTime = saturatingInt32(last->timestampMS - raceStart.value);
            }
        }
        timing.lapCount = row.laps.lapCount;
        timing.lastSplitId = row.splitCount;
        line.penaltyShortcut = row.current.code != 0 ? row.current : row.postRace;

        if (!raceOrder) continue;
        if (addPostRaceTime) {
            timing.lastLapFlags = static_cast<uint16_t>((timing.lastLapFlags & ~kLapFlagPostRaceTimeAdded) |
                                                        (row.postRaceMs > 0 ? kLapFlagPostRaceTimeAdded : 0));
            // A car without a time keeps "no time".
            if (timing.totalTime != kNoLapTime) {
                timing.totalTime = static_cast<int32_t>(
                    std::min<int64_t>(static_cast<int64_t>(timing.totalTime) + row.postRaceMs, kLastTotalTime));
            }
        }
        line.missingMandatoryPitstop = row.missingPitstops;
        line.driverTotalTimes = std::move(drivingTimes[i]);
    }
    return board;
}
