// One server step and the per-second update. Both run on the tick only, in
// the order below; every time here is the tick's server time.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <optional>
#include <span>
#include <string>

#include "core/console.h"
#include "core/invariant.h"
#include "core/log.h"
#include "core/numeric.h"
#include "core/tcp_output.h"
#include "core/timer.h"
#include "server/config/configuration_part.h"
#include "server/wire/message_ids.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/wire/wire_time.h"

namespace {

constexpr double kSwapStateIntervalMs = 10000.0;
constexpr double kTimeOffsetIntervalMs = 50.0;
constexpr double kDiagnosticsIntervalMs = 1000.0;
constexpr double kMessageCountIntervalMs = 60000.0;
constexpr int32_t kLateUdpMs = 2000;
constexpr int32_t kSilentDisconnectMs = 5000;
constexpr float kQosReportBelow = 0.99f;

// A statistic × 100, truncated, for the statistics lines.
int percent(float value) { return saturatingInt32(static_cast<double>(value) * 100.0); }

}  // namespace

void RaceServer::step(double elapsedMs, double periodMs) {
    const double stepStart = tqGetPerformanceTime();
    const double now = *process.serverTime;
    // The step's TCP output goes to the output thread in one hand-over at
    // its end.
    const TcpOutputBatch output;

    process.lobbyClient->update(now);
    receiveDatagrams();

    const size_t connectionsBefore = connections.size();
    syncedWaitingMarks(true);
    acceptNewConnections(now);
    const bool admittedLeft = removeDeadConnections(now);
    removeCarsWithoutDrivingConnectionIfChanged();
    // Strangers that come and go change the count every step; it is told
    // every time an admitted client left, a few times a second otherwise.
    if (connections.size() != connectionsBefore &&
        (admittedLeft ? process.strangerLimits.leaveCounts.allow(now) : process.strangerLimits.clientCounts.allow(now)))
        logMessageChannel(11, L"%d client(s) online", static_cast<int>(connections.size()));

    pollConnections(now);
    sendDumpReplies();
    boundMonitorOutput(now);
    broadcastDriverSwapStates(now);
    updateSession(elapsedMs, now);
    if (config.configuration.useMegaPakets)
        sendCarUpdatesBatched();
    else
        sendCarUpdates();

    if (stats.lastStepTime > 0) updateLoadStatistics(stepStart, periodMs);
    stats_.lastStepTime = now;
    smoothTimeOffsets(now);
    sendDiagnostics(now);
}

namespace {

// How long a step may go on reading the game socket after its first 50
// datagrams, and how many more it reads at most: a flood is read and
// dropped within a third of the step, and what is left waits for the next.
constexpr double kDatagramSliceMs = 1.0;
constexpr int kMaxDrainedDatagramsPerStep = 4096;

// The senders whose datagrams a step takes past its first 50: the UDP
// address of every connection, and the IPv4 address of the TCP peer of
// every admitted connection still waiting for its association, which
// comes from a port of its own.
class KnownSenders {
public:
    explicit KnownSenders(const std::vector<std::unique_ptr<Connection>>& connections) {
        for (const auto& connection : connections) {
            if (connection->state() == ConnectionState::Dead || !connection->passwordAccepted) continue;
            if (connection->udpAddress.address != 0) udpAddresses_.push_back(key(connection->udpAddress));
            if (connection->state() == ConnectionState::Handshaking)
                associating_.push_back(connection->socket.getPeerAddress().address);
        }
        std::sort(udpAddresses_.begin(), udpAddresses_.end());
        std::sort(associating_.begin(), associating_.end());
    }
    bool contains(const SocketAddress& from) const {
        return std::binary_search(udpAddresses_.begin(), udpAddresses_.end(), key(from)) ||
               std::binary_search(associating_.begin(), associating_.end(), from.address);
    }

private:
    static uint64_t key(const SocketAddress& address) { return uint64_t{address.address} << 16 | address.port; }
    std::vector<uint64_t> udpAddresses_;
    std::vector<uint32_t> associating_;
};

}  // namespace

