// Where a new car goes: its pit slot, its grid position and its race
// number, and which of a car's drivers is at the wheel. The weekend's car
// slot book (the reservations and the last car id) changes only here.
#include <algorithm>

#include "core/invariant.h"
#include "core/log.h"
#include "racing/control/official_timing.h"
#include "racing/control/weekend_results.h"
#include "server/admission/admission.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

namespace {

constexpr int kRaceNumberOffsets = 10;
constexpr int32_t kMaxRaceNumber = 999;
constexpr uint16_t kFirstCarId = 1001;
// 65535 is left out: as 16 bits on the wire it is the -1 of "no car".
constexpr uint16_t kLastCarId = 65534;

// The race numbers of the reservations, sorted once per choice, so that
// each candidate costs a binary search instead of a pass over them all.
class ReservedNumbers {
public:
    explicit ReservedNumbers(const std::vector<CarSlotReservation>& reservations) {
        numbers_.reserve(reservations.size());
        for (const CarSlotReservation& r : reservations) numbers_.push_back(r.raceNumber);
        std::sort(numbers_.begin(), numbers_.end());
    }
    bool contains(int64_t number) const {
        return number >= INT32_MIN && number <= INT32_MAX &&
               std::binary_search(numbers_.begin(), numbers_.end(), static_cast<int32_t>(number));
    }

private:
    std::vector<int32_t> numbers_;
};

// Whether a reservation may make room for a newer one: its player is not
// connected, and, on the first pass, it does not carry a kick.
bool mayEvict(const CarSlotReservation& reservation, const std::vector<std::wstring>& connectedPlayers,
              bool evenKicked) {
    if (reservation.kicked && !evenKicked) return false;
    if (reservation.playerId.empty()) return true;
    return !std::binary_search(connectedPlayers.begin(), connectedPlayers.end(), reservation.playerId);
}

}  // namespace

uint16_t WeekendPart::takeNextCarId(const std::vector<std::unique_ptr<ConnectedCar>>& cars,
                                    const OfficialTiming& timing) {
    // Car ids count up from 1001 to 65534 and then start again at 1001.
    // After the wrap an id can still belong to a car on the server, be kept
    // in a reservation for a player who comes back, or name a car of this
    // weekend in the timing or in a stored result; two cars with one id
    // would share their updates, and a new car would take over the timing
    // entry (name, race number, laps) of one that left. So every id in use
    // is skipped, and the next free one is taken.
    std::vector<bool> inUse(size_t{kLastCarId} + 1, false);
    const auto hold = [&inUse](int32_t carId) {
        if (carId >= 0 && carId <= kLastCarId) inUse[static_cast<size_t>(carId)] = true;
    };
    for (const auto& car : cars) hold(car->carId);
    for (const CarSlotReservation& r : carReservations) hold(r.carId);
    for (const tqRacing::CarEntry& entry : timing.carEntries) hold(entry.carId);
    BV_ASSERT(weekendResults);
    for (const tqRacing::SessionRes& result : weekendResults->storedResults())
            for (const tqRacing::LeaderboardLine& line : result.snapShot.leaderBoardLines) hold(line.car.carId);
    uint16_t id = nextCarId;
    for (int tries = 0; tries <= kLastCarId - kFirstCarId; ++tries) {
        id = id < kFirstCarId || id >= kLastCarId ? kFirstCarId : static_cast<uint16_t>(id + 1);
        if (inUse[id]) continue;
        nextCarId = id;
        return id;
    }
    return 0;
}

void WeekendPart::addReservation(const CarSlotReservation& reservation) { carReservations.push_back(reservation); }

void WeekendPart::markKicked(const std::wstring& playerId) {
    if (playerId.empty()) return;
    for (CarSlotReservation& reservation : carReservations) {
        if (reservation.playerId != playerId) continue;
        reservation.kicked = true;
        return;
    }
}

void WeekendPart::clearCarSlots() {
    carReservations.clear();
    carStays.clear();
    nextCarId = 1000;
}

void WeekendPart::pruneReservations(const std::vector<std::unique_ptr<ConnectedCar>>& cars) {
    pruneCarReservations(carReservations, cars);
    // The timing keeps only the cars on the server past a weekend reset.
    std::erase_if(carStays, [&cars](const auto& stay) {
        return std::none_of(cars.begin(), cars.end(), [&stay](const auto& car) { return car->carId == stay.first; });
    });
}

void WeekendPart::releaseCarSlots(const std::vector<int32_t>& carIds) {
    for (const int32_t carId : carIds) carStays.erase(carId);
    std::erase_if(carReservations, [&carIds](const CarSlotReservation& reservation) {
        return !reservation.kicked && std::find(carIds.begin(), carIds.end(), reservation.carId) != carIds.end();
    });
}

