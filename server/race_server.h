// The one object that holds the running server: its configuration records,
// its three sockets, the lists of game connections, monitor connections and
// cars, the race-control objects, the lobby client and the bookkeeping of
// the step. main constructs it on the main thread; the constructor does the
// whole start-up, so the first tick finds a complete server. After that,
// everything here is touched by the server tick only (the accept queue of
// tcpListener is filled by its accept thread).
//
// Each concern lives in a file of its own under server/: the start-up and
// teardown (race_server.cpp), the step (server_step.cpp), the removal of
// dead connections and cars (housekeeping.cpp), and one file for each stage
// that the step hands to: configuration_load.cpp, weekend_reset.cpp,
// handshake.cpp, tcp_dispatch.cpp, udp_messages.cpp, session_flow.cpp,
// car_relay.cpp, driver_swaps.cpp, monitor_link.cpp, server_messages.cpp,
// lobby_link.cpp, live_leaderboard.cpp, init_data.cpp, and the lobby
// backend's requests: competition_event.cpp, backend_requests.cpp.
//
// The state is held in parts by lifetime, each held privately, written by
// its owner's files and read anywhere through a const view of its name:
//   clients  connections, cars, monitors          housekeeping.cpp
//   config   configuration records, token         configuration_load.cpp
//   weekend  season, track, weather, results      weekend_reset.cpp; car slots: car_slots.cpp
//   session  the running session, broadcasts      session_flow.cpp
//   stats    step statistics and cadences         server_step.cpp
//   tick     the tick's flags                     server_tick.cpp
// Code elsewhere changes a part through the methods that its owner offers
// (declared below with the owner's file named); the start-up and teardown
// (race_server.cpp) make and take down every part. The part owners' test
// (tests/server/part_owners_test.cpp) fails, naming the file, when another
// file names a part's private member. Beside the parts, the process's
// services (ProcessServices: sockets, lobby client, race control, the caps
// for strangers, the password throttle, the ban list) are open to every
// file: each changes through its own methods; only the start-up fills their
// slots. The configuration, weekend and session parts are declared in
// headers of their own (configuration_part.h, weekend_part.h,
// session_part.h): a file that reads one includes its header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/tcp_socket.h"
#include "core/udp_packet.h"
#include "core/udp_socket.h"
#include "racing/control/session_state.h"
#include "server/clients/ban_list.h"
#include "server/clients/connection_host.h"
#include "server/clients/list_index.h"
#include "server/clients/password_throttle.h"
#include "server/weekend/queued_files.h"
#include "server/clients/stranger_limits.h"


// Held through pointers or named in declarations only: a file that uses one
// includes its header.
class BV2LobbyClient;
struct CarSlotReservation;
struct ConfigurationPart;
struct LeaderboardInputs;
struct SessionPart;
struct WeekendPart;
struct TrackInfo;
class ConnectedCar;
class Connection;
class OfficialTiming;
class OptionalEntryListItem;
class SessionManager;
class TrackServices;
class WeatherSimulation;
class WeekendResults;
struct ChatMessage;
struct LobbyServerHooks;
struct TqonCpEvent;
namespace tqRacing {
class ClosedLaps;
class Leaderboard;
class ServerAdditionalBoP;
class ServerConfiguration;
class ServerEntryList;
class ServerEventConfig;
class ServerSettings;
class DriverInfo;
class EventEntity;
class EventRules;
class MultiplayerRaceWeekendThresholdRule;
class SessionDef;
class SessionRes;
}  // namespace tqRacing

// The services that live as long as the process: the sockets, the lobby
// client, the race-control objects, the caps for strangers, the password
// throttle and the ban list. The start-up (race_server.cpp) fills every
// slot and the teardown empties them; in between no slot is filled anew,
// but the services themselves change every step, each through its own
// methods and from many files (the step, the handshake, the admission, the
// messages, the commands, the session flow): they are shared objects that
// keep their own state, not records of the server.
struct ProcessServices {
    UDPSocket socketUDP;
    UDPSocket socketLANDiscoveryUDP;
    // Wrong passwords per client address (handshake and administrator login).
    PasswordThrottle passwordThrottle;
    TCPSocket tcpListener;
    // The time member of the logging core; the tick writes it.
    double* serverTime = nullptr;
    std::unique_ptr<BV2LobbyClient> lobbyClient;
    BanList bans;
    std::unique_ptr<OfficialTiming> officialTiming;
    std::unique_ptr<SessionManager> sessionManager;
    std::unique_ptr<WeatherSimulation> weatherSimulation;
    std::unique_ptr<TrackServices> trackServices;
    // Caps and log budgets for what strangers send (stranger_limits.h).
    StrangerLimits strangerLimits;
    // Command replies that wait for their file to reach the disk.
    DumpReplies dumpReplies;
};

