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
// Cars whose figures tie keep the order of their entries in every build, so
// the board from the share is the board built from every car, line for line.
// The share stands in for the departed cars only when every best split is
// above 0 (the board's best split is then the least one, whatever the order)
// and no two entries share a 16-bit id; otherwise every build reads all.
#include <algorithm>
#include <cstdint>

#include "racing/control/leaderboard_parts.h"
#include "racing/control/official_timing.h"
#include "racing/vocab/timing_codes.h"

using namespace tqRacing;
using namespace leaderboardParts;

void OfficialTiming::noteWrite(int32_t carId) {
    ++changes_;
    DepartedShare* share = departed_.share.get();
    if (share && share->held && share->departedIds[static_cast<uint16_t>(carId)]) share->held = false;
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
    for (std::vector<size_t>* at : {&share.openLapAt, &share.sheetAt, &share.postSheetAt, &share.rulesAt})
        at->assign(present, DepartedShare::kNone);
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

// Whether every recorded position still holds a record of its car.
template <class List, class Same>
bool stillThere(const List& list, const std::vector<size_t>& at, Same same) {
    for (size_t k = 0; k < at.size(); ++k) {
        if (at[k] == static_cast<size_t>(-1)) continue;
        if (at[k] >= list.size() || !same(list[at[k]].carId, k)) return false;
    }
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
    for (size_t i = share.laps; i < laps.size(); ++i)
        if (share.departedIds[static_cast<uint16_t>(laps[i].carId)]) return letGo();
    share.laps = laps.size();

    const CarIndex& index = share.index;
    const auto exact = [&index](int32_t carId) { return index.exact(carId); };
    const auto by16 = [&index](int32_t carId) { return index.by16(carId); };
    const auto firstOf = [](std::vector<size_t>& at) {
        return [&at](size_t k, size_t p) {
            if (at[k] == DepartedShare::kNone) at[k] = p;
        };
    };
    const auto& present = share.present;
    const auto sameExact = [&](int32_t carId, size_t k) { return carId == carEntries[present[k]].carId; };
    const auto same16 = [&](int32_t carId, size_t k) {
        return static_cast<uint16_t>(carId) == static_cast<uint16_t>(carEntries[present[k]].carId);
    };
    const std::vector<bool>& departedIds = share.departedIds;
    if (!takeAppended(openLaps, share.openLaps, departedIds, exact, firstOf(share.openLapAt)) ||
        !takeAppended(penaltySheets, share.penaltySheets, departedIds, by16, firstOf(share.sheetAt)) ||
        !takeAppended(postRacePenaltySheets, share.postRacePenaltySheets, departedIds, by16,
                      firstOf(share.postSheetAt)) ||
        !takeAppended(specialRules, share.specialRules, departedIds, exact, firstOf(share.rulesAt)) ||
        !takeAppended(driverStints, share.driverStints, departedIds, exact,
                      [&share](size_t k, size_t p) { share.stintsAt[k].push_back(p); }))
        return letGo();
    if (!stillThere(openLaps, share.openLapAt, sameExact) || !stillThere(penaltySheets, share.sheetAt, same16) ||
        !stillThere(postRacePenaltySheets, share.postSheetAt, same16) ||
        !stillThere(specialRules, share.rulesAt, sameExact))
        return letGo();
    for (size_t k = 0; k < present.size(); ++k)
        for (const size_t p : share.stintsAt[k])
            if (p >= driverStints.size() || !sameExact(driverStints[p].carId, k)) return letGo();

    const size_t sectors = static_cast<size_t>(std::max(sectorCount, 0));
    const size_t carCount = present.size();
    std::vector<CarRow>& rows = share.rows;
    std::vector<int32_t>& bestSplits = share.bestSplits;
    rows.assign(carCount, CarRow());
    bestSplits.assign(carCount * sectors, kNoLapTime);
    for (size_t k = 0; k < carCount; ++k) {
        const CarEntry& entry = carEntries[present[k]];
        if (!entry.isConnected) return letGo();
        CarRow& row = rows[k];
        if (const ClosedLapFigures* figures = closedLapFiguresOf(entry.carId)) {
            LapFigures& kept = row.laps;
            kept.last = figures->last == kNoLap ? nullptr : &laps[figures->last];
            kept.best = figures->best == kNoLap ? nullptr : &laps[figures->best];
            kept.bestTime = figures->bestTime;
            kept.lapCount = figures->lapCount;
            const size_t known = std::min(figures->bestSplits.size(), sectors);
            std::copy_n(figures->bestSplits.begin(), known,
                        bestSplits.begin() + static_cast<std::ptrdiff_t>(k * sectors));
        }
        if (share.openLapAt[k] != DepartedShare::kNone) row.laps.open = &openLaps[share.openLapAt[k]];
        const auto shortcutOf = [](const PenaltySheet& sheet) {
            return encodePenaltyShortcut(sheet.currentPenalty.investigationType, sheet.currentPenalty.penaltyType,
                                         sheet.currentPenalty.weight);
        };
        if (share.sheetAt[k] != DepartedShare::kNone) {
            row.hasCurrent = true;
            row.current = shortcutOf(penaltySheets[share.sheetAt[k]]);
        }
        if (share.postSheetAt[k] != DepartedShare::kNone) {
            row.hasPostRace = true;
            row.postRace = shortcutOf(postRacePenaltySheets[share.postSheetAt[k]]);
        }
    }
    // The share stands for the departed cars only while every split is above 0.
    for (const int32_t split : bestSplits)
        if (split <= 0) return false;

    std::vector<float>& drivingTimes = share.drivingTimes;
    std::vector<size_t>& drivingStart = share.drivingStart;
    drivingTimes.clear();
    drivingStart.clear();
    if (isRaceOrderedSessionType(sessionType)) {
        if (isRaceSession(sessionType)) {
            for (size_t g = 0; g < gridOrder.size(); ++g) {
                const int32_t k = index.exact(gridOrder[g]);
                if (k >= 0 && rows[static_cast<size_t>(k)].gridPosition < 0)
                    rows[static_cast<size_t>(k)].gridPosition = static_cast<int32_t>(g);
            }
        }
        drivingStart.assign(carCount + 1, 0);
        for (size_t k = 0; k < carCount; ++k)
            drivingStart[k + 1] = drivingStart[k] + carEntries[present[k]].drivers.size();
        drivingTimes.assign(drivingStart[carCount], 0.0f);
        for (size_t k = 0; k < carCount; ++k) {
            const size_t drivers = carEntries[present[k]].drivers.size();
            CarRow& row = rows[k];
            for (const size_t p : share.stintsAt[k]) {
                if (row.stintsSeen >= static_cast<int32_t>(drivers)) break;
                ++row.stintsSeen;
                const DriverStint& stint = driverStints[p];
                if (stint.driverIndex >= 0 && static_cast<size_t>(stint.driverIndex) < drivers)
                    drivingTimes[drivingStart[k] + static_cast<size_t>(stint.driverIndex)] =
                        static_cast<float>(stint.totalTime);
            }
            if (share.rulesAt[k] != DepartedShare::kNone) row.missingPitstops = specialRules[share.rulesAt[k]].pitCount;
        }
    }
    finishLeaderboard(board, *this, {rows, &present, bestSplits, drivingTimes, drivingStart}, sessionType,
                      addPostRaceTime, raceStart, true, &share.totals, share.order);
    return true;
}
