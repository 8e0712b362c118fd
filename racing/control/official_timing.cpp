// Cars, splits and laps of official timing, the session-over flags and the
// resets between sessions and weekends.
#include "racing/control/official_timing.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "core/log.h"

using namespace tqRacing;

OfficialTiming::OfficialTiming(int32_t sectors, float timeFactor)
    : sectorCount(sectors), penaltyTimeFactor(timeFactor) {}

// noteWriteToAll comes before the change because the sector count sizes every car's best splits.
void OfficialTiming::setTrackInfo(int32_t sectors, float timeFactor) {
    noteWriteToAll();
    sectorCount = sectors;
    penaltyTimeFactor = timeFactor;
}

// Returns the car's first open lap, or null. The car is noted as written because the caller can
// change the lap through the returned pointer.
Lap* OfficialTiming::findOpenLap(int32_t carId) {
    noteWrite(carId);
    for (Lap& lap : openLaps) {
        if (lap.carId == carId) return &lap;
    }
    return nullptr;
}

// One process-wide atomic counter serves every object and thread, so each call returns a new
// value; the first call returns 1.
uint64_t OfficialTiming::newEntriesStamp() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A new entries stamp is taken on every look-up, because the caller can change the entry through
// the pointer. The first entry with the id wins.
CarEntry* OfficialTiming::findCarEntry(int32_t carId) {
    noteWriteToAll();
    entriesStamp_ = newEntriesStamp();
    for (CarEntry& entry : carEntries) {
        if (entry.carId == carId) return &entry;
    }
    return nullptr;
}

// A car already listed is only marked connected again, keeping its other fields; a new car is
// appended with a new stamp. Both paths return true.
bool OfficialTiming::addCar(const CarEntry& entry) {
    noteWriteToAll();
    if (CarEntry* known = findCarEntry(entry.carId)) {
        known->isConnected = true;
        return true;
    }
    carEntries.push_back(entry);
    entriesStamp_ = newEntriesStamp();
    return true;
}

// The entry and all its records stay; only isConnected is cleared. An unknown id is logged and
// returns false.
bool OfficialTiming::disconnectCar(int32_t carId) {
    noteWriteToAll();
    CarEntry* entry = findCarEntry(carId);
    if (!entry) {
        logMessage(L"OfficialTiming::disconnectCar(%d) didn't find a car", carId);
        return false;
    }
    entry->isConnected = false;
    return true;
}

// change runs only when the car exists, and the return value tells the caller whether it ran.
bool OfficialTiming::updateCarEntry(int32_t carId, const std::function<void(CarEntry&)>& change) {
    noteWriteToAll();
    CarEntry* entry = findCarEntry(carId);
    if (!entry) {
        logMessage(L"OfficialTiming::updateCarEntry(%d) didn't find a car", carId);
        return false;
    }
    change(*entry);
    return true;
}

// Splits must arrive in order. With splits {31000, 29000} open, index 2 appends, index 1 replaces
// 29000, and index 3 or -1 is dropped. With no open lap, only index 0 is taken, and it opens one.
void OfficialTiming::addSplit(int32_t carId, int32_t driverIndex, int32_t splitTime, int32_t splitIndex,
                              double timestampMS, uint16_t flags) {
    noteWrite(carId);
    Lap* open = findOpenLap(carId);
    if (!open) {
        if (splitIndex != 0) {
            logMessage(L"WARNING: Creating a new unexpected open lap on splitIndex: %d", splitIndex);
            return;
        }
        Lap lap;
        // The lap stays open, with kNoLapTime and no fuel, until addLap closes it with the real
        // values.
        lap.lapTime = kNoLapTime;
        lap.splits.push_back(splitTime);
        lap.fuel = 0.0f;
        lap.carId = carId;
        lap.driverId = driverIndex;
        lap.flags = flags;
        lap.timestampMS = timestampMS;
        openLaps.push_back(std::move(lap));
        logMessage(L"CarID %d : new split on sector %d (%d)", carId, 0, splitTime);
        logMessage(L"Lap%ls", openLaps.back().toString().c_str());
        return;
    }

    const int32_t expected = static_cast<int32_t>(open->splits.size());
    if (splitIndex == expected) {
        open->splits.push_back(splitTime);
        open->driverId = driverIndex;
        open->timestampMS = timestampMS;
        open->flags = flags;
        logMessage(L"CarID %d : new split on sector %d (%d)", carId, splitIndex, splitTime);
        logMessage(L"Lap %ls", open->toString().c_str());
        return;
    }

    logMessage(L"WARNING: Unexpected split index %d, was expecting %d", splitIndex, expected);
    // A negative index names no split of the lap; it is dropped like one
    // from the future.
    if (splitIndex > expected || splitIndex < 0) {
        logError(L"Jumping this addSplit");
        return;
    }
    // A repeated index replaces that split and the driver, stamp and flags, but leaves the later
    // splits in place.
    open->splits[static_cast<size_t>(splitIndex)] = splitTime;
    open->driverId = driverIndex;
    open->timestampMS = timestampMS;
    open->flags = flags;
}