// The step's statistics and the times of its periodic stages. Lives for the
// process; written by the step (server_step.cpp), and by the message
// handlers only through RaceServer's two counters there.
struct StepStatistics {
    double lastStepTime = 0;
    double lastTimeOffsetUpdate = 0;
    double lastSwapStateBroadcast = 0;
    double lastDiagnosticsTime = 0;
    float averageLoad = 0;
    float maxLoad = 0;
    float averagePacketQuality = 0;
    float minPacketQuality = 0;
    uint16_t averagePing = 0;
    uint16_t maxPing = 0;
    std::vector<float> loadSamples;
    std::map<uint8_t, int32_t> tcpMessageCounts;
    std::map<uint8_t, int32_t> udpMessageCounts;
    double lastMessageCountReport = -1.0;
    // Datagrams of senders without a connection dropped since the last line
    // that told them.
    int32_t strangerDatagramsDropped = 0;
};

// The server tick's own flags, written by the tick (server_tick.cpp); the
// weekend set-ups pause the report of skipped ticks through RaceServer's
// methods there.
struct TickFlags {
    double lastPerSecondUpdate = 0;
    std::atomic<uint8_t> stepBusy{0};
    std::atomic<bool> reportLateSteps{true};
    std::atomic<int32_t> lateSteps{0};
};

// The server is its connections' host (connection_host.h); final, so that
// its own calls of those methods need no virtual dispatch.
class RaceServer final : public ConnectionHost {
public:
    // The game-client protocol version that the handshake requires.
    static constexpr int kProtocolVersion = 256;
    static constexpr uint16_t kLanDiscoveryPort = 8999;
    static constexpr int32_t kLanSocketBufferBytes = 65536;
    static constexpr int kMaxDatagramsPerStep = 50;
    // The game socket's receive buffer: a flood of small datagrams from
    // strangers must not fill it between two steps and push the players'
    // datagrams out (each small datagram takes about a kilobyte of it).
    static constexpr int32_t kGameSocketReceiveBytes = 8 * 1024 * 1024;
    static constexpr int kMaxLoadSamples = 40;

    // serverTime is the time member of the installed logging core; the tick
    // writes the server time there before every step.
    explicit RaceServer(double* serverTime);
    ~RaceServer();
    RaceServer(const RaceServer&) = delete;
    RaceServer& operator=(const RaceServer&) = delete;

    // The tick's step flag (server_tick.cpp), taken by the tick and by the
    // stop: true when no step ran and none starts until it is given back.
    bool takeStepFlag();

    // One server step; elapsed is the time since the timer started, in ms.
    void step(double elapsedMs, double periodMs);
    void perSecondUpdate();

    // Sends one ping datagram to a game client; returns the server time as
    // the wire time the client will echo.
    int32_t sendUdpPing(const SocketAddress& to, uint16_t lastPing) override;
    // "id=count, " for each entry in ascending id order.
    static std::wstring formatMessageCounts(const std::map<uint8_t, int32_t>& counts);

    // --- stages of the start-up (each in its own file) ---

    // How the lobby client reaches this server: function objects over the
    // members, called on the tick.
    LobbyServerHooks makeLobbyHooks();
    // The registration facts and the session status (lobby_session_hooks.cpp).
    void addLobbySessionHooks(LobbyServerHooks& hooks);

    // Reads the configuration files into the members and returns the
    // weekend's session definitions; ends the process on a fatal error.
    std::vector<tqRacing::SessionDef> loadConfiguration();
    // Whether the server counts as public (registered, no password, not a
    // competition server); read fresh at every call.
    bool isPublicServer() const;
    // Sets the track (empty: a random one) and resets the race weekend.
    void setTrackAndResetWeekend(const std::wstring& track);

