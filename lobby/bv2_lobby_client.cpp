#include "lobby/bv2_lobby_client.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "core/console.h"
#include "core/log.h"
#include "core/platform/process.h"
#include "core/platform/thread_name.h"
#include "core/platform/wine.h"
#include "core/random.h"
#include "core/udp_socket.h"
#include "lobby/random_id.h"
#include "lobby/tqon_writer.h"

namespace {

void printLine(const char* text) { printConsole("%s", text); }

// The lines a refusal leaves in the log before the process ends.
std::vector<const wchar_t*> refusalLines(uint8_t reason) {
    switch (static_cast<LobbyRejectReason>(reason)) {
        case LobbyRejectReason::NotRejected: return {L"Unexpected: Rejected with reason NotRejected"};
        case LobbyRejectReason::ServerOutdated:
            return {L"Server is outdated and can't connect to the lobby anymore. Please update this server"};
        case LobbyRejectReason::ServerNewerThanLobby:
            return {L"This server is of a higher version compared to the lobby. Probably wrong target environment, "
                    L"check ports"};
        case LobbyRejectReason::BlockedByBackend:
            return {L"This server has been blocked by the backend, possibly because it causes problems. Please open "
                    L"a thread on the official forums, so we can come in touch."};
        case LobbyRejectReason::RejectedUnknown: return {L"This server has been rejected by the backend for unknown reasons."};
        case LobbyRejectReason::UnsupportedPlatform:
            return {L"This server isn't running on a supported platform AND is configured in a way that causes "
                    L"problems for other users.",
                    L"You can try to set ignorePrematureDisconnects to 0, but better run the server on supported "
                    L"operating systems."};
        case LobbyRejectReason::PublicIpNotResponding: return {L"Server did not respond on the public IP."};
        default: return {L"This server has been rejected by the backend for unknown reasons (unmapped)."};
    }
}

}  // namespace

BV2LobbyClient::BV2LobbyClient(LobbyServerHooks hooks, LobbyTimings timings)
    : hooks_(std::move(hooks)), timings_(timings) {
    longId = makeRandomId(64);
    shortId = makeRandomId(10);
}

BV2LobbyClient::~BV2LobbyClient() {
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    joinConnectThread();
}

tqRacing::ServerConfiguration BV2LobbyClient::configuration() const {
    return hooks_.configuration ? hooks_.configuration() : tqRacing::ServerConfiguration{};
}

tqRacing::ServerSettings BV2LobbyClient::settings() const {
    return hooks_.settings ? hooks_.settings() : tqRacing::ServerSettings{};
}

void BV2LobbyClient::exitProcess(int code) {
    if (hooks_.exitProcess) {
        hooks_.exitProcess(code);
    } else {
        platform::exitProcess(code);
    }
}

void BV2LobbyClient::joinConnectThread() {
    if (connectThread_.joinable()) connectThread_.join();
}

// ------------------------------------------------------------ registration

void BV2LobbyClient::setRegistrationInfo(const std::wstring& prefix, const std::wstring& trackKey) {
    prefixText = prefix;
    trackName = trackKey;
    const LobbyState now = state.load();
    if (now == LobbyState::Rejected) return;
    if (now == LobbyState::Connecting) {
        // One attempt at a time: the running one finishes first.
        changeWaitsForAttempt_ = true;
        return;
    }
    state.store(configuration().registerToLobby ? LobbyState::WaitingToConnect : LobbyState::Disabled);
}

void BV2LobbyClient::sendRegistration() {
    const bool underWine = platform::runsUnderWine();
    if (underWine) {
        logError(L"This server is only supported on Windows operating systems. Running WINE may work dependent on "
                 L"your settings, but there are differences that affect the user's experience negatively.");
    }
    const LobbyServerFacts facts = hooks_.serverFacts ? hooks_.serverFacts() : LobbyServerFacts{};
    const LobbyRegistrationTexts texts{prefixText, trackName, longId, shortId, underWine};
    sendNow(buildRegistration(configuration(), settings(), facts, texts));
    logMessageChannel(11, L"Sent lobby registration request for %s", trackName.c_str());
}

void BV2LobbyClient::unregister(const std::wstring& prefix, uint16_t tcpPort) {
    // The connect thread owns the socket while it runs.
    joinConnectThread();
    if (!socket) return;
    sendNow(buildUnregistration(prefix, tcpPort));
    logMessage(L"Unregistered from Lobby");
}

