// The lobby client keeps the race server registered with the lobby backend.
//
// The race server owns one client and calls update at the start of every
// step. update drives a small state machine: while WaitingToConnect it
// starts a connect thread when the retry interval (plus a random jitter)
// has passed; the thread connects, sends the 256-byte hello, waits a quiet
// second, checks that the backend did not drop the link, attaches the frame
// listener and publishes Connected through the atomic state. The next
// update sends the registration (Registering); the backend's result moves
// the client to Registered (reports flow, keepalives run) or Rejected (the
// next update ends the process). A lost link, a keepalive without answer
// and a registration without answer all lead back to WaitingToConnect.
//
// Reports (session changes, laps, drivers, wrecker reports, competition
// results, join info) are packets queued in sendQueue and sent only while
// Registered, so those made while the link is down go out after the next
// registration. The registration, the unregistration and the keepalive go
// out at once.
//
// The client knows the race server only through the function objects of
// LobbyServerHooks, all called on the timer thread. Apart from the connect
// thread, which touches only the socket while the state is Connecting,
// everything runs on the thread that calls update.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tcp_socket.h"
#include "core/udp_packet.h"
#include "lobby/tqon_protocol.h"
#include "racing/records/leaderboard.h"
#include "racing/records/server_configuration.h"
#include "racing/records/server_settings.h"

enum class LobbyState : int32_t {
    None = 0,
    Rejected = 1,
    WaitingToConnect = 2,
    Connecting = 3,
    Connected = 4,
    Registering = 5,
    Registered = 6,
    Disabled = 7,
};

// How the client reaches the race server. Every function is called on the
// thread that calls update (the server step); an empty one stands for
// "nothing there" (default records, no drivers, no action).
struct LobbyServerHooks {
    // The configuration as it is now: the lobby switch, addresses and port,
    // the game ports, publicIP.
    std::function<tqRacing::ServerConfiguration()> configuration;
    // The settings as they are now (registration, join info).
    std::function<tqRacing::ServerSettings()> settings;
    // The rest of what a registration describes.
    std::function<LobbyServerFacts()> serverFacts;
    // The running session at the given server time (ms).
    std::function<LobbySessionStatus(double now)> sessionStatus;
    // Every alive game connection, in list order, with its car's model.
    std::function<std::vector<LobbyDriverEntry>()> connectedDrivers;
    // The weather for the keepalive.
    std::function<LobbyConditions()> conditions;
    // The server-monitor token, for the join info.
    std::function<std::wstring()> monitorToken;

    // The backend's requests.
    std::function<void(const TqonCpEvent& event)> competitionEvent;
    std::function<void(const std::wstring& playerId, const std::wstring& reason)> banPlayer;
    std::function<void(const std::wstring& playerId, const std::wstring& text)> serverMessage;

    // Ends the process; the process-exit helper unless a test observes it.
    // Called from the connect thread too.
    std::function<void(int code)> exitProcess;
};

// The client's intervals and limits; tests shorten them.
struct LobbyTimings {
    double gateMs = 100;                 // update does nothing before this server time
    double retryIntervalMs = 10000;      // between the first three attempts
    double longRetryIntervalMs = 30000;  // after the third attempt
    double jitterStepMs = 1000;          // the jitter is 0 to 7 of these
    double handshakeTimeoutMs = 30000;   // registration without answer
    double keepaliveIntervalMs = 30000;
    double keepaliveTimeoutMs = 30000;   // keepalive without acknowledgement
    int quietAfterHelloMs = 1000;        // the connect thread's wait after the hello
    int connectTimeoutMs = 5000;         // a connect that takes longer fails
    std::size_t maxQueuedReports = 10000;  // the oldest report goes when full
};

