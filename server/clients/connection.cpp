#include "server/clients/connection.h"

#include <algorithm>
#include <bitset>
#include <limits>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/log_gate.h"
#include "core/numeric.h"
#include "server/clients/connection_host.h"
#include "server/wire/tcp_message_table.h"

uint16_t Connection::idAfter(uint16_t id) {
    const uint16_t next = static_cast<uint16_t>(id + 1);
    return next == kNoConnectionId ? 0 : next;
}

namespace {

// The process-wide id counter and the ids of the connections that exist.
// Connections live on the tick; the lock only keeps tests that build
// servers on several threads honest.
struct ConnectionIds {
    std::mutex lock;
    uint16_t counter = 0;
    std::bitset<65536> inUse;
};

ConnectionIds& connectionIds() {
    static ConnectionIds ids;
    return ids;
}

}  // namespace

void Connection::setNextConnectionIdForTest(uint16_t id) {
    std::lock_guard guard(connectionIds().lock);
    connectionIds().counter = id == kNoConnectionId ? 0 : id;
}

uint16_t Connection::nextConnectionId() {
    ConnectionIds& ids = connectionIds();
    std::lock_guard guard(ids.lock);
    // The counter wraps from 65534 to 0 after 65,535 connections; a server
    // that runs long enough then meets ids of connections that are still
    // open, whose UDP association and car updates an equal id would take
    // over. Those ids are skipped: the search ends at the first free one,
    // and only when every id is taken does the counter's own value go out.
    uint16_t id = ids.counter;
    for (int tries = 0; tries < kNoConnectionId && ids.inUse.test(id); ++tries) id = idAfter(id);
    ids.counter = idAfter(id);
    ids.inUse.set(id);
    return id;
}

Connection::Connection(SocketHandle handle, ConnectionHost& server, double now, int32_t latencyMode,
                       const SocketAddress& peer)
    : Connection(TCPSocket::Accepted{handle, peer}, server, now, latencyMode) {}

Connection::Connection(const TCPSocket::Accepted& accepted, ConnectionHost& server, double now, int32_t latencyMode)
    : connectTime(now),
      connectionId(nextConnectionId()),
      server(server),
      clock(connectionId, latencyMode),
      strangerLines(server.strangerLineBudget(), *this, server.serverClock()) {
    socket.setFrameLimit(kMaxHandshakeFrameBytes);
    socket.setErrorLineGate(&strangerLines);
    socket.setSocket(accepted);
    if (!accepted.ready) {
        socket.setBlocking(false);
        socket.setReceiveBufferSize(kSocketBufferBytes);
        socket.setSendBufferSize(kSocketBufferBytes);
    }
    socket.addListener([this](const UDPMessage& frame) { onTcpMessage(frame); });
    server.askRemovalAt(*this, timeOutAt());
}

Connection::~Connection() {
    ConnectionIds& ids = connectionIds();
    std::lock_guard guard(ids.lock);
    ids.inUse.reset(connectionId);
}

void Connection::onTcpMessage(const UDPMessage& frame) {
    if (isServerMonitor) {
        server.handleMonitorRequest(*this, frame);
        return;
    }
    UDPPacket packet(frame);
    if (packet.getSize() == 0) return;
    const uint8_t id = packet.read<uint8_t>();

    // A dead connection waits for its removal: its handshake requests still
    // reach the handshake, which logs them, but nothing else it sends counts.
    if (state_ == ConnectionState::Uninitialized && !GameMessage::isAcceptedBeforeHandshake(id)) {
        markDead();
        return;
    }
    switch (GameMessage::routeTcpFrame(id)) {
        case GameMessage::TcpRoute::Handshake: break;
        case GameMessage::TcpRoute::Disconnect: markDead(); return;
        case GameMessage::TcpRoute::Dispatch:
            // Only an admitted client's messages reach the dispatcher.
            if (isConnected()) server.handleTcpMessage(carId, id, packet, *this);
            return;
    }
    // The handshake may move this connection to the monitor list; the
    // object itself stays where it is.
    std::optional<ScopedLogGate> gate;
    if (passwordAccepted == 0) gate.emplace(strangerLines);
    const bool accepted = server.handleHandshake(*this, packet);
    gate.reset();
    if (accepted)
        startHandshake();
    else
        markDead();
    // An admitted client (or monitor) may send frames of any size.
    if (accepted) socket.setFrameLimit(TCPBuffer::kMaxFill);
}

