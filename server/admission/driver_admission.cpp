// A driver's way from the chosen car to the reply.
//
// The entry list and bop.json set the car's handicap and may force its
// model; a reservation brings a returning player's car id and race number
// back. Then the driver either joins a car that is already on the server
// (a teammate's, or the player's own after a quick reconnect) or needs a
// new one. Only a new car is held to the car count, the pit slots, the race
// lock and the car group, and all of those are checked before anything is
// made, so a refused driver leaves no car, no timing entry and no
// reservation behind. The admitted driver gets message 11 with the
// welcome data, then the state of the other cars.
#include <algorithm>

#include "core/invariant.h"
#include "core/log.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/vocab/handicap_limits.h"
#include "racing/vocab/timing_codes.h"
#include "racing/records/car_group.h"
#include "server/admission/admission.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/wire/message_bodies.h"
#include "server/wire/message_ids.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/session_rules.h"
#include "server/weekend/weekend_part.h"

namespace {

// The cup category that a driver category drives in.
uint8_t cupCategoryFor(uint8_t driverCategory) {
    switch (driverCategory) {
        case 0: return 2;  // Am
        case 1: return 3;  // Silver
        case 2:
        case 3: return 0;  // Overall
        default: return 4;  // National
    }
}

// The class text of a car model in its timing entry.
const wchar_t* carGroupTextFor(int32_t model) {
    if (tqRacing::isGt4Model(model)) return L"GT4";
    if (model == 9 || model == 26) return L"Cup";
    if (model == 18) return L"ST";
    return L"GT3";
}

uint8_t sessionTypeOf(const RaceServer& server) { return server.process.sessionManager->getSessionState().sessionDef.sessionType; }

SessionPhase phaseAt(const RaceServer& server, double now) {
    return server.process.sessionManager->getSessionState().getPhase(now);
}

bool isRaceLocked(const RaceServer& server, double now) {
    const uint8_t type = sessionTypeOf(server);
    if (isSessionOfType(type, SessionType::Qualifying) && server.session.aftercareEndTime > 0) return true;
    if (!isRaceSession(type)) return false;
    if (server.config.settings.isRaceLocked) return true;
    return server.config.settings.isPrepPhaseLocked && phaseAt(server, now) == SessionPhase::PreSession;
}

// A new car's first split counts, except in a standing start.
bool firstSplitMarkerForNewCar(const RaceServer& server, double now) {
    return !isStandingStart(server.config.settings.formationLapType, server.weekend.season.realismRules.fastRollingStart,
                            server.process.sessionManager->getSessionState(), now);
}

void applyTrackBalance(const RaceServer& server, DriverRequest& request) {
    const int32_t model = request.carInfo.carModelType;
    for (const tqRacing::ServerAdditionalBoPEntry& line : server.config.additionalBoP.entries) {
        if (line.track != server.weekend.trackInfo.track || line.carModel != model) continue;
        request.ballastKg += line.ballastKg;
        request.restrictor += line.restrictor;
    }
    request.ballastKg = clampBallastKg(request.ballastKg);
    request.restrictor = clampRestrictor(request.restrictor);
}

void recognizeReconnect(const RaceServer& server, DriverRequest& request) {
    const std::wstring& playerId = request.connection.driverInfo.playerID;
    if (playerId.empty()) return;
    const int32_t model = request.carInfo.carModelType;
    for (const CarSlotReservation& reservation : server.weekend.carReservations) {
        if (reservation.playerId != playerId || reservation.carModel != model) continue;
        request.carId = reservation.carId;
        request.raceNumber = reservation.raceNumber;
        logMessageChannel(11, L"Recognized reconnect: carId %d, carModel %d, raceNumber #%d", request.carId, model,
                          request.raceNumber);
        return;
    }
}

// The car on the server that the driver joins instead of a new one: the
// first, in list order, that is the driver's team car or the driver's own
// car from before.
ConnectedCar* findCarToJoin(const RaceServer& server, const DriverRequest& request) {
    for (const auto& car : server.cars) {
        if (request.entryListId >= 0 && car->entryListId == request.entryListId) return car.get();
        if (request.carId >= 0 && car->carId == request.carId) return car.get();
    }
    return nullptr;
}

// Whether the driver joins the car beside the teammate who drives it. A
// team car whose driver is gone (the player's own older connection after a
// quick reconnect, or a teammate's dropped one) is taken over instead, or
// the driver would sit on a car that the next housekeeping pass removes.
bool joinsBesideItsDriver(const RaceServer& server, const ConnectedCar& car, const DriverRequest& request) {
    if (request.entryListId < 0 || car.entryListId != request.entryListId) return false;
    if (car.drivingConnectionID() == request.connection.connectionId) return false;
    return std::any_of(server.connections.begin(), server.connections.end(), [&car](const auto& c) {
        return c->connectionId == car.drivingConnectionID() && c->isAlive();
    });
}

// The entry list's grid position when it is free and on the grid, else a
// fallback. The driver's own car from before does not count as occupying.
int32_t placeOnGrid(RaceServer& server, const DriverRequest& request) {
    const int32_t wanted = request.gridPosition;
    if (wanted < 0) return server.getFallbackGridPosition();
    const bool occupied = std::any_of(server.cars.begin(), server.cars.end(), [&](const auto& car) {
        if (request.carId >= 0 && car->carId == request.carId) return false;
        return car->gridPosition == wanted;
    });
    if (occupied) {
        logError(L"EntryList defaultGridPosition %d for race number %d is already occupied. Please check the "
                 L"entrylist.json to have unique values, and/or don't mix defaultGridPosition with Qualifying sessions",
                 wanted, request.carInfo.raceNumber);
        return server.getFallbackGridPosition();
    }
    // Positions count from 0, so one equal to the pit count is off the grid.
    const int32_t pits = server.weekend.trackInfo.privatePitCount;
    if (wanted >= pits) {
        logError(L"EntryList defaultGridPosition %d for carId %d exceeded the track's pit counts %d", wanted,
                 request.carId, pits);
        return server.getFallbackGridPosition();
    }
    return wanted;
}

// Whether a driver who needs a new car (or, for the connection count, any
// entry-list driver) finds no room.
bool isServerFull(RaceServer& server, const DriverRequest& request, bool newCar, int pitSlot, int32_t gridPosition) {
    const int32_t carCount = static_cast<int32_t>(server.cars.size());
    const int32_t maxConnections = server.config.configuration.maxConnections;
    const int32_t pits =
        server.isPublicServer() ? server.weekend.trackInfo.publicPitCount : server.weekend.trackInfo.privatePitCount;
    if (pitSlot == -1) return true;
    if (request.entryItem.found()) {
        if (newCar && (carCount >= maxConnections || carCount >= pits)) return true;
        if (countAdmittedConnections(server) >= maxConnections) return true;
    } else if (newCar && carCount >= server.getMaxCarSlots(false)) {
        return true;
    }
    return newCar && gridPosition == -1;
}

// False when no car id is free: every one names a car of the weekend.
bool reserveCarSlot(RaceServer& server, DriverRequest& request) {
    CarSlotReservation reservation;
    reservation.playerId = request.connection.driverInfo.playerID;
    reservation.carId = server.takeNextCarId();
    if (reservation.carId == 0) return false;
    reservation.carModel = request.carInfo.carModelType;
    reservation.kicked = false;
    if (!request.raceNumberCandidates.empty())
        server.freeRaceNumberFromDepartedCars(request.raceNumberCandidates.front());
    reservation.raceNumber = chooseRaceNumber(request.raceNumberCandidates, server.weekend.carReservations);
    server.addCarReservation(reservation);
    request.carId = reservation.carId;
    request.raceNumber = reservation.raceNumber;
    logMessageChannel(11, L"Creating new car connection: carId %d, carModel %d, raceNumber #%d", reservation.carId,
                      reservation.carModel, reservation.raceNumber);
    request.entryItem.ifPresent([&](const tqRacing::ServerEntryListItem& item) {
        addTeamDriverReservations(server, reservation, item);
    });
    server.boundCarReservations();
    return true;
}

std::unique_ptr<ConnectedCar> buildCar(const DriverRequest& request, int pitSlot, int32_t gridPosition, bool marker) {
    return std::make_unique<ConnectedCar>(request.carInfo, static_cast<uint16_t>(request.carId),
                                          request.connection.connectionId, static_cast<uint8_t>(pitSlot),
                                          static_cast<uint8_t>(gridPosition), request.entryListId, marker,
                                          request.rating, static_cast<int16_t>(request.ballastKg), request.restrictor);
}

void addNewCar(RaceServer& server, DriverRequest& request, int pitSlot, int32_t gridPosition, double now) {
    const tqRacing::CarInfo& carInfo = request.carInfo;
    server.addCar(buildCar(request, pitSlot, gridPosition, firstSplitMarkerForNewCar(server, now)));

    tqRacing::CarEntry entry;
    entry.carId = request.carId;
    entry.raceNumber = request.raceNumber;
    entry.carModel = carInfo.carModelType;
    entry.cupCategory = carInfo.cupCategory;
    entry.carGroup = carGroupTextFor(carInfo.carModelType);
    entry.teamName = carInfo.teamName;
    entry.nationality = carInfo.nationality;
    entry.carGuid = carInfo.carGuid;
    entry.teamGuid = carInfo.teamGuid;
    entry.ballastKg = request.ballastKg;
    entry.restrictor = request.restrictor;
    int32_t driverCount = 1;
    if (!request.entryItem.ifPresent([&](const tqRacing::ServerEntryListItem& item) {
            entry.drivers = buildCarEntryDrivers(request.connection, item);
            driverCount = static_cast<int32_t>(item.drivers.size());
        }))
        entry.drivers.push_back(driverEntryFrom(request.connection.driverInfo));

    server.process.officialTiming->addCar(entry);
    server.recordCarStay(request.carId, request.connection.socket.getPeerAddress().address, now);
    tqRacing::EventRules rules;
    if (!server.weekend.season.events.empty()) rules = server.weekend.season.events.front().race.eventRules;
    server.process.officialTiming->addSpecialRules(rules, request.carId, driverCount);
    const int driverIndex = server.getCurrentDriverIndex(request.carId, request.entryItem);
    if (request.carId >= 0 && driverIndex >= 0) server.process.officialTiming->onDriverChange(request.carId, driverIndex, now);
    request.connection.driverSwapState = DriverSwapState::Driving;
}

void replaceOwnCar(RaceServer& server, DriverRequest& request, ConnectedCar& oldCar, int pitSlot,
                   int32_t gridPosition, double now) {
    // Without a free grid position the car keeps the one it had.
    if (gridPosition < 0) gridPosition = oldCar.gridPosition;
    server.replaceCar(oldCar, buildCar(request, pitSlot, gridPosition, firstSplitMarkerForNewCar(server, now)));
    request.connection.driverSwapState = DriverSwapState::Driving;
}

void completeAdmission(RaceServer& server, Connection& connection, int32_t carId) {
    BV_ASSERT(server.process.lobbyClient);
    server.process.lobbyClient->sendConnectedDrivers();
    int32_t replyCarId = carId;
    if (const ConnectedCar* car = server.findCar(carId); car && car->drivingConnectionID() != connection.connectionId) {
        logMessage(L"New team connection, spawning as spectator on the car (%d is driving atm)",
                   static_cast<int>(car->drivingConnectionID()));
        replyCarId = -1;
    }
    sendHandshakeResponse(server, connection, replyCarId);
    server.markCarRatingsChanged(true);
    sendExistingCarsToConnection(connection, server.cars, *server.process.officialTiming,
                                 isStintAccountingActive(server));
    server.notifyMonitorsOfAdmission(connection);
}

}  // namespace