void RaceServer::receiveDatagrams() {
    // A flood fills every step's reads; it is told a few times a second.
    const double now = *process.serverTime;
    const int game = process.socketUDP.receivePackets(kMaxDatagramsPerStep);
    if (game >= kMaxDatagramsPerStep && process.strangerLimits.fullDatagramReads.allow(now))
        logMessageChannel(11, L"SocketUDP read %d packets", game);
    if (game >= kMaxDatagramsPerStep) drainGameSocket(now);
    const int lan = process.socketLANDiscoveryUDP.receivePackets(kMaxDatagramsPerStep);
    if (lan >= kMaxDatagramsPerStep && process.strangerLimits.fullDatagramReads.allow(now))
        logMessageChannel(11, L"socketLANDiscoveryUDP read %d packets", lan);
}

void RaceServer::drainGameSocket(double now) {
    // Past its first 50 datagrams the step reads the game socket until it is
    // empty, within a time slice: datagrams of the clients are handled as
    // ever, those of any other sender are dropped at once, so that a flood
    // from strangers cannot push the players' car updates out of the
    // socket's buffer.
    const KnownSenders known(connections);
    const double deadline = tqGetPerformanceTime() + kDatagramSliceMs;
    const UDPSocket::DrainCounts counts = process.socketUDP.drainPackets(
        kMaxDrainedDatagramsPerStep, [&known](const SocketAddress& from) { return known.contains(from); },
        [deadline] { return tqGetPerformanceTime() < deadline; });
    if (counts.discarded > 0) {
        stats_.strangerDatagramsDropped =
            saturatingInt32(static_cast<double>(stats.strangerDatagramsDropped) + counts.discarded);
        if (process.strangerLimits.droppedDatagrams.allow(now)) {
            logMessageChannel(11, L"SocketUDP dropped %d datagrams of senders without a connection",
                              stats.strangerDatagramsDropped);
            stats_.strangerDatagramsDropped = 0;
        }
    }
}

namespace {

// How long a step goes on taking accepted connections, and how many it
// takes at most; the rest wait in the accept queue for the next step. While
// connections that went wait to be freed (the removal pass frees a share a
// step), fewer are taken, at least the few a step that keep a player's
// connect from waiting behind a crowd of strangers' for long.
constexpr double kAcceptSliceMs = 0.5;
constexpr int kMaxAcceptsPerStep = 256;
constexpr int kMinAcceptsPerStep = 16;

}  // namespace

void RaceServer::acceptNewConnections(double now) {
    TCPSocket::Accepted accepted;
    StrangerLimits& limits = process.strangerLimits;
    UnadmittedConnections& waiting = limits.waiting;
    // A step takes what the accept thread queued, up to a slice of its time:
    // under connect-and-close churn the rest waits for the next step, which
    // comes as soon as this one is done, instead of this step running late.
    const double deadline = tqGetPerformanceTime() + kAcceptSliceMs;
    const int most = std::max(kMaxAcceptsPerStep - removalsDeferred_, kMinAcceptsPerStep);
    for (int taken = 0; taken < most && tqGetPerformanceTime() < deadline &&
                        process.tcpListener.popAccepted(accepted);
         ++taken) {
        if (accepted.handle == net::kInvalidSocket) continue;
        SocketAddress& peer = accepted.peer;
        // A connection reset before it was accepted has no peer to ask
        // for any more; the accept gave its address all the same.
        if (peer.address == 0) peer = net::peerAddress(accepted.handle);
        const UnadmittedConnections::Verdict verdict =
            waiting.take(peer.address, limits.maxUnadmittedPerAddress(), limits.maxUnadmitted(), now);
        if (!verdict.taken) {
            // Past the cap of its address: closed before it costs anything
            // more (in the background, as every connection is).
            closeInTheBackground(std::make_shared<TcpOutbox>(accepted.handle), accepted.watched);
            if (limits.refusedConnections.allow(now))
                logMessageChannel(11,
                                  L"Closed new connection from %s at once: %d connections from there and %d in all "
                                  L"have not finished their handshake",
                                  peer.dottedAddress().c_str(), waiting.fromAddress(peer.address), waiting.total());
            continue;
        }
        if (Connection* evicted = verdict.evicted) {
            // At the cap in all the newcomer takes the place of the oldest
            // waiting connection of the address that holds the most; the
            // removal pass of this step closes it.
            const bool alreadyDead = evicted->state() == ConnectionState::Dead;
            evicted->markDead();
            if (!alreadyDead && limits.evictedConnections.allow(now))
                logMessageChannel(11,
                                  L"Closed waiting connection %d from %s for a new one: %d connections have not "
                                  L"finished their handshake",
                                  static_cast<int>(evicted->connectionId),
                                  evicted->socket.getPeerAddress().dottedAddress().c_str(), waiting.total() + 1);
        }
        auto connection = std::make_unique<Connection>(accepted, *this, now, config.latencyStrategy);
        waiting.add(*connection, peer.address, now);
        if (limits.strangerLines.allow(peer.address, now))
            logMessageChannel(11, L"New connection received %s", std::to_wstring(accepted.handle).c_str());
        addConnection(std::move(connection));
    }
}

