// The dispatcher of every TCP message that an admitted game client sends
// after its handshake. Each message is counted, then checked: it must come
// from the connection that drives its car (the chat request alone needs no
// car, so spectators can chat). The handlers live in a file per concern;
// none of them ends the connection, whatever the message holds.
#include <algorithm>

#include "core/log.h"
#include "server/tcp_messages.h"

namespace {

constexpr uint8_t kRequestConnection = 9;
constexpr uint8_t kPairEvent = 25;
constexpr uint8_t kSectorSplit = 32;
constexpr uint8_t kLapCompleted = 33;
constexpr uint8_t kChatRequest = 42;
constexpr uint8_t kCarSystemUpdate = 46;
constexpr uint8_t kTyreCompoundUpdate = 47;
constexpr uint8_t kCarLocationUpdate = 50;
constexpr uint8_t kOutOfTrack = 61;
constexpr uint8_t kPenaltyReport = 65;
constexpr uint8_t kPenaltyServed = 66;
constexpr uint8_t kDamageZonesUpdate = 67;
constexpr uint8_t kCarDirtUpdate = 69;
constexpr uint8_t kUpdateDriverSwapState = 71;
constexpr uint8_t kExecuteDriverSwap = 72;
constexpr uint8_t kDriverSwapStateRequest = 74;
constexpr uint8_t kDriverStintReset = 79;
constexpr uint8_t kRatingUpdate = 81;
constexpr uint8_t kMandatoryPitstopServed = 84;
constexpr uint8_t kLapListRequest = 85;
constexpr uint8_t kControllerInfo = 91;

// The index of the car's current driver among the drivers of the sender's
// entry-list item: 0 without an item, -1 (logged) when the driving
// connection's player is not among them. An empty player id matches no
// entry.
int32_t currentDriverIndex(RaceServer& server, const Connection& sender, const ConnectedCar* car) {
    const std::wstring& playerId = sender.driverInfo.playerID;
    if (playerId.empty()) return 0;
    const auto& entries = server.entryList.entries;
    const auto item = std::find_if(entries.begin(), entries.end(), [&playerId](const auto& entry) {
        return std::any_of(entry.drivers.begin(), entry.drivers.end(),
                           [&playerId](const auto& driver) { return driver.playerID == playerId; });
    });
    if (item == entries.end()) return 0;

    const Connection* driving = nullptr;
    if (car)
        for (const auto& connection : server.connections)
            if (connection->isAlive() && connection->connectionId == car->drivingConnectionID) driving = connection.get();
    if (driving && !driving->driverInfo.playerID.empty())
        for (size_t i = 0; i < item->drivers.size(); ++i)
            if (item->drivers[i].playerID == driving->driverInfo.playerID) return static_cast<int32_t>(i);
    logMessage(L"Couldn't locate current driver index for car %d", car ? static_cast<int>(car->carId) : -1);
    return -1;
}

}  // namespace

void RaceServer::handleTcpMessage(int32_t carId, uint8_t messageId, UDPPacket& packet, Connection& connection) {
    ConnectedCar* car = carId >= 0 && carId <= UINT16_MAX ? findCar(carId) : nullptr;
    const int32_t driverIndex = currentDriverIndex(*this, connection, car);
    ++tcpMessageCounts[messageId];

    if (messageId != kChatRequest) {
        if (!car) {
            logErrorChannel(11, L"getConnectedCarByCarIndex (%d) returned nullptr", carId);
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
        case kRequestConnection: break;
        case kPairEvent: handlePairEvent(message); break;
        case kSectorSplit: handleSectorSplit(message); break;
        case kLapCompleted: handleLapCompleted(message); break;
        case kChatRequest: handleChatRequest(message); break;
        case kCarSystemUpdate: handleCarSystemUpdate(message); break;
        case kTyreCompoundUpdate: handleTyreCompoundUpdate(message); break;
        case kCarLocationUpdate: handleCarLocationUpdate(message); break;
        case kOutOfTrack: handleOutOfTrack(message); break;
        case kPenaltyReport: handlePenaltyReport(message); break;
        case kPenaltyServed: handlePenaltyServed(message); break;
        case kDamageZonesUpdate: handleDamageZonesUpdate(message); break;
        case kCarDirtUpdate: handleCarDirtUpdate(message); break;
        case kUpdateDriverSwapState:
        case kExecuteDriverSwap:
        case kDriverSwapStateRequest: handleDriverSwapMessage(messageId, packet, connection, *car); break;
        case kDriverStintReset: handleDriverStintReset(message); break;
        case kRatingUpdate: handleRatingUpdate(message); break;
        case kMandatoryPitstopServed: handleMandatoryPitstopServed(message); break;
        case kLapListRequest: handleLapListRequest(message); break;
        case kControllerInfo: handleControllerInfo(message); break;
        default: logError(L"TCP Packet id %d not mapped", static_cast<int>(messageId)); break;
    }

    if (!packet.isFullyRead())
        logErrorChannel(11, L"Didn't read TCP paket %d to the end (%d/%d)", static_cast<int>(messageId),
                        static_cast<int>(packet.cursor), static_cast<int>(packet.getSize()));
}
