// The live board without the departed cars, built from the cars on the
// server alone.
//
// A public weekend collects cars that left with a lap (hundreds; a stranger
// who joins over and over, thousands). Their lines are not on the live board,
// but their best lap and best splits count in its totals, and a build that
// reads every car sorts and fills them all at every change. Their figures
// never change once they have left, so a build that reads every car gathers
// their share of the totals once, with where the records of the cars on the
// server sit in the timing lists; later builds read only those cars and take
// the share for the rest. The share is let go of by every write that may
// change it: one to a departed car's records, a car that joins or leaves, an
// entry changed, a reset. The timing lists only grow at their ends between
// such writes (addLap's removal of an open lap is told to the share), so the
// records added since are found at the ends; a list that shrank, a record of
// a departed car that turns up, or a car on the server that is no longer
// connected lets go of the share too, and the build reads every car again.
//
// The share also keeps the rows of its last build. A car's row is made of
// its own records only, so a build with the same arguments figures anew
// the rows of the cars written since (every member function that writes a
// car's records notes the car; a record appended to a list notes its car
// too) and keeps the others, sorts from the last build's order, in which
// only those rows can have moved, and leaves the lines that still hold
// their row's figures (their stamp) as they are, unread. A lap step then
// reads the records of one car, not of every car on the server.
//
// Cars whose figures tie keep the order of their entries in every build, so
// the board from the share is the board built from every car, line for line.
// The share stands in for the departed cars only when every best split is
// above 0 (the board's best split is then the least one, whatever the order)
// and no two entries share a 16-bit id; otherwise every build reads all.
#include <algorithm>
#include <bit>
#include <cstdint>

#include "racing/control/leaderboard_parts.h"
#include "racing/control/official_timing.h"
#include "racing/vocab/timing_codes.h"

using namespace tqRacing;
using namespace leaderboardParts;

void OfficialTiming::noteWrite(int32_t carId) {
    ++changes_;
    DepartedShare* share = departed_.share.get();
    if (!share || !share->held) return;
    if (share->departedIds[static_cast<uint16_t>(carId)]) {
        share->held = false;
        return;
    }
    // The row of the car on the server that the write may change (a
    // penalty sheet is a car's by its 16 bits) is figured anew.
    if (!share->usable) return;
    const int32_t k = share->index.by16(carId);
    if (k < 0 || share->written[static_cast<size_t>(k)]) return;
    share->written[static_cast<size_t>(k)] = 1;
    share->writtenCars.push_back(static_cast<uint32_t>(k));
}

void OfficialTiming::noteWriteToAll() {
    ++changes_;
    if (departed_.share) departed_.share->held = false;
}

void OfficialTiming::openLapErased(size_t position) {
    DepartedShare* share = departed_.share.get();
    if (!share || !share->held || position >= share->openLaps) return;
    --share->openLaps;
    for (size_t& at : share->openLapAt) {
        if (at == DepartedShare::kNone) continue;
        if (at == position) {
            at = DepartedShare::kNone;
        } else if (at > position) {
            --at;
        }
    }
}