    // --- handlers that the connections and sockets call ---

    // Message 9 of a connection; true admits it (handshaking), false
    // refuses it (dead). May move the connection to monitorConnections;
    // never destroys a connection (older ones of the player are marked dead).
    bool handleHandshake(Connection& connection, UDPPacket& packet) override;
    // Every other TCP message of an admitted game connection; the cursor
    // stands behind the id.
    void handleTcpMessage(int32_t carId, uint8_t messageId, UDPPacket& packet, Connection& connection) override;
    // Sends a monitor its real-time update.
    void sendMonitorRealtimeUpdate(Connection& connection) override;
    // A frame of a server monitor (server/links/monitor_requests.cpp).
    void handleMonitorRequest(Connection& monitor, const UDPMessage& frame) override;
    // The rest of what a connection asks of its host (race_server.cpp).
    const double& serverClock() const override { return *process.serverTime; }
    SourceLogBudget& strangerLineBudget() override { return process.strangerLimits.strangerLines; }
    void setCarLatency(int32_t carId, int32_t latency) override;
    bool admitRequestLine(const wchar_t* kind) override;
    void askRemovalAt(const Connection& connection, double when) override;
    void connectionChanged(const Connection& connection) override;
    bool admitLeaveLine(const Connection& connection) override;

    // --- server monitors (server/links/monitor_link.cpp); last, the two datagram
    // sockets' handlers (udp_messages.cpp) ---

    // The full state for one monitor that registered: configuration,
    // session state, every connection, every car, the leaderboard.
    void sendMonitorFullState(Connection& monitor) override;
    // Fan-outs to every connection in monitorConnections, registered or
    // not; each monitor's leaderboard is built with its own options.
    // A game client was admitted: its connection entry, then its car entry
    // when its car id is above 0 and the car exists.
    void notifyMonitorsOfAdmission(Connection& connection);
    void broadcastMonitorSessionState();
    void broadcastMonitorLeaderboard();
    // The configuration with the given car slots, or with getMaxCarSlots
    // (without logging) when none are given. The session state is not
    // included: callers that change the weekend send it next.
    void broadcastMonitorConfiguration();
    void broadcastMonitorConfiguration(int32_t maxSlots);
    // One datagram of the game UDP socket.
    void handleUdpMessage(const UDPMessage& message);
    // One datagram of the LAN discovery socket.
    void handleLanDiscoveryMessage(const UDPMessage& message);

    // --- handshake and admission (handshake.cpp, driver_admission.cpp,
    // car_slots.cpp, entry_items.cpp) ---

    // Message 11: its head (UDP port, update rate, connection id), then the
    // welcome data for the car (-1 for a spectator) in the client's clock.
    void buildHandshakeResponse(UDPPacket& packet, int32_t carId, uint16_t connectionId, int32_t timeOffset);
    // Before a new car's race number is chosen: while the weekend keeps as
    // many cars that left after a short stay (or without a lap or a
    // penalty) as it has car slots, those of them that hold the wanted
    // number are let go (housekeeping.cpp).
    void freeRaceNumberFromDepartedCars(int64_t wanted);
    // The least used pit slot while a new car fits; -1 (logged) when not.
    int getFreePitSlot();
    // One grid position after the highest taken one, else a free one below
    // it; -1 (logged) when none is free.
    int getFallbackGridPosition();
    // The index, among the item's drivers, of the car's driving player; 0
    // without an item, -1 (logged) when the driver is not among them.
    int getCurrentDriverIndex(int32_t carId, const OptionalEntryListItem& entryItem);

    // --- the client lists (housekeeping.cpp): the only code that changes them ---

    // A newly accepted game connection goes to the end of the list.
    void addConnection(std::unique_ptr<Connection> connection);
    // The game connection moves to the end of the monitor list, keeping its object.
    void moveToMonitors(Connection& connection);
    // A new car goes to the end of the list; the first car on an empty
    // server starts the grid positions from 0 again.
    void addCar(std::unique_ptr<ConnectedCar> car);
    // The new car takes the old one's place in the list.
    void replaceCar(const ConnectedCar& old, std::unique_ptr<ConnectedCar> car);
    // The grid assignment placed the cars from 1.
    void markGridCountedFromOne();
    // A connection took another car or a car another driving connection:
    // the step's next pass looks for cars left without a driver.
    void markDrivingChanged() { housekeepingScratch_.drivingChanged = true; }