bool admitDriver(RaceServer& server, DriverRequest& request, UDPPacket& packet) {
    Connection& connection = request.connection;
    const double now = *server.process.serverTime;
    tqRacing::CarInfo& carInfo = request.carInfo;
    carInfo.readFromPacket(packet);
    logMessageChannel(3, L"New connection request: id %d %s %s %s on car model %d",
                      static_cast<int>(connection.connectionId), connection.driverInfo.firstName.c_str(),
                      connection.driverInfo.lastName.c_str(), connection.driverInfo.playerID.c_str(),
                      static_cast<int>(carInfo.carModelType));
    carInfo.cupCategory = cupCategoryFor(connection.driverInfo.driverCategory);

    request.entryItem.ifPresent(
        [&](const tqRacing::ServerEntryListItem& item) { loadCustomCarForEntry(server, request, item); });
    applyTrackBalance(server, request);
    if (request.forcedCarModel >= 0) {
        logError(L"Player has entry list item with forced car model %d, but chose %d and is rejected [%s]",
                 request.forcedCarModel, static_cast<int>(carInfo.carModelType), joinerText(connection).c_str());
        return refuseConnection(connection, 11, 0, carInfo.carModelType, request.forcedCarModel);
    }
    // A number outside 1..999 is no wish at all.
    if (carInfo.raceNumber >= 1 && carInfo.raceNumber <= 999) request.raceNumberCandidates.push_back(carInfo.raceNumber);
    recognizeReconnect(server, request);

    // A driver who joins a car already on the server takes no new slot.
    ConnectedCar* joined = findCarToJoin(server, request);
    const bool newCar = joined == nullptr;
    int pitSlot = newCar ? server.getFreePitSlot() : leastUsedPitSlot(server);
    int32_t gridPosition = placeOnGrid(server, request);
    // Only a new car's room is made by removing a car: a joined car must
    // stay where it is.
    while (isServerFull(server, request, newCar, pitSlot, gridPosition) &&
           makeRoomFromUnassociated(server, connection, newCar, joined)) {
        pitSlot = newCar ? server.getFreePitSlot() : leastUsedPitSlot(server);
        gridPosition = placeOnGrid(server, request);
    }
    if (isServerFull(server, request, newCar, pitSlot, gridPosition)) {
        logMessageChannel(11, L"rejecting new connection, server is full [%s]", joinerText(connection).c_str());
        return refuseConnection(connection, 9, 0, static_cast<int32_t>(server.cars.size()),
                                server.getMaxCarSlots(false));
    }
    if (newCar && isRaceLocked(server, now)) {
        logError(L"Rejected driver, this server does not accept connections during race sessions, late qualy or "
                 L"locked preparation phase [%s]",
                 joinerText(connection).c_str());
        return refuseConnection(connection, 12, 1, 0, 0);
    }
    if (newCar && !tqRacing::carGroupAdmits(server.config.settings.carGroup, carInfo.carModelType)) {
        logError(L"Rejected driver, car model %d doesn't match group %s [%s]", static_cast<int>(carInfo.carModelType),
                 server.config.settings.carGroup.c_str(), joinerText(connection).c_str());
        return refuseConnection(connection, 1, 0, 0, 0);
    }

    if (request.carId == -1 && !reserveCarSlot(server, request)) {
        logMessageChannel(11, L"rejecting new connection, server is full: every car id names a car of the weekend [%s]",
                          joinerText(connection).c_str());
        return refuseConnection(connection, 9, 0, static_cast<int32_t>(server.cars.size()),
                                server.getMaxCarSlots(false));
    }
    // The car shows the number the server gave it, not only the one asked for.
    if (request.raceNumber >= 0) carInfo.raceNumber = request.raceNumber;

    if (newCar)
        addNewCar(server, request, pitSlot, gridPosition, now);
    else if (joinsBesideItsDriver(server, *joined, request))
        connection.driverSwapState = DriverSwapState::OnCar;
    else
        replaceOwnCar(server, request, *joined, pitSlot, gridPosition, now);

    connection.carId = request.carId;
    server.markDrivingChanged();
    server.process.officialTiming->updateCarEntry(request.carId,
                                                  applyBopToCarEntry(request.ballastKg, request.restrictor));
    completeAdmission(server, connection, request.carId);
    return true;
}

