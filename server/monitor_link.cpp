// What the race server sends to server monitors: the full state for one
// monitor that registered, its real-time update, and the fan-outs of the
// server's events (admission, session and phase changes, leaderboard
// changes, the weekend set-ups) to every monitor connection.
//
// Fan-outs go to every connection in monitorConnections, whatever its state:
// a monitor that has passed the token handshake but not registered yet gets
// them too, with its default leaderboard options. Only real-time updates
// need a registered (active) monitor; the connection poll decides that.
#include "bvl_server_protocol.pb.h"
#include "monitor/monitor_messages.h"
#include "server/configuration_part.h"
#include "server/connected_car.h"
#include "server/connection.h"
#include "server/race_server.h"
#include "server/session_part.h"
#include "server/weekend_part.h"

namespace {

// Returns false, so that callers send nothing, unless the session manager, weather simulation and
// track services all exist; the car count sent is the size of the server's car list.
bool fillSessionState(ServerMonitorSessionState& message, const RaceServer& server) {
    if (!server.process.sessionManager || !server.process.weatherSimulation || !server.process.trackServices)
        return false;
    fillMonitorSessionState(message, *server.process.sessionManager, *server.process.weatherSimulation,
                            *server.process.trackServices, static_cast<int32_t>(server.cars.size()));
    return true;
}

// The leaderboard message is built anew for each monitor because the self-containing and extended
// options belong to each connection, so two monitors may get different bytes for the same
// leaderboard.
void sendLeaderboard(const tqRacing::Leaderboard& leaderboard, Connection& monitor) {
    ServerMonitorLeaderboard message;
    fillMonitorLeaderboard(message, leaderboard, monitor.monitor.sendSelfcontainingLeaderboards,
                           monitor.monitor.sendExtendedLeaderboards);
    sendServerMonitorMessage(MonitorMessageType::LeaderboardUpdate, message, monitor.socket);
}

// One message, built once, goes to every monitor socket; this fits only content that does not
// depend on a monitor's own options.
void sendToEveryMonitor(RaceServer& server, MonitorMessageType type, const google::protobuf::MessageLite& message) {
    for (const auto& monitor : server.monitorConnections) sendServerMonitorMessage(type, message, monitor->socket);
}

}  // namespace

// Everything goes to one monitor socket in a fixed order: configuration, then session state when
// it can be filled, then an entry for each connection and each car, then the leaderboard.
void RaceServer::sendMonitorFullState(Connection& monitor) {
    sendServerMonitorConfiguration(monitor.socket, weekend.trackInfo, config.settings, config.entryList,
                                   process.sessionManager.get(), getMaxCarSlots(false));

    ServerMonitorSessionState state;
    // When a session part is missing, the session state message is left out rather than sent half
    // filled.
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
    // The update is always sent; its session state is filled only when all three session parts
    // exist, and otherwise stays as constructed.
    update.set_servernow(*process.serverTime);
    fillSessionState(*update.mutable_sessionstate(), *this);
    // Every connection and every car, in list order, is packed into the one update message.
    for (const auto& connection : connections) connection->toMonitorRealtimeState(*update.add_connections());
    for (const auto& car : cars) car->toMonitorRealtimeCarState(*update.add_cars());
    sendServerMonitorMessage(MonitorMessageType::RealtimeUpdate, update, monitor.socket);
}

void RaceServer::notifyMonitorsOfAdmission(Connection& connection) {
    // With no monitors, no entry is built at all.
    if (monitorConnections.empty()) return;
    ServerMonitorConnectionEntry entry;
    connection.toMonitorConnectionEntry(entry);
    sendToEveryMonitor(*this, MonitorMessageType::ConnectionEntry, entry);
    // A connection with a car id of zero or below gets only its connection entry; a car entry
    // follows only when findCar finds the car.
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
    // With no monitors the loop sends nothing, and each monitor gets the leaderboard in its own
    // options.
    for (const auto& monitor : monitorConnections) sendLeaderboard(session.currentLeaderboard, *monitor);
}

void RaceServer::broadcastMonitorConfiguration() {
    if (monitorConnections.empty()) return;
    // The slot count is computed only when at least one monitor exists, then handed to the
    // overload that sends.
    broadcastMonitorConfiguration(getMaxCarSlots(false));
}

// The slot count comes from the caller, so every monitor gets the same value.
void RaceServer::broadcastMonitorConfiguration(int32_t maxSlots) {
    for (const auto& monitor : monitorConnections)
        sendServerMonitorConfiguration(monitor->socket, weekend.trackInfo, config.settings, config.entryList,
                                       process.sessionManager.get(), maxSlots);
}
