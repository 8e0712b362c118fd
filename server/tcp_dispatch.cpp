// The dispatcher of every TCP message that an admitted game client sends
// after its handshake. Each message is counted, then checked: it must come
// from the connection that drives its car (the chat request alone needs no
// car, so spectators can chat). The handlers live in a file per concern;
// none of them ends the connection, whatever the message holds.
#include "core/log.h"
#include "server/lookups.h"
#include "server/tcp_messages.h"

namespace {

// The index of the car's current driver among the drivers of the sender's
// entry-list item: 0 without an item, -1 (logged) when the driving
// connection's player is not among them.
// Seam: the handshake's getCurrentDriverIndex replaces this once it is in.
int32_t currentDriverIndex(RaceServer& server, const Connection& sender, const ConnectedCar* car) {
    const OptionalEntryListItem item = findEntryItemByPlayerId(sender.driverInfo.playerID, server.entryList);
    if (!item.found()) return 0;
    const Connection* driving = nullptr;
    if (car)
        for (const auto& connection : server.connections)
            if (connection->isAlive() && connection->connectionId == car->drivingConnectionID) driving = connection.get();
    if (driving && !driving->driverInfo.playerID.empty()) {
        const auto& drivers = item.get().drivers;
        for (size_t i = 0; i < drivers.size(); ++i)
            if (drivers[i].playerID == driving->driverInfo.playerID) return static_cast<int32_t>(i);
    }
    logMessage(L"Couldn't locate current driver index for car %d", car ? static_cast<int>(car->carId) : -1);
    return -1;
}

}  // namespace

void RaceServer::handleTcpMessage(int32_t carId, uint8_t messageId, UDPPacket& packet, Connection& connection) {
    ConnectedCar* car = carId >= 0 && carId <= UINT16_MAX ? findCar(carId) : nullptr;
    const int32_t driverIndex = currentDriverIndex(*this, connection, car);
    ++tcpMessageCounts[messageId];

    if (messageId != GameMessage::BVP_CHAT_REQUEST) {
        if (!car) {
            // Looked up as the 16-bit id it is on the wire, so a spectator shows 65535.
            logErrorChannel(11, L"getConnectedCarByCarIndex (%d) returned nullptr",
                            static_cast<int>(static_cast<uint16_t>(carId)));
            logErrorChannel(11, L"Received TCP message %d for non-car %d", static_cast<int>(messageId), carId);
            return;
        }
        if (car->drivingConnectionID != connection.connectionId) {
            logErrorChannel(11, L"Received TCP message %d for car %d by a non-driving connection",
                            static_cast<int>(messageId), carId);
            return;
        }
    }

    TcpMessage message{*this, connection, packet, messageId, car, driverIndex, *serverTime};
    switch (messageId) {
        case GameMessage::BVP_REQUEST_CONNECTION: break;
        case GameMessage::BVP_PAIR_EVENT: handlePairEvent(message); break;
        case GameMessage::BVP_SECTOR_SPLIT: handleSectorSplit(message); break;
        case GameMessage::BVP_LAP_COMPLETED: handleLapCompleted(message); break;
        case GameMessage::BVP_CHAT_REQUEST: handleChatRequest(message); break;
        case GameMessage::BVP_CAR_SYSTEM_UPDATE: handleCarSystemUpdate(message); break;
        case GameMessage::BVP_TYRE_COMPOUND_UPDATE: handleTyreCompoundUpdate(message); break;
        case GameMessage::BVP_CAR_LOCATION_UPDATE: handleCarLocationUpdate(message); break;
        case GameMessage::BVP_OUT_OF_TRACK: handleOutOfTrack(message); break;
        case GameMessage::BVP_PENALTY_REPORT: handlePenaltyReport(message); break;
        case GameMessage::BVP_PENALTY_SERVED: handlePenaltyServed(message); break;
        case GameMessage::BVP_DAMAGE_ZONES_UPDATE: handleDamageZonesUpdate(message); break;
        case GameMessage::BVP_CAR_DIRT_UPDATE: handleCarDirtUpdate(message); break;
        case GameMessage::BVP_UPDATE_DRIVER_SWAP_STATE:
        case GameMessage::BVP_EXECUTE_DRIVER_SWAP:
        case GameMessage::BVP_DRIVER_SWAP_STATE_REQUEST: handleDriverSwapMessage(messageId, packet, connection, *car); break;
        case GameMessage::BVP_DRIVER_STINT_RESET: handleDriverStintReset(message); break;
        case GameMessage::BVP_RATING_UPDATE: handleRatingUpdate(message); break;
        case GameMessage::BVP_MANDATORY_PITSTOP_SERVED: handleMandatoryPitstopServed(message); break;
        case GameMessage::BVP_LAP_LIST_REQUEST: handleLapListRequest(message); break;
        case GameMessage::BVP_CONTROLLER_INFO: handleControllerInfo(message); break;
        default: logError(L"TCP Packet id %d not mapped", static_cast<int>(messageId)); break;
    }

    if (!packet.isFullyRead())
        logErrorChannel(11, L"Didn't read TCP paket %d to the end (%d/%d)", static_cast<int>(messageId),
                        static_cast<int>(packet.cursor), static_cast<int>(packet.getSize()));
}