void Connection::poll(double now, bool inputWaiting) {
    if (state_ == ConnectionState::Dead) return;
    const int reads = socket.needsReceive(inputWaiting) ? socket.receivePackets(kMaxReadsPerPoll) : 0;
    // A monitor that closed only its sending side still reads what it is
    // sent; it is dead once a send fails.
    if (reads == -1 || (socket.peerClosed() && !isServerMonitor)) {
        const int error = reads == -1 ? socket.getLastError() : 0;
        if (strangerLines.admitLine() && (passwordAccepted == 0 || server.admitLeaveLine(*this)))
            logMessageChannel(11, L"Client %d closed the connection (%d)", static_cast<int>(connectionId), error);
        markDead();
        return;
    }
    if (isServerMonitor && monitor.monitorFullStateDue) {
        monitor.monitorFullStateDue = false;
        server.sendMonitorFullState(*this);
    }
    if (state_ != ConnectionState::Active) return;
    if (isServerMonitor) {
        if (monitor.realtimeUpdateInterval > 0 && now > monitor.nextRealtimeUpdate) {
            // One that does not read its updates gets no more piled up:
            // each update replaces the one before.
            if (socket.pendingOutputBytes() <= MonitorOptions::kMaxUnsentForRealtime)
                server.sendMonitorRealtimeUpdate(*this);
            monitor.nextRealtimeUpdate = now + monitor.realtimeSpacing();
        }
        return;
    }
    if (clock.pingDue(now)) {
        clock.lastPingTime = server.sendUdpPing(udpAddress, static_cast<uint16_t>(std::min(getLastPing(), 65535)));
    }
}

bool Connection::isTimedOut(double now) {
    if (!wouldTimeOut(now)) return false;
    if (state_ == ConnectionState::Uninitialized)
        logErrorChannel(11, L"Uninitialized Connection %d timed out (%d - %d = %d)", static_cast<int>(connectionId),
                        saturatingInt32(now), saturatingInt32(connectTime), saturatingInt32(now - connectTime));
    else if (state_ == ConnectionState::Handshaking)
        logErrorChannel(11, L"Connection %d timed out during handshake (%f.1s / %f.1s)",
                        static_cast<int>(connectionId), (now - connectTime) / 1000.0, kHandshakeTimeoutMs / 1000.0);
    return true;
}

bool Connection::wouldTimeOut(double now) const { return now > timeOutAt(); }

double Connection::timeOutAt() const {
    switch (state_) {
        case ConnectionState::Uninitialized: return connectTime + kUninitializedTimeoutMs;
        case ConnectionState::Handshaking: return connectTime + kHandshakeTimeoutMs;
        case ConnectionState::Active: return std::numeric_limits<double>::infinity();
        case ConnectionState::Dead: break;
    }
    return -std::numeric_limits<double>::infinity();
}

bool Connection::isConnected() const {
    return state_ != ConnectionState::Uninitialized && state_ != ConnectionState::Dead && passwordAccepted != 0;
}

bool Connection::isAlive() const { return state_ != ConnectionState::Dead && passwordAccepted != 0; }

int32_t Connection::getLastPing() const { return clock.getLastPing(); }

int32_t Connection::getTimeOffset() const { return clock.getTimeOffset(); }

int32_t Connection::getLockstepOffsetDelta() const { return clock.getLockstepOffsetDelta(); }

double Connection::serverToClientTime(double serverTime) const { return clock.serverToClientTime(serverTime); }

double Connection::clientToServerTime(double clientTime) const {
    return clock.clientToServerTime(clientTime, server.serverClock());
}

int32_t Connection::clientToServerTimeMs(int32_t clientTime) const { return clock.clientToServerTimeMs(clientTime); }

AdmissionFlag& AdmissionFlag::operator=(int32_t value) {
    if (value_ == value) return *this;
    value_ = value;
    owner_.server.connectionChanged(owner_);
    return *this;
}

void Connection::markDead() {
    if (state_ == ConnectionState::Dead) return;
    state_ = ConnectionState::Dead;
    server.askRemovalAt(*this, timeOutAt());
}

void Connection::startHandshake() {
    state_ = ConnectionState::Handshaking;
    server.askRemovalAt(*this, timeOutAt());
    server.connectionChanged(*this);
}

void Connection::restartHandshake(double now) {
    state_ = ConnectionState::Handshaking;
    connectTime = now;
    server.askRemovalAt(*this, timeOutAt());
    server.connectionChanged(*this);
}

void Connection::setStateForTest(ConnectionState state) {
    state_ = state;
    server.askRemovalAt(*this, -std::numeric_limits<double>::infinity());
    server.connectionChanged(*this);
}

void Connection::onMonitorRegistered() {
    state_ = ConnectionState::Active;
    server.connectionChanged(*this);
}

void Connection::becomeMonitor() {
    isServerMonitor = true;
    state_ = ConnectionState::Active;
    server.connectionChanged(*this);
}

void Connection::onUdpConnected(double now) {
    lastUdpPaketReceived = now;
    udpAssociated = true;
    state_ = ConnectionState::Active;
    clock.reset();
    server.connectionChanged(*this);
}

bool Connection::onPong(int32_t sentTime, int32_t clientTime, double now) {
    const bool newReference = clock.onPong(sentTime, clientTime, now);
    if (clock.latencyMode == 0 && carId >= 0) {
        server.setCarLatency(carId, clock.latency);
    }
    return newReference;
}

void Connection::trackCarUpdateLatency(uint8_t sequence, int32_t clientTimestamp, double now) {
    lastUdpPaketReceived = now;
    if (!clock.trackCarUpdateLatency(sequence, clientTimestamp, now)) return;
    if (clock.latencyMode == 1) {
        server.setCarLatency(carId, clock.lockstepLatency());
    }
}
