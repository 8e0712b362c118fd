// The front door: message 9, the first frame of every game connection.
//
// One pass decides what the connection is. The version and the password
// come first; a password equal to the server-monitor token makes the
// connection a monitor at once. Everyone else sends a driver profile, which
// is checked against the bans, the kicks and the entry list before the
// password picks the path: driver, spectator or refused. Only a request
// whose password was accepted drops the older connections of the same
// player, so a stranger who knows a player id cannot knock that player off.
// A spectator is answered at once; a driver's ratings are checked (unless
// the entry list names the driver) and the driver goes on to the car
// (driver_admission.cpp).
//
// Every refusal sends message 12 and leaves the connection dead; the next
// housekeeping pass removes it. A truncated request gets no reply, and so
// does one that ends after a password that is not the monitor token.
#include <algorithm>

#include "core/log.h"
#include "core/log_gate.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "server/admission/admission.h"
#include "server/config/configuration_part.h"
#include "server/wire/message_ids.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/clients/secret_match.h"
#include "server/weekend/weekend_part.h"
#include "server/wire/wire_time.h"

namespace {

enum class PasswordPath { Driver, Spectator, Refused };

// Whether a whole wide string lies behind the cursor, one that ends exactly
// at the end of the frame included (a monitor's request ends with its token).
bool hasWholeString(const UDPPacket& packet) {
    if (!packet.hasBytes(1)) return false;
    const uint32_t units = packet.bytes[packet.cursor];
    return packet.hasBytes(1 + 4 * units);
}

PasswordPath choosePasswordPath(const tqRacing::ServerSettings& settings, const std::wstring& password,
                                Connection& connection) {
    if (constantTimeEquals(password, settings.password)) {
        if (matchesSetSecret(password, settings.adminPassword)) connection.isAdmin = true;
        return PasswordPath::Driver;
    }
    if (matchesSetSecret(password, settings.adminPassword)) {
        connection.isAdmin = true;
        return PasswordPath::Driver;
    }
    if (matchesSetSecret(password, settings.spectatorPassword)) return PasswordPath::Spectator;
    return PasswordPath::Refused;
}

// The monitor handshake: the connection moves to the monitor list, keeping
// its object and id, and gets the single byte 11.
void becomeMonitor(RaceServer& server, Connection& connection) {
    server.moveToMonitors(connection);
    connection.becomeMonitor();
    UDPPacket accept;
    accept.write<uint8_t>(GameMessage::BVP_CONNECTION_ACCEPTED);
    accept.sendOverTCP(connection.socket);
}

// The older connections of the player who has just been accepted again.
void dropOlderConnections(RaceServer& server, Connection& connection) {
    const std::wstring& playerId = connection.driverInfo.playerID;
    if (playerId.empty()) return;
    std::vector<Connection*> older;
    for (const auto& other : server.connections)
        if (other.get() != &connection && other->driverInfo.playerID == playerId) older.push_back(other.get());
    for (Connection* old : older) {
        old->markDead();
        logError(L"Found old connection %d for SteamId %s during new handshake, will close the old one",
                 static_cast<int>(old->connectionId), playerId.c_str());
    }
    for (Connection* old : older)
        logMessage(L"Removed connection due to (quick) reconnect: %d for %s", static_cast<int>(old->connectionId),
                   playerId.c_str());
}

// Whether the address of the connection may have one more admitted: its
// admitted connections (those of the same player, which the admission
// drops, left out) and those still waiting for their UDP association.
bool mayAdmitFromAddress(RaceServer& server, const Connection& connection, double now) {
    const uint32_t address = connection.socket.getPeerAddress().address;
    const std::wstring& playerId = connection.driverInfo.playerID;
    int32_t admitted = 0;
    int32_t handshaking = 0;
    for (const auto& other : server.connections) {
        if (other.get() == &connection || other->passwordAccepted == 0 || other->state() == ConnectionState::Dead)
            continue;
        if (other->socket.getPeerAddress().address != address) continue;
        if (!playerId.empty() && other->driverInfo.playerID == playerId) continue;
        ++admitted;
        if (other->state() == ConnectionState::Handshaking) ++handshaking;
    }
    const int32_t grid =
        std::min(server.getMaxCarSlots(false), std::max<int32_t>(server.config.configuration.maxConnections, 1));
    const int32_t maxAdmitted =
        server.config.settings.password.empty() ? StrangerLimits::admittedPerAddressPublic(grid) : -1;
    return server.process.strangerLimits.allowAdmission(address, admitted, handshaking, maxAdmitted, now);
}

bool isKicked(const RaceServer& server, const std::wstring& playerId) {
    if (playerId.empty()) return false;
    return std::any_of(server.weekend.carReservations.begin(), server.weekend.carReservations.end(),
                       [&playerId](const CarSlotReservation& r) { return r.kicked && r.playerId == playerId; });
}

bool isBanned(const RaceServer& server, const std::wstring& playerId) {
    if (playerId.empty()) return false;
    return server.process.bans.isBanned(playerId);
}

// Both clock offsets start at the server time, so the client's clock
// starts at 0 when it is admitted.
void startClientClock(Connection& connection, double now) {
    connection.clock.targetTimeOffset = wireTime32(now);
    connection.clock.legacyLatencyOffset = connection.clock.targetTimeOffset;
}

bool admitSpectator(RaceServer& server, Connection& connection, double now) {
    const int32_t maxConnections = server.config.configuration.maxConnections;
    int32_t count = countAdmittedConnections(server);
    while (count >= maxConnections && makeRoomFromUnassociated(server, connection, false))
        count = countAdmittedConnections(server);
    if (count >= maxConnections) {
        logError(L"maxConnections slots exceeded, refused spectator connection (%d/%d) [%s]", count, maxConnections,
                 joinerText(connection).c_str());
        return refuseConnection(connection, 9, 1, count, maxConnections);
    }
    startClientClock(connection, now);
    sendHandshakeResponse(server, connection, -1);
    if (connection.carId >= 0) {
        if (ConnectedCar* car = server.findCar(connection.carId)) server.sendDriverSwapStates(*car);
    }
    sendExistingCarsToConnection(connection, server.cars, *server.process.officialTiming,
                                 isStintAccountingActive(server));
    return true;
}

// The rating checks of a driver whom the entry list does not name; false
// after a refusal.
bool passesRatingChecks(RaceServer& server, DriverRequest& request) {
    const tqRacing::ServerSettings& s = server.config.settings;
    Connection& connection = request.connection;
    const int32_t cp = request.competitionRating;
    if (s.isCPServer) {
        if (!isSessionOfType(server.process.sessionManager->getSessionState().sessionDef.sessionType,
                             SessionType::Practice)) {
            logError(L"Rejected driver, CP servers do not accept connections outside FP [%s]",
                     joinerText(connection).c_str());
            return refuseConnection(connection, 12, 0, 0, 0);
        }
        if (cp < s.competitionRatingMin) {
            logError(L"Rejected driver, %d< %d-%d CP rating [%s]", cp, s.competitionRatingMin, s.competitionRatingMax,
                     joinerText(connection).c_str());
            return refuseConnection(connection, 10, 3, cp, s.competitionRatingMin);
        }
        if (cp > s.competitionRatingMax) {
            logError(L"Rejected driver, %d> %d-%d CP rating [%s]", cp, s.competitionRatingMin, s.competitionRatingMax,
                     joinerText(connection).c_str());
            return refuseConnection(connection, 10, 4, cp, s.competitionRatingMax);
        }
    }
    const int32_t medals = request.trackMedals;
    if (medals < s.trackMedalsRequirement) {
        logError(L"Rejected driver, %d/%d track medals [%s]", medals, s.trackMedalsRequirement,
                 joinerText(connection).c_str());
        return refuseConnection(connection, 10, 0, medals, s.trackMedalsRequirement);
    }
    const int32_t sa = request.safetyRating;
    if (sa < s.safetyRatingRequirement) {
        logError(L"Rejected driver, %d/%d SA rating [%s]", sa, s.safetyRatingRequirement,
                 joinerText(connection).c_str());
        return refuseConnection(connection, 10, 1, sa, s.safetyRatingRequirement);
    }
    const int32_t rc = request.racecraftRating;
    if (rc < s.racecraftRatingRequirement) {
        logError(L"Rejected driver, %d/%d RC rating [%s]", rc, s.racecraftRatingRequirement,
                 joinerText(connection).c_str());
        return refuseConnection(connection, 10, 2, rc, s.racecraftRatingRequirement);
    }
    if (server.config.entryList.forceEntryList) {
        logError(L"Rejected driver, is not in the entry list (but forceEntryList: 1) [%s]",
                 joinerText(connection).c_str());
        return refuseConnection(connection, 9, 0, 0, 0);
    }
    return true;
}

bool admitDriverRequest(RaceServer& server, DriverRequest& request, UDPPacket& packet, double now) {
    if (server.process.sessionManager->getSessionState().getPhase(now) == SessionPhase::WaitingForDrivers &&
        server.cars.empty())
        server.process.officialTiming->resetSession(false);
    startClientClock(request.connection, now);

    request.trackMedals = packet.read<uint8_t>();
    request.safetyRating = packet.read<int8_t>();
    request.racecraftRating = packet.read<int8_t>();
    request.competitionRating = packet.read<int8_t>();
    request.rating = packet.read<int16_t>();
    packet.read<uint16_t>();  // carried by the client, unused here

    if (!request.entryItem.found() && !passesRatingChecks(server, request)) return false;
    return admitDriver(server, request, packet);
}

}  // namespace