    // --- stages of the step ---

    // Frees every timed-out connection (game and monitor), with its line;
    // the lines of connections that were never admitted draw from their
    // address's budget. True when an admitted connection was among them.
    bool removeDeadConnections(double now);
    void removeDeadMonitors(double now);
    // Frees every car that no alive connection drives any more, then lets
    // the oldest cars that left without a lap or a penalty go from the
    // timing once there are more of them than car slots.
    void removeCarsWithoutDrivingConnection();
    // The same in the step, only after something it reads changed: a car
    // that came or was replaced, a connection that went (a dead one goes in
    // the same step), took another car or now drives another.
    void removeCarsWithoutDrivingConnectionIfChanged();
    // Sends the car's driver-swap states to its connections.
    void sendDriverSwapStates(ConnectedCar& car);
    // Timing, phases, weather and track surface, results, broadcasts.
    void updateSession(double elapsedMs, double now);
    // Relays every pending car state to the other connected clients, one
    // datagram per car, or several cars per datagram (useMegaPakets).
    void sendCarUpdates();
    void sendCarUpdatesBatched();
    // The body of the diagnostics datagram (message 190) after its id;
    // always true.
    bool writeServerStatus(UDPPacket& packet);
    // The body of the ping (message 20) after its id.
    void writePingRequest(UDPPacket& packet, uint16_t lastPing);
    // Tells every connected game client but the car's own that it left.
    void sendCarDisconnected(uint16_t carId);

    // --- live leaderboard and the bodies that read server state ---
    // (live_leaderboard.cpp, init_data.cpp)

    // Builds the session's leaderboard from the cars in grid order into out.
    tqRacing::Leaderboard& computeLeaderboard(tqRacing::Leaderboard& out, bool removeDisconnected,
                                              bool addPostRaceTime);
    tqRacing::Leaderboard& computeLeaderboard(tqRacing::Leaderboard& out, const LeaderboardInputs& inputs);
    // The welcome data (messages 11 and 75): carId -1 for a spectator;
    // timeOffset is the recipient's.
    void writeInitData(UDPPacket& packet, int32_t carId, uint16_t connectionId, int32_t timeOffset);
    // A car's record with the drivers that sit in it (message 35).
    void writeCarInfo(UDPPacket& packet, const ConnectedCar& car);
    // The weather as clients see it now (message 55).
    void writeCurrentWeather(UDPPacket& packet);

    // --- weekend and session flow (weekend_reset.cpp, session_flow.cpp,
    //     result_dumps.cpp) ---

    // Draws the weekend weather until the threshold rule accepts it (or its
    // time is up), puts the clock to Friday night, builds the forecast,
    // moves the clock to the first session and queues the cfg/current copies.
    void resetWeekendToFridayNight(int32_t weatherRandomness,
                                   const tqRacing::MultiplayerRaceWeekendThresholdRule& rule, float baseGrip);
    // Moves the weekend clock forward to the day (clamped to 1..3) and hour
    // (0..23), simulating the track surface in between; never backwards.
    void advanceWeekendTime(int32_t day, int32_t hour);
    // The next session after the aftercare, or the next weekend after the last.
    void startNextSession(double now);
    // Queues an entry list made from the cars for results/: its name, or why
    // it is not written (queued_files.h); requested: a reply waits for it.
    QueuedDump dumpEntryListJson(const std::vector<std::unique_ptr<ConnectedCar>>& cars, bool requested = false);
    // Stores the session's result (the board of every car, post-race time
    // added, and its closed laps, frozen) and queues its result dump when
    // dumpLeaderboards is set. With thousands of cars that left, a board is
    // the bulk of the work: the file takes the stored board's build where
    // it is the same board, rather than a second one.
    void storeSessionResult(const tqRacing::SessionDef& definition);
    // A session that has laps and no stored result yet (the process stops,
    // or the last driver left) is queued as it stands, under its session's
    // name with "_unfinished" before ".json", when dumpLeaderboards is set;
    // the log names the file. Nothing is reset here.
    void dumpUnfinishedSession(const wchar_t* why);
    // Tells the log how much of its disk to leave for the largest result
    // this weekend can write now, from its laps and cars.
    void holdRoomForResults() const;

