// The datagrams of the game UDP socket and of the LAN discovery socket.
//
// A game client first binds its UDP address to its TCP connection (the
// association, 19), which makes the connection active. After that every
// datagram is matched to a connection by its sender's address: pongs drive
// the clock-offset estimation, car updates carry the state of the client's
// car to the relay, and a few small requests are answered. Echoes (23) and
// reachability checks (95) are answered without a connection.
//
// Trust: a datagram's sender address is all that ties it to a connection.
// An association is taken only from the IPv4 address of the connection's
// own TCP peer, and a connection id named in a body must be the connection
// that the sender's address matched, so no client can move another's
// address, drive another's car or skew another's clock. Only complete
// bodies are acted on. What shares or forges a client's address still
// cannot take its live association, freeze its car with a time stamp far
// in the future, or make the server send car infos on and on
// (datagram_limits.h).
//
// Every log line that a datagram can repeat goes through a budget of
// StrangerLimits: a flood writes a few lines a second and a sum, not a line
// per datagram. LAN discovery answers only local sources, a few times a
// second (stranger_limits.h).
#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "core/log_gate.h"
#include "core/text.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/weekend/session_part.h"
#include "server/messages/tcp_messages.h"
#include "server/wire/wire_time.h"

namespace {

constexpr uint8_t kLanDiscoveryKindAnswered = 72;

constexpr uint32_t kPongBody = 2 + 4 + 4;
constexpr uint32_t kCarUpdateHeader = 2 + 2 + 1 + 4;
constexpr uint32_t kCarInfoRequestBody = 2 + 2;
constexpr uint32_t kTimeCheckBody = 2 + 2 + 8 + 1;
constexpr uint32_t kEchoBody = 4 + 2;
constexpr uint32_t kLanRequestBody = 1 + 4;
constexpr uint8_t kTimeCheckHandled = 1;
constexpr double kPongGapLogMs = 1999.0;
constexpr float kMovingKmh = 5.0f;
constexpr size_t kChatNameLength = 35;
// Only updates stamped far in the future for this long tell of a client's
// clock that jumped, not of a forged one among real ones.
constexpr double kClockJumpMs = 1000.0;

// The connection whose associated address sent the datagram; only an
// active one counts.
Connection* connectionByAddress(RaceServer& server, const SocketAddress& from) {
    Connection* connection = server.findConnectionAtUdpAddress(from);
    return connection && connection->state() == ConnectionState::Active ? connection : nullptr;
}

void reply(UDPSocket& socket, const UDPPacket& packet) { packet.sendOverUDP(socket, UDPSocket::kMaxDatagram); }

// The alive game connection with the id, like getConnectionByConnectionID
// but without its line, which the callers here write under a budget.
Connection* findAliveConnection(RaceServer& server, uint16_t connectionId) {
    for (const auto& connection : server.connections)
        if (connection->isAlive() && connection->connectionId == connectionId) return connection.get();
    return nullptr;
}

void logUnknownConnectionId(uint16_t connectionId) {
    logErrorChannel(11, L"getConnectionByConnectionID couldn't find connection_id %d", static_cast<int>(connectionId));
}

// Whether the connection's client is sending from its associated address.
bool associationIsLive(const Connection& connection, double now) {
    return connection.udpAssociated && connection.state() == ConnectionState::Active &&
           now - connection.lastUdpPaketReceived < DatagramLimits::kLiveAssociationMs;
}

// Whether the connection's association may move to the address: neither
// its own nor another connection's live association is taken away (another
// device behind the same address, or a forged source, would take the car
// and the relays of the player). A quiet one is given up, so a client whose
// NAT rebound its port is associated anew and a new connection of the same
// client is never held up.
bool mayMoveAssociation(RaceServer& server, Connection& connection, const SocketAddress& to, double now) {
    const auto holdsAddress = [&](const Connection& other) {
        return &other != &connection && other.state() != ConnectionState::Dead && other.udpAddress == to;
    };
    Connection* holder = associationIsLive(connection, now) ? &connection : nullptr;
    for (const auto& other : server.connections)
        if (!holder && holdsAddress(*other) && associationIsLive(*other, now)) holder = other.get();
    if (!holder) {
        // Quiet holders no longer send from there: the address is the
        // newcomer's alone, so the first match finds it.
        for (const auto& other : server.connections)
            if (holdsAddress(*other)) other->udpAddress = SocketAddress{};
        server.noteUdpAddressChanged();
        return true;
    }
    if (const int32_t refused = holder->datagramLimits.refusedAssociations.count(now))
        logErrorChannel(11,
                        L"Kept the UDP address of connection %d, whose client sent from it %d ms ago: association of "
                        L"connection %d from %s:%d refused (%d refused)",
                        static_cast<int>(holder->connectionId), wireTime32(now - holder->lastUdpPaketReceived),
                        static_cast<int>(connection.connectionId), to.dottedAddress().c_str(),
                        static_cast<int>(to.hostPort()), refused);
    return false;
}

void associate(RaceServer& server, UDPPacket& packet, double now) {
    if (!packet.hasBytes(2)) return;
    const uint16_t connectionId = packet.read<uint16_t>();
    Connection* connection = findAliveConnection(server, connectionId);
    // The port may differ from the TCP peer's, the IPv4 address may not; a
    // peer whose address is unknown matches nothing.
    const uint32_t peerAddress = connection ? connection->socket.getPeerAddress().address : 0;
    if (!connection || peerAddress == 0 || peerAddress != packet.peer.address) {
        if (!server.process.strangerLimits.failedAssociations.allow(now)) return;
        if (!connection) logUnknownConnectionId(connectionId);
        logErrorChannel(11, L"Could not find any connection %d to associate", static_cast<int>(connectionId));
        return;
    }
    if (!(connection->udpAddress == packet.peer) && !mayMoveAssociation(server, *connection, packet.peer, now))
        return;
    connection->udpAddress = packet.peer;
    server.noteUdpAddressChanged();
    connection->onUdpConnected(now);
    logMessageChannel(11, L"Associated: connId %d, now %d", static_cast<int>(connectionId), wireTime32(now));
}

void echo(RaceServer& server, UDPPacket& packet) {
    if (!packet.hasBytes(kEchoBody)) return;
    UDPPacket answer;
    answer.peer = packet.peer;
    answer.write<uint8_t>(GameMessage::BVP_UDP_ECHO);
    answer.write<uint32_t>(packet.read<uint32_t>());  // the float's bits, unchanged
    answer.write<uint16_t>(packet.read<uint16_t>());
    reply(server.process.socketUDP, answer);
}

void answerReachability(RaceServer& server, UDPPacket& packet) {
    if (!packet.hasBytes(2)) return;
    const uint32_t length = packet.bytes[packet.cursor] | (packet.bytes[packet.cursor + 1] << 8);
    if (!packet.hasBytes(2 + length)) return;
    const std::wstring identifier = toWide(packet.readTqonString());
    std::wstring shortId, longId;
    if (!server.getLobbyReachabilityIds(shortId, longId) || shortId.empty() || identifier != shortId) return;
    UDPPacket answer;
    answer.peer = packet.peer;
    answer.writeTqonString(longId);
    reply(server.process.socketUDP, answer);
}

void pong(RaceServer& server, Connection& matched, UDPPacket& packet, double now) {
    const bool complete = packet.hasBytes(kPongBody);
    const uint16_t connectionId = packet.read<uint16_t>();
    const int32_t echoedTime = packet.read<int32_t>();
    const int32_t clientTime = packet.read<int32_t>();
    if (!complete) return;
    if (connectionId != matched.connectionId || !matched.isAlive()) {
        if (server.process.strangerLimits.foreignConnectionIds.allow(now))
            logErrorChannel(11, L"Received PONG_PHYSICS with invalid connectionId %d", static_cast<int>(connectionId));
        return;
    }
    const bool newReference = matched.onPong(echoedTime, clientTime, now);
    const double gap = now - matched.lastUdpPaketReceived;
    if (gap > kPongGapLogMs)
        logMessage(L"PONG %d: %d (%s %s)", static_cast<int>(connectionId), wireTime32(gap),
                   matched.driverInfo.firstName.c_str(), matched.driverInfo.lastName.c_str());
    matched.lastUdpPaketReceived = now;
    if (!newReference) return;
    UDPPacket update;
    update.write<uint8_t>(GameMessage::BVP_SESSION_STATE_UPDATE);
    writeSessionState(update, server.session.sessionIndex, server.session.sessionState, matched.getTimeOffset());
    update.sendOverTCP(matched.socket);
}

// A car update stamped beyond any clock error of a real client. Until a
// lockstep client's clock has its first reference its offset means
// nothing, and nothing is dropped.
bool farInTheFuture(const Connection& matched, int32_t timestamp, double now) {
    if (matched.clock.latencyMode != 0 && matched.clock.lockstepReferencePing < 0) return false;
    return wireTimeDiff(matched.clientToServerTimeMs(timestamp), wireTime32(now)) > DatagramLimits::kFarFutureMs;
}

// Drops the update before it touches the car or the clock: kept, its time
// stamp would make every real update after it outdated.
void dropFutureCarUpdate(Connection& matched, int32_t timestamp, double now) {
    DatagramLimits& limits = matched.datagramLimits;
    if (const int32_t dropped = limits.futureCarUpdates.count(now))
        logErrorChannel(11,
                        L"Dropped car update of connection %d: its time stamp %d is %d ms in the future; the car "
                        L"keeps its last state (%d dropped)",
                        static_cast<int>(matched.connectionId), timestamp,
                        wireTimeDiff(matched.clientToServerTimeMs(timestamp), wireTime32(now)), dropped);
    // A client whose clock jumped sends nothing else: a lockstep offset,
    // taken once, would never catch up, so the next pong takes it anew.
    if (matched.clock.latencyMode != 0 && now - limits.lastTimelyCarUpdate > kClockJumpMs)
        matched.clock.dropReference();
}

void carUpdate(RaceServer& server, Connection& matched, UDPPacket& packet, double now) {
    const bool complete = packet.hasBytes(kCarUpdateHeader + ConnectedCar::kStateBytes);
    const uint16_t connectionId = packet.read<uint16_t>();
    const uint16_t carId = packet.read<uint16_t>();
    const uint8_t sequence = packet.read<uint8_t>();
    const int32_t timestamp = static_cast<int32_t>(packet.read<uint32_t>());
    if (!complete) {
        return;
    }
    if (connectionId != matched.connectionId || !matched.isAlive()) {
        if (server.process.strangerLimits.foreignConnectionIds.allow(now))
            logMessage(L"Ignoring BVP_CAR_UPDATE from connection %d", static_cast<int>(connectionId));
        return;
    }
    if (farInTheFuture(matched, timestamp, now)) {
        dropFutureCarUpdate(matched, timestamp, now);
        return;
    }
    matched.datagramLimits.lastTimelyCarUpdate = now;
    matched.trackCarUpdateLatency(sequence, timestamp, now);
    ConnectedCar* car = server.findCar(matched.carId);
    if (!car) {
        if (server.process.strangerLimits.carUpdateMismatches.allow(now))
            logErrorChannel(11, L"Received car update for connectionId %d - but no car found",
                            static_cast<int>(connectionId));
        return;
    }
    if (car->carId != carId) {
        if (server.process.strangerLimits.carUpdateMismatches.allow(now))
            logErrorChannel(11, L"Received car update for a different car, connectionId %d. Expected: %d Received: %d",
                            static_cast<int>(connectionId), static_cast<int>(car->carId), static_cast<int>(carId));
        return;
    }
    car->onCarUpdate(packet, sequence, timestamp, matched.getTimeOffset(), now, connectionId,
                     server.config.latencyStrategy != 0);
    if (car->drivingConnectionID() == kNoConnectionId) {
        car->adoptDriver(connectionId);
        server.markDrivingChanged();
        logMessage(L"Assigned new drivingConnectionID (%d) to car %d", static_cast<int>(connectionId),
                   static_cast<int>(car->carId));
    }
    if (car->getSpeed() * 3.6f > kMovingKmh) car->lastMovedTime = now;
}

void carInfoRequest(RaceServer& server, Connection& matched, UDPPacket& packet, double now) {
    const bool complete = packet.hasBytes(kCarInfoRequestBody);
    const uint16_t carId = packet.read<uint16_t>();
    const uint16_t requesterId = packet.read<uint16_t>();
    if (!complete) return;
    // Each request costs a TCP message many times its size: it draws from
    // the requests of its sender.
    if (requesterId == matched.connectionId && matched.isAlive() &&
        !matched.budget.admitDatagram(GameMessage::BVP_CAR_INFO_REQUEST, MessageBudget::Kind::Request,
                                      matched.connectionId, now))
        return;
    const bool logged = server.process.strangerLimits.carInfoRequests.allow(now);
    if (logged)
        logMessageChannel(11, L"Connection %d asks for carInfo %d", static_cast<int>(requesterId),
                          static_cast<int>(carId));
    if (requesterId != matched.connectionId || !matched.isAlive()) {
        // A requester that is not the sender is, for this request, no connection at all.
        if (logged) {
            logErrorChannel(11, L"getConnectionByConnectionID couldn't find connection_id %d",
                            static_cast<int>(requesterId));
            logErrorChannel(11, L"No connection for requester_connection_id %d", static_cast<int>(requesterId));
        }
        return;
    }
    matched.lastUdpPaketReceived = now;
    ConnectedCar* car = server.findCar(carId);
    if (!car) {
        if (logged) logErrorChannel(11, L"No car for requested_car_id %d", static_cast<int>(carId));
        return;
    }
    if (!matched.datagramLimits.allowCarInfo(carId, now)) {
        if (const int32_t refused = matched.datagramLimits.repeatedCarInfos.count(now))
            logErrorChannel(11,
                            L"Connection %d asks for the info of car %d more often than a game client does: %d "
                            L"requests not answered",
                            static_cast<int>(matched.connectionId), static_cast<int>(carId), refused);
        return;
    }
    UDPPacket info;
    info.write<uint8_t>(GameMessage::BVP_CAR_INFO);
    server.writeCarInfo(info, *car);
    info.sendOverTCP(matched.socket);
}

// Latency errors are client doubles; they are shown as whole milliseconds.
int64_t wholeMs(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<int64_t>(std::clamp(value, -1e15, 1e15));
}

void timeCheckChat(RaceServer& server, Connection& matched, UDPPacket& packet, double now) {
    const bool complete = packet.hasBytes(kTimeCheckBody);
    const uint16_t idA = packet.read<uint16_t>();
    const uint16_t idB = packet.read<uint16_t>();
    const double latencyError = packet.read<double>();
    const uint8_t flag = packet.read<uint8_t>();
    if (!complete || flag != kTimeCheckHandled) return;
    if (idA != matched.connectionId || !matched.isAlive()) {
        if (server.process.strangerLimits.foreignConnectionIds.allow(now)) logUnknownConnectionId(idA);
        return;
    }
    // The report becomes a chat line of its sender, so it draws from the
    // sender's chat budget and its line from the sender's log allowance,
    // like a chat line sent over TCP.
    if (!matched.budget.admitDatagram(GameMessage::CLIENT_TIME_CHECK_CHAT, MessageBudget::Kind::Chat,
                                      matched.connectionId, now))
        return;
    ClientLogLimiter& logLimiter = matched.budget.logLimiter();
    logLimiter.beginMessage(matched.connectionId, now, &server.process.strangerLimits.addressBudgets,
                            matched.socket.getPeerAddress().address);
    const ScopedLogGate gate(logLimiter);
    Connection* b = findAliveConnection(server, idB);
    if (!b) {
        if (server.process.strangerLimits.foreignConnectionIds.allow(now)) logUnknownConnectionId(idB);
        return;
    }
    ChatMessage chat;
    chat.senderName = RaceServer::getDriverDisplayName(matched.driverInfo, kChatNameLength);
    chat.text = L"Latency error: " + std::to_wstring(wholeMs(latencyError)) + L" ms";
    // In server time, unlike every other chat line, which goes out in its
    // recipient's clock: this line has always carried the server's time, and
    // it is B's client that reads it.
    chat.time = now;
    chat.type = ChatType::Player;
    logMessageChannel(11, L"CLIENT_TIME_CHECK_CHAT (%d) %s: %s", static_cast<int>(idA), chat.senderName.c_str(),
                      chat.text.c_str());
    chatMessagePacket(chat).sendOverTCP(b->socket);
}

}  // namespace

