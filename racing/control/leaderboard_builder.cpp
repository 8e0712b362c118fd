// Turns the timing state into an ordered Leaderboard.
//
// The builder runs in every server step, over a session that can hold tens
// of thousands of closed laps, so it never reads them all: each car id's
// closed-lap figures (last lap, best lap, best splits, lap count) are kept
// and brought up to date with the laps closed since the last build. A build
// then makes short passes over the cars, the open laps, the penalty sheets,
// stints and special rules, sorts an index array over the per-car figures,
// and writes the lines in sorted order, into the lines of the board it is
// given so that their memory is reused from one step to the next.
// buildLeaderboardFromAllLaps (leaderboard_full_build.cpp) is the same
// build from every closed lap, the reference the kept figures are held to;
// both hand their gathered figures to fillLeaderboard for the rest.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "core/numeric.h"
#include "racing/control/leaderboard_parts.h"
#include "racing/control/official_timing.h"
#include "racing/vocab/timing_codes.h"

using namespace tqRacing;
using namespace leaderboardParts;

namespace {

// The number (from 0) of the car's first lap that ended after time t, or
// of its last lap when none did; -1 without laps.
int32_t lapNumberAt(const std::vector<double>& lapStamps, double t) {
    if (lapStamps.empty()) return -1;
    for (size_t k = 0; k < lapStamps.size(); ++k) {
        if (lapStamps[k] > t) return static_cast<int32_t>(k);
    }
    return static_cast<int32_t>(lapStamps.size()) - 1;
}

}  // namespace

CarTiming OfficialTiming::computeCarTiming(int32_t carId) const {
    const size_t sectors = static_cast<size_t>(std::max(sectorCount, 0));
    CarTiming timing;
    timing.bestSplits.assign(sectors, kNoLapTime);
    LapFigures figures;
    for (const Lap& lap : laps) {
        if (lap.carId == carId) addClosedLap(figures, timing.bestSplits.data(), sectors, lap);
    }
    for (const Lap& lap : openLaps) {
        if (lap.carId == carId) {
            figures.open = &lap;
            break;
        }
    }
    if (figures.last) timing.lastLap = *figures.last;
    if (figures.best) timing.bestLap = *figures.best;
    timing.lapCount = figures.lapCount;
    timing.currentLap = currentLapOf(figures);
    timing.splitCount = splitCountOf(figures);
    return timing;
}

void OfficialTiming::forgetClosedLaps() {
    noteWriteToAll();
    closedLapFigures_.clear();
    closedLapFigureIndex_.clear();
    foldedLaps_ = 0;
    lapsByCar_.clear();
    lapsIndexed_ = 0;
}

std::vector<Lap> OfficialTiming::timedLapsOf(int32_t carId) const {
    // A list that shrank was replaced: index it from its first lap.
    if (laps.size() < lapsIndexed_) {
        lapsByCar_.clear();
        lapsIndexed_ = 0;
    }
    for (; lapsIndexed_ < laps.size(); ++lapsIndexed_) lapsByCar_[laps[lapsIndexed_].carId].push_back(lapsIndexed_);
    std::vector<Lap> timed;
    const auto found = lapsByCar_.find(carId);
    if (found == lapsByCar_.end()) return timed;
    for (const size_t i : found->second)
        if (laps[i].carId == carId && laps[i].lapTime != kNoLapTime) timed.push_back(laps[i]);
    return timed;
}

