// Driver swaps: a car of the entry list with several drivers, all of whom
// may be connected at once. One connection drives the car; the others sit
// on the same car id without driving (swap state 2). The clients of the
// car's drivers learn every driver's state through message 71 (after each
// change and every 10 s); the driving client asks for a hand-over (74 type
// 3 marks the chosen driver as requested) and then executes it (72): the
// car moves to the new driver's connection, which gets the old client's
// payload, and both clients get the car's balance of performance (83).
// The player command "&swap n" only asks the driving client to start the
// hand-over (89).
//
// A car is only ever handed to a live connection of its own team: one of
// the car's connections whose player is the chosen driver of its entry.
#include <algorithm>

#include "core/log.h"
#include "racing/vocab/timing_codes.h"
#include "racing/control/official_timing.h"
#include "server/clients/car_bodies.h"
#include "server/messages/command_words.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/wire/message_bodies.h"
#include "server/wire/message_ids.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/messages/tcp_messages.h"
#include "server/wire/wire_time.h"

namespace {

// Request types of message 74.
constexpr uint8_t kRequestOnCar = 2;
constexpr uint8_t kRequestSwap = 3;
constexpr uint8_t kRequestClientState = 4;

// Results of message 73.
constexpr uint8_t kSwapDone = 0;
constexpr uint8_t kNoEntryItem = 1;
constexpr uint8_t kNoSuchDriver = 2;
constexpr uint8_t kDriverNotConnected = 3;

// The body of message 71: the car and one state per driver of its item.
struct DriverSwapStates {
    uint16_t carId = 0;
    std::vector<uint8_t> states;

