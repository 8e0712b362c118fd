// One accepted TCP client of the game port: a game client (driver or
// spectator) or, after its handshake, a server monitor.
//
// The first frame decides what the connection is: a handshake request (9)
// goes to the server's handshake (the connection reaches the server only
// through its host interface, connection_host.h), anything else makes it dead. Once
// admitted, every frame goes to the race server's dispatcher, except 9 (the
// handshake again, which refuses it) and 16 (a close); a dead connection's
// frames reach nothing but the handshake. A connection that never finishes the
// handshake times out. Every second an active game client gets a UDP ping;
// its pongs and car updates feed the connection's ClockEstimate, through
// whose offset every time to and from this client is converted, and the
// connection hands the latency it reports on to the client's car.
//
// A handler never destroys the connection it was called from: it marks it
// dead, and the next removal pass of the step frees it.
#pragma once

#include <cstdint>
#include <string>

#include "core/platform/net.h"
#include "core/tcp_socket.h"
#include "core/udp_packet.h"
#include "racing/records/driver_info.h"
#include "server/clients/clock_estimate.h"
#include "server/clients/datagram_limits.h"
#include "server/clients/message_budget.h"
#include "server/clients/monitor_options.h"
#include "server/clients/password_throttle.h"
#include "server/clients/stranger_limits.h"

class Connection;
class ConnectionHost;

// Whether a connection's password was accepted (1) or not (0). It reads as
// the number it holds; a change tells the server, which passes over the
// connections that wait unadmitted by it.
class AdmissionFlag {
public:
    explicit AdmissionFlag(Connection& owner) : owner_(owner) {}
    AdmissionFlag(const AdmissionFlag&) = delete;
    AdmissionFlag& operator=(const AdmissionFlag&) = delete;
    AdmissionFlag& operator=(int32_t value);
    operator int32_t() const { return value_; }

private:
    Connection& owner_;
    int32_t value_ = 0;
};
class ServerMonitorConnectionEntry;
class ServerMonitorRealtimeConnectionState;

enum class ConnectionState : int32_t {
    Uninitialized = 0,  // accepted, nothing received yet
    Handshaking = 1,    // admitted, waiting for the first UDP datagram (a monitor: its registration)
    Active = 2,
    Dead = 3,  // to be removed
};

// "No connection" in car and wire fields; the id counter never hands it out.
inline constexpr uint16_t kNoConnectionId = 0xFFFF;

class Connection {
public:
    // 65,356 bytes, not 65,536: the buffer size every connection has always
    // asked for, kept so that what a client may have in flight stays as it was.
    static constexpr int32_t kSocketBufferBytes = 65356;
    static constexpr int kMaxReadsPerPoll = 10;
    static constexpr double kUninitializedTimeoutMs = 2000.0;
    static constexpr double kHandshakeTimeoutMs = 60000.0;
    // The largest handshake request a client can send, framed: the id, the
    // version, then eleven wide strings of at most 255 characters (a count
    // byte and four bytes each: the password, the driver's five names and
    // player id, the car's four texts) and the fixed fields of the driver
    // (41 bytes), the ratings (8) and the car (57). Until it is admitted a
    // connection's receive buffer holds no more than this, and a larger
    // first frame closes it.
    static constexpr uint32_t kWideStringMaxBytes = 1 + 4 * 255;
    static constexpr uint32_t kMaxHandshakeFrameBytes = 2 + 1 + 2 + 11 * kWideStringMaxBytes + 41 + 8 + 57;

    // peer: the address the accept gave for the handle (all zero: asked of
    // the system when needed).
    Connection(SocketHandle handle, ConnectionHost& server, double now, int32_t latencyMode,
               const SocketAddress& peer = {});
    // The same for a socket as the listener's accept thread queued it: what
    // that thread made ready of it is not done again.
    Connection(const TCPSocket::Accepted& accepted, ConnectionHost& server, double now, int32_t latencyMode);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Routes one received frame (see the top of this file).
    void onTcpMessage(const UDPMessage& frame);
    // Reads the socket (at most 10 reads), then sends what is due: a game
    // client's ping, a monitor's real-time update. now is the tick's time.
    // inputWaiting false says that the system had nothing waiting on the
    // socket (TCPSocket::pollInput), so the read is skipped unless the
    // socket still has output to flush or an error to report.
    void poll(double now, bool inputWaiting = true);
    // Whether the removal pass should free this connection; logs the
    // time-out line of a connection that never finished its handshake.
    // Called once per connection per pass.
    bool isTimedOut(double now);
    // What isTimedOut would answer at now, without its line.
    bool wouldTimeOut(double now) const;
    // The time past which the connection times out in its state: at once
    // when dead, never when active.
    double timeOutAt() const;
    bool isConnected() const;
    bool isAlive() const;

