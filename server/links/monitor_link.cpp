// What the race server sends to server monitors: the full state for one
// monitor that registered, its real-time update, and the fan-outs of the
// server's events (admission, session and phase changes, leaderboard
// changes, the weekend set-ups) to every monitor connection.
//
// Fan-outs go to every connection in monitorConnections, whatever its state:
// a monitor that has passed the token handshake but not registered yet gets
// them too, with its default leaderboard options. Only real-time updates
// need a registered (active) monitor; the connection poll decides that.
#include <array>

#include "bvl_server_protocol.pb.h"
#include "core/invariant.h"
#include "monitor/monitor_messages.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/weekend_part.h"

namespace {

bool fillSessionState(ServerMonitorSessionState& message, const RaceServer& server) {
    BV_ASSERT(server.process.sessionManager && server.process.weatherSimulation && server.process.trackServices);
    fillMonitorSessionState(message, *server.process.sessionManager, *server.process.weatherSimulation,
                            *server.process.trackServices, static_cast<int32_t>(server.cars.size()));
    return true;
}

// The leaderboard as monitors get it, for each pair of a monitor's
// leaderboard options: filled and written once a change for every monitor
// that has those options. The messages are kept, cleared, between changes:
// a long race changes the board many times a second, and a cleared message
// fills again without allocating its entries anew.
class MonitorLeaderboards {
public:
    void begin() { written_.fill(false); }
    const UDPPacket& packetFor(const tqRacing::Leaderboard& leaderboard, const MonitorOptions& options) {
        const size_t kind = (options.sendSelfcontainingLeaderboards ? 2 : 0) + (options.sendExtendedLeaderboards ? 1 : 0);
        if (!written_[kind]) {
            ServerMonitorLeaderboard& message = messages_[kind];
            message.Clear();
            fillMonitorLeaderboard(message, leaderboard, options.sendSelfcontainingLeaderboards,
                                   options.sendExtendedLeaderboards);
            packets_[kind].bytes.clear();
            writeServerMonitorMessage(packets_[kind], MonitorMessageType::LeaderboardUpdate, message);
            written_[kind] = true;
        }
        return packets_[kind];
    }

private:
    std::array<ServerMonitorLeaderboard, 4> messages_;
    std::array<UDPPacket, 4> packets_;
    std::array<bool, 4> written_{};
};

// One set for each thread that runs steps; a step fills it from scratch.
MonitorLeaderboards& monitorLeaderboards() {
    thread_local MonitorLeaderboards leaderboards;
    return leaderboards;
}

void sendLeaderboard(const tqRacing::Leaderboard& leaderboard, Connection& monitor) {
    MonitorLeaderboards& leaderboards = monitorLeaderboards();
    leaderboards.begin();
    leaderboards.packetFor(leaderboard, monitor.monitor).sendOverTCP(monitor.socket);
}

void sendToEveryMonitor(RaceServer& server, MonitorMessageType type, const google::protobuf::MessageLite& message) {
    for (const auto& monitor : server.monitorConnections) sendServerMonitorMessage(type, message, monitor->socket);
}

}  // namespace

void RaceServer::sendMonitorFullState(Connection& monitor) {
    sendServerMonitorConfiguration(monitor.socket, weekend.trackInfo, config.settings, config.entryList,
                                   process.sessionManager.get(), getMaxCarSlots(false));

    ServerMonitorSessionState state;
    if (fillSessionState(state, *this))
        sendServerMonitorMessage(MonitorMessageType::SessionState, state, monitor.socket);

    for (const auto& connection : connections) {
        ServerMonitorConnectionEntry entry;
        connection->toMonitorConnectionEntry(entry);
        sendServerMonitorMessage(MonitorMessageType::ConnectionEntry, entry, monitor.socket);
    }
    for (const auto& car : cars) {
        ServerMonitorCarEntry entry;
        car->toMonitorCarEntry(entry);
        sendServerMonitorMessage(MonitorMessageType::CarEntry, entry, monitor.socket);
    }
    sendLeaderboard(session.currentLeaderboard, monitor);
}

void RaceServer::sendMonitorRealtimeUpdate(Connection& monitor) {
    ServerMonitorRealtimeUpdate update;
    update.set_servernow(*process.serverTime);
    fillSessionState(*update.mutable_sessionstate(), *this);
    for (const auto& connection : connections) connection->toMonitorRealtimeState(*update.add_connections());
    for (const auto& car : cars) car->toMonitorRealtimeCarState(*update.add_cars());
    sendServerMonitorMessage(MonitorMessageType::RealtimeUpdate, update, monitor.socket);
}

void RaceServer::notifyMonitorsOfAdmission(Connection& connection) {
    if (monitorConnections.empty()) return;
    ServerMonitorConnectionEntry entry;
    connection.toMonitorConnectionEntry(entry);
    sendToEveryMonitor(*this, MonitorMessageType::ConnectionEntry, entry);
    if (connection.carId <= 0) return;
    const ConnectedCar* car = findCar(connection.carId);
    if (car == nullptr) return;
    ServerMonitorCarEntry carEntry;
    car->toMonitorCarEntry(carEntry);
    sendToEveryMonitor(*this, MonitorMessageType::CarEntry, carEntry);
}

void RaceServer::broadcastMonitorSessionState() {
    if (monitorConnections.empty()) return;
    ServerMonitorSessionState state;
    if (fillSessionState(state, *this)) sendToEveryMonitor(*this, MonitorMessageType::SessionState, state);
}

void RaceServer::broadcastMonitorLeaderboard() {
    if (monitorConnections.empty()) return;
    MonitorLeaderboards& leaderboards = monitorLeaderboards();
    leaderboards.begin();
    for (const auto& monitor : monitorConnections) {
        leaderboards.packetFor(session.currentLeaderboard, monitor->monitor).sendOverTCP(monitor->socket);
    }
}

void RaceServer::broadcastMonitorConfiguration() {
    if (monitorConnections.empty()) return;
    broadcastMonitorConfiguration(getMaxCarSlots(false));
}

void RaceServer::broadcastMonitorConfiguration(int32_t maxSlots) {
    for (const auto& monitor : monitorConnections)
        sendServerMonitorConfiguration(monitor->socket, weekend.trackInfo, config.settings, config.entryList,
                                       process.sessionManager.get(), maxSlots);
}
