#include "server/connection.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/numeric.h"
#include "server/connected_car.h"
#include "server/race_server.h"
#include "server/wire_time.h"

namespace {

// Message ids that the connection routes itself.
constexpr uint8_t kRequestConnection = 9;
constexpr uint8_t kDisconnect = 16;

constexpr int32_t kOffsetJumpMs = 1000;  // a measured offset this far away is taken at once
constexpr int32_t kOffsetSnapMs = 2;     // this close, it is taken as it is
constexpr int32_t kOffsetStepMs = 3;     // otherwise the legacy offset moves this much per pass

}  // namespace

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

Connection::Connection(SocketHandle handle, RaceServer& server, double now, int32_t latencyMode)
    : latencyMode(latencyMode), connectTime(now), connectionId(nextConnectionId()), server(server) {
    socket.setFrameLimit(kMaxHandshakeFrameBytes);
    socket.setSocket(handle);
    socket.setBlocking(false);
    socket.setReceiveBufferSize(kSocketBufferBytes);
    socket.setSendBufferSize(kSocketBufferBytes);
    socket.addListener([this](const UDPMessage& frame) { onTcpMessage(frame); });
}

Connection::~Connection() {
    ConnectionIds& ids = connectionIds();
    std::lock_guard guard(ids.lock);
    ids.inUse.reset(connectionId);
}

void Connection::onTcpMessage(const UDPMessage& frame) {
    if (isServerMonitor) {
        onServerMonitorRequest(frame);
        return;
    }
    UDPPacket packet(frame);
    if (packet.getSize() == 0) return;
    const uint8_t id = packet.read<uint8_t>();

    // A dead connection waits for its removal: its handshake requests still
    // reach the handshake, which logs them, but nothing else it sends counts.
    if (state == ConnectionState::Uninitialized) {
        if (id != kRequestConnection) {
            state = ConnectionState::Dead;
            return;
        }
    } else if (id == kDisconnect) {
        state = ConnectionState::Dead;
        return;
    } else if (id != kRequestConnection) {
        // Only an admitted client's messages reach the dispatcher.
        if (isConnected()) server.handleTcpMessage(carId, id, packet, *this);
        return;
    }
    // The handshake may move this connection to the monitor list; the
    // object itself stays where it is.
    const bool accepted = server.handleHandshake(*this, packet);
    state = accepted ? ConnectionState::Handshaking : ConnectionState::Dead;
    // An admitted client (or monitor) may send frames of any size.
    if (accepted) socket.setFrameLimit(TCPBuffer::kMaxFill);
}

void Connection::poll(double now, bool inputWaiting) {
    if (state == ConnectionState::Dead) return;
    const int reads = socket.needsReceive(inputWaiting) ? socket.receivePackets(kMaxReadsPerPoll) : 0;
    // A monitor that closed only its sending side still reads what it is
    // sent; it is dead once a send fails.
    if (reads == -1 || (socket.peerClosed() && !isServerMonitor)) {
        const int error = reads == -1 ? socket.getLastError() : 0;
        logMessageChannel(11, L"Client %d closed the connection (%d)", static_cast<int>(connectionId), error);
        state = ConnectionState::Dead;
        return;
    }
    if (isServerMonitor && monitorFullStateDue) {
        monitorFullStateDue = false;
        server.sendMonitorFullState(*this);
    }
    if (state != ConnectionState::Active) return;
    if (isServerMonitor) {
        if (realtimeUpdateInterval > 0 && now > nextRealtimeUpdate) {
            server.sendMonitorRealtimeUpdate(*this);
            nextRealtimeUpdate = now + realtimeUpdateInterval;
        }
        return;
    }
    if (wireTimeDiff(wireTime32(now), lastPingTime) > kPingIntervalMs) {
        lastPingTime = server.sendUdpPing(udpAddress, static_cast<uint16_t>(std::min(getLastPing(), 65535)));
    }
}

bool Connection::isTimedOut(double now) {
    switch (state) {
        case ConnectionState::Uninitialized:
            if (now - connectTime <= kUninitializedTimeoutMs) return false;
            logErrorChannel(11, L"Uninitialized Connection %d timed out (%d - %d = %d)", static_cast<int>(connectionId),
                            saturatingInt32(now), saturatingInt32(connectTime), saturatingInt32(now - connectTime));
            return true;
        case ConnectionState::Handshaking:
            if (now - connectTime <= kHandshakeTimeoutMs) return false;
            logErrorChannel(11, L"Connection %d timed out during handshake (%f.1s / %f.1s)",
                            static_cast<int>(connectionId), (now - connectTime) / 1000.0, kHandshakeTimeoutMs / 1000.0);
            return true;
        case ConnectionState::Dead:
            return true;
        case ConnectionState::Active:
            return false;
    }
    return true;
}