void sendHandshakeReject(uint8_t reason, int32_t detail, int32_t value, int32_t limit, TCPSocket& socket) {
    UDPPacket reject;
    reject.write<uint8_t>(GameMessage::BVP_CONNECTION_REJECTED);
    reject.write<uint8_t>(reason);
    reject.write<int32_t>(detail);
    reject.write<int32_t>(value);
    reject.write<int32_t>(limit);
    reject.sendOverTCP(socket);
}

// The password path, or refused. Wrong passwords from an address make its
// next handshakes wait before their password is checked; during the wait
// only the open way in of a server without a password is left.
static PasswordPath checkPassword(RaceServer& server, Connection& connection, const std::wstring& password, double now) {
    const uint32_t address = connection.socket.getPeerAddress().address;
    if (server.process.passwordThrottle.mayTry(address, now)) {
        const PasswordPath path = choosePasswordPath(server.config.settings, password, connection);
        if (path != PasswordPath::Refused) return path;
        logMessageChannel(11, L"rejecting new connection: wrong password [%s]", joinerText(connection).c_str());
        server.process.passwordThrottle.onFailure(address, now);
        return path;
    }
    if (server.config.settings.password.empty() && password.empty()) return PasswordPath::Driver;
    if (server.process.passwordThrottle.logThrottledTry(address, now)) {
        if (server.process.passwordThrottle.throttledInAll(address, now)) {
            logMessageChannel(11,
                              L"rejecting new connection %d: password not checked, too many wrong ones from all "
                              L"addresses of late [%s]",
                              static_cast<int>(connection.connectionId), joinerText(connection).c_str());
            return PasswordPath::Refused;
        }
        const PasswordTries* tries = server.process.passwordThrottle.find(address);
        logMessageChannel(11,
                          L"rejecting new connection %d: password not checked after %d wrong ones from its address; "
                          L"next try in %d ms [%s]",
                          static_cast<int>(connection.connectionId), tries ? tries->failures : 0,
                          tries ? tries->waitLeftMs(now) : 0, joinerText(connection).c_str());
    }
    return PasswordPath::Refused;
}