bool makeRoomFromUnassociated(RaceServer& server, const Connection& newcomer, bool removeCar,
                              const ConnectedCar* keep) {
    Connection* oldest = nullptr;
    for (const auto& connection : server.connections) {
        if (connection.get() == &newcomer || connection->state() != ConnectionState::Handshaking ||
            connection->passwordAccepted == 0 || connection->isServerMonitor || connection->udpAssociated)
            continue;
        if (keep && keep->drivingConnectionID() == connection->connectionId) continue;
        if (!oldest || connection->connectTime < oldest->connectTime) oldest = connection.get();
    }
    if (!oldest) return false;
    const double now = *server.process.serverTime;
    StrangerLimits& limits = server.process.strangerLimits;
    const uint32_t address = oldest->socket.getPeerAddress().address;
    if (limits.unassociatedEvictions.allow(now))
        logMessageChannel(11, L"Connection %d from %s has not associated its UDP in %d ms; closed to make room for "
                          L"connection %d",
                          static_cast<int>(oldest->connectionId), SocketAddress{address}.dottedAddress().c_str(),
                          static_cast<int>(now - oldest->connectTime), static_cast<int>(newcomer.connectionId));
    oldest->markDead();
    limits.chargeUnassociated(address, now);
    if (removeCar) server.removeCarsWithoutDrivingConnection();
    return true;
}