void WeekendPart::boundReservations(const std::vector<std::unique_ptr<Connection>>& connections) {
    auto& reservations = carReservations;
    if (reservations.size() <= kMaxCarReservations) return;
    std::vector<std::wstring> connectedPlayers;
    for (const auto& connection : connections)
        if (connection->isAlive() && !connection->driverInfo.playerID.empty())
            connectedPlayers.push_back(connection->driverInfo.playerID);
    std::sort(connectedPlayers.begin(), connectedPlayers.end());
    // The oldest go first; a kick is given up only when nothing else can go.
    for (const bool evenKicked : {false, true}) {
        size_t excess = reservations.size() - kMaxCarReservations;
        size_t kept = 0;
        for (size_t i = 0; i < reservations.size(); ++i) {
            if (excess > 0 && mayEvict(reservations[i], connectedPlayers, evenKicked)) {
                --excess;
                continue;
            }
            if (kept != i) reservations[kept] = std::move(reservations[i]);
            ++kept;
        }
        reservations.resize(kept);
        if (reservations.size() <= kMaxCarReservations) return;
    }
}

int leastUsedPitSlot(const RaceServer& server) {
    const int32_t slots = server.weekend.trackInfo.publicPitCount;
    if (slots <= 0) return 0;
    std::vector<int32_t> carsPerSlot(static_cast<size_t>(slots), 0);
    for (const auto& car : server.cars)
        if (car->pitSlot < slots) ++carsPerSlot[car->pitSlot];
    return static_cast<int>(std::min_element(carsPerSlot.begin(), carsPerSlot.end()) - carsPerSlot.begin());
}

int RaceServer::getFreePitSlot() {
    // Slots are shared once each has a car, so a private server can hold
    // more cars than the track has pit boxes.
    const int32_t cap = isPublicServer() ? weekend.trackInfo.publicPitCount : weekend.trackInfo.privatePitCount;
    if (static_cast<int32_t>(cars.size()) < cap) return leastUsedPitSlot(*this);
    logError(L"Couldn't find a free pit slot");
    return -1;
}

int RaceServer::getFallbackGridPosition() {
    const int32_t positions = std::max(weekend.trackInfo.publicPitCount, weekend.trackInfo.privatePitCount);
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

int32_t chooseRaceNumber(const std::vector<int64_t>& candidates, const std::vector<CarSlotReservation>& reservations) {
    const ReservedNumbers reserved(reservations);
    for (int offset = 0; offset < kRaceNumberOffsets; ++offset) {
        for (const int64_t candidate : candidates) {
            const int64_t number = candidate + offset;
            if (number > 0 && number <= INT32_MAX && !reserved.contains(number)) return static_cast<int32_t>(number);
        }
    }
    for (int32_t number = 1; number <= kMaxRaceNumber; ++number) {
        if (reserved.contains(number)) continue;
        logError(L"Used fallback race number %d", number);
        return number;
    }
    logErrorChannel(3, L"Server ran out of racing numbers to use, defaulting to 999");
    return kMaxRaceNumber;
}

int RaceServer::getCurrentDriverIndex(int32_t carId, const OptionalEntryListItem& entryItem) {
    if (!entryItem.found()) return 0;
    const ConnectedCar* car = findCar(carId);
    const Connection* driving = nullptr;
    if (car) {
        const auto it = std::find_if(connections.begin(), connections.end(), [car](const auto& connection) {
            return connection->connectionId == car->drivingConnectionID();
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

void RaceServer::markPlayerKicked(const std::wstring& playerId) { weekend_.markKicked(playerId); }

uint16_t RaceServer::takeNextCarId() { return weekend_.takeNextCarId(cars, *process.officialTiming); }

void RaceServer::addCarReservation(const CarSlotReservation& reservation) { weekend_.addReservation(reservation); }

void RaceServer::boundCarReservations() { weekend_.boundReservations(connections); }

void RaceServer::releaseCarSlots(const std::vector<int32_t>& carIds) { weekend_.releaseCarSlots(carIds); }

void RaceServer::recordCarStay(int32_t carId, uint32_t address, double now) {
    weekend_.carStays.insert_or_assign(carId, CarStay{address, now, -1.0});
}

void RaceServer::noteCarLeft(int32_t carId, double now) {
    if (const auto stay = weekend_.carStays.find(carId); stay != weekend_.carStays.end()) stay->second.leftAt = now;
}

void pruneCarReservations(std::vector<CarSlotReservation>& reservations,
                          const std::vector<std::unique_ptr<ConnectedCar>>& cars) {
    std::erase_if(reservations, [&cars](const CarSlotReservation& reservation) {
        return std::none_of(cars.begin(), cars.end(), [&reservation](const std::unique_ptr<ConnectedCar>& car) {
            return static_cast<int32_t>(car->carId) == reservation.carId;
        });
    });
}