namespace {

// Which of the connections' sockets have input waiting, asked of the system
// in one call, so that the poll reads only those instead of trying every
// socket every step.
std::vector<uint8_t> inputWaiting(const std::vector<std::unique_ptr<Connection>>& connections) {
    std::vector<const TCPSocket*> sockets;
    sockets.reserve(connections.size());
    for (const auto& connection : connections) sockets.push_back(&connection->socket);
    std::vector<uint8_t> waiting;
    TCPSocket::pollInput(sockets, waiting);
    return waiting;
}

}  // namespace

void RaceServer::pollConnections(double now) {
    // A connection that waits unadmitted has nothing to do in a step in
    // which its socket brought nothing: the input watch names the sockets
    // with input in one call, and those connections alone are polled, at no
    // cost per idle one. When the watch cannot tell, every one is polled.
    std::vector<SocketHandle>& withInput = housekeepingScratch_.withInput;
    std::vector<uint8_t>& byDescriptor = housekeepingScratch_.inputByDescriptor;
    constexpr int kMostWithInput = 4096;
    // Sized once: the answer's room is not cleared again every step (32 KB
    // written over the step's caches).
    if (withInput.size() < kMostWithInput) withInput.resize(kMostWithInput);
    const int found = net::watchedWithInput(withInput.data(), kMostWithInput);
    const auto answered = std::span<const SocketHandle>(withInput.data(), static_cast<size_t>(std::max(found, 0)));
    for (const SocketHandle socket : answered) {
        if (socket >= (1u << 24)) continue;
        if (socket >= byDescriptor.size()) byDescriptor.resize(static_cast<size_t>(socket) + 1, 0);
        byDescriptor[static_cast<size_t>(socket)] = 1;
    }
    const auto hasInput = [&byDescriptor](SocketHandle socket) {
        return socket < byDescriptor.size() && byDescriptor[static_cast<size_t>(socket)] != 0;
    };
    // The connections to poll, in their order: a handshake may move the
    // one being polled to the monitor list (it is polled again with the
    // monitors) but frees none, so the n-th poll is of the n-th of them as
    // the list was.
    // Whether each polled socket has input comes from the same answer; a
    // socket outside the watch, or a step whose watch could not tell, is
    // read (a read that finds nothing costs one call).
    std::vector<Connection*>& polled = housekeepingScratch_.polled;
    std::vector<uint8_t>& gameInput = housekeepingScratch_.gameInput;
    polled.clear();
    gameInput.clear();
    const std::vector<WaitingMark>& marks = syncedWaitingMarks();
    for (size_t i = 0; i < connections.size(); ++i) {
        const WaitingMark& mark = marks[i];
        if (found >= 0 && mark.unadmitted && mark.watched && !hasInput(mark.socket)) continue;
        const TCPSocket& socket = connections[i]->socket;
        polled.push_back(connections[i].get());
        gameInput.push_back(found < 0 || !socket.inputWatched() || socket.handle() == net::kInvalidSocket ||
                            hasInput(socket.handle()));
    }
    for (const SocketHandle socket : answered)
        if (socket < byDescriptor.size()) byDescriptor[static_cast<size_t>(socket)] = 0;
    for (size_t i = 0; i < polled.size(); ++i) polled[i]->poll(now, gameInput[i] != 0);
    // Without monitors there is nothing to ask the system (a call, and an
    // answer naming every game socket with input, for nothing).
    if (monitorConnections.empty()) return;
    const std::vector<uint8_t> monitorInput = inputWaiting(monitorConnections);
    for (size_t i = 0; i < monitorConnections.size(); ++i)
        monitorConnections[i]->poll(now, i < monitorInput.size() ? monitorInput[i] != 0 : true);
}