// ----------------------------------------------------------------- update

void BV2LobbyClient::update(double now) {
    if (now - gateTime < timings_.gateMs) return;
    now_ = now;
    requestLines.flush(now);
    LobbyState current = state.load();
    if (current != LobbyState::Connecting) {
        joinConnectThread();
        if (changeWaitsForAttempt_) {
            // The change made during the attempt: a success registers with
            // the new texts, a failure waits to connect again anyway.
            changeWaitsForAttempt_ = false;
            if (!configuration().registerToLobby && current != LobbyState::Rejected) {
                current = LobbyState::Disabled;
                state.store(current);
            }
        }
    }
    // Records still waiting from a link that has left the registered states
    // (a competition event makes the client register again) are acted on
    // first; a new attempt would replace the link they came on.
    if (!backlog_.empty() && current != LobbyState::Registering && current != LobbyState::Registered &&
        current != LobbyState::Rejected) {
        actOnBacklog();
        if (!backlog_.empty()) return;
        current = state.load();
    }
    switch (current) {
        case LobbyState::Rejected: endRejected(); return;
        case LobbyState::WaitingToConnect: startConnectAttempt(now); return;
        case LobbyState::Connected:
            connectAttempts = 0;
            handshakeStart = 0;
            sendRegistration();
            state.store(LobbyState::Registering);
            return;
        case LobbyState::Registering: updateRegistering(now); return;
        case LobbyState::Registered: updateRegistered(now); return;
        case LobbyState::Connecting:
        case LobbyState::Disabled:
        case LobbyState::None: return;
    }
}

void BV2LobbyClient::endRejected() {
    for (const wchar_t* line : refusalLines(rejectReason)) logError(L"%s", line);
    exitProcess(1);
}

void BV2LobbyClient::startConnectAttempt(double now) {
    const double interval = connectAttempts <= 2 ? timings_.retryIntervalMs : timings_.longRetryIntervalMs;
    if (now - lastConnectAttempt <= interval) return;
    // 0 to 6 steps, 7 only when the generator gives its largest value.
    const double jitter =
        static_cast<int>(static_cast<float>(tqRand()) / 32767.0f * 7.0f) * timings_.jitterStepMs;
    logMessage(L"Trying to connect to lobby (%d times, interval %d s)", connectAttempts,
               static_cast<int>((interval + jitter) / 1000.0));
    lastConnectAttempt = now + jitter;
    connectAttempts += 1;
    linkAccepted_ = false;
    // Odd attempts go to the primary address, even ones to the secondary.
    const tqRacing::ServerConfiguration config = configuration();
    const std::wstring& address =
        connectAttempts % 2 == 1 ? config.lobbyPrimaryIP_DO_NOT_PUBLISH : config.lobbySecondaryIP_DO_NOT_PUBLISH;
    const ConnectTarget target{
        makeSocketAddress(address, static_cast<uint16_t>(config.lobbyPort_DO_NOT_PUBLISH)), config.tcpPort};
    state.store(LobbyState::Connecting);
    connectThread_ = std::thread(&BV2LobbyClient::RegisterToLobby, this, target);
}

void BV2LobbyClient::RegisterToLobby(ConnectTarget target) {
    platform::nameThisThread("lobby connect");
    // Replacing the socket closes the previous connection.
    socket = std::make_unique<TCPSocket>();
    if (!socket->connectTo(target.address, timings_.connectTimeoutMs)) {
        socket.reset();
        logError(L"RegisterToLobby TCP connection failed, couldn't connect to the lobby server");
        state.store(LobbyState::WaitingToConnect);
        return;
    }
    socket->sendLobbyHello(target.helloPort);
    socket->setBlocking(false);
    if (!waitQuietly(timings_.quietAfterHelloMs)) return;
    // Frames that come now have no listener yet and are dropped; what
    // counts is whether the backend kept the link after the hello.
    const int reads = socket->receivePackets(1);
    const int error = reads < 0 ? socket->getLastError() : 0;
    if (error != 0 && error != net::wsa::WouldBlock) {
        logError(L"RegisterToLobby TCP connection failed, probably outdated BVL server. Please search for updates");
        exitProcess(1);
        state.store(LobbyState::WaitingToConnect);  // only when a test's exit function returns
        return;
    }
    socket->addListener([this](const UDPMessage& frame) { onLobbyMessage(frame); });
    keepalivePending.store(false);
    logMessage(L"RegisterToLobby succeeded");
    // Last: from here on the timer thread owns the socket.
    state.store(LobbyState::Connected);
}

