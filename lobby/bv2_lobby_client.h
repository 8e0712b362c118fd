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
// out at once. With registerToLobby off nothing is queued. A full queue
// first drops the snapshots that a newer one of their kind replaces
// (session updates, drivers lists), laps and competition results last.
//
// The backend's frames are not acted on as they are read: the receive puts
// them into a backlog, and each step acts on its records in order within a
// budget (a number of records and a slice of time, and at most one
// competition event, whose set-up rebuilds the weekend). What is left waits
// for the next steps, so one frame of a million records cannot stall the
// race. Of several competition events waiting, only the last one is set
// up. The backlog belongs to the link it came on: a new connection attempt
// waits until it is empty, and requests behind a competition event (which
// makes the client register again) are still acted on. While the backlog is
// large the socket is not read, so the backend's sending waits instead.
//
// The client knows the race server only through the function objects of
// LobbyServerHooks, all called on the timer thread. Apart from the connect
// thread, which touches only the socket while the state is Connecting,
// everything runs on the thread that calls update.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tcp_socket.h"
#include "core/udp_packet.h"
#include "lobby/line_limiter.h"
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
    std::size_t maxQueuedReports = 10000;  // when full, superseded snapshots go first
    // The backend's records acted on in one step: at most this many, and
    // no new one once the slice of time is used up.
    int maxRecordsPerStep = 500;
    double recordTimeSliceMs = 1.0;
    // The socket is not read while the backlog of received frames holds
    // more bytes than this (each frame counted with its bookkeeping).
    std::size_t maxBacklogBytes = 1024 * 1024;
};

// What a queued report is, for the order in which a full queue drops them.
enum class LobbyReportKind : uint8_t {
    SessionUpdate,   // a snapshot: only the newest counts
    DriversList,     // a snapshot: only the newest counts
    Other,           // wrecker reports, join info
    Result,          // laps and competition results, dropped last
};

struct QueuedLobbyReport {
    UDPPacket packet;
    LobbyReportKind kind = LobbyReportKind::Other;
    uint64_t order = 0;  // counts up with every queued report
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
    // Every state but Disabled: one completed lap.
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
    // socket's listener, called inside update's receive: the frame joins
    // the backlog, which update acts on.
    void onLobbyMessage(const UDPMessage& frame);

    LobbyState getState() const { return state.load(); }
    std::size_t queuedReports() const { return sendQueue.size(); }
    // Received frames whose records are not all acted on yet.
    std::size_t backlogFrames() const { return backlog_.size(); }
    // Reports a full queue dropped since the start.
    long long droppedReports() const { return droppedReports_; }

    // The lines written per backend record, which the server's handlers of
    // the backend's requests pass through too.
    LineLimiter requestLines;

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
    std::list<QueuedLobbyReport> sendQueue;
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
    void takeRegisterResult(uint8_t reason);
    // Acts on the backlog's records, in order, within the step's budget.
    void actOnBacklog();
    // Acts on the next record of the front frame; true when it set up a
    // competition event.
    bool actOnNextRecord();
    bool actOnCompetitionEvent(UDPPacket& packet);
    void handleRecord(uint8_t command, UDPPacket& packet);
    // A record line through requestLines.
    bool admitLine(const wchar_t* kind);
    void queueReport(UDPPacket packet);
    void dropOneReport();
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
    long long droppedReports_ = 0;
    uint64_t nextReportOrder_ = 0;
    // The queued reports of each kind, oldest first.
    std::array<std::deque<std::list<QueuedLobbyReport>::iterator>, 4> reportsByKind_;

    // A received frame with the records not yet acted on.
    struct PendingFrame {
        UDPPacket packet;  // the cursor stands behind the records acted on
        uint8_t command = 0;
        uint64_t sequence = 0;
        // Competition events: how many complete ones the frame holds and
        // where the last of them starts.
        int completeEvents = 0;
        uint32_t lastEventStart = 0;
    };
    std::deque<PendingFrame> backlog_;
    std::size_t backlogBytes_ = 0;
    uint64_t nextFrameSequence_ = 1;
    // The newest frame in the backlog that holds a complete competition
    // event; 0 for none.
    uint64_t lastEventFrame_ = 0;
    // The backend on this link has accepted the registration; requests
    // that change the server or hand out its secrets need it.
    bool linkAccepted_ = false;
    std::thread connectThread_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
};