// Only the session-over bit of the car's last lap is carried into flags. No bit is ever cleared
// here.
void OfficialTiming::keepSessionOverFlag(uint16_t& flags, const LeaderboardLine& carLine) const {
    if (hasLapFlag(carLine.timing.lastLapFlags, LapStateFlags::IsSessionOver)) {
        flags |= lapFlagBit(LapStateFlags::IsSessionOver);
    }
}

// Decides whether the lap the car is closing ends its session. leaderLine is read only in a race
// whose time is over.
void OfficialTiming::updateSessionOverFlags(uint16_t& flags, double time, const LeaderboardLine& carLine,
                                            const LeaderboardLine& leaderLine, bool isRace, bool sessionTimeOver) {
    noteWrite(carLine.car.carId);
    const uint16_t sessionOver = lapFlagBit(LapStateFlags::IsSessionOver);
    const int32_t carId = carLine.car.carId;

    // Disqualification outranks every other case: both bits are set and the method returns, so no
    // stints end and no penalties convert.
    if (carLine.penaltyShortcut.isDisqualified()) {
        flags |= lapFlagBit(LapStateFlags::IsDisqualified) | sessionOver;
        return;
    }

    // A car whose last lap already ended its session stays ended and goes straight to
    // convertPendingPenalties, skipping the stint and special-rule steps.
    if (hasLapFlag(carLine.timing.lastLapFlags, LapStateFlags::IsSessionOver)) {
        flags |= sessionOver;
    } else if (!(isRace && sessionTimeOver)) {
        // Practice and qualifying: every lap completed after the session
        // time ends is the car's last.
        if (sessionTimeOver) {
            flags |= sessionOver;
        } else {
            flags &= static_cast<uint16_t>(~sessionOver);
        }
        return;
    } else {
        // Example: the leader is on 20 laps. A car on 20 gets the bit. A car on 19 takes it only
        // if the leader's last lap is already session-over.
        if (leaderLine.timing.lapCount <= carLine.timing.lapCount) {
            // The leader's own finishing lap, or a car on its lap.
            flags |= sessionOver;
        } else {
            const bool leaderFinished = hasLapFlag(leaderLine.timing.lastLapFlags, LapStateFlags::IsSessionOver);
            // A lapped car keeps running until the leader has taken the flag; its stints end only
            // after that.
            flags = static_cast<uint16_t>((flags & ~sessionOver) | (leaderFinished ? sessionOver : 0));
            if (!leaderFinished) return;
        }
        endDriverStints(carId, time);
        // When checkSpecialRules returns true, the car's pending penalties stay unconverted.
        if (checkSpecialRules(carId, carLine.currentDriverIndex, time)) return;
    }

    convertPendingPenalties(carId, time);
}

// Moves the car's first open lap into laps with the closing values and keeps the splits it
// gathered. With no open lap, nothing is recorded.
void OfficialTiming::addLap(int32_t carId, int32_t driverIndex, int32_t lapTime, double timestampMS, float fuel,
                            uint16_t flags) {
    noteWrite(carId);
    auto open = std::find_if(openLaps.begin(), openLaps.end(), [carId](const Lap& lap) { return lap.carId == carId; });
    if (open == openLaps.end()) {
        logMessage(L"WARNING: OfficialTiming::addLap no open lap found with carId: %d", carId);
        return;
    }
    Lap lap = std::move(*open);
    // The position is taken before the erase, while the iterator is still valid.
    const size_t position = static_cast<size_t>(open - openLaps.begin());
    openLaps.erase(open);
    openLapErased(position);
    lap.carId = carId;
    lap.driverId = driverIndex;
    lap.lapTime = lapTime;
    lap.timestampMS = timestampMS;
    lap.fuel = fuel;
    lap.flags = flags;
    // Marks the car as having a closed lap. departedCarsWithoutRecord and removeCars read this
    // mark.
    carsOnRecord_.insert(carId);
    logMessage(L"CarID %d : lap closed (%d)", carId, lapTime);
    logMessage(L"Lap%ls", lap.toString().c_str());
    laps.push_back(std::move(lap));

    // Serve window: each lap that is not an in-lap counts a pending
    // drive-through or stop-and-go down; the lap that reaches 0 disqualifies.
    if (hasLapFlag(flags, LapStateFlags::IsInLap)) return;
    // Only the car's first sheet is examined; every path inside the loop returns after it.
    for (PenaltySheet& sheet : penaltySheets) {
        if (sheet.carId != carId) continue;
        Penalty& current = sheet.currentPenalty;
        if (!current.needsServing()) return;
        // The weight can come from a client; the lowest int32 has no lap left
        // to count down and stays as it is.
        if (current.weight == std::numeric_limits<int32_t>::min()) return;
        // Example: a weight of 2 becomes 1 after one counted lap and 0 after the next. That lap
        // adds a disqualification stamped with its time.
        current.weight -= 1;
        if (current.weight == 0) {
            addPenalty(carId, current.driverIndex, current.investigationType, PenaltyType::Disqualified,
                       timestampMS, 0, true);
        }
        return;
    }
}