void OfficialTiming::foldClosedLaps() const {
    // A list that shrank was replaced: start over from its first lap.
    if (laps.size() < foldedLaps_) {
        closedLapFigures_.clear();
        closedLapFigureIndex_.clear();
        foldedLaps_ = 0;
    }
    for (; foldedLaps_ < laps.size(); ++foldedLaps_) {
        const Lap& lap = laps[foldedLaps_];
        const auto [slot, added] = closedLapFigureIndex_.try_emplace(lap.carId, closedLapFigures_.size());
        if (added) closedLapFigures_.emplace_back();
        ClosedLapFigures& figures = closedLapFigures_[slot->second];
        figures.last = foldedLaps_;
        if (lap.lapTime != kNoLapTime) ++figures.lapCount;
        if (!countsForBest(lap)) continue;
        if (figures.best == kNoLap || lap.lapTime < figures.bestTime) {
            figures.best = foldedLaps_;
            figures.bestTime = lap.lapTime;
        }
        // Every split index the lap has; a build reads the first sectorCount.
        if (figures.bestSplits.size() < lap.splits.size()) figures.bestSplits.resize(lap.splits.size(), kNoLapTime);
        for (size_t j = 0; j < lap.splits.size(); ++j) {
            figures.bestSplits[j] = std::min(figures.bestSplits[j], lap.splits[j]);
        }
    }
}

const OfficialTiming::ClosedLapFigures* OfficialTiming::closedLapFiguresOf(int32_t carId) const {
    const auto found = closedLapFigureIndex_.find(carId);
    return found == closedLapFigureIndex_.end() ? nullptr : &closedLapFigures_[found->second];
}

Leaderboard OfficialTiming::buildLeaderboard(SessionType sessionType, bool addPostRaceTime,
                                             const TimestampStruct& raceStart, const std::vector<int32_t>& gridOrder,
                                             bool removeDisconnected) const {
    Leaderboard board;
    buildLeaderboard(board, sessionType, addPostRaceTime, raceStart, gridOrder, removeDisconnected);
    return board;
}

void OfficialTiming::buildLeaderboard(Leaderboard& board, SessionType sessionType, bool addPostRaceTime,
                                      const TimestampStruct& raceStart, const std::vector<int32_t>& gridOrder,
                                      bool removeDisconnected) const {
    foldClosedLaps();
    if (removeDisconnected && buildWithoutDeparted(board, sessionType, addPostRaceTime, raceStart, gridOrder)) return;

    const size_t sectors = static_cast<size_t>(std::max(sectorCount, 0));
    const size_t carCount = carEntries.size();
    const CarIndex index(carEntries);

    std::vector<CarRow> rows(carCount);
    std::vector<int32_t> bestSplits(carCount * sectors, kNoLapTime);

    for (size_t i = 0; i < carCount; ++i) {
        // The laps of an id belong to its first entry.
        const int32_t carId = carEntries[i].carId;
        if (index.exact(carId) != static_cast<int32_t>(i)) continue;
        const ClosedLapFigures* figures = closedLapFiguresOf(carId);
        if (!figures) continue;
        LapFigures& kept = rows[i].laps;
        kept.last = figures->last == kNoLap ? nullptr : &laps[figures->last];
        kept.best = figures->best == kNoLap ? nullptr : &laps[figures->best];
        kept.bestTime = figures->bestTime;
        kept.lapCount = figures->lapCount;
        const size_t known = std::min(figures->bestSplits.size(), sectors);
        std::copy_n(figures->bestSplits.begin(), known, bestSplits.begin() + static_cast<std::ptrdiff_t>(i * sectors));
    }
    fillLeaderboard(board, *this, index, rows, bestSplits, sessionType, addPostRaceTime, raceStart, gridOrder,
                    removeDisconnected);
    if (removeDisconnected) gatherDepartedShare(rows, bestSplits);
}

namespace {

// A reused line mostly holds the car it held in the build before, and the
// texts of its entry are most of a line: they are copied only when a member
// differs. Every member is compared (the entries' own operator== compares
// only what the leaderboard's change test needs); the size checks stop the
// build here when a member is added, so that it cannot be left out.
static_assert(sizeof(DriverEntry) == 176 && sizeof(CarEntry) == 168,
              "a member was added: compare it in sameDriver or sameCar");

bool sameDriver(const DriverEntry& a, const DriverEntry& b) {
    return a.driverCategory == b.driverCategory && a.nationality == b.nationality && a.firstName == b.firstName &&
           a.lastName == b.lastName && a.shortName == b.shortName && a.playerId == b.playerId && a.path == b.path;
}

bool sameCar(const CarEntry& a, const CarEntry& b) {
    if (a.carId != b.carId || a.raceNumber != b.raceNumber || a.carModel != b.carModel ||
        a.cupCategory != b.cupCategory || a.nationality != b.nationality || a.carGuid != b.carGuid ||
        a.teamGuid != b.teamGuid || a.isConnected != b.isConnected || a.ballastKg != b.ballastKg ||
        std::bit_cast<uint32_t>(a.restrictor) != std::bit_cast<uint32_t>(b.restrictor) ||
        a.drivers.size() != b.drivers.size())
        return false;
    for (size_t i = 0; i < a.drivers.size(); ++i)
        if (!sameDriver(a.drivers[i], b.drivers[i])) return false;
    return a.carGroup == b.carGroup && a.teamName == b.teamName && a.path == b.path;
}

}  // namespace