void OfficialTiming::gatherDepartedShare(const std::vector<CarRow>& rows, const std::vector<int32_t>& bestSplits) const {
    if (!departed_.share) departed_.share = std::make_shared<DepartedShare>();
    DepartedShare& share = *departed_.share;
    // A share still held stays: one that cannot stand in for the cars (or
    // a build whose splits are not all above 0) is not gathered again
    // until something changes.
    if (share.held) return;
    share.held = true;
    share.usable = false;
    share.rowsKept = false;
    share.writtenCars.clear();
    share.entries = carEntries.size();
    share.laps = laps.size();
    share.openLaps = openLaps.size();
    share.penaltySheets = penaltySheets.size();
    share.postRacePenaltySheets = postRacePenaltySheets.size();
    share.driverStints = driverStints.size();
    share.specialRules = specialRules.size();
    share.sectors = sectorCount;
    share.departedIds.assign(0x10000, false);
    share.present.clear();

    std::vector<bool> seen(0x10000, false);
    for (size_t i = 0; i < carEntries.size(); ++i) {
        const uint16_t key = static_cast<uint16_t>(carEntries[i].carId);
        if (seen[key]) return;
        seen[key] = true;
        if (carEntries[i].isConnected) {
            share.present.push_back(static_cast<uint32_t>(i));
        } else {
            share.departedIds[key] = true;
        }
    }

    const size_t sectors = static_cast<size_t>(std::max(sectorCount, 0));
    DepartedTotals& totals = share.totals;
    totals = DepartedTotals();
    totals.bestSplits.assign(sectors, kNoLapTime);
    for (size_t i = 0; i < carEntries.size(); ++i) {
        if (carEntries[i].isConnected) continue;
        const CarRow& row = rows[i];
        for (size_t j = 0; j < sectors; ++j) {
            const int32_t split = bestSplits[i * sectors + j];
            if (split <= 0) return;
            totals.bestSplits[j] = std::min(totals.bestSplits[j], split);
        }
        totals.leastBestLap = totals.any ? std::min(totals.leastBestLap, row.bestLapTime) : row.bestLapTime;
        if (!totals.any || bestLapOrderLess(row, totals.first)) totals.first = row;
        totals.any = true;
    }

    std::vector<int32_t> ids;
    ids.reserve(share.present.size());
    for (const uint32_t entry : share.present) ids.push_back(carEntries[entry].carId);
    share.index = CarIndex(std::move(ids));
    const size_t present = share.present.size();
    for (std::vector<size_t>* at : {&share.openLapAt, &share.sheetAt, &share.postSheetAt, &share.rulesAt,
                                    &share.lastAt, &share.bestAt})
        at->assign(present, DepartedShare::kNone);
    share.written.assign(present, 0);
    share.stintsAt.resize(present);
    for (std::vector<size_t>& at : share.stintsAt) at.clear();
    const auto first = [](std::vector<size_t>& at, int32_t k, size_t position) {
        if (k >= 0 && at[static_cast<size_t>(k)] == DepartedShare::kNone) at[static_cast<size_t>(k)] = position;
    };
    for (size_t p = 0; p < openLaps.size(); ++p) first(share.openLapAt, share.index.exact(openLaps[p].carId), p);
    for (size_t p = 0; p < penaltySheets.size(); ++p)
        first(share.sheetAt, share.index.by16(penaltySheets[p].carId), p);
    for (size_t p = 0; p < postRacePenaltySheets.size(); ++p)
        first(share.postSheetAt, share.index.by16(postRacePenaltySheets[p].carId), p);
    for (size_t p = 0; p < specialRules.size(); ++p)
        first(share.rulesAt, share.index.exact(specialRules[p].carId), p);
    for (size_t p = 0; p < driverStints.size(); ++p) {
        const int32_t k = share.index.exact(driverStints[p].carId);
        if (k >= 0) share.stintsAt[static_cast<size_t>(k)].push_back(p);
    }
    share.usable = true;
}

namespace {

// Takes the records appended to a list since it was last read into the
// positions; false when the list shrank or a departed car's record is new.
template <class List, class Find, class Take>
bool takeAppended(const List& list, size_t& read, const std::vector<bool>& departedIds, Find find, Take take) {
    if (list.size() < read) return false;
    for (size_t p = read; p < list.size(); ++p) {
        const int32_t carId = list[p].carId;
        const int32_t k = find(carId);
        if (k >= 0) {
            take(static_cast<size_t>(k), p);
        } else if (departedIds[static_cast<uint16_t>(carId)]) {
            return false;
        }
    }
    read = list.size();
    return true;
}

}  // namespace

