// A ConnectionHost that records what a connection asks of it, for tests of
// the client objects without a race server: the handshakes (answered with
// the verdict the test sets), the dispatched messages, the monitor frames
// and updates, the pings and the car latencies. Its clock is a plain value
// the test moves.
#pragma once

#include <cstdint>
#include <vector>

#include "core/log_budget.h"
#include "server/clients/connection_host.h"

class RecordingHost final : public ConnectionHost {
public:
    struct Dispatched {
        int32_t carId;
        uint8_t messageId;
    };

    const double& serverClock() const override { return now; }
    SourceLogBudget& strangerLineBudget() override { return strangerLines; }
    bool handleHandshake(Connection& connection, UDPPacket& packet) override;
    void handleTcpMessage(int32_t carId, uint8_t messageId, UDPPacket& packet, Connection& connection) override;
    void handleMonitorRequest(Connection& monitor, const UDPMessage& frame) override;
    void sendMonitorFullState(Connection& monitor) override;
    void sendMonitorRealtimeUpdate(Connection& monitor) override;
    int32_t sendUdpPing(const SocketAddress& to, uint16_t lastPing) override;
    void setCarLatency(int32_t carId, int32_t latency) override;
    bool admitRequestLine(const wchar_t* kind) override;

    double now = 0.0;
    // What the next handshake answers; an accepted one also marks the
    // connection's password as accepted, as the server's handshake does.
    bool admitHandshakes = true;

    int32_t handshakes = 0;
    std::vector<Dispatched> dispatched;
    int32_t monitorFrames = 0;
    int32_t fullStates = 0;
    int32_t realtimeUpdates = 0;
    int32_t pings = 0;
    std::vector<int32_t> latencies;

private:
    SourceLogBudget strangerLines{L"test", 1000, 1000};
};