void leaderboardParts::fillLeaderboard(Leaderboard& board, const OfficialTiming& timing, const CarIndex& index,
                                       std::vector<CarRow>& rows, const std::vector<int32_t>& bestSplits,
                                       SessionType sessionType, bool addPostRaceTime, const TimestampStruct& raceStart,
                                       const std::vector<int32_t>& gridOrder, bool removeDisconnected) {
    const std::vector<CarEntry>& carEntries = timing.carEntries;
    const bool raceOrder = isRaceOrderedSessionType(sessionType);
    const bool useGrid = isRaceSession(sessionType);
    const size_t carCount = carEntries.size();

    for (const Lap& lap : timing.openLaps) {
        const int32_t i = index.exact(lap.carId);
        if (i >= 0 && !rows[static_cast<size_t>(i)].laps.open) rows[static_cast<size_t>(i)].laps.open = &lap;
    }
    // Shortcuts compare car ids as 16-bit values; the first sheet of a car decides.
    const auto takeShortcuts = [&](const std::vector<PenaltySheet>& sheets, bool CarRow::*has,
                                   PenaltyShortcut CarRow::*shortcut) {
        for (const PenaltySheet& sheet : sheets) {
            const int32_t i = index.by16(sheet.carId);
            if (i < 0 || rows[static_cast<size_t>(i)].*has) continue;
            CarRow& row = rows[static_cast<size_t>(i)];
            row.*has = true;
            row.*shortcut = encodePenaltyShortcut(sheet.currentPenalty.investigationType,
                                                  sheet.currentPenalty.penaltyType, sheet.currentPenalty.weight);
        }
    };
    takeShortcuts(timing.penaltySheets, &CarRow::hasCurrent, &CarRow::current);
    takeShortcuts(timing.postRacePenaltySheets, &CarRow::hasPostRace, &CarRow::postRace);

    // Driving times of all cars in one list: car i's start at drivingStart[i].
    std::vector<float> drivingTimes;
    std::vector<size_t> drivingStart;
    if (raceOrder) {
        if (useGrid) {
            for (size_t g = 0; g < gridOrder.size(); ++g) {
                const int32_t i = index.exact(gridOrder[g]);
                if (i >= 0 && rows[static_cast<size_t>(i)].gridPosition < 0) {
                    rows[static_cast<size_t>(i)].gridPosition = static_cast<int32_t>(g);
                }
            }
        }
        drivingStart.resize(carCount + 1, 0);
        for (size_t i = 0; i < carCount; ++i) drivingStart[i + 1] = drivingStart[i] + carEntries[i].drivers.size();
        drivingTimes.assign(drivingStart[carCount], 0.0f);
        for (const DriverStint& stint : timing.driverStints) {
            const int32_t i = index.exact(stint.carId);
            if (i < 0) continue;
            CarRow& row = rows[static_cast<size_t>(i)];
            const size_t drivers = carEntries[static_cast<size_t>(i)].drivers.size();
            if (row.stintsSeen >= static_cast<int32_t>(drivers)) continue;
            ++row.stintsSeen;
            if (stint.driverIndex >= 0 && static_cast<size_t>(stint.driverIndex) < drivers) {
                drivingTimes[drivingStart[static_cast<size_t>(i)] + static_cast<size_t>(stint.driverIndex)] =
                    static_cast<float>(stint.totalTime);
            }
        }
        std::vector<bool> hasRules(carCount, false);
        for (const SpecialRules& rules : timing.specialRules) {
            const int32_t i = index.exact(rules.carId);
            if (i < 0 || hasRules[static_cast<size_t>(i)]) continue;
            hasRules[static_cast<size_t>(i)] = true;
            rows[static_cast<size_t>(i)].missingPitstops = rules.pitCount;
        }
    }

    std::vector<size_t> order;
    finishLeaderboard(board, timing, {rows, nullptr, bestSplits, drivingTimes, drivingStart}, sessionType,
                      addPostRaceTime, raceStart, removeDisconnected, nullptr, order);
}