void RaceServer::boundMonitorOutput(double now) {
    size_t unsent = 0;
    for (const auto& monitor : monitorConnections)
        if (monitor->state() != ConnectionState::Dead) unsent += monitor->socket.pendingOutputBytes();
    while (unsent > MonitorOptions::kMaxUnsentInAll) {
        Connection* largest = nullptr;
        for (const auto& monitor : monitorConnections)
            if (monitor->state() != ConnectionState::Dead &&
                (!largest || monitor->socket.pendingOutputBytes() > largest->socket.pendingOutputBytes()))
                largest = monitor.get();
        if (!largest) return;
        const size_t held = largest->socket.pendingOutputBytes();
        if (process.strangerLimits.droppedMonitors.allow(now))
            logMessageChannel(11,
                              L"Dropped server monitor connection %d (%s): %d kB of output not read, %d kB for all "
                              L"monitors",
                              static_cast<int>(largest->connectionId), largest->monitor.monitorDisplayName.c_str(),
                              static_cast<int>(held / 1024), static_cast<int>(unsent / 1024));
        largest->markDead();
        unsent -= held;
    }
}

void RaceServer::broadcastDriverSwapStates(double now) {
    if (config.entryList.entries.empty() || now - stats.lastSwapStateBroadcast <= kSwapStateIntervalMs) return;
    stats_.lastSwapStateBroadcast = now;
    for (const auto& car : cars)
        if (car->entryListId >= 0) sendDriverSwapStates(*car);
}

void RaceServer::updateLoadStatistics(double stepStart, double periodMs) {
    const double used = tqGetPerformanceTime() - stepStart;
    stats_.loadSamples.push_back(periodMs > 0 ? static_cast<float>(used / periodMs) : 0.0f);
    while (stats.loadSamples.size() > static_cast<size_t>(kMaxLoadSamples))
        stats_.loadSamples.erase(stats_.loadSamples.begin());
    stats_.averageLoad = std::accumulate(stats_.loadSamples.begin(), stats_.loadSamples.end(), 0.0f) /
                         static_cast<float>(stats.loadSamples.size());
    stats_.maxLoad = std::max(0.0f, *std::max_element(stats_.loadSamples.begin(), stats_.loadSamples.end()));

    int64_t pingSum = 0;
    int32_t pingCount = 0;
    int32_t pingMax = 0;
    const std::vector<WaitingMark>& marks = syncedWaitingMarks();
    for (size_t i = 0; i < connections.size(); ++i) {
        if (marks[i].unadmitted) continue;  // has no car
        const auto& connection = connections[i];
        if (connection->carId < 0) continue;
        const int32_t ping = std::max(connection->getLastPing(), 0);
        pingSum += ping;
        pingMax = std::max(pingMax, ping);
        ++pingCount;
    }
    stats_.averagePing = pingCount > 0 ? static_cast<uint16_t>(std::min<int64_t>(pingSum / pingCount, 65535)) : 0;
    stats_.maxPing = static_cast<uint16_t>(std::min(pingMax, 65535));

    if (cars.empty()) {
        stats_.averagePacketQuality = 1.0f;
        stats_.minPacketQuality = 1.0f;
        return;
    }
    float qualitySum = 0.0f;
    float qualityMin = 1.0f;
    for (const auto& car : cars) {
        const float quality = car->getPacketQuality();
        qualitySum += quality;
        qualityMin = std::min(qualityMin, quality);
    }
    stats_.averagePacketQuality = qualitySum / static_cast<float>(cars.size());
    stats_.minPacketQuality = qualityMin;
}

