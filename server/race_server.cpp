// The server's start-up and teardown. The constructor runs on the main
// thread before the timer starts and does, in order: the defaults (the
// member initializers), the clock, the start line, the crash guard, the
// race-control objects, the configuration, the session manager, the track
// and weekend, and last the three sockets, so that the first tick finds a
// complete server. A game port that cannot be bound ends the start-up
// with exit code 1; the LAN discovery socket is optional and logs its
// error only. The slots of the process's services are filled only here,
// and emptied by the teardown.
#include "server/race_server.h"

#include "core/crash_guard.h"
#include "core/files.h"
#include "core/invariant.h"
#include "core/log.h"
#include "core/platform/descriptors.h"
#include "core/platform/net.h"
#include "core/platform/process.h"
#include "core/tcp_output.h"
#include "core/text.h"
#include "core/timer.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "racing/control/weekend_results.h"
#include "racing/records/session_def.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/links/lobby_timings.h"
#include "server/links/monitor_requests.h"
#include "server/weekend/queued_files.h"
#include "server/weekend/session_part.h"
#include "server/weekend/weekend_part.h"

RaceServer::RaceServer(double* serverTime)
    : configPart_(std::make_unique<ConfigurationPart>()),
      config_(*configPart_),
      weekendPart_(std::make_unique<WeekendPart>()),
      weekend_(*weekendPart_),
      sessionPart_(std::make_unique<SessionPart>()),
      session_(*sessionPart_) {
    // Every part of the server reads the time through it, to the end.
    BV_ASSERT(serverTime);
    process.serverTime = serverTime;
    tqInitTimer();
    logMessage(L"Server starting with version %d", kProtocolVersion);
    // The guard object lives until the constructor returns; the handler it
    // installs stays for the whole process.
    CrashGuard crashGuard(L"bvlServer.pdb");
    // A dump is never named like a file of an earlier run, whatever the
    // clock says now.
    noteFilesOnDisk(L"results");

    process.officialTiming = std::make_unique<OfficialTiming>(3, 1.0f);
    weekend_.renewResults();
    process.weatherSimulation = std::make_unique<WeatherSimulation>();
    process.lobbyClient = std::make_unique<BV2LobbyClient>(makeLobbyHooks(), lobbyTimingsForThisBuild());
    process.trackServices = std::make_unique<TrackServices>();

    const std::vector<tqRacing::SessionDef> sessionDefs = loadConfiguration();
    // Checked before the manager is built, which cannot hold an empty list.
    if (sessionDefs.empty()) {
        logError(L"Fatal error: emtpy session defs");
        fatalStop();
    }
    process.sessionManager = std::make_unique<SessionManager>(sessionDefs, 0);

    setTrackAndResetWeekend(config.settings.randomizeTrackWhenEmpty ? std::wstring() : weekend.trackInfo.track);

    if (config.configuration.lanDiscoveryEnabled) {
        process.socketLANDiscoveryUDP.setBlocking(false);
        process.socketLANDiscoveryUDP.enableBroadcast();
        process.socketLANDiscoveryUDP.enableReuseAddress();
        process.socketLANDiscoveryUDP.bindToPort(kLanDiscoveryPort);
        process.socketLANDiscoveryUDP.setReceiveBufferSize(kLanSocketBufferBytes);
        process.socketLANDiscoveryUDP.setSendBufferSize(kLanSocketBufferBytes);
        process.socketLANDiscoveryUDP.addListener(
            [this](const UDPMessage& message) { handleLanDiscoveryMessage(message); });
    }

    // Every connection costs a descriptor: the limit is raised as far as the
    // system lets the process, and strangers may hold only what leaves
    // enough for the players, the monitors, the log and the result files.
    process.strangerLimits.fitDescriptorLimit(platform::raiseDescriptorLimit(),
                                              config.configuration.maxConnections);
    process.tcpListener.setAcceptQueueBound(process.strangerLimits.acceptQueueBound());
    setMaxPendingCloses(process.strangerLimits.maxPendingCloses());
    // The accept thread makes each socket ready as a connection's, so a step
    // that takes a burst of connects only adopts them.
    process.tcpListener.setUpAcceptedSockets(Connection::kSocketBufferBytes);

    // Without both game ports no client gets through: a server that ran on
    // would only look like one, so the start-up ends and a service manager
    // can restart it. The LAN discovery port above stays optional.
    const int tcpPort = config.configuration.tcpPort;
    const int udpPort = config.configuration.udpPort;
    bool portsHeld = true;
    if (!process.tcpListener.listen(config.configuration.tcpPort)) {
        logError(L"Could not listen on TCP port %d: %s. Server will close", tcpPort,
                 utf8ToWide(net::lastErrorText()).c_str());
        portsHeld = false;
    }

    process.socketUDP.setBlocking(false);
    process.socketUDP.growReceiveBuffer(kGameSocketReceiveBytes);
    if (process.socketUDP.bindToPort(config.configuration.udpPort) != 0) {
        logError(L"Could not bind UDP port %d: %s. Server will close", udpPort,
                 utf8ToWide(net::lastErrorText()).c_str());
        portsHeld = false;
    }
    if (!portsHeld) platform::exitProcess(1);
    process.socketUDP.addListener([this](const UDPMessage& message) { handleUdpMessage(message); });

    logMessage(L"Listening to TCP %d | UDP %d", tcpPort, udpPort);
}

RaceServer::~RaceServer() {
    process.lobbyClient->unregister(L"+", config.configuration.tcpPort);
    tqShutdownTimer();
    logMessage(L"Server shutdown");
    // The server is taken down in the reverse order of its members as the
    // start-up lists them: first the race-control objects, then, as the
    // parts go in the reverse order of their declaration, the lobby client,
    // the listener (its accept thread ends), the UDP sockets, and last the
    // monitor connections, the cars and the game connections. The results
    // store sits among the race-control objects there but lives in the
    // weekend part, which goes before the process part; so the five are
    // released here, in that order.
    process.trackServices.reset();
    process.weatherSimulation.reset();
    process.sessionManager.reset();
    weekend_.weekendResults = nullptr;
    process.officialTiming.reset();
}

void RaceServer::banPlayerId(const std::wstring& playerId) {
    BV_ASSERT(process.serverTime);
    process.bans.ban(playerId, *process.serverTime);
}

void RaceServer::setCarLatency(int32_t carId, int32_t latency) {
    if (ConnectedCar* car = findCar(carId)) car->latency = latency;
}

bool RaceServer::admitRequestLine(const wchar_t* kind) {
    BV_ASSERT(process.lobbyClient && process.serverTime);
    return process.lobbyClient->requestLines.admit(kind, *process.serverTime);
}

void RaceServer::handleMonitorRequest(Connection& monitor, const UDPMessage& frame) {
    handleServerMonitorRequest(*this, monitor, frame);
}