bool OfficialTiming::buildWithoutDeparted(Leaderboard& board, SessionType sessionType, bool addPostRaceTime,
                                          const TimestampStruct& raceStart,
                                          const std::vector<int32_t>& gridOrder) const {
    DepartedShare* held = departed_.share.get();
    if (!held || !held->held || !held->usable) return false;
    DepartedShare& share = *held;
    const auto letGo = [&share] {
        share.held = false;
        return false;
    };
    if (carEntries.size() != share.entries || sectorCount != share.sectors || laps.size() < share.laps) return letGo();
    const CarIndex& index = share.index;
    const auto& present = share.present;
    const auto written = [&share](size_t k) {
        if (share.written[k]) return;
        share.written[k] = 1;
        share.writtenCars.push_back(static_cast<uint32_t>(k));
    };
    for (size_t i = share.laps; i < laps.size(); ++i) {
        const int32_t carId = laps[i].carId;
        if (share.departedIds[static_cast<uint16_t>(carId)]) return letGo();
        // The laps of an id are its entry's.
        if (const int32_t k = index.exact(carId); k >= 0) written(static_cast<size_t>(k));
    }
    share.laps = laps.size();

    const auto exact = [&index](int32_t carId) { return index.exact(carId); };
    const auto by16 = [&index](int32_t carId) { return index.by16(carId); };
    const auto firstOf = [&written](std::vector<size_t>& at) {
        return [&at, &written](size_t k, size_t p) {
            if (at[k] == DepartedShare::kNone) at[k] = p;
            written(k);
        };
    };
    const std::vector<bool>& departedIds = share.departedIds;
    if (!takeAppended(openLaps, share.openLaps, departedIds, exact, firstOf(share.openLapAt)) ||
        !takeAppended(penaltySheets, share.penaltySheets, departedIds, by16, firstOf(share.sheetAt)) ||
        !takeAppended(postRacePenaltySheets, share.postRacePenaltySheets, departedIds, by16,
                      firstOf(share.postSheetAt)) ||
        !takeAppended(specialRules, share.specialRules, departedIds, exact, firstOf(share.rulesAt)) ||
        !takeAppended(driverStints, share.driverStints, departedIds, exact, [&share, &written](size_t k, size_t p) {
            share.stintsAt[k].push_back(p);
            written(k);
        }))
        return letGo();

    const size_t sectors = static_cast<size_t>(std::max(sectorCount, 0));
    const size_t carCount = present.size();
    const bool raceOrder = isRaceOrderedSessionType(sessionType);
    const uint64_t startBits = raceStart.isSet ? std::bit_cast<uint64_t>(raceStart.value) : 0;
    // A build with the arguments of the last one figures anew only the rows
    // of the cars written since; a build after writes to many cars, or with
    // other arguments, figures every row.
    const bool keepRows = share.rowsKept && share.keptType == sessionType &&
                          share.keptPostRaceTime == addPostRaceTime && share.keptStartSet == raceStart.isSet &&
                          share.keptStartBits == startBits && share.keptGrid == gridOrder &&
                          share.writtenCars.size() <= std::max<size_t>(8, carCount / 4);
    share.rowsKept = false;
    std::vector<CarRow>& rows = share.rows;
    std::vector<int32_t>& bestSplits = share.bestSplits;
    std::vector<float>& drivingTimes = share.drivingTimes;
    std::vector<size_t>& drivingStart = share.drivingStart;
    if (!keepRows) {
        rows.assign(carCount, CarRow());
        bestSplits.assign(carCount * sectors, kNoLapTime);
        drivingTimes.clear();
        drivingStart.clear();
        if (raceOrder) {
            drivingStart.assign(carCount + 1, 0);
            for (size_t k = 0; k < carCount; ++k)
                drivingStart[k + 1] = drivingStart[k] + carEntries[present[k]].drivers.size();
            drivingTimes.assign(drivingStart[carCount], 0.0f);
        }
    }

    const auto shortcutOf = [](const PenaltySheet& sheet) {
        return encodePenaltyShortcut(sheet.currentPenalty.investigationType, sheet.currentPenalty.penaltyType,
                                     sheet.currentPenalty.weight);
    };
    // Car k's row from its records, checked to be where the share has them;
    // false when one is not.
    const auto figureRow = [&](size_t k) {
        const CarEntry& entry = carEntries[present[k]];
        if (!entry.isConnected) return false;
        const int32_t carId = entry.carId;
        const uint16_t key = static_cast<uint16_t>(carId);
        CarRow& row = rows[k];
        const int32_t gridPosition = row.gridPosition;
        row = CarRow();
        if (keepRows) row.gridPosition = gridPosition;  // the same grid
        int32_t* splits = bestSplits.data() + k * sectors;
        std::fill_n(splits, sectors, kNoLapTime);
        share.lastAt[k] = DepartedShare::kNone;
        share.bestAt[k] = DepartedShare::kNone;
        if (const ClosedLapFigures* figures = closedLapFiguresOf(carId)) {
            LapFigures& kept = row.laps;
            share.lastAt[k] = figures->last;
            share.bestAt[k] = figures->best;
            kept.last = figures->last == kNoLap ? nullptr : &laps[figures->last];
            kept.best = figures->best == kNoLap ? nullptr : &laps[figures->best];
            kept.bestTime = figures->bestTime;
            kept.lapCount = figures->lapCount;
            std::copy_n(figures->bestSplits.begin(), std::min(figures->bestSplits.size(), sectors), splits);
        }
        if (const size_t at = share.openLapAt[k]; at != DepartedShare::kNone) {
            if (at >= openLaps.size() || openLaps[at].carId != carId) return false;
            row.laps.open = &openLaps[at];
        }
        if (const size_t at = share.sheetAt[k]; at != DepartedShare::kNone) {
            if (at >= penaltySheets.size() || static_cast<uint16_t>(penaltySheets[at].carId) != key) return false;
            row.hasCurrent = true;
            row.current = shortcutOf(penaltySheets[at]);
        }
        if (const size_t at = share.postSheetAt[k]; at != DepartedShare::kNone) {
            if (at >= postRacePenaltySheets.size() || static_cast<uint16_t>(postRacePenaltySheets[at].carId) != key)
                return false;
            row.hasPostRace = true;
            row.postRace = shortcutOf(postRacePenaltySheets[at]);
        }
        const size_t rulesAt = share.rulesAt[k];
        if (rulesAt != DepartedShare::kNone && (rulesAt >= specialRules.size() || specialRules[rulesAt].carId != carId))
            return false;
        for (const size_t p : share.stintsAt[k])
            if (p >= driverStints.size() || driverStints[p].carId != carId) return false;
        if (!raceOrder) return true;
        if (rulesAt != DepartedShare::kNone) row.missingPitstops = specialRules[rulesAt].pitCount;
        const size_t drivers = entry.drivers.size();
        std::fill(drivingTimes.begin() + static_cast<std::ptrdiff_t>(drivingStart[k]),
                  drivingTimes.begin() + static_cast<std::ptrdiff_t>(drivingStart[k + 1]), 0.0f);
        for (const size_t p : share.stintsAt[k]) {
            if (row.stintsSeen >= static_cast<int32_t>(drivers)) break;
            ++row.stintsSeen;
            const DriverStint& stint = driverStints[p];
            if (stint.driverIndex >= 0 && static_cast<size_t>(stint.driverIndex) < drivers)
                drivingTimes[drivingStart[k] + static_cast<size_t>(stint.driverIndex)] =
                    static_cast<float>(stint.totalTime);
        }
        return true;
    };

    share.stamps.resize(carCount);
    share.fresh.assign(carCount, 0);
    if (keepRows) {
        for (const uint32_t k : share.writtenCars) {
            if (!figureRow(k)) return letGo();
            share.fresh[k] = 1;
            share.stamps[k] = newEntriesStamp();
        }
        // The kept rows point at their laps anew: the lists may have moved.
        for (size_t k = 0; k < carCount; ++k) {
            if (share.fresh[k]) continue;
            LapFigures& kept = rows[k].laps;
            const size_t openAt = share.openLapAt[k];
            if (openAt != DepartedShare::kNone && openAt >= openLaps.size()) return letGo();
            kept.open = openAt == DepartedShare::kNone ? nullptr : &openLaps[openAt];
            kept.last = share.lastAt[k] == kNoLap ? nullptr : &laps[share.lastAt[k]];
            kept.best = share.bestAt[k] == kNoLap ? nullptr : &laps[share.bestAt[k]];
        }
    } else {
        for (size_t k = 0; k < carCount; ++k) {
            if (!figureRow(k)) return letGo();
            share.stamps[k] = newEntriesStamp();
        }
        if (raceOrder && isRaceSession(sessionType)) {
            for (size_t g = 0; g < gridOrder.size(); ++g) {
                const int32_t k = index.exact(gridOrder[g]);
                if (k >= 0 && rows[static_cast<size_t>(k)].gridPosition < 0)
                    rows[static_cast<size_t>(k)].gridPosition = static_cast<int32_t>(g);
            }
        }
    }
    for (const uint32_t k : share.writtenCars) share.written[k] = 0;
    share.writtenCars.clear();
    // The share stands for the departed cars only while every split is above 0.
    for (const int32_t split : bestSplits)
        if (split <= 0) return false;

    finishLeaderboard(board, *this,
                      {rows, &present, bestSplits, drivingTimes, drivingStart, &share.stamps,
                       keepRows ? &share.fresh : nullptr},
                      sessionType, addPostRaceTime, raceStart, true, &share.totals, share.order);
    share.rowsKept = true;
    share.keptType = sessionType;
    share.keptPostRaceTime = addPostRaceTime;
    share.keptStartSet = raceStart.isSet;
    share.keptStartBits = startBits;
    share.keptGrid = gridOrder;
    return true;
}
