// Where a new car goes: its pit slot, its grid position and its race
// number, and which of a car's drivers is at the wheel.
#include <algorithm>

#include "core/log.h"
#include "server/admission.h"
#include "server/race_server.h"

namespace {

// Each candidate race number is also tried with 1 to 9 added. Every candidate is tried at one
// offset before the next offset is tried.
constexpr int kRaceNumberOffsets = 10;
constexpr int32_t kMaxRaceNumber = 999;

bool isReservedNumber(const std::vector<CarSlotReservation>& reservations, int64_t number) {
    return std::any_of(reservations.begin(), reservations.end(),
                       [number](const CarSlotReservation& r) { return r.raceNumber == number; });
}

}  // namespace

// Counts the cars in each public pit slot and returns the emptiest one, the lowest index on a tie.
// A car whose slot is past the public count is not counted. With 3 slots and cars in 0, 0 and 1
// the counts are {2, 1, 0}, so slot 2 is returned. With no public pits it returns 0.
int leastUsedPitSlot(const RaceServer& server) {
    const int32_t slots = server.trackInfo.publicPitCount;
    if (slots <= 0) return 0;
    std::vector<int32_t> carsPerSlot(static_cast<size_t>(slots), 0);
    for (const auto& car : server.cars)
        if (car->pitSlot < slots) ++carsPerSlot[car->pitSlot];
    return static_cast<int>(std::min_element(carsPerSlot.begin(), carsPerSlot.end()) - carsPerSlot.begin());
}

int RaceServer::getFreePitSlot() {
    // Slots are shared once each has a car, so a private server can hold
    // more cars than the track has pit boxes.
    const int32_t cap = isPublicServer() ? trackInfo.publicPitCount : trackInfo.privatePitCount;
    // The cap is a count of cars, not of free slots. At or above it, the caller gets -1.
    if (static_cast<int32_t>(cars.size()) < cap) return leastUsedPitSlot(*this);
    logError(L"Couldn't find a free pit slot");
    return -1;
}

// With no cars the highest is -1, so position 0 is returned. Otherwise it returns the one after
// the highest, while that stays below the larger pit count. With 20 positions and a car at 19, the
// search walks down from 19 to the highest position no car holds, or gives -1 when all are taken.
int RaceServer::getFallbackGridPosition() {
    const int32_t positions = std::max(trackInfo.publicPitCount, trackInfo.privatePitCount);
    int32_t highest = -1;
    for (const auto& car : cars) highest = std::max<int32_t>(highest, car->gridPosition);
    if (highest < positions - 1) return highest + 1;

    logError(L"Couldn't find a free pit slot after the highest assigned one (%d, pits %d, cars %d); will assign one "
             L"in between",
             highest, positions, static_cast<int>(cars.size()));
    for (int32_t position = positions - 1; position >= 0; --position) {
        const bool taken = std::any_of(cars.begin(), cars.end(),
                                       [position](const auto& car) { return car->gridPosition == position; });
        if (taken) continue;
        logError(L"Assigned fallback grid position %d", position);
        return position;
    }
    logError(L"Couldn't find a free grid position, player can't join");
    return -1;
}

// With candidates {7, 12} and 7 reserved, offset 0 gives 12. Only when every candidate plus 0 to 9
// is reserved or outside 1..INT32_MAX does it take the lowest unreserved number from 1 to 999.
// When even those are all reserved, it gives 999.
int32_t chooseRaceNumber(const std::vector<int64_t>& candidates, const std::vector<CarSlotReservation>& reservations) {
    for (int offset = 0; offset < kRaceNumberOffsets; ++offset) {
        for (const int64_t candidate : candidates) {
            const int64_t number = candidate + offset;
            if (number > 0 && number <= INT32_MAX && !isReservedNumber(reservations, number))
                return static_cast<int32_t>(number);
        }
    }
    for (int32_t number = 1; number <= kMaxRaceNumber; ++number) {
        if (isReservedNumber(reservations, number)) continue;
        logError(L"Used fallback race number %d", number);
        return number;
    }
    logErrorChannel(3, L"Server ran out of racing numbers to use, defaulting to 999");
    return kMaxRaceNumber;
}

// Returns 0 without an entry-list item. Otherwise it returns the index, among the item's drivers,
// of the player on the car's driving connection. It returns -1, logged, when the car, that
// connection or its player id is missing, or when the player is not among the drivers.
int RaceServer::getCurrentDriverIndex(int32_t carId, const OptionalEntryListItem& entryItem) {
    if (!entryItem.found()) return 0;
    const ConnectedCar* car = findCar(carId);
    const Connection* driving = nullptr;
    if (car) {
        const auto it = std::find_if(connections.begin(), connections.end(), [car](const auto& connection) {
            return connection->connectionId == car->drivingConnectionID;
        });
        if (it != connections.end()) driving = it->get();
    }
    int index = -1;
    entryItem.ifPresent([&](const tqRacing::ServerEntryListItem& item) {
        if (!driving || driving->driverInfo.playerID.empty()) return;
        for (size_t i = 0; i < item.drivers.size(); ++i) {
            if (item.drivers[i].playerID != driving->driverInfo.playerID) continue;
            index = static_cast<int>(i);
            return;
        }
    });
    if (index < 0) logError(L"Couldn't locate current driver index for car %d", carId);
    return index;
}