    static DriverSwapStates readFromPacket(UDPPacket& packet) {
        DriverSwapStates read;
        read.carId = packet.read<uint16_t>();
        const uint8_t count = packet.read<uint8_t>();
        read.states.reserve(count);
        for (uint8_t i = 0; i < count; ++i) read.states.push_back(packet.read<uint8_t>());
        return read;
    }
};

bool samePlayer(const Connection& connection, const tqRacing::DriverInfo& driver) {
    return !driver.playerID.empty() && connection.driverInfo.playerID == driver.playerID;
}

// The entry-list item of the car, by the car's entry-list id.
const tqRacing::ServerEntryListItem* findEntryItem(const RaceServer& server, const ConnectedCar& car) {
    if (car.entryListId < 0) return nullptr;
    for (const tqRacing::ServerEntryListItem& item : server.config.entryList.entries)
        if (item.entryListId == car.entryListId) return &item;
    return nullptr;
}

// The player id of driver n of the item; empty when n is out of range.
std::wstring copyDriverPlayerId(const tqRacing::ServerEntryListItem& item, int64_t n) {
    if (n < 0 || n >= static_cast<int64_t>(item.drivers.size())) return {};
    return item.drivers[static_cast<size_t>(n)].playerID;
}

// The first of the connections whose player is the driver.
Connection* findDriverConnection(const std::vector<Connection*>& onCar, const tqRacing::DriverInfo& driver) {
    for (Connection* connection : onCar)
        if (samePlayer(*connection, driver)) return connection;
    return nullptr;
}

void sendDriverSwapStatesForEntry(RaceServer& server, ConnectedCar& car, const tqRacing::ServerEntryListItem& item) {
    if (item.drivers.size() < 2) return;
    const std::vector<Connection*> onCar = server.getConnectionsForCar(car.carId);
    // The count byte is followed by exactly as many states.
    const size_t count = std::min<size_t>(item.drivers.size(), 255);
    UDPPacket packet;
    packet.write<uint8_t>(GameMessage::BVP_UPDATE_DRIVER_SWAP_STATE);
    packet.write<uint16_t>(car.carId);
    packet.write<uint8_t>(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Connection* connection = findDriverConnection(onCar, item.drivers[i]);
        uint8_t state = DriverSwapState::NotConnected;
        if (connection)
            state = connection->connectionId == car.drivingConnectionID() ? DriverSwapState::Driving
                                                                        : connection->driverSwapState;
        packet.write<uint8_t>(state);
    }
    for (Connection* connection : onCar) packet.sendOverTCP(connection->socket);
}

// Message 71 of the driving client: the states it sees for the car's drivers.
void applyDriverSwapStates(RaceServer& server, ConnectedCar& car, const tqRacing::ServerEntryListItem& item,
                           const DriverSwapStates& received, const Connection& sender) {
    const std::vector<Connection*> onCar = server.getConnectionsForCar(car.carId);
    const size_t receivedCount = received.states.size();
    bool changed = false;
    for (size_t i = 0; i < item.drivers.size(); ++i) {
        const bool hasState = i < receivedCount;
        const uint8_t state = hasState ? received.states[i] : 0;
        for (Connection* connection : onCar) {
            if (samePlayer(*connection, item.drivers[i])) {
                if (!hasState) {
                    logError(L"BVP_UPDATE_DRIVER_SWAP_STATE Swap data has less drivers %d than entries %d (receiver "
                             L"car %d, connection %d)",
                             static_cast<int>(receivedCount), static_cast<int>(item.drivers.size()),
                             static_cast<int>(received.carId), static_cast<int>(sender.connectionId));
                } else if (state != connection->driverSwapState) {
                    logMessage(L"Updated driverSwapState for car %d driver %d (%s): %d -> %d",
                               static_cast<int>(car.carId), static_cast<int>(connection->connectionId),
                               connection->driverInfo.shortName.c_str(), static_cast<int>(connection->driverSwapState),
                               static_cast<int>(state));
                    connection->driverSwapState = state;
                    changed = true;
                }
                break;
            }
            const bool settable = state == DriverSwapState::OnCar || state == DriverSwapState::Requested ||
                                  state == DriverSwapState::ClientState;
            if (hasState && settable && state != connection->driverSwapState) {
                logMessage(L"Updated (foreign) driverSwapState for car %d driver %d (%s): %d -> %d",
                           static_cast<int>(car.carId), static_cast<int>(connection->connectionId),
                           connection->driverInfo.shortName.c_str(), static_cast<int>(connection->driverSwapState),
                           static_cast<int>(state));
                connection->driverSwapState = state;
                changed = true;
            }
        }
    }
    if (changed) server.sendDriverSwapStates(car);
}

// Message 74 type 3 of the driving client: the chosen driver is asked to take over.
void markDriverSwapRequested(RaceServer& server, ConnectedCar& car, const tqRacing::ServerEntryListItem& item,
                             uint8_t driverIndex, const Connection& sender) {
    if (driverIndex >= item.drivers.size()) return;
    for (Connection* connection : server.getConnectionsForCar(car.carId)) {
        if (connection == &sender || !samePlayer(*connection, item.drivers[driverIndex]) ||
            connection->driverSwapState != DriverSwapState::OnCar)
            continue;
        connection->driverSwapState = DriverSwapState::Requested;
        logMessage(L"Marking driver swap state to 'Requested', carId %d driver index %d", static_cast<int>(car.carId),
                   static_cast<int>(driverIndex));
        server.sendDriverSwapStates(car);
        return;
    }
}

void handleSwapStateRequest(RaceServer& server, UDPPacket& packet, Connection& sender, ConnectedCar& car) {
    const uint16_t carId = packet.read<uint16_t>();
    const uint8_t driverIndex = packet.read<uint8_t>();
    const uint8_t type = packet.read<uint8_t>();
    if (carId != car.carId) {
        logError(L"BVP_DRIVER_SWAP_STATE_REQUEST for the wrong carId: %d (Connection owns %d)", static_cast<int>(carId),
                 sender.carId);
        return;
    }
    const bool driving = car.drivingConnectionID() == sender.connectionId;
    switch (type) {
        case kRequestSwap: {
            for (Connection* connection : server.getConnectionsForCar(car.carId))
                if (connection->driverSwapState == DriverSwapState::Requested ||
                    connection->driverSwapState == DriverSwapState::ClientState)
                    connection->driverSwapState = DriverSwapState::OnCar;
            if (!driving) {
                logError(L"DriverSwap 'Request'-Request, but car isn't controlled (%d) by this connection (%d)",
                         static_cast<int>(car.drivingConnectionID()), static_cast<int>(sender.connectionId));
                return;
            }
            if (const tqRacing::ServerEntryListItem* item = findEntryItem(server, car))
                markDriverSwapRequested(server, car, *item, driverIndex, sender);
            return;
        }
        case kRequestOnCar:
        case kRequestClientState:
            // Only a connection that does not drive sets its own state; the
            // dispatcher lets only the driving one through, so this waits for
            // a client that may send it.
            if (driving) return;
            logMessage(L"Connection %d on car %d changes it's swap connection state from %d to %d",
                       static_cast<int>(sender.connectionId), static_cast<int>(car.carId),
                       static_cast<int>(sender.driverSwapState), static_cast<int>(type));
            sender.driverSwapState = type;
            server.sendDriverSwapStates(car);
            return;
        default:
            logError(L"DriverSwap Request for type %d is not implemented", static_cast<int>(type));
            return;
    }
}

// The hand-over of message 72 to the chosen driver's connection; the result byte.
uint8_t executeDriverSwap(RaceServer& server, ConnectedCar& car, const tqRacing::ServerEntryListItem& item,
                          uint8_t driverIndex, const UDPPacket& request, Connection& sender) {
    if (driverIndex >= item.drivers.size()) return kNoSuchDriver;
    Connection* next = findDriverConnection(server.getConnectionsForCar(car.carId), item.drivers[driverIndex]);
    if (!next) return kDriverNotConnected;

    logMessage(L"Executing driver swap for carId %d (%s|%d => %s|%d)", static_cast<int>(car.carId),
               sender.driverInfo.shortName.c_str(), static_cast<int>(sender.connectionId),
               next->driverInfo.shortName.c_str(), static_cast<int>(next->connectionId));
    sender.driverSwapState = DriverSwapState::OnCar;
    next->driverSwapState = DriverSwapState::Driving;
    car.handOverTo(next->connectionId);
    server.markDrivingChanged();

    const double now = *server.process.serverTime;
    logMessage(L"Forwarding driver swap payload to connection %d for carId %d, driverIndex -> %d",
               static_cast<int>(next->connectionId), static_cast<int>(car.carId), static_cast<int>(driverIndex));
    server.process.officialTiming->onDriverChange(car.carId, driverIndex, now);

    UDPPacket payload;
    payload.bytes = request.bytes;
    payload.write<int32_t>(wireTimeDiff(next->getTimeOffset(), sender.getTimeOffset()));
    payload.sendOverTCP(next->socket);

    server.sendDriverSwapStates(car);

    UDPPacket bopPacket;
    bopPacket.write<uint8_t>(GameMessage::BVP_BOP_UPDATE);
    writeBopUpdate(bopPacket, car);
    bopPacket.sendOverTCP(sender.socket);
    bopPacket.sendOverTCP(next->socket);
    return kSwapDone;
}

void handleExecuteSwap(RaceServer& server, UDPPacket& packet, Connection& sender, ConnectedCar& car) {
    const uint16_t carId = packet.read<uint16_t>();
    const uint8_t driverIndex = packet.read<uint8_t>();
    // The rest is the client's payload, forwarded whole; it counts as read.
    packet.cursor = std::max(packet.cursor, packet.getSize());
    if (carId != car.carId) {
        logError(L"BVP_EXECUTE_DRIVER_SWAP, but carId mismatch: %d (car controlled %d for connection %d)",
                 static_cast<int>(carId), sender.carId, static_cast<int>(sender.connectionId));
        return;
    }

    uint8_t result = kNoEntryItem;
    if (const tqRacing::ServerEntryListItem* item = findEntryItem(server, car))
        result = executeDriverSwap(server, car, *item, driverIndex, packet, sender);
    if (result != kSwapDone) logError(L"Driver swap failed: %d", static_cast<int>(result));

    UDPPacket answer;
    answer.write<uint8_t>(GameMessage::BVP_DRIVER_SWAP_RESULT);
    answer.write<uint8_t>(result);
    answer.sendOverTCP(sender.socket);
    logMessage(L"Driver swap result: %d", static_cast<int>(result));

    if (!server.config.settings.doDriverSwapBroadcast || result != kSwapDone) return;
    UDPPacket broadcast;
    broadcast.write<uint8_t>(GameMessage::BVP_DRIVER_SWAP_BROADCAST);
    broadcast.write<uint16_t>(car.carId);
    broadcast.write<uint8_t>(driverIndex);
    server.sendToAllConnections(broadcast);
    broadcast.sendOverTCP(sender.socket);
}

}  // namespace

