// The dispatcher of every TCP message that an admitted game client sends
// after its handshake. Each message is counted, then checked: it must come
// from the connection that drives its car (the chat request alone needs no
// car, so spectators can chat). Which ids need a car is the id's row of the
// TCP message table (server/wire/tcp_message_table.h), which handler takes
// each id the table beside this file (tcp_handlers.h); the handlers live in
// a file per concern; none of them ends the connection, whatever the
// message holds.
//
// Before that, the message draws from the sender's budget (message_budget.h):
// a client that sends faster than any game client does has the excess
// dropped, and one that keeps at it is disconnected. The connections of one
// address together draw from a budget several clients wide as well, so that
// reconnecting does not refill a client's allowance. The lines that the
// handling logs pass the sender's log limiter, which its address's
// allowance backs in the same way, so a client cannot make the server
// repeat a line at will, reconnecting or not.
#include <cmath>
#include <optional>

#include "core/log.h"
#include "core/log_gate.h"
#include "server/config/configuration_part.h"
#include "server/clients/connection.h"
#include "server/admission/entry_lookup.h"
#include "server/clients/connected_car.h"
#include "server/messages/tcp_handlers.h"
#include "server/messages/tcp_messages.h"

void RaceServer::handleTcpMessage(int32_t carId, uint8_t messageId, UDPPacket& packet, Connection& connection) {
    countTcpMessage(messageId);
    // An administrator's chat lines draw from no budget and are logged
    // whole: administrators are trusted (they can kick, ban and restart
    // anyway), a track change or a restart writes many lines, and a burst of
    // commands is theirs to send; the files it writes are bounded by the
    // background writer.
    const bool trustedLines = connection.isAdmin && messageId == GameMessage::BVP_CHAT_REQUEST;
    if (!trustedLines) {
        switch (connection.budget.admit(messageId, connection.connectionId, *process.serverTime)) {
            case MessageBudget::Verdict::Handle: break;
            case MessageBudget::Verdict::Drop: return;
            case MessageBudget::Verdict::Disconnect: connection.markDead(); return;
        }
        if (!process.strangerLimits.addressBudgets.admit(connection.socket.getPeerAddress().address, messageId,
                                                         *process.serverTime))
            return;
    }
    ClientLogLimiter& logLimiter = connection.budget.logLimiter();
    logLimiter.beginMessage(connection.connectionId, *process.serverTime, &process.strangerLimits.addressBudgets,
                            connection.socket.getPeerAddress().address);
    std::optional<ScopedLogGate> gate;
    if (!trustedLines) gate.emplace(logLimiter);

    ConnectedCar* car = carId >= 0 && carId <= UINT16_MAX ? findCar(carId) : nullptr;
    const int32_t driverIndex =
        getCurrentDriverIndex(carId, findEntryItemByPlayerId(connection.driverInfo.playerID, config.entryList));

    const GameMessage::TcpMessageRow& row = GameMessage::tcpMessageRow(messageId);
    if (row.needsCar) {
        if (!car) {
            // Looked up as the 16-bit id it is on the wire, so a spectator shows 65535.
            logErrorChannel(11, L"getConnectedCarByCarIndex (%d) returned nullptr",
                            static_cast<int>(static_cast<uint16_t>(carId)));
            logErrorChannel(11, L"Received TCP message %d for non-car %d", static_cast<int>(messageId), carId);
            return;
        }
        if (car->drivingConnectionID() != connection.connectionId) {
            logErrorChannel(11, L"Received TCP message %d for car %d by a non-driving connection",
                            static_cast<int>(messageId), carId);
            return;
        }
    }

    if (const TcpMessageHandler handler = GameMessage::tcpMessageHandler(messageId)) {
        TcpMessage message{*this, connection, packet, messageId, car, driverIndex, *process.serverTime};
        handler(message);
    } else if (row.route != GameMessage::TcpRoute::Handshake) {
        // The handshake's request never gets here (the connection hands it
        // to the handshake); any other id without a handler is unknown.
        logError(L"TCP Packet id %d not mapped", static_cast<int>(messageId));
    }

    if (!packet.isFullyRead())
        logErrorChannel(11, L"Didn't read TCP paket %d to the end (%d/%d)", static_cast<int>(messageId),
                        static_cast<int>(packet.cursor), static_cast<int>(packet.getSize()));
}

bool isMalformedNumber(const TcpMessage& message, std::initializer_list<double> values) {
    for (const double value : values) {
        if (std::isfinite(value)) continue;
        logErrorChannel(11, L"TCP message %d of connection %d holds a number that is not finite; dropped",
                        static_cast<int>(message.id), static_cast<int>(message.sender.connectionId));
        return true;
    }
    return false;
}