void RaceServer::handleUdpMessage(const UDPMessage& message) {
    // One packet per thread, refilled for every datagram: thousands arrive
    // each second, and none needs its own allocation.
    thread_local UDPPacket packet;
    packet.assign(message);
    if (packet.getSize() == 0) return;
    const double now = *process.serverTime;
    const uint8_t id = packet.read<uint8_t>();
    countUdpMessage(id);

    const GameMessage::UdpHandler handler = GameMessage::udpHandlerOf(id);
    if (!GameMessage::udpMessageNeedsConnection(id)) {
        switch (handler) {
            case GameMessage::UdpHandler::Associate: associate(*this, packet, now); return;
            case GameMessage::UdpHandler::Echo: echo(*this, packet); return;
            // Then matched like any other datagram: from an active
            // connection's address it is logged as unknown.
            case GameMessage::UdpHandler::Reachability: answerReachability(*this, packet); break;
            default: break;
        }
    }

    Connection* matched = connectionByAddress(*this, packet.peer);
    if (!matched) return;
    switch (handler) {
        case GameMessage::UdpHandler::Pong: pong(*this, *matched, packet, now); break;
        case GameMessage::UdpHandler::CarUpdate: carUpdate(*this, *matched, packet, now); break;
        case GameMessage::UdpHandler::CarInfoRequest: carInfoRequest(*this, *matched, packet, now); break;
        case GameMessage::UdpHandler::TimeCheckChat: timeCheckChat(*this, *matched, packet, now); break;
        default:
            if (process.strangerLimits.unknownDatagrams.allow(now))
                logErrorChannel(11, L"Received unknown UDP paket %d", static_cast<int>(id));
            break;
    }
    if (!packet.isFullyRead() && process.strangerLimits.unreadDatagrams.allow(now))
        logErrorChannel(11, L"Didn't read UDP paket %d to the end (%d/%d)", static_cast<int>(id),
                        static_cast<int>(packet.cursor), static_cast<int>(packet.getSize()));
}