std::wstring joinerText(const Connection& connection, bool profileRead) {
    const SocketAddress peer = connection.socket.getPeerAddress();
    const std::wstring& playerId = connection.driverInfo.playerID;
    return (!profileRead || playerId.empty() ? std::wstring(L"no player id") : L"player " + playerId) + L", address " +
           peer.dottedAddress() + L":" + std::to_wstring(peer.hostPort());
}

bool refuseConnection(Connection& connection, uint8_t reason, int32_t detail, int32_t value, int32_t limit) {
    sendHandshakeReject(reason, detail, value, limit, connection.socket);
    connection.markDead();
    return false;
}

bool RaceServer::handleHandshake(Connection& connection, UDPPacket& packet) {
    const int id = connection.connectionId;
    if (connection.state() == ConnectionState::Dead) {
        // One line per connection: a peer can pack thousands of requests
        // into the reads of one poll, and the connection is gone by the
        // next step anyway.
        if (connection.handshakesAfterDeath++ == 0)
            logErrorChannel(11, L"Connection %d received handshake after being dead", id);
        return false;
    }
    if (connection.state() != ConnectionState::Uninitialized) {
        logErrorChannel(11, L"Connection %d received another handshake", id);
        connection.markDead();
        return false;
    }
    connection.startHandshake();
    const double now = *process.serverTime;

    if (!packet.hasBytes(2)) return false;
    const int32_t version = packet.read<uint16_t>();
    if (version != kProtocolVersion) {
        logMessageChannel(11, L"rejecting new connection with wrong client version %d (server runs %d) [%s]", version,
                          kProtocolVersion, joinerText(connection, false).c_str());
        return refuseConnection(connection, version < kProtocolVersion ? 7 : 8, 0, version, kProtocolVersion);
    }

    if (!hasWholeString(packet)) return false;
    const std::wstring password = packet.readString();
    if (matchesSetSecret(password, config.serverMonitorToken)) {
        if (monitorConnections.size() >= static_cast<size_t>(StrangerLimits::kMaxMonitors)) {
            if (process.strangerLimits.refusedMonitors.allow(now))
                logMessageChannel(11, L"Refused server monitor connection %d: %d monitors are connected", id,
                                  StrangerLimits::kMaxMonitors);
            connection.markDead();
            return false;
        }
        becomeMonitor(*this, connection);
        return true;
    }
    // Only a monitor's request may end after the password; a driver or a
    // spectator without a profile is truncated and gets no reply.
    if (!packet.hasBytes(tqRacing::DriverInfo::kMinPacketBytes)) return false;

    connection.driverInfo.readFromPacket(packet);
    const std::wstring playerId = connection.driverInfo.playerID;
    if (isBanned(*this, playerId)) {
        logMessageChannel(11, L"rejecting new connection, player was banned [%s]", joinerText(connection).c_str());
        return refuseConnection(connection, 5, 0, 0, 0);
    }
    if (isKicked(*this, playerId)) {
        logMessageChannel(11, L"rejecting new connection, player was kicked [%s]", joinerText(connection).c_str());
        return refuseConnection(connection, 4, 0, 0, 0);
    }

    DriverRequest request(connection);
    request.entryItem = findEntryItemByPlayerId(playerId, config.entryList);
    if (request.entryItem.ifPresent(
            [&](const tqRacing::ServerEntryListItem& item) { attachEntryDriverInfo(*this, request, item); }))
        logMessage(L"Located entryListId %d for connection %d %s", request.entryListId, id, playerId.c_str());

    const PasswordPath path = checkPassword(*this, connection, password, now);
    if (path == PasswordPath::Refused) return refuseConnection(connection, 6, 0, 0, 0);
    // Past its address's limits the connection is closed without a reply,
    // as one past the caps of waiting connections is.
    if (!mayAdmitFromAddress(*this, connection, now)) {
        connection.markDead();
        return false;
    }
    connection.passwordAccepted = 1;
    process.strangerLimits.waiting.forget(connection);
    // An admitted join writes some lines per car on the server: they draw
    // from its address's budget and the one in all.
    AddressLogGate joinLines(process.strangerLimits.joinLines, connection.socket.getPeerAddress().address,
                             *process.serverTime);
    const ScopedLogGate gate(joinLines);
    dropOlderConnections(*this, connection);
    if (path == PasswordPath::Spectator) return admitSpectator(*this, connection, now);
    return admitDriverRequest(*this, request, packet, now);
}
