/*
 * Implements each ConnectionHost call by counting it or appending its arguments to a public
 * vector, so a test drives a Connection and then checks the counters.
 */
#include "tests/support/clients/recording_host.h"

#include "server/clients/connection.h"

bool RecordingHost::handleHandshake(Connection& connection, UDPPacket&) {
    ++handshakes;
    if (admitHandshakes) connection.passwordAccepted = 1;
    return admitHandshakes;
}

void RecordingHost::handleTcpMessage(int32_t carId, uint8_t messageId, UDPPacket&, Connection&) {
    dispatched.push_back({carId, messageId});
}

void RecordingHost::handleMonitorRequest(Connection&, const UDPMessage&) { ++monitorFrames; }

void RecordingHost::sendMonitorFullState(Connection&) { ++fullStates; }

void RecordingHost::sendMonitorRealtimeUpdate(Connection&) { ++realtimeUpdates; }

int32_t RecordingHost::sendUdpPing(const SocketAddress&, uint16_t) {
    ++pings;
    // The ping's server time is the test's clock value cut to a whole number: now = 12.7 returns
    // 12.
    return static_cast<int32_t>(now);
}

void RecordingHost::setCarLatency(int32_t, int32_t latency) { latencies.push_back(latency); }

bool RecordingHost::admitRequestLine(const wchar_t*) { return true; }