bool BV2LobbyClient::waitQuietly(int milliseconds) {
    std::unique_lock lock(stopMutex_);
    return !stopSignal_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return stopping_; });
}

void BV2LobbyClient::updateRegistering(double now) {
    // A large backlog counts as data that came: the backend is talking.
    const bool backlogFull = backlogBytes_ > timings_.maxBacklogBytes;
    const int reads = backlogFull ? 2 : socket ? socket->receivePackets(10) : 0;
    actOnBacklog();
    if (state.load() != LobbyState::Registering) return;  // the result came
    if (reads > 1) return;
    if (handshakeStart == 0) handshakeStart = now;
    if (now - handshakeStart > timings_.handshakeTimeoutMs) {
        printLine("Lobby handshake timeout, rebuilding connection\n");
        state.store(LobbyState::WaitingToConnect);
    }
}

void BV2LobbyClient::updateRegistered(double now) {
    flushQueue();
    const bool backlogFull = backlogBytes_ > timings_.maxBacklogBytes;
    const int reads = backlogFull ? 1 : socket ? socket->receivePackets(10) : -1;
    if (reads < 0) {
        logError(L"\nLost tcp connection to lobby");
        state.store(LobbyState::WaitingToConnect);
        lastKeepaliveSent = now;
        return;
    }
    actOnBacklog();
    // A request may have changed the state (a refusal, a new event).
    if (state.load() != LobbyState::Registered) return;
    if (!keepalivePending.load() && now - lastKeepaliveSent > timings_.keepaliveIntervalMs) {
        sendNow(buildKeepalive(hooks_.conditions ? hooks_.conditions() : LobbyConditions{}));
        lastKeepaliveSent = now;
        keepalivePending.store(true);
    }
    if (keepalivePending.load() && now - lastKeepaliveSent > timings_.keepaliveTimeoutMs) {
        logError(L"connection to lobby timed out");
        state.store(LobbyState::WaitingToConnect);
        lastKeepaliveSent = now;
    }
}

// ---------------------------------------------------------------- reports

void BV2LobbyClient::sendNow(const UDPPacket& packet) {
    if (socket) packet.sendOverTCP(*socket);
}

void BV2LobbyClient::flushQueue() {
    if (!socket) return;
    while (!sendQueue.empty()) {
        const UDPPacket& front = sendQueue.front().packet;
        const std::vector<uint8_t> frame = UDPPacket::frame(front.bytes.data(), front.getSize());
        // A link that broke keeps the report for the next registration.
        if (socket->send(frame.data(), static_cast<int>(frame.size())) < 0) return;
        // The front report is the oldest of its kind.
        reportsByKind_[static_cast<std::size_t>(sendQueue.front().kind)].pop_front();
        sendQueue.pop_front();
    }
    queueOverflowLogged_ = false;
}

namespace {

LobbyReportKind kindOf(const UDPPacket& packet) {
    const uint8_t command = packet.getSize() > 1 ? packet.bytes[1] : 0;
    switch (command) {
        case TQON_SESSION_UPDATE: return LobbyReportKind::SessionUpdate;
        case TQON_CONNECTED_DRIVERS: return LobbyReportKind::DriversList;
        case TQON_LAP_COMPLETED:
        case TQON_CP_RESULTS: return LobbyReportKind::Result;
        default: return LobbyReportKind::Other;
    }
}

}  // namespace

void BV2LobbyClient::dropOneReport() {
    auto& sessions = reportsByKind_[static_cast<std::size_t>(LobbyReportKind::SessionUpdate)];
    auto& drivers = reportsByKind_[static_cast<std::size_t>(LobbyReportKind::DriversList)];
    auto& others = reportsByKind_[static_cast<std::size_t>(LobbyReportKind::Other)];
    auto& results = reportsByKind_[static_cast<std::size_t>(LobbyReportKind::Result)];
    // A snapshot that a newer one of its kind replaces says nothing the
    // backend will not hear; then what the backend can ask again; then the
    // newest snapshots; laps and results, which nothing repeats, last.
    std::deque<std::list<QueuedLobbyReport>::iterator>* from = nullptr;
    if (sessions.size() > 1) {
        from = &sessions;
    } else if (drivers.size() > 1) {
        from = &drivers;
    } else if (!others.empty()) {
        from = &others;
    } else if (!sessions.empty() && (drivers.empty() || sessions.front()->order < drivers.front()->order)) {
        from = &sessions;
    } else if (!drivers.empty()) {
        from = &drivers;
    } else {
        from = &results;
    }
    sendQueue.erase(from->front());
    from->pop_front();
    ++droppedReports_;
}