    // --- fan-outs to the game clients (car_relay.cpp) ---

    // Sends the packet over TCP to every connected game connection but the
    // excluded one; the number of recipients.
    int sendToAllConnections(const UDPPacket& packet, const Connection* excluded = nullptr);
    // Builds and sends one message per connected game connection but the
    // excluded one: send gets the server time in that connection's clock
    // and its socket. The number of recipients.
    using PerConnectionSend = std::function<void(double clientTime, TCPSocket& socket)>;
    int forEachConnection(double serverTime, PerConnectionSend send, const Connection* excluded = nullptr);

    // --- chat (chat_messages.cpp, chat_commands.cpp) ---

    // "FIRST [SECOND] LAST", shortened step by step to at most maxLength
    // characters, upper-cased a to z.
    static std::wstring getDriverDisplayName(const tqRacing::DriverInfo& driver, size_t maxLength);
    // A chat line of the connection before it is relayed: true when it was
    // taken as a command, false for plain chat.
    bool handleChatCommand(Connection& connection, ChatMessage message);
    // Sends the replies whose file the writer has written, or failed to
    // write, to their connections still there (chat_commands.cpp).
    void sendDumpReplies();

    // --- to the lobby client (lobby_reports.cpp), which lives as long as the server ---

    void reportLapToLobby(int32_t carId, int32_t driverIndex, int32_t lapTime, double lapEndTime);
    // The lobby client's short and long ids; always true.
    bool getLobbyReachabilityIds(std::wstring& shortId, std::wstring& longId) const;

    // --- the lobby backend's requests (competition_event.cpp,
    //     backend_requests.cpp; the event's set-up, initCpServerEvent, in
    //     weekend_reset.cpp) ---

    // A competition event as the backend sent it: logged, turned into
    // records and applied; ignored (with its line) when it was cut short.
    void applyCompetitionEvent(const TqonCpEvent& event);
    // Drops every game client and restarts the weekend with the new event,
    // entry list, rules and a few settings.
    void initCpServerEvent(const tqRacing::ServerSettings& newSettings, const tqRacing::ServerEventConfig& newEvent,
                           const tqRacing::EventRules& newRules, const tqRacing::ServerEntryList& newEntryList);
    // Bans the player until the process ends and drops every connection of
    // it, disqualifying its car; an empty id is ignored.
    void banPlayerFromBackend(const std::wstring& playerId, const std::wstring& reason);
    // A chat line from "Server" to the player's connection, or to every
    // connected game client when the player id is empty.
    void sendServerChatMessage(const std::wstring& playerId, const std::wstring& text);

    // --- driver swaps (driver_swaps.cpp) ---

    // The player command "swap <driver#>" (words[0] is "swap"); the reply.
    std::wstring handleSwapCommand(const std::vector<std::wstring>& words, Connection& connection);

    // --- car commands and the removal of a driver (car_commands.cpp) ---

    // An administrator's command on one car and the connection that drives
    // it: sets the reply and, for the announced ones, the broadcast flag.
    void handleCarAdminCommand(ConnectedCar& car, Connection& driver, Connection& sender, const std::wstring& command,
                               const std::wstring& parameters, std::wstring& reply, bool& broadcast);
    // Message 43 to one connection; time is already in that connection's clock.
    void sendChatText(Connection& to, const std::wstring& senderName, const std::wstring& text, double time,
                      uint8_t type);
    // Refuses the player at every later handshake until the process ends
    // (race_server.cpp, with the rest of the process part).
    // An empty player id is never banned. The list holds at most
    // kMaxBannedPlayers; a ban past that is not remembered (logged and
    // counted at most once a second).
    void banPlayerId(const std::wstring& playerId);
    static constexpr std::size_t kMaxBannedPlayers = BanList::kMaxBannedPlayers;
    // The player's first car reservation gets its kicked mark, which refuses
    // the player while the reservation lasts. An empty id marks none.
    void markPlayerKicked(const std::wstring& playerId);
    // Disqualifies the car at now (driver index 0, value 0, no automatic
    // disqualification) and marks the connection dead; the step then frees
    // it and the car, and nothing makes it alive again.
    void disqualifyAndDisconnect(ConnectedCar& car, Connection& connection, PenaltyReason reason);