void RaceServer::smoothTimeOffsets(double now) {
    if (now - stats.lastTimeOffsetUpdate <= kTimeOffsetIntervalMs) return;
    for (Connection* connection : getConnectedConnections()) connection->updateTimeOffset();
    stats_.lastTimeOffsetUpdate = now;
}

void RaceServer::sendDiagnostics(double now) {
    if (config.configuration.serverDiagnosticsUdpPort == 0 ||
        now - stats.lastDiagnosticsTime <= kDiagnosticsIntervalMs)
        return;
    stats_.lastDiagnosticsTime = now;
    UDPPacket packet;
    packet.peer = makeSocketAddress(L"127.0.0.1", config.configuration.serverDiagnosticsUdpPort);
    packet.write<uint8_t>(GameMessage::BVP_SERVER_DIAGNOSTICS);
    if (writeServerStatus(packet)) packet.sendOverUDP(process.socketUDP, UDPSocket::kMaxDatagram);
}

int32_t RaceServer::sendUdpPing(const SocketAddress& to, uint16_t lastPing) {
    UDPPacket packet;
    packet.peer = to;
    packet.write<uint8_t>(GameMessage::PING_PHYSICS);
    writePingRequest(packet, lastPing);
    // Queued with the relay, which hands the step's datagrams to the
    // socket's sender thread at its end: connections admitted together ping
    // in the same step, a hundred datagrams at once.
    packet.queueOverUDP(process.socketUDP, UDPSocket::kMaxDatagram);
    return wireTime32(*process.serverTime);
}

std::wstring RaceServer::formatMessageCounts(const std::map<uint8_t, int32_t>& counts) {
    std::wstring text;
    for (const auto& [id, count] : counts) text += std::to_wstring(id) + L"=" + std::to_wstring(count) + L", ";
    return text;
}

void RaceServer::perSecondUpdate() {
    const double now = *process.serverTime;
    checkSilentConnections(now);
    dropUnassociatedConnections(now);
    printStatistics();
    reportMessageCounts(now);
    process.strangerLimits.flushLogs(now);
    holdRoomForResults();
}

void RaceServer::checkSilentConnections(double now) {
    for (const auto& connection : connections) {
        if (connection->state() != ConnectionState::Active) continue;
        const int32_t silence = saturatingInt32(now - connection->lastUdpPaketReceived);
        if (silence >= kLateUdpMs)
            logMessage(L"Late lastUdpPaketReceived for connId %d: %d ms (%s %s)",
                       static_cast<int>(connection->connectionId), silence, connection->driverInfo.firstName.c_str(),
                       connection->driverInfo.lastName.c_str());
        if (!config.settings.ignorePrematureDisconnects && silence > kSilentDisconnectMs) {
            logMessage(L"Disconnecting connId %d after 5s due to setting ignorePrematureDisconnects=false",
                       static_cast<int>(connection->connectionId));
            connection->markDead();
        }
    }
}

void RaceServer::dropUnassociatedConnections(double now) {
    // A game client associates its UDP right after its admission; one
    // whose association never came holds a slot for nothing. (After a
    // track change clients wait in the handshake state again, with UDP
    // they had: they keep the full time-out to load the new track.)
    for (const auto& connection : connections) {
        if (connection->state() != ConnectionState::Handshaking || connection->passwordAccepted == 0 ||
            connection->isServerMonitor || connection->udpAssociated)
            continue;
        if (now - connection->connectTime <= StrangerLimits::kAssociationTimeoutMs) continue;
        if (process.strangerLimits.unassociated.allow(now))
            logMessageChannel(11, L"Connection %d never associated its UDP in %d s; closing it",
                              static_cast<int>(connection->connectionId),
                              static_cast<int>(StrangerLimits::kAssociationTimeoutMs / 1000.0));
        connection->markDead();
        process.strangerLimits.chargeUnassociated(connection->socket.getPeerAddress().address, now);
    }
}