int32_t countAdmittedConnections(const RaceServer& server) {
    return static_cast<int32_t>(std::count_if(server.connections.begin(), server.connections.end(), [](const auto& c) {
        return c->passwordAccepted != 0 && c->state() != ConnectionState::Dead;
    }));
}

bool isStintAccountingActive(const RaceServer& server) {
    return !server.weekend.season.events.empty() &&
           server.weekend.season.events.front().race.eventRules.driverStintTimeSec > 0;
}

void sendHandshakeResponse(RaceServer& server, Connection& connection, int32_t carId) {
    UDPPacket response;
    server.buildHandshakeResponse(response, carId, connection.connectionId, connection.getTimeOffset());
    response.sendOverTCP(connection.socket);
    logMessage(L"Sent handshake response for car %d connection %d with %d bytes", carId,
               static_cast<int>(connection.connectionId), static_cast<int>(response.getSize()));
}

void RaceServer::buildHandshakeResponse(UDPPacket& packet, int32_t carId, uint16_t connectionId, int32_t timeOffset) {
    packet.write<uint8_t>(GameMessage::BVP_CONNECTION_ACCEPTED);
    packet.write<uint16_t>(config.configuration.udpPort);
    packet.write<uint8_t>(config.configuration.realtimeUpdateRate);
    packet.write<uint16_t>(connectionId);
    writeInitData(packet, carId, connectionId, timeOffset);
}

void sendExistingCarsToConnection(Connection& connection, const std::vector<std::unique_ptr<ConnectedCar>>& cars,
                                  const OfficialTiming& officialTiming, bool stintsActive) {
    for (const auto& car : cars) {
        if (car->carId == connection.carId) continue;
        UDPPacket system;
        system.write<uint8_t>(GameMessage::BVP_CAR_SYSTEM_UPDATE);
        writeCarSystemUpdate(system, car->carId, car->carSystem);
        system.sendOverTCP(connection.socket);

        tqRacing::DriverStint stint(car->carId, 0);
        if (!stintsActive || !officialTiming.getDriverStint(car->carId, stint) || !stint.startingTime.isSet) continue;
        UDPPacket stintStart;
        stintStart.write<uint8_t>(GameMessage::BVP_DRIVER_STINT_RESET);
        stintStart.write<uint16_t>(car->carId);
        stintStart.write<uint8_t>(1);
        stintStart.write<double>(connection.serverToClientTime(stint.startingTime.value));
        stintStart.sendOverTCP(connection.socket);
    }
}