    // --- changes of the parts that their owners offer to the rest ---

    // The configuration after the start-up (configuration_load.cpp).
    // "/mp": one datagram per car or several; the new useMegaPakets.
    bool toggleMegaPakets();
    // "/debug": one of the configuration's print switches; its new value.
    enum class PrintSwitch { Conditions, Bandwidth, Netcode };
    bool togglePrintSwitch(PrintSwitch which);
    // The latency mode given to every new connection.
    void setLatencyStrategy(int32_t mode);
    // The session (session_flow.cpp).
    // The aftercare is over (or never began): the next update moves on.
    void endAftercare();
    // The next ratings broadcast sends the ratings; at once sends it in the
    // next update.
    void markCarRatingsChanged(bool atOnce);
    // The car slot book (car_slots.cpp).
    // A new car's slot, taken from the book: its car id, then the
    // reservation itself, and the book kept within its bound.
    uint16_t takeNextCarId();
    // A new car of the weekend came from the address at now; a car left
    // the server at now.
    void recordCarStay(int32_t carId, uint32_t address, double now);
    void noteCarLeft(int32_t carId, double now);
    void addCarReservation(const CarSlotReservation& reservation);
    void boundCarReservations();
    // The step's message counts (server_step.cpp).
    void countTcpMessage(uint8_t messageId);
    void countUdpMessage(uint8_t messageId);

    // --- lookups ---

    // Alive game connections, in list order.
    std::vector<Connection*> getConnectedConnections();
    // Alive game connections on the car, in list order.
    std::vector<Connection*> getConnectionsForCar(int32_t carId);
    // The first car with the id; nullptr logs an error line.
    ConnectedCar* getConnectedCarByCarIndex(uint16_t carId);
    // The same without the log line, for callers for which none is normal.
    ConnectedCar* findCar(int32_t carId);
    // The first game connection (in any state) whose UDP address is the
    // one given, through an index (ListIndex).
    Connection* findConnectionAtUdpAddress(const SocketAddress& address);
    // A connection's UDP address was set or cleared: the index learns it.
    void noteUdpAddressChanged() { connectionsByUdpAddress_.invalidate(); }
    // The first alive game connection with the id; nullptr logs an error line.
    Connection* getConnectionByConnectionID(uint16_t connectionId);
    // The car slots the server takes: the configured slots, capped by the
    // connections, the public-server limits and the track's pits. With log
    // set, each cap that lowers the value writes its line.
    int32_t getMaxCarSlots(bool log);
    // The "formation" report: each car's number, grid position, location,
    // lap position and lead mark, the trigger points and the phase at now.
    static std::wstring describeStartStates(double now, int32_t callerCarId,
                                            const std::vector<std::unique_ptr<ConnectedCar>>& cars,
                                            const SessionManager& sessionManager);

    // --- the state, in parts by lifetime. Each part is written through a
    // private member by its owner's files (the table at the top of this
    // file) and by the start-up and teardown (race_server.cpp); everyone
    // else reads it through the const view of today's name below and
    // changes it through the owner's methods. A test (the part owners' test)
    // scans the sources and names the file that writes a private member
    // outside its owners. The parts are declared in the order in which the
    // server is taken down in reverse: the clients go last, after the
    // sockets (see ~RaceServer). ---
private:
    friend struct RaceServerTestAccess;
    friend void serverTick(RaceServer& server, double timerStartTime, int32_t period);