void RaceServer::printStatistics() {
    if (config.configuration.printBandwidthStatistics) {
        int32_t bytesSent, bytesReceived, sent, received;
        UDPSocket::takeTrafficStats(bytesSent, bytesReceived, sent, received);
        if (static_cast<int64_t>(sent) + received > 0) {
            printConsole("UPD sent: %d kb/s (%d paks)  (%d clients)\n", bytesSent / 1024, sent,
                        static_cast<int>(connections.size()));
            printConsole("UPD recv: %d kb/s (%d paks)\n", bytesReceived / 1024, received);
        }
        TCPSocket::takeTrafficStats(bytesSent, bytesReceived, sent, received);
        if (static_cast<int64_t>(sent) + received > 0) {
            printConsole("TCP sent: %d kb/s (%d paks)\n", bytesSent / 1024, sent);
            printConsole("TCP recv: %d kb/s (%d paks)\n", bytesReceived / 1024, received);
        }
    }
    BV_ASSERT(process.weatherSimulation && process.trackServices);
    if (config.configuration.printSessionTime)
        printConsole("Current TimeOfDay: %d\n", saturatingInt32(process.weatherSimulation->getTimeOfDayHHMM()));
    if (config.configuration.printConditions) {
        const tqRacing::WeatherStatus& weather = process.weatherSimulation->currentStatus;
        const TrackStatus& track = process.trackServices->getTrackStatus();
        printConsole(
            "Rain: %d%%, Rain10: %d%%, Rain30: %d%%, Wet: %d%%, Puddles: %d%%, Cloud: %d%%, Ambient: %d IGrip: %.1f%% "
            "OGrip: %.1f%%\n",
            percent(weather.rainLevel), percent(weather.rainForecast10Min), percent(weather.rainForecast30Min),
            percent(track.wetLevel), percent(track.puddlesLevel), percent(weather.cloudLevel),
            saturatingInt32(weather.ambientTemperature), track.idealLineGrip * 100.0, track.outsideLineGrip * 100.0);
    }
    if (config.configuration.printNetcodeStatistics) {
        printConsole("Avg Ping %d ms, Max Ping %d ms, Avg Cpu %d, Max Cpu %d, Avg QoS %d, Min QoS %d\n",
                     static_cast<int>(stats.averagePing), static_cast<int>(stats.maxPing),
                     percent(stats.averageLoad), percent(stats.maxLoad), percent(stats.averagePacketQuality),
                     percent(stats.minPacketQuality));
        if (stats.minPacketQuality < kQosReportBelow) {
            for (const auto& car : cars) {
                const float quality = car->getPacketQuality();
                if (quality < kQosReportBelow)
                    printConsole("\t#%d QoS %d Ping %d BadPaks %d\n", car->carInfo.raceNumber, percent(quality),
                                car->latency, car->badUpdates);
            }
        }
    }
}

void RaceServer::reportMessageCounts(double now) {
    if (now - stats.lastMessageCountReport <= kMessageCountIntervalMs) return;
    if (!connections.empty()) {
        logMessage(L"Tcp message count (%d clients): %s", static_cast<int>(connections.size()),
                   formatMessageCounts(stats.tcpMessageCounts).c_str());
        stats_.tcpMessageCounts.clear();
    }
    if (!stats.udpMessageCounts.empty()) {
        logMessage(L"Udp message count (%d clients): %s", static_cast<int>(connections.size()),
                   formatMessageCounts(stats.udpMessageCounts).c_str());
        stats_.udpMessageCounts.clear();
    }
    stats_.lastMessageCountReport = now;
}

void RaceServer::countTcpMessage(uint8_t messageId) { ++stats_.tcpMessageCounts[messageId]; }

void RaceServer::countUdpMessage(uint8_t messageId) { ++stats_.udpMessageCounts[messageId]; }