void RaceServer::sendDriverSwapStates(ConnectedCar& car) {
    if (const tqRacing::ServerEntryListItem* item = findEntryItem(*this, car))
        sendDriverSwapStatesForEntry(*this, car, *item);
}

void handleUpdateDriverSwapState(TcpMessage& message) {
    ConnectedCar& car = *message.car;
    const DriverSwapStates received = DriverSwapStates::readFromPacket(message.packet);
    if (received.carId != car.carId) {
        logError(L"Received BVP_UPDATE_DRIVER_SWAP_STATE for alien car: %d (receiver car %d, connection %d)",
                 static_cast<int>(received.carId), message.sender.carId, static_cast<int>(message.sender.connectionId));
        return;
    }
    if (const tqRacing::ServerEntryListItem* item = findEntryItem(message.server, car))
        applyDriverSwapStates(message.server, car, *item, received, message.sender);
}

void handleExecuteDriverSwap(TcpMessage& message) {
    handleExecuteSwap(message.server, message.packet, message.sender, *message.car);
}

void handleDriverSwapStateRequest(TcpMessage& message) {
    handleSwapStateRequest(message.server, message.packet, message.sender, *message.car);
}

std::wstring RaceServer::handleSwapCommand(const std::vector<std::wstring>& words, Connection& connection) {
    ConnectedCar* car = getConnectedCarByCarIndex(static_cast<uint16_t>(connection.carId));
    if (!car) return L"Command not applicable for spectators";
    if (car->drivingConnectionID() != connection.connectionId) return L"Command requires being in control of a car";
    if (words.empty() || words[0] != L"swap") return L"Wrong command (programming error)";

    const uint8_t type = session.sessionState.sessionDef.sessionType;
    if (isRaceSession(type)) return L"Swaps are only possible in P and Q sessions in 1.3.3";
    constexpr uint8_t kInPitLane = 2;
    if ((isSessionOfType(type, SessionType::Practice) || isSessionOfType(type, SessionType::Qualifying)) &&
        car->location != kInPitLane)
        return L"Swaps only work in the pitlane";
    if (words.size() != 2) return L"Wrong parameters, please use %swap <driver#>";
    int32_t number = 0;
    if (!parseInt(words[1], number)) return L"Wrong driver number, use 1, 2, 3 dependent on your team";

    // In 64 bits: the lowest int has no predecessor in 32.
    const int64_t driverIndex = static_cast<int64_t>(number) - 1;
    const tqRacing::ServerEntryListItem* item = findEntryItem(*this, *car);
    const std::wstring playerId = item ? copyDriverPlayerId(*item, driverIndex) : std::wstring();
    if (playerId.empty()) return L"Couldn't locate driver in entrylist";

    const std::vector<Connection*> onCar = getConnectionsForCar(car->carId);
    const bool connected = std::any_of(onCar.begin(), onCar.end(),
                                       [&playerId](const Connection* c) { return c->driverInfo.playerID == playerId; });
    if (!connected) return L"Driver isn't connected";
    UDPPacket handover;
    handover.write<uint8_t>(GameMessage::BVP_DRIVER_SWAP_HANDOVER);
    handover.write<uint16_t>(car->carId);
    handover.write<uint8_t>(static_cast<uint8_t>(driverIndex));
    handover.sendOverTCP(connection.socket);
    return L"Trying to hand over car";
}