    // When the removal pass asks which connection (see askRemovalAt), the
    // soonest first. Entries may name a connection that has gone since:
    // they are only compared with the connections in the list. Declared
    // before the lists, so that it outlives the connections.
    using RemovalCheck = std::pair<double, const Connection*>;
    std::priority_queue<RemovalCheck, std::vector<RemovalCheck>, std::greater<>> removalChecks_;
    double lastFullRemovalPass_ = -std::numeric_limits<double>::infinity();
    // Connections whose time had come that the last removal pass left for
    // the next steps (past its share); the accept takes fewer while many wait.
    int removalsDeferred_ = 0;
    // Beside connections_, entry for entry: whether the connection waits
    // unadmitted for its handshake (so it has no car, takes nothing that is
    // sent to the clients and has nothing to do without input), with its
    // socket, so that a step passes over the waiting connections that sent
    // nothing without touching them. Made anew from the list when it changed
    // past the client-list methods.
    struct WaitingMark {
        const Connection* connection = nullptr;
        bool unadmitted = false;
        bool watched = false;  // its socket is in the input watch
        SocketHandle socket = net::kInvalidSocket;
    };
    std::vector<WaitingMark> waitingMarks_;
    static WaitingMark waitingMarkOf(const Connection& connection);
    // The marks, checked against the list without touching a connection:
    // its ends, or every entry (once a step).
    const std::vector<WaitingMark>& syncedWaitingMarks(bool wholeList = false);

    // The clients: one entry per game connection, monitor connection and
    // car, each living as long as its client. The lists change only in the
    // housekeeping (housekeeping.cpp), through the client-list methods there
    // that the accept, the handshake, the admission and the grid call.
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<std::unique_ptr<ConnectedCar>> cars_;
    // Indexes of the lists for the lookups of every datagram (lookups.cpp).
    static uint64_t udpAddressKey(const Connection& connection);
    static uint64_t carIdKey(const ConnectedCar& car);
    ListIndex<Connection, uint64_t (*)(const Connection&)> connectionsByUdpAddress_{&udpAddressKey};
    ListIndex<ConnectedCar, uint64_t (*)(const ConnectedCar&)> carsById_{&carIdKey};
    // Storage of the step's housekeeping passes, kept so that an ordinary
    // step allocates nothing for them.
    struct HousekeepingScratch {
        std::vector<bool> timedOut;
        std::vector<const Connection*> due;
        std::vector<std::unique_ptr<Connection>> removed;
        std::vector<Connection*> polled;
        std::vector<uint8_t> gameInput;  // beside polled: its socket has input
        std::vector<SocketHandle> withInput;
        std::vector<uint8_t> inputByDescriptor;
        std::vector<uint32_t> driving;
        bool drivingChanged = true;
    } housekeepingScratch_;
    // Whether the cars' grid positions count from 1 (placed after a
    // qualifying session) rather than from 0 (the entry list's slots and the
    // handshake's fallbacks); set by the grid assignment, cleared when a car
    // comes onto an empty server.
    bool gridPositionsCountFromOne_ = false;
    std::vector<std::unique_ptr<Connection>> monitorConnections_;