class BV2LobbyClient {
public:
    explicit BV2LobbyClient(LobbyServerHooks hooks, LobbyTimings timings = {});
    // Waits for a connect thread that still runs (it gives up within the
    // connect timeout, its quiet second is cut short), then closes the link.
    ~BV2LobbyClient();
    BV2LobbyClient(const BV2LobbyClient&) = delete;
    BV2LobbyClient& operator=(const BV2LobbyClient&) = delete;

    // At start-up and whenever the track (or a competition event) changes:
    // stores the prefix ("+") and the track key, then waits to connect when
    // registerToLobby is set, else stays idle. A registered client thereby
    // registers again on a new connection. During a connection attempt the
    // change waits for the attempt's end: a successful attempt registers
    // with the new texts. A refused client stays refused.
    void setRegistrationInfo(const std::wstring& prefix, const std::wstring& trackKey);

    // The state machine, at the start of every server step (now: server ms).
    void update(double now);

    // Reports. Each queues one message when the state allows it.
    // Registered only: a new session or phase.
    void sendSessionUpdate(int32_t sessionIndex, uint8_t phase, double remainingMs);
    // Registering or Registered: the connected drivers (spectators left out).
    void sendConnectedDrivers();
    // Every state: one completed lap.
    void sendLaptime(int32_t carId, int32_t driverIndex, int32_t lapTimeMs, double lapEndServerTimeMs);
    // Registered only: the "report" car command.
    void sendWreckerReport(int32_t carId, const std::wstring& reportedPlayerId, const std::wstring& text,
                           const std::wstring& reportingPlayerId);
    // Every state but Disabled: the results of a competition session.
    void sendCPResults(const tqRacing::Leaderboard& leaderboard, const std::wstring& cpSecret);

    // At shutdown, before the client is destroyed: tells the backend at
    // once, when a link was ever made, that this server leaves.
    void unregister(const std::wstring& prefix, uint16_t tcpPort);

    // One frame from the backend: a command byte and its records. The
    // socket's listener, called inside update's receive.
    void onLobbyMessage(const UDPMessage& frame);

    LobbyState getState() const { return state.load(); }
    std::size_t queuedReports() const { return sendQueue.size(); }

    double gateTime = 0;
    std::unique_ptr<TCPSocket> socket;
    double lastKeepaliveSent = 0;
    double lastConnectAttempt = -10000.0;
    int32_t connectAttempts = 0;
    double handshakeStart = 0;
    std::atomic<bool> keepalivePending{false};
    std::atomic<LobbyState> state{LobbyState::None};
    uint8_t rejectReason = 0;
    std::wstring prefixText;
    std::wstring trackName;
    std::deque<UDPPacket> sendQueue;
    std::wstring shortId;
    std::wstring longId;

private:
    // Where one attempt connects to, fixed before its thread starts.
    struct ConnectTarget {
        SocketAddress address;
        uint16_t helloPort = 0;
    };

    void sendRegistration();
    // One connection attempt, on the connect thread.
    void RegisterToLobby(ConnectTarget target);
    void startConnectAttempt(double now);
    void updateRegistering(double now);
    void updateRegistered(double now);
    void endRejected();
    void acceptRegistration();
    void handleRecord(uint8_t command, UDPPacket& packet);
    void queueReport(UDPPacket packet);
    void queueSessionUpdate(int32_t sessionIndex, uint8_t phase, double remainingMs);
    void sendNow(const UDPPacket& packet);
    // Sends queued reports, front first; stops at a send the link refuses.
    void flushQueue();
    void joinConnectThread();
    // The quiet wait after the hello; false when the client is going away.
    bool waitQuietly(int milliseconds);
    void exitProcess(int code);

    tqRacing::ServerConfiguration configuration() const;
    tqRacing::ServerSettings settings() const;

    LobbyServerHooks hooks_;
    LobbyTimings timings_;
    double now_ = 0;  // the time of the update that is running
    bool changeWaitsForAttempt_ = false;
    bool queueOverflowLogged_ = false;
    std::thread connectThread_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
};