bool Connection::isConnected() const {
    return state != ConnectionState::Uninitialized && state != ConnectionState::Dead && passwordAccepted != 0;
}

bool Connection::isAlive() const { return state != ConnectionState::Dead && passwordAccepted != 0; }

int32_t Connection::getLastPing() const { return std::max(pingHistory[pingIndex], 0); }

int32_t Connection::getTimeOffset() const {
    if (latencyMode != 0) return wireTime32(lockstepAccumulatedLatencyError + lockstepBaseOffset);
    return legacyLatencyOffset;
}

int32_t Connection::getLockstepOffsetDelta() const {
    return wireTimeDiff(wireTime32(lockstepAccumulatedLatencyError + lockstepBaseOffset), legacyLatencyOffset);
}

double Connection::serverToClientTime(double serverTime) const { return serverTime - getTimeOffset(); }

double Connection::clientToServerTime(double clientTime) const {
    return unwrapNear(clientTime + getTimeOffset(), *server.process.serverTime);
}

int32_t Connection::clientToServerTimeMs(int32_t clientTime) const {
    return wireTime32(static_cast<int64_t>(clientTime) + getTimeOffset());
}

void Connection::onUdpConnected(double now) {
    lastUdpPaketReceived = now;
    state = ConnectionState::Active;
    pingHistory.fill(-1);
    pingIndex = 0;
    currentAveragePing = 0;
    lockstepReferencePing = -1;
    lastSequence = -1;
    lockstepAccumulatedLatencyError = 0;
}

bool Connection::onPong(int32_t sentTime, int32_t clientTime, double now) {
    const int32_t rtt = wireTimeDiff(wireTime32(now), sentTime);
    bool newReference = false;
    if (lockstepReferencePing < 0 || rtt < latency) {
        lockstepReferencePing = rtt;
        lastSequence = -1;
        lockstepAccumulatedLatencyError = 0;
        lastClientTimestamp = 0;
        lastUpdateServerTime = 0;
        latency = rtt;
        lockstepBaseOffset = now - (rtt * 0.5 + clientTime);
        newReference = true;
    }

    int32_t sample = rtt;
    const int64_t cap = 3 * static_cast<int64_t>(currentAveragePing);
    if (currentAveragePing != 0 && rtt > cap) {
        sample = static_cast<int32_t>(std::min<int64_t>(cap, INT32_MAX));
        logMessage(L"Received Ping spike from connectionId %d; %d vs. avg %d ms, is capped to %d",
                   static_cast<int>(connectionId), rtt, currentAveragePing, sample);
    }
    pingIndex = (pingIndex + 1) % kPingHistorySize;
    pingHistory[pingIndex] = sample;

    int64_t sum = 0;
    int32_t count = 0;
    for (const int32_t slot : pingHistory) {
        if (slot < 0) continue;
        sum += slot;
        ++count;
    }
    if (count > 0) currentAveragePing = static_cast<int32_t>(sum / count);

    if (latencyMode == 0) {
        latency = currentAveragePing;
        if (carId >= 0) {
            if (ConnectedCar* car = server.findCar(carId)) car->latency = latency;
        }
    }
    targetTimeOffset = wireTime32(now - (static_cast<double>(clientTime) + currentAveragePing / 2));
    return newReference;
}

void Connection::trackCarUpdateLatency(uint8_t sequence, int32_t clientTimestamp, double now) {
    lastUdpPaketReceived = now;
    if (lockstepReferencePing < 0) return;
    if (lastSequence >= 0 && sequence == lastSequence % 256) return;
    if (lastSequence >= 0) {
        const int32_t clientElapsed = wireTimeDiff(clientTimestamp, wireTime32(lastClientTimestamp));
        lockstepAccumulatedLatencyError += clientElapsed - (now - lastUpdateServerTime);
    }
    lastSequence = sequence;
    lastClientTimestamp = clientTimestamp;
    lastUpdateServerTime = now;
    if (latencyMode == 1) {
        if (ConnectedCar* car = server.findCar(carId))
            car->latency = saturatingInt32(lockstepReferencePing + lockstepAccumulatedLatencyError);
    }
}

void Connection::updateTimeOffset() {
    const int32_t diff = wireTimeDiff(targetTimeOffset, legacyLatencyOffset);
    const int32_t distance = diff == INT32_MIN ? INT32_MAX : std::abs(diff);
    if (distance >= kOffsetJumpMs) {
        legacyLatencyOffset = targetTimeOffset;
        logMessage(L"Reset time offset for connection %d, new offset %d, diff %d", static_cast<int>(connectionId),
                   legacyLatencyOffset, diff);
    } else if (distance <= kOffsetSnapMs) {
        legacyLatencyOffset = targetTimeOffset;
    } else {
        legacyLatencyOffset = wireTime32(static_cast<int64_t>(legacyLatencyOffset) + (diff > 0 ? kOffsetStepMs : -kOffsetStepMs));
    }
}