void leaderboardParts::finishLeaderboard(Leaderboard& board, const OfficialTiming& timing, BoardRows source,
                                         SessionType sessionType, bool addPostRaceTime,
                                         const TimestampStruct& raceStart, bool removeDisconnected,
                                         const DepartedTotals* departed, std::vector<size_t>& order) {
    const std::vector<CarEntry>& carEntries = timing.carEntries;
    const bool raceOrder = isRaceOrderedSessionType(sessionType);
    const size_t sectors = static_cast<size_t>(std::max(timing.sectorCount, 0));
    std::vector<CarRow>& rows = source.rows;
    const std::vector<int32_t>& bestSplits = source.bestSplits;
    const std::vector<float>& drivingTimes = source.drivingTimes;
    const std::vector<size_t>& drivingStart = source.drivingStart;
    const size_t carCount = rows.size();
    const auto entryOf = [&source](size_t row) -> size_t { return source.entryOf ? (*source.entryOf)[row] : row; };

    const std::vector<uint8_t>* fresh = source.fresh;
    for (size_t r = 0; r < carCount; ++r) {
        // A kept row holds its figures from the build before.
        if (fresh && !(*fresh)[r]) continue;
        CarRow& row = rows[r];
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

    // Cars that tie keep the order of their entries, so that a board
    // without the departed cars puts the others as a board with them does.
    const auto less = [&rows, raceOrder](size_t a, size_t b) {
        if (raceOrder ? raceOrderLess(rows[a], rows[b]) : bestLapOrderLess(rows[a], rows[b])) return true;
        return !(raceOrder ? raceOrderLess(rows[b], rows[a]) : bestLapOrderLess(rows[b], rows[a])) && a < b;
    };
    if (fresh && order.size() == carCount) {
        // The order of the build before, in which only the rows figured
        // anew may have moved: an insertion sort passes over it once and
        // moves each of them to its place. The order is total, so the
        // result is the one a full sort gives.
        for (size_t place = 1; place < carCount; ++place) {
            const size_t moving = order[place];
            size_t to = place;
            while (to > 0 && less(moving, order[to - 1])) {
                order[to] = order[to - 1];
                --to;
            }
            order[to] = moving;
        }
    } else {
        order.resize(carCount);
        std::iota(order.begin(), order.end(), size_t{0});
        std::sort(order.begin(), order.end(), less);
    }

    board.type = raceOrder ? 1 : 0;
    board.isWetSession = timing.isWetSession;
    board.bestlap = 0;
    board.bestSplits.assign(sectors, 0);
    // The totals count every car, also the ones whose lines are left out
    // below. The departed cars' share comes first: every split of the
    // board is then above 0 (the caller checks), so the least one wins
    // whatever the order.
    if (departed && departed->any) {
        board.bestSplits = departed->bestSplits;
        const bool departedFirst = order.empty() || bestLapOrderLess(departed->first, rows[order.front()]);
        if (raceOrder || departedFirst) board.bestlap = raceOrder ? departed->leastBestLap : departed->first.bestLapTime;
    }
    for (size_t place = 0; place < order.size(); ++place) {
        const size_t i = order[place];
        const int32_t* carSplits = bestSplits.data() + i * sectors;
        for (size_t j = 0; j < sectors; ++j) {
            if (carSplits[j] < board.bestSplits[j] || board.bestSplits[j] == 0) board.bestSplits[j] = carSplits[j];
        }
        const int32_t carBest = rows[i].bestLapTime;
        if (departed && departed->any) {
            if (raceOrder && carBest < board.bestlap) board.bestlap = carBest;
            if (!raceOrder && place == 0 && !bestLapOrderLess(departed->first, rows[i])) board.bestlap = carBest;
            continue;
        }
        if (place == 0 || (raceOrder && carBest < board.bestlap)) board.bestlap = carBest;
    }

    // Every field of a reused line is written: it may hold another car's.
    static const DriverEntry noDriver;
    const uint64_t entriesStamp = timing.entriesStamp();
    std::vector<LeaderboardLine>& lines = board.leaderBoardLines;
    // A line is copied, not moved, when the list grows: a board of every car
    // (thousands that left) takes its room at once.
    if (!removeDisconnected) lines.reserve(order.size());
    const std::vector<uint64_t>* stamps = source.stamps;
    if (stamps) {
        // Most lines are only looked at for their stamps, one cache line
        // each, far apart and out of the caches in a step: asked for at
        // once, their reads overlap.
        for (const LeaderboardLine& held : lines) {
            __builtin_prefetch(&held.copiedFromStamp);
            __builtin_prefetch(&held.builtStamp);
        }
    }
    size_t lineCount = 0;
    for (const size_t i : order) {
        const size_t entryIndex = entryOf(i);
        // A line that holds this row's figures, written from this entry, is
        // left as it is, unread. Rows with stamps are of cars on the server.
        if (stamps && lineCount < lines.size()) {
            if (lines[lineCount].holdsBuild((*stamps)[i], entriesStamp, entryIndex)) {
                ++lineCount;
                continue;
            }
        }
        const CarEntry& entry = carEntries[entryIndex];
        if (removeDisconnected && !entry.isConnected) continue;
        const CarRow& row = rows[i];
        const Lap& current = currentLapOf(row.laps);
        const Lap* last = row.laps.last;

        if (lineCount == lines.size()) lines.emplace_back();
        LeaderboardLine& line = lines[lineCount++];
        // A line copied from this entry under the same stamp holds it still;
        // its driver too when the driver index is the same.
        const bool copiedFromEntry = line.copiedFromStamp == entriesStamp && line.copiedFromEntry == entryIndex;
        const bool copiedDriver = copiedFromEntry && line.currentDriverIndex == current.driverId;
        if (!copiedFromEntry && !sameCar(line.car, entry)) line.car = entry;
        line.currentDriverIndex = current.driverId;
        const bool knownDriver = current.driverId >= 0 && static_cast<size_t>(current.driverId) < entry.drivers.size();
        const DriverEntry& driver = knownDriver ? entry.drivers[static_cast<size_t>(current.driverId)] : noDriver;
        if (!copiedDriver && !sameDriver(line.currentDriver, driver)) line.currentDriver = driver;
        line.copiedFromStamp = entriesStamp;
        line.copiedFromEntry = entryIndex;
        line.builtStamp = stamps ? (*stamps)[i] : 0;
        TimingData& timing = line.timing;
        timing.lastLap = last ? last->lapTime : kNoLapTime;
        if (last) {
            timing.lastSplits = last->splits;
        } else {
            timing.lastSplits.clear();
        }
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

        if (!raceOrder) {
            line.missingMandatoryPitstop = -1;
            line.driverTotalTimes.clear();
            continue;
        }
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
        line.driverTotalTimes.assign(drivingTimes.begin() + static_cast<std::ptrdiff_t>(drivingStart[i]),
                                     drivingTimes.begin() + static_cast<std::ptrdiff_t>(drivingStart[i + 1]));
    }
    lines.resize(lineCount);
}

LeaderboardJsonDump OfficialTiming::buildLeaderboardJsonDump(const ResultDumpHeader& header, bool addPostRaceTime,
                                                             const TimestampStruct& raceStart,
                                                             const std::vector<int32_t>& gridOrder) const {
    LeaderboardJsonDump dump = buildLeaderboardJsonDump(header, addPostRaceTime, raceStart, gridOrder, ClosedLaps());
    dump.laps.reserve(laps.size());
    for (const Lap& lap : laps) {
        LeaderboardJsonDumpLap& out = dump.laps.emplace_back();
        out.carId = lap.carId;
        out.driverIndex = lap.driverId;
        out.laptime = lap.lapTime;
        out.isValidForBest = lap.isValidForBest();
        out.splits = lap.splits;
    }
    return dump;
}

LeaderboardJsonDump OfficialTiming::buildLeaderboardJsonDump(const ResultDumpHeader& header, bool addPostRaceTime,
                                                             const TimestampStruct& raceStart,
                                                             const std::vector<int32_t>& gridOrder,
                                                             ClosedLaps closedLaps) const {
    return buildLeaderboardJsonDump(
        header, buildLeaderboard(static_cast<SessionType>(header.sessionType), addPostRaceTime, raceStart, gridOrder, false),
        std::move(closedLaps));
}

bool OfficialTiming::gridLeavesBoardAsBuilt(SessionType sessionType, const Leaderboard& board) {
    if (!isRaceSession(sessionType)) return true;
    int32_t withoutTiming = 0;
    for (const LeaderboardLine& line : board.leaderBoardLines) {
        if (line.timing.lastSplitId == -1 && ++withoutTiming > 1) return false;
    }
    return true;
}

LeaderboardJsonDump OfficialTiming::buildLeaderboardJsonDump(const ResultDumpHeader& header, Leaderboard sessionResult,
                                                             ClosedLaps closedLaps) const {
    LeaderboardJsonDump dump;
    dump.sessionType = sessionTypeShortText(header.sessionType, header.round);
    dump.trackName = header.trackName;
    dump.sessionIndex = header.sessionIndex;
    dump.raceWeekendIndex = header.raceWeekendIndex;
    dump.metaData = header.metaData;
    dump.serverName = header.serverName;
    dump.sessionResult = std::move(sessionResult);
    dump.closedLaps = std::move(closedLaps);

    // The lap ends of the cars with penalties only: the penalties name the
    // laps they fell in, and most cars of a long race have none.
    std::unordered_map<int32_t, std::vector<double>> lapStamps;
    for (const std::vector<PenaltySheet>* sheets : {&penaltySheets, &postRacePenaltySheets})
        for (const PenaltySheet& sheet : *sheets) lapStamps.try_emplace(sheet.carId);
    if (!lapStamps.empty()) {
        for (const Lap& lap : laps) {
            auto found = lapStamps.find(lap.carId);
            if (found != lapStamps.end()) found->second.push_back(lap.timestampMS);
        }
    }

    auto addPenalties = [&lapStamps](const std::vector<PenaltySheet>& sheets,
                                     std::vector<LeaderboardJsonDumpPenalty>& out) {
        for (const PenaltySheet& sheet : sheets) {
            const std::vector<double>& stamps = lapStamps.at(sheet.carId);
            auto add = [&](const Penalty& penalty) {
                LeaderboardJsonDumpPenalty& entry = out.emplace_back();
                entry.carId = sheet.carId;
                entry.driverIndex = penalty.driverIndex;
                entry.reason = getPenaltyReasonName(penalty.investigationType);
                entry.penalty = getPenaltyTypeName(penalty.penaltyType);
                entry.penaltyValue = penalty.weight;
                entry.violationInLap = lapNumberAt(stamps, penalty.assignedAtTimeMS);
                entry.clearedInLap = lapNumberAt(stamps, penalty.cleanedAtTimeMS);
            };
            for (const Penalty& penalty : sheet.history) add(penalty);
            if (sheet.currentPenalty.penaltyType != PenaltyType::None) add(sheet.currentPenalty);
        }
    };
    addPenalties(penaltySheets, dump.penalties);
    addPenalties(postRacePenaltySheets, dump.post_race_penalties);
    return dump;
}