void RaceServer::handleLanDiscoveryMessage(const UDPMessage& message) {
    UDPPacket packet(message);
    if (packet.getSize() < 1 + kLanRequestBody) return;
    if (packet.read<uint8_t>() != GameMessage::LAN_DISCOVERY_REQUEST) return;
    const uint8_t kind = packet.read<uint8_t>();
    const int32_t token = packet.read<int32_t>();
    if (kind != kLanDiscoveryKindAnswered) return;
    // Only a LAN client is answered, and only a few times a second: a reply
    // is many times the request's size, so a forged source would otherwise
    // make this port a reflector. A request not answered costs no line.
    const double now = *process.serverTime;
    if (!process.strangerLimits.allowLanReply(packet.peer.hostAddress(), now)) return;

    UDPPacket answer;
    answer.peer = packet.peer;
    answer.write<uint8_t>(GameMessage::LAN_DISCOVERY_REPLY);
    answer.writeString(config.settings.serverName);
    answer.write<uint8_t>(static_cast<uint8_t>(std::min<size_t>(cars.size(), UINT8_MAX)));
    answer.write<uint8_t>(config.settings.password.empty() ? 0 : 1);
    answer.write<uint16_t>(config.configuration.tcpPort);
    answer.write<int32_t>(token);
    answer.write<uint8_t>(static_cast<uint8_t>(config.settings.getCarGroup()));
    answer.sendOverUDP(process.socketLANDiscoveryUDP, UDPSocket::kMaxDatagram);
    if (process.strangerLimits.lanReplies.allow(now)) logMessage(L"Replied to network discovery request");
}