void BV2LobbyClient::queueReport(UDPPacket packet) {
    if (timings_.maxQueuedReports == 0) return;
    // A client that never registers would never send it.
    if (!configuration().registerToLobby) return;
    while (sendQueue.size() >= timings_.maxQueuedReports) {
        if (!queueOverflowLogged_) {
            logError(L"Lobby report queue is full (%d reports), dropping superseded reports first",
                     static_cast<int>(sendQueue.size()));
            queueOverflowLogged_ = true;
        }
        dropOneReport();
    }
    const LobbyReportKind kind = kindOf(packet);
    sendQueue.push_back(QueuedLobbyReport{std::move(packet), kind, nextReportOrder_++});
    reportsByKind_[static_cast<std::size_t>(kind)].push_back(std::prev(sendQueue.end()));
}

void BV2LobbyClient::queueSessionUpdate(int32_t sessionIndex, uint8_t phase, double remainingMs) {
    queueReport(buildSessionUpdate(sessionIndex, phase, remainingMs));
    // A backend can ask for thousands in one frame.
    constexpr wchar_t kLine[] = L"Sent session update to lobby";
    if (admitLine(kLine)) logMessage(kLine);
}

void BV2LobbyClient::sendSessionUpdate(int32_t sessionIndex, uint8_t phase, double remainingMs) {
    if (state.load() != LobbyState::Registered) return;
    queueSessionUpdate(sessionIndex, phase, remainingMs);
}

void BV2LobbyClient::sendConnectedDrivers() {
    const LobbyState now = state.load();
    if (now != LobbyState::Registering && now != LobbyState::Registered) return;
    std::vector<LobbyDriverEntry> drivers;
    if (hooks_.connectedDrivers) {
        for (LobbyDriverEntry& entry : hooks_.connectedDrivers()) {
            // Spectators have no car and are not reported.
            if (entry.carId < 0) continue;
            if (!entry.carModel) {
                constexpr wchar_t kLine[] = L"Couldn't send connected drivers to tqon; no connectedCar for carId %d";
                if (admitLine(kLine)) logError(kLine, entry.carId);
                return;
            }
            if (drivers.size() < kMaxReportedDrivers) drivers.push_back(std::move(entry));
        }
    }
    queueReport(buildConnectedDrivers(drivers));
    constexpr wchar_t kLine[] = L"Updated lobby with %d drivers";
    if (admitLine(kLine)) logMessage(kLine, static_cast<int>(drivers.size()));
}

void BV2LobbyClient::sendLaptime(int32_t carId, int32_t driverIndex, int32_t lapTimeMs, double lapEndServerTimeMs) {
    // A disabled client never sends its queue, so it queues nothing; the
    // line still marks every lap the server timed, with the lobby off too.
    if (state.load() != LobbyState::Disabled)
        queueReport(buildLapCompleted(carId, driverIndex, lapTimeMs, lapEndServerTimeMs));
    logMessage(L"Sent laptime to tqon: car %d lap %d", carId, lapTimeMs);
}

void BV2LobbyClient::sendWreckerReport(int32_t carId, const std::wstring& reportedPlayerId, const std::wstring& text,
                                       const std::wstring& reportingPlayerId) {
    if (state.load() != LobbyState::Registered) return;
    queueReport(buildWreckerReport(carId, reportedPlayerId, text, reportingPlayerId));
    logMessage(L"Sent wrecker report to lobby");
}

void BV2LobbyClient::sendCPResults(const tqRacing::Leaderboard& leaderboard, const std::wstring& cpSecret) {
    // Results wait for the link like laps do; only a client that never
    // registers drops them.
    if (state.load() == LobbyState::Disabled) return;
    const int lines = static_cast<int>(leaderboard.leaderBoardLines.size());
    logMessage(L"Sending CP leaderboard with %d entries", lines);
    queueReport(buildCPResults(leaderboard, cpSecret));
    logMessage(L"Sent CP race results with %d entries", lines);
}
