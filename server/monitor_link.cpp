// Seam: the server-monitor side of a connection, its requests and its
// real-time updates. No monitor request is handled yet: a frame from a
// monitor is dropped, and no real-time update is sent.
#include "server/connection.h"
#include "server/race_server.h"

void Connection::onServerMonitorRequest(const UDPMessage&) {}

void RaceServer::sendMonitorRealtimeUpdate(Connection&) {}

// Seam: the monitors hear of an admitted game client (its connection entry
// and, with a car, its car entry) once the monitor messages are built.
void RaceServer::notifyMonitorsOfAdmission(Connection&) {}
