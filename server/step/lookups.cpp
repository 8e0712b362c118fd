// The lookups of connections and cars that the handlers share, the effective number of car slots and the report of the
// cars' starting states. A lookup that misses answers empty; the id
// lookups also log it, since a handler asking for an id expects it to be
// there.
#include <algorithm>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "racing/control/session_manager.h"
#include "racing/vocab/timing_codes.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/config/configuration_part.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

namespace {

// The upper bound a public server's car slots are cut to in getMaxCarSlots, before the rating cut.
constexpr int32_t kPublicCarSlotLimit = 30;

// The slots that a public server's rating requirements allow: 10, plus up
// to 3 for track medals and a quarter of the safety rating.
int32_t slotsAllowedByRating(int32_t trackMedals, int32_t safetyRating) {
    // Medals outside 0 to 3 are clamped, so a requirement of 5 counts as 3 and a negative one as
    // 0.
    const float medals = static_cast<float>(std::clamp(trackMedals, 0, 3));
    // A negative safety requirement adds nothing; 70 adds 17.5.
    const float safety = safetyRating < 0 ? 0.0f : static_cast<float>(safetyRating) * 0.25f;
    // The sum is truncated: 3 medals and 70 safety give 3 + 10 + 17.5 = 30.5, so 30 slots; no
    // requirements give 10.
    return static_cast<int32_t>(medals + 10.0f + safety);
}

}  // namespace

std::vector<Connection*> RaceServer::getConnectedConnections() {
    std::vector<Connection*> alive;
    const std::vector<WaitingMark>& marks = syncedWaitingMarks();
    // marks[i] is read for each index of connections, so the synced marks must line up with
    // connections one to one.
    for (size_t i = 0; i < connections.size(); ++i)
        if (!marks[i].unadmitted && connections[i]->isAlive()) alive.push_back(connections[i].get());
    return alive;
}

std::vector<Connection*> RaceServer::getConnectionsForCar(int32_t carId) {
    std::vector<Connection*> onCar;
    for (const auto& connection : connections)
        if (connection->isAlive() && connection->carId == carId) onCar.push_back(connection.get());
    return onCar;
}

uint64_t RaceServer::udpAddressKey(const Connection& connection) {
    // The address fills the bits above the low 16 and the port is ORed into them.
    return uint64_t{connection.udpAddress.address} << 16 | connection.udpAddress.port;
}

uint64_t RaceServer::carIdKey(const ConnectedCar& car) { return car.carId; }

ConnectedCar* RaceServer::findCar(int32_t carId) {
    // A car's id is 16 bits: no other number names a car.
    if (carId < 0 || carId > UINT16_MAX) return nullptr;
    // The cast is safe here because the range check above has already ruled out negative ids.
    return carsById_.find(cars, static_cast<uint64_t>(carId));
}

Connection* RaceServer::findConnectionAtUdpAddress(const SocketAddress& address) {
    // The key is built the same way as udpAddressKey, with the address above the low 16 bits and
    // the port ORed in.
    return connectionsByUdpAddress_.find(connections, uint64_t{address.address} << 16 | address.port);
}

ConnectedCar* RaceServer::getConnectedCarByCarIndex(uint16_t carId) {
    ConnectedCar* car = findCar(carId);
    // Unlike findCar, a miss here is logged on channel 11 before the null is returned.
    if (!car) logErrorChannel(11, L"getConnectedCarByCarIndex (%d) returned nullptr", static_cast<int>(carId));
    return car;
}

Connection* RaceServer::getConnectionByConnectionID(uint16_t connectionId) {
    for (const auto& connection : connections)
        if (connection->isAlive() && connection->connectionId == connectionId) return connection.get();
    // Reached only when no live connection has the id; a dead one with it is skipped.
    logErrorChannel(11, L"getConnectionByConnectionID couldn't find connection_id %d", static_cast<int>(connectionId));
    return nullptr;
}

int32_t RaceServer::getMaxCarSlots(bool log) {
    int32_t slots = config.settings.maxCarSlots;
    // A maxConnections of 0 is treated as 1, so such a server ends with at most one slot.
    const int32_t maxConnections = config.configuration.maxConnections == 0 ? 1 : config.configuration.maxConnections;
    if (slots > maxConnections) {
        if (log)
            logMessage(L"maxConnections %d is smaller than maxCarSlots %d, reducing car slots to %d", maxConnections,
                       slots, maxConnections);
        slots = maxConnections;
    }

    const bool isPublic = isPublicServer();
    // The cuts apply in order: connections, then the 30-car limit and the rating for public
    // servers, then the pits. For example, 26 slots with no medals and 20 safety become 10 + 5 =
    // 15, and 20 public pits leave 15.
    if (isPublic) {
        if (slots > kPublicCarSlotLimit) {
            if (log)
                logMessage(L"maxCarSlots %d exceed the global maximum of 30 cars for public MP, reducing car slots to 30",
                           slots);
            slots = kPublicCarSlotLimit;
        }
        const int32_t allowed =
            slotsAllowedByRating(config.settings.trackMedalsRequirement, config.settings.safetyRatingRequirement);
        if (slots > allowed) {
            if (log)
                logMessageChannel(11,
                                  L"maxCarSlots %d exceeds the allowed slots by Rating requirement (%d). Add Track "
                                  L"Medal and Safety Rating Requirements to gain up to 30 slots (3 TM + 70 SA)",
                                  slots, allowed);
            slots = allowed;
        }
    }

    // The pit count is taken for the same public or private mode the rating cut used.
    const int32_t pits = isPublic ? weekend.trackInfo.publicPitCount : weekend.trackInfo.privatePitCount;
    if (slots > pits) {
        if (log)
            logMessageChannel(11, L"maxCarSlots %d exceeds the pit count for %s. Setting car slots to %d", slots,
                              weekend.trackInfo.track.c_str(), pits);
        slots = pits;
    }
    return slots;
}

std::wstring RaceServer::describeStartStates(double now, int32_t callerCarId,
                                             const std::vector<std::unique_ptr<ConnectedCar>>& cars,
                                             const SessionManager& sessionManager) {
    std::wostringstream text;
    // Without fixed, this is two significant digits, so a spline position of 0.456 prints as 46.
    text << std::setprecision(2);
    const ConnectedCar* reference = nullptr;
    for (const auto& car : cars) {
        // The bytes print as numbers: a location of 1 is "1", not a control character.
        text << L"car #" << car->carInfo.raceNumber << L"|" << static_cast<int>(car->gridPosition) << L"|"
             << static_cast<int>(car->location) << L'@' << car->splinePosition * 100.0f << L".";
        if (car->carId == callerCarId) text << L" (you)";
        // The first car becomes the reference. A later car with a lower grid position takes over
        // as lead unless its location is 1; in that case it is marked !Track and the reference
        // stays.
        if (!reference) {
            text << L": init";
            reference = car.get();
        } else if (car->gridPosition < reference->gridPosition) {
            if (car->location == 1) {
                text << L": !Track";
            } else {
                text << L": lead";
                reference = car.get();
            }
        }
        // The split-marker digit follows the state text directly, or the dot when there is no
        // state text.
        text << (car->firstSplitMarker() ? 1 : 0) << L"\n";
    }
    text << L"Starts: " << sessionManager.formationTriggerNormalizedRangeStart * 100.0f << L" "
         << sessionManager.greenFlagTriggerRandomPoint * 100.0f << L"\n";
    // The message is printed only when there are no cars; any first car becomes the reference.
    if (cars.empty()) text << L"no lead_car!\n";
    text << sessionPhaseToString(sessionManager.getSessionState().getPhase(now));
    return text.str();
}