// Only a change from dry to wet counts. Once wet, or with wetness at most 0.1 or NaN, nothing
// changes and the call returns false. resetSession sets the flag back to false.
bool OfficialTiming::updateWetSession(float wetness) {
    if (isWetSession || !(wetness > 0.1f)) return false;
    ++changes_;
    isWetSession = true;
    return true;
}

// Clears every per-session list; forgetClosedLaps runs once laps is empty. With alsoCars, the
// entries and the on-record marks go as well, and a new stamp marks the entries as changed.
void OfficialTiming::resetSession(bool alsoCars) {
    noteWriteToAll();
    openLaps.clear();
    laps.clear();
    penaltySheets.clear();
    postRacePenaltySheets.clear();
    specialRules.clear();
    driverStints.clear();
    isWetSession = false;
    forgetClosedLaps();
    if (alsoCars) {
        carEntries.clear();
        carsOnRecord_.clear();
        entriesStamp_ = newEntriesStamp();
    }
}

void OfficialTiming::clearSessionData() { resetSession(false); }

// Keeps, in their order, only the entries whose id appears in connectedCarIds. An id outside 0 to
// 65535 never equals one of these 16-bit ids, so that car is purged. Kept cars lose their
// on-record mark too.
void OfficialTiming::resetWeekend(const std::vector<uint16_t>& connectedCarIds) {
    noteWriteToAll();
    clearSessionData();
    logMessage(L"Weekend reset, clearing entry list with %d entries", static_cast<int>(carEntries.size()));
    std::vector<CarEntry> kept;
    for (CarEntry& entry : carEntries) {
        const bool connected = std::find(connectedCarIds.begin(), connectedCarIds.end(), entry.carId) !=
                               connectedCarIds.end();
        if (connected) {
            logMessage(L"Car_id %d is still connected, keeping the entry", entry.carId);
            kept.push_back(std::move(entry));
        } else {
            logMessage(L"Purging car_id %d", entry.carId);
        }
    }
    carEntries = std::move(kept);
    carsOnRecord_.clear();
    entriesStamp_ = newEntriesStamp();
}

// A car counts only if it is disconnected, has closed no lap since the last reset, and is absent
// from onServer. The result follows entry order.
std::vector<int32_t> OfficialTiming::departedCarsWithoutRecord(const std::vector<int32_t>& onServer) const {
    std::vector<int32_t> departed;
    for (const CarEntry& entry : carEntries)
        if (!entry.isConnected && !isCarOnRecord(entry.carId) &&
            std::find(onServer.begin(), onServer.end(), entry.carId) == onServer.end())
            departed.push_back(entry.carId);
    return departed;
}

// An empty list returns before anything is noted. Otherwise every list drops the cars' records,
// and the stamp changes even if no id matched.
void OfficialTiming::removeCars(const std::vector<int32_t>& carIds) {
    if (carIds.empty()) return;
    const auto removed = [&carIds](int32_t carId) {
        return std::find(carIds.begin(), carIds.end(), carId) != carIds.end();
    };
    std::erase_if(carEntries, [&](const CarEntry& entry) { return removed(entry.carId); });
    std::erase_if(openLaps, [&](const Lap& lap) { return removed(lap.carId); });
    bool lapsRemoved = false;
    // Cars without an on-record mark leave laps untouched, so the copy of the closed laps is made
    // only when a listed car had one.
    for (const int32_t carId : carIds) lapsRemoved |= carsOnRecord_.erase(carId) != 0;
    if (lapsRemoved) {
        // The closed laps are rebuilt without theirs, and the leaderboard's
        // figures folded again from the laps that are left.
        tqRacing::LapLog kept;
        for (const Lap& lap : laps)
            if (!removed(lap.carId)) kept.push_back(lap);
        laps = std::move(kept);
        forgetClosedLaps();
    }
    std::erase_if(driverStints, [&](const DriverStint& stint) { return removed(stint.carId); });
    std::erase_if(specialRules, [&](const SpecialRules& rules) { return removed(rules.carId); });
    std::erase_if(penaltySheets, [&](const PenaltySheet& sheet) { return removed(sheet.carId); });
    std::erase_if(postRacePenaltySheets, [&](const PenaltySheet& sheet) { return removed(sheet.carId); });
    noteWriteToAll();
    entriesStamp_ = newEntriesStamp();
}