    // The configuration, weekend and session parts are held apart, each in a
    // header of its own (configuration_part.h, weekend_part.h,
    // session_part.h), so that a change of one of their records rebuilds
    // only what reads it.
    std::unique_ptr<ConfigurationPart> configPart_;
    ConfigurationPart& config_;

public:
    // The process's services (see ProcessServices): reached by everyone,
    // each service changing only through its own methods.
    ProcessServices process;

private:
    std::unique_ptr<WeekendPart> weekendPart_;
    WeekendPart& weekend_;
    std::unique_ptr<SessionPart> sessionPart_;
    SessionPart& session_;
    StepStatistics stats_;
    TickFlags tick_;

public:
    // The read-only views, under the names every reader uses.
    const std::vector<std::unique_ptr<Connection>>& connections = connections_;
    const std::vector<std::unique_ptr<ConnectedCar>>& cars = cars_;
    const bool& gridPositionsCountFromOne = gridPositionsCountFromOne_;
    const std::vector<std::unique_ptr<Connection>>& monitorConnections = monitorConnections_;
    const ConfigurationPart& config = config_;
    const WeekendPart& weekend = weekend_;
    const SessionPart& session = session_;
    const StepStatistics& stats = stats_;
    const TickFlags& tick = tick_;

private:
    // The stages of step, in their order.
    void receiveDatagrams();
    void drainGameSocket(double now);
    void acceptNewConnections(double now);
    void pollConnections(double now);
    void broadcastDriverSwapStates(double now);
    void updateLoadStatistics(double stepStart, double periodMs);
    void smoothTimeOffsets(double now);
    void sendDiagnostics(double now);
    // The stages of perSecondUpdate.
    void checkSilentConnections(double now);
    // The last stage of removeCarsWithoutDrivingConnection.
    void trimDepartedCars();
    // The cars (all of them cars that left) leave the timing and give their
    // reservations back, kicks excepted. onRecord: they drove a lap or got
    // a penalty.
    void releaseDepartedCars(const std::vector<int32_t>& carIds, bool onRecord = false);
    // The cars that left the server, in the order their timing entries
    // were added: those without a lap or a penalty, and those with one.
    struct DepartedCars {
        std::vector<int32_t> withoutRecord;
        std::vector<int32_t> onRecord;
    };
    DepartedCars departedCars() const;
    // Whether a car that left stayed only a short while.
    bool stayedShortly(int32_t carId) const;
    // Drops admitted game clients whose UDP association never came.
    void dropUnassociatedConnections(double now);
    // Keeps the monitors' unsent output in all under its bound.
    void boundMonitorOutput(double now);
    void printStatistics();
    void reportMessageCounts(double now);
    // The stages of updateSession and of the weekend reset.
    void runSessionPhase(SessionPhase phase, double now, bool& noCars);
    void completeSession(double now);
    // The result dump of the current session, its stem marked (empty for a
    // session that ended); the file's name, empty when none is queued.
    // A board already built with every car (its inputs beside it) is taken
    // for the file when the file's own build would give the same lines.
    std::wstring queueResultDump(bool addPostRaceTime, const tqRacing::ClosedLaps& closedLaps,
                                 const std::wstring& mark, const LeaderboardInputs* builtFrom = nullptr,
                                 tqRacing::Leaderboard* built = nullptr);
    void reportSessionChange(bool indexChanged, double now);
    void updateLeaderboard(SessionPhase phase, double now);
    // Sends the last leaderboard update to the connection, or to the held
    // ones whose socket has taken the one before.
    void sendLeaderboardFrame(Connection& connection);
    static bool leaderboardBacklogged(const Connection& connection);
    void sendHeldLeaderboards();
    void rebuildEvent(bool isPublic);
    void resetTimingForWeekend(bool emptyServer);
    // The steps that both weekend set-ups share (weekend_reset.cpp).
    void beginWeekendSetUp();
    void finishWeekendSetUp();
    void takeTrackRow(const std::wstring& track);
    void applyTrackToEvent();
    void startTimingAfresh();
    void writeCurrentConfigurationCopies();
    void resetFirstSplitMarkers(double now);
    void disconnectForNextEvent(double now);
    // The configuration's changes by the weekend set-ups
    // (configuration_load.cpp).
    void takeCompetitionRecords(const tqRacing::ServerSettings& newSettings,
                                const tqRacing::ServerEventConfig& newEvent,
                                const tqRacing::ServerEntryList& newEntryList);
    void setShortFormationLap(bool on);
    void setEventTrack(const std::wstring& track);
    // The weekend of the configured event, for the configuration load
    // (weekend_reset.cpp): the season's rules and its one event; the
    // event's session definitions.
    std::vector<tqRacing::SessionDef> takeConfiguredEvent();
    void takeConfiguredTrack(const TrackInfo& row);
    // The results store of the weekend (weekend_reset.cpp): a completed
    // session's result, kept with its frozen laps; and every stored result
    // handed over (for the caller to free off the step), the store emptied.
    void keepSessionResult(const tqRacing::SessionDef& definition, const tqRacing::Leaderboard& leaderboard,
                           const tqRacing::ClosedLaps& closedLaps);
    std::vector<tqRacing::SessionRes> takeWeekendResults();
    // The session starts over for a weekend set-up (session_flow.cpp).
    void startSessionOver();
    // The weekend set-ups pause the report of skipped ticks (server_tick.cpp).
    void pauseLateStepReports();
    void resumeLateStepReports();
    // Cars that left give their reservations back (car_slots.cpp).
    void releaseCarSlots(const std::vector<int32_t>& carIds);
    // The stages of loadConfiguration that change the members.
    void applyPublicServerRules();
    void writeBackConfigurationFiles();
};