    // Where the connection stands; it changes only through the transitions
    // below, each named for what happened.
    ConnectionState state() const { return state_; }
    // To be removed: it closed, failed, was refused, kicked or replaced.
    void markDead();
    // Its first frame was a handshake request: handshaking until its UDP
    // association comes (a monitor: until its registration).
    void startHandshake();
    // The track changed and the client was sent its welcome data again: it
    // handshakes anew, its time-out counted from now.
    void restartHandshake(double now);
    // The handshake made it a server monitor (it is moved to the monitor
    // list by the server).
    void becomeMonitor();
    // A monitor's registration arrived: it gets real-time updates.
    void onMonitorRegistered();

    // The newest round-trip sample, 0 when none.
    int32_t getLastPing() const;
    int32_t getTimeOffset() const;
    int32_t getLockstepOffsetDelta() const;
    double serverToClientTime(double serverTime) const;
    // The server time of a client time: the sum is taken in 64 bits and
    // placed next to the current server time, so it holds across 2^32 ms.
    double clientToServerTime(double clientTime) const;
    int32_t clientToServerTimeMs(int32_t clientTime) const;

    // The client's first UDP datagram arrived: active, clock estimate reset.
    void onUdpConnected(double now);
    // One pong (ClockEstimate::onPong); in legacy mode the car's latency
    // follows. True when it became the new lockstep reference.
    bool onPong(int32_t sentTime, int32_t clientTime, double now);
    // One car update of this client: its UDP time, then the lockstep clock
    // (ClockEstimate::trackCarUpdateLatency); in latency mode 1 the car's
    // latency follows.
    void trackCarUpdateLatency(uint8_t sequence, int32_t clientTimestamp, double now);
    // Moves the legacy offset toward the measured one; every 50 ms.
    void updateTimeOffset() { clock.updateTimeOffset(); }

    // This connection as a monitor sees it (server/links/monitor_entries.cpp).
    void toMonitorConnectionEntry(ServerMonitorConnectionEntry& message) const;
    void toMonitorRealtimeState(ServerMonitorRealtimeConnectionState& message) const;

    int32_t deltaDisplayMode = 0;
    TCPSocket socket;
    // The socket's output mark after the last leaderboard update sent here,
    // and whether a later one was held back because the socket had not
    // taken that one yet (the latest then goes once it has).
    uint64_t leaderboardSentMark = 0;
    bool leaderboardHeld = false;
    int32_t leaderboardsSkipped = 0;       // updates held back and then replaced by a later one
    double leaderboardSkipLogged = -1.0e9;  // server time of the last line about them
    SocketAddress udpAddress{};
    int32_t carId = -1;
    tqRacing::DriverInfo driverInfo;
    bool isAdmin = false;
    AdmissionFlag passwordAccepted{*this};
    uint8_t driverSwapState = 0;
    double connectTime;
    double lastUdpPaketReceived = 0;
    // Whether the client's UDP association ever came.
    bool udpAssociated = false;
    bool isServerMonitor = false;
    // What a monitor asked for; a game connection keeps the defaults.
    MonitorOptions monitor;
    uint16_t connectionId;
    // The server, through what a connection asks of it (connection_host.h).
    ConnectionHost& server;
    // The client's clock: round trips, offsets, latency mode and latency.
    ClockEstimate clock;
    // Handshake requests that arrived after the connection died; only the
    // first is logged.
    int32_t handshakesAfterDeath = 0;
    // What this client may make the server do per second.
    MessageBudget budget;
    // What datagrams from this client's UDP address may do to it.
    DatagramLimits datagramLimits;
    // Wrong administrator passwords given in the chat.
    PasswordTries adminLoginTries;
    // Until the connection is admitted, the lines it makes the server write
    // (its socket's error, its close, its handshake's refusal, its time-out
    // and removal) draw from the log budget of its address.
    StrangerLogGate strangerLines;

    // The id handed out after id: one more, wrapping, never kNoConnectionId.
    static uint16_t idAfter(uint16_t id);
    // Test seam: the id the counter hands out next (when it is free).
    static void setNextConnectionIdForTest(uint16_t id);

    // Test seam: puts a connection in a state without what leads there.
    void setStateForTest(ConnectionState state);

private:
    ConnectionState state_ = ConnectionState::Uninitialized;

    // The next free id of the process-wide counter, which starts at 0.
    static uint16_t nextConnectionId();
};
