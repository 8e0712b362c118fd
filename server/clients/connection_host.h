// What a connection asks of the server it belongs to: the handshake, the
// dispatch of its messages, a monitor's state and updates, the ping, its
// car's latency, and the clock. A connection knows the server only through
// this, as the lobby client knows it only through its hooks, so that the
// client objects build and test without the race server.
#pragma once

#include <cstdint>

#include "core/platform/net.h"

class Connection;
class SourceLogBudget;
class UDPPacket;
struct UDPMessage;

class ConnectionHost {
public:
    // The server time, which the tick writes before every step.
    virtual const double& serverClock() const = 0;
    // The log budget, by address, of the lines of connections that were not
    // admitted.
    virtual SourceLogBudget& strangerLineBudget() = 0;

    // The first frame of a connection, a handshake request: true admits it,
    // false refuses it (the connection then goes dead). May move the
    // connection to another list, never destroys it.
    virtual bool handleHandshake(Connection& connection, UDPPacket& packet) = 0;
    // Every other message of an admitted game connection; the cursor stands
    // behind the id.
    virtual void handleTcpMessage(int32_t carId, uint8_t messageId, UDPPacket& packet, Connection& connection) = 0;
    // A frame of a connection that became a server monitor.
    virtual void handleMonitorRequest(Connection& monitor, const UDPMessage& frame) = 0;
    // A monitor's full state after its registration, and its real-time
    // updates.
    virtual void sendMonitorFullState(Connection& monitor) = 0;
    virtual void sendMonitorRealtimeUpdate(Connection& monitor) = 0;
    // One ping datagram; the server time it carries, which the pong echoes.
    virtual int32_t sendUdpPing(const SocketAddress& to, uint16_t lastPing) = 0;
    // The latency the client's clock measured goes to the car it drives
    // (none when there is no such car).
    virtual void setCarLatency(int32_t carId, int32_t latency) = 0;
    // Whether a line about a monitor's request may be written: such lines
    // share the budget of the lobby's request lines.
    virtual bool admitRequestLine(const wchar_t* kind) = 0;
    // When the removal pass should ask the connection whether it goes: at
    // once (when lies in the past) after it died, at its time-out while it
    // waits for its handshake. The pass asks no other connection.
    virtual void askRemovalAt(const Connection&, double) {}
    // The connection moved on in its handshake (or a test put it in a
    // state): what the server keeps about it is brought up to date.
    virtual void connectionChanged(const Connection&) {}
    // Whether the line of an admitted connection's leave may be written:
    // such lines share the budget of its address's joins and leaves.
    virtual bool admitLeaveLine(const Connection&) { return true; }

protected:
    ~ConnectionHost() = default;
};
