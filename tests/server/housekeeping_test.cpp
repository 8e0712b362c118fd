// The housekeeping of an in-process server: dead connections and driverless
// cars leave in the step with their lines, the lookups find exactly what
// they should, the car slots are capped in their order, and the report of
// the cars' starting states. Connections are real loopback sockets; cars
// and admissions are set up directly on the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "server/config/configuration_load.h"
#include "server/config/configuration_part.h"
#include "server/clients/connection.h"
#include "server/admission/admission.h"
#include "server/admission/entry_lookup.h"
#include "server/clients/connected_car.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"
#include "tests/support/game_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;

// Builds a car whose CarInfo carries only the race number. The car id, the driving connection's id
// and the grid position go into their constructor places, and every other argument is fixed at 0,
// -1 or false, so cars differ only in what a test passes.
std::unique_ptr<ConnectedCar> makeCar(uint16_t carId, uint16_t drivingConnectionId, int32_t raceNumber = 1,
                                      uint8_t gridPosition = 0) {
    tqRacing::CarInfo info;
    info.raceNumber = raceNumber;
    return std::make_unique<ConnectedCar>(info, carId, drivingConnectionId, 0, gridPosition, -1, false, 0, 0, 0.0f);
}

// A captured line matches only when its whole text, its channel and its error flag are all equal.
// With the defaults (channel -1, no error), a channel-11 or error line never matches.
bool hasLine(const LogCapture& log, const std::wstring& text, int channel = -1, bool error = false) {
    for (const CapturedLine& line : log.lines())
        if (line.text == text && line.channel == channel && line.error == error) return true;
    return false;
}

// An entry with only the car id set; every other field keeps its default.
tqRacing::CarEntry timingEntry(int32_t carId) {
    tqRacing::CarEntry entry;
    entry.carId = carId;
    return entry;
}

// Scans the timing entries in order and returns the first with that car id, or nullptr. The tests
// read nullptr as the car having been dropped from the timing.
const tqRacing::CarEntry* timingEntryOf(const RaceServer& server, int32_t carId) {
    for (const auto& entry : server.process.officialTiming->carEntries)
        if (entry.carId == carId) return &entry;
    return nullptr;
}

// Each test gets its own log capture and server. Members are built in declaration order, so log is
// constructed before srv and destroyed after it, and it covers the server's whole lifetime.
class Housekeeping : public ::testing::Test {
protected:
    // A client on its own loopback socket, admitted and on the car.
    struct Client {
        std::unique_ptr<ScriptedGameClient> peer;
        // The server's own object for the accepted socket, held by the server rather than by this
        // struct; it is null when the accept failed.
        Connection* connection = nullptr;
    };

    // Connects a scripted client, takes the server side of it, and forces it to Active with
    // password accepted and the given car id, skipping the handshake. EXPECT is used because
    // gtest's ASSERT works only in void functions; after a failed accept the Client comes back
    // with a null connection and no fields set.
    Client admit(int32_t carId, InProcessServer& on) {
        Client c;
        c.peer = std::make_unique<ScriptedGameClient>(on.tcpPort(), on.udpPort());
        EXPECT_TRUE(c.peer->connect());
        c.connection = on.acceptConnection(0);
        EXPECT_NE(c.connection, nullptr);
        if (c.connection) {
            c.connection->setStateForTest(ConnectionState::Active);
            c.connection->passwordAccepted = 1;
            c.connection->carId = carId;
        }
        return c;
    }
    // Shorthand for the fixture's server; the other overload admits onto a server a caller builds
    // with its own options.
    Client admit(int32_t carId) { return admit(carId, srv); }

    LogCapture log;
    InProcessServer srv;
};

TEST_F(Housekeeping, ACarWhoseLastDriverLeftGoesInTheStep) {
    Client driver = admit(1001);
    Client other = admit(1002);
    // Cars are pushed straight into the server's list, each driven by its client's connection id,
    // and each gets a timing entry so its fate can be checked.
    RaceServerTestAccess::cars(srv.server()).push_back(makeCar(1001, driver.connection->connectionId));
    RaceServerTestAccess::cars(srv.server()).push_back(makeCar(1002, other.connection->connectionId));
    srv->process.officialTiming->addCar(timingEntry(1001));
    srv->process.officialTiming->addCar(timingEntry(1002));
    const int driverId = driver.connection->connectionId;
    // The removal line reports the step time minus this value: step(5000) with 1000 here gives the
    // 4000 expected below.
    driver.connection->lastUdpPaketReceived = 1000;
    driver.connection->markDead();
    // Clearing after setup leaves only the lines the step writes.
    log.clear();

    // One step removes both the dead connection and the car it drove; the checks below cover each.
    srv.step(5000);

    ASSERT_EQ(srv->cars.size(), 1u);
    EXPECT_EQ(srv->cars[0]->carId, 1002);
    EXPECT_EQ(srv->connections.size(), 1u);
    EXPECT_TRUE(hasLine(log, L"Removing dead connection " + std::to_wstring(driverId) +
                                 L"  (last lastUdpPaketReceived 4000)"));
    EXPECT_TRUE(hasLine(log, L"Alive connections: 1"));
    // The car's line goes to channel 11, while the "Alive" counts stay on the default channel -1.
    EXPECT_TRUE(hasLine(log, L"car 1001 has no driving connection anymore, will remove it", 11));
    EXPECT_TRUE(hasLine(log, L"Alive cars: 1"));
    // The car leaves the server but its timing entry stays, only marked disconnected; the other
    // car's entry stays connected.
    ASSERT_NE(timingEntryOf(srv.server(), 1001), nullptr);
    EXPECT_FALSE(timingEntryOf(srv.server(), 1001)->isConnected);
    EXPECT_TRUE(timingEntryOf(srv.server(), 1002)->isConnected);
}

// Connections waiting for their handshake go in the first pass after their
// time-out, a dead one in the next pass, the passes between full ones
// asking only those.
TEST_F(Housekeeping, WaitingConnectionsGoAtTheirTimeOutsAndADeadOneInTheNextPass) {
    // Four real connections are accepted and put in different states: left uninitialized,
    // handshake started, forced Active, and handshake started then restarted at 50000.
    std::vector<std::unique_ptr<ScriptedGameClient>> peers;
    std::vector<Connection*> opened;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<ScriptedGameClient>(srv.tcpPort(), srv.udpPort()));
        ASSERT_TRUE(peers.back()->connect());
        opened.push_back(srv.acceptConnection(0));
        ASSERT_NE(opened.back(), nullptr);
    }
    Connection& uninitialized = *opened[0];
    Connection& handshaking = *opened[1];
    Connection& active = *opened[2];
    Connection& restarted = *opened[3];
    handshaking.startHandshake();
    active.setStateForTest(ConnectionState::Active);
    restarted.startHandshake();
    restarted.restartHandshake(50000);
    // Presence is checked by pointer identity against the server's owned connections.
    const auto present = [this](const Connection& connection) {
        return std::any_of(srv->connections.begin(), srv->connections.end(),
                           [&connection](const auto& c) { return c.get() == &connection; });
    };
    struct Pass {
        double at;
        bool killActive;
        std::vector<const Connection*> left;
    };
    // Each pass lists exactly the connections expected to remain, and the size check rules out
    // extras. Uninitialized stays at 1999 and is gone at 2001. The plain handshake stays at 59500
    // and is gone at 60001. The restarted one stays at 109500 and is gone at 110001, the same gap
    // after its restart at 50000.
    const Pass passes[] = {
        {1500, false, {&uninitialized, &handshaking, &active, &restarted}},
        {1999, false, {&uninitialized, &handshaking, &active, &restarted}},
        {2001, false, {&handshaking, &active, &restarted}},
        {2450, true, {&handshaking, &restarted}},
        {59500, false, {&handshaking, &restarted}},
        {60001, false, {&restarted}},
        {109500, false, {&restarted}},
        {110001, false, {}},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.at);
        // Active is marked dead only just before the pass at 2450, so the earlier passes show that
        // being Active keeps it.
        if (pass.killActive) active.markDead();
        // Called directly with an absolute time rather than through step, so only this pass runs.
        srv->removeDeadConnections(pass.at);
        // ASSERT stops the loop at the first wrong count, since each later pass starts from what
        // the previous one left.
        ASSERT_EQ(srv->connections.size(), pass.left.size());
        for (const Connection* connection : pass.left) EXPECT_TRUE(present(*connection));
    }
}

// Hundreds of connections that go at once (evicted, closed, or timed out
// before their first frame, as strangers who reopen every closed socket make
// them) are freed a share a pass, each asked, logged and freed once.
TEST(HousekeepingOfABurst, ConnectionsThatGoTogetherAreFreedAShareAPass) {
    struct Case {
        const char* name;
        bool dead;  // marked dead, or left to time out before their first frame
        double at;
        const wchar_t* line;
    };
    // 200 connections against a share of 128 per pass: the first pass frees 128, leaving 200 - 128
    // = 72, the second frees those 72 and the third finds none.
    constexpr int kCount = 200;
    for (const Case& c : {Case{"dead", true, 1000, L"Removing dead connection "},
                          Case{"timed out", false, 2001, L"Uninitialized Connection "}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        InProcessServer srv;
        std::vector<SocketHandle> peers;
        for (int i = 0; i < kCount; ++i) {
            // Raw sockets from one loopback host, not scripted clients, so nothing is ever sent.
            // In the timed-out case they stay uninitialized until the pass time.
            peers.push_back(connectFrom(loopbackHost(1), srv.tcpPort()));
            ASSERT_NE(peers.back(), net::kInvalidSocket);
        }
        // Accepts with a 50 ms wait on each try until all 200 are on the server, giving up after
        // 10 s.
        ASSERT_TRUE(waitUntil([&] {
            srv.acceptConnection(0, std::chrono::milliseconds(50));
            return srv->connections.size() == static_cast<size_t>(kCount);
        }, 10s));
        std::vector<int> ids;
        for (const auto& connection : srv->connections) {
            ids.push_back(connection->connectionId);
            // Only the dead case marks them; the timed-out case relies on its later time alone.
            if (c.dead) connection->markDead();
        }
        log.clear();
        std::vector<size_t> left;
        for (int pass = 0; pass < 3; ++pass) {
            // Each pass is one time unit later: 1000 to 1002 for the dead case, and 2001 to 2003
            // for the timed-out one, where 2001 is the time at which the uninitialized connection
            // of the previous test went.
            srv->removeDeadConnections(c.at + pass);
            left.push_back(srv->connections.size());
        }
        EXPECT_EQ(left, (std::vector<size_t>{kCount - 128, 0, 0}));
        // The trailing space stops an id such as 1 from also matching the line of 10 or 12. A
        // count of exactly 1 means each connection is logged once and not again in a later pass.
        for (const int id : ids) EXPECT_EQ(log.count(c.line + std::to_wstring(id) + L" "), 1) << id;
        for (const SocketHandle peer : peers) net::closeSocket(peer);
    }
}

// Past the car slots (3 here), the oldest cars that left without a lap or a
// penalty leave the timing and give their reservations back when a car
// leaves; a car that drove a lap, a car on the server and a kick stay.
TEST(HousekeepingOfDepartedCars, PastTheCarSlotsTheOldestCarsThatLeftWithoutALapGiveTheirSlotsBack) {
    LogCapture log;
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"maxCarSlots": 3})";
    InProcessServer srv(options);
    OfficialTiming& timing = *srv->process.officialTiming;
    auto reserve = [&](int32_t carId, bool kicked) {
        CarSlotReservation reservation;
        reservation.playerId = L"S" + std::to_wstring(carId);
        reservation.carId = carId;
        reservation.raceNumber = carId - 1000;
        reservation.kicked = kicked;
        RaceServerTestAccess::weekend(srv.server()).carReservations.push_back(reservation);
    };
    // Eight timing entries, 1001 to 1008, each with a reservation whose player id and race number
    // come from the car id: 1001 gets L"S1001" and race number 1. Only 1002's reservation is a
    // kick.
    for (int32_t id = 1001; id <= 1008; ++id) {
        timing.addCar(timingEntry(id));
        reserve(id, id == 1002);
    }
    // 1001 gets a split and a lap, so it is the only car with a lap.
    timing.addSplit(1001, 0, 30000, 0, 100.0, 0);
    timing.addLap(1001, 0, 90000, 200.0, 10.0f, 0);
    // 1001 to 1006 are disconnected in the timing; 1007 and 1008 stay and get real connections
    // below.
    for (int32_t id = 1001; id <= 1006; ++id) timing.disconnectCar(id);

    ScriptedGameClient here(srv.tcpPort(), srv.udpPort()), leaving(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(here.connect());
    Connection* hereConnection = srv.acceptConnection(0);
    ASSERT_TRUE(leaving.connect());
    Connection* leavingConnection = srv.acceptConnection(0);
    ASSERT_TRUE(hereConnection && leavingConnection);
    // Binds each connection to its car: here drives 1007 and stays, leaving drives 1008 and is
    // killed after the first step.
    for (auto [connection, carId] : {std::pair{hereConnection, 1007}, std::pair{leavingConnection, 1008}}) {
        connection->setStateForTest(ConnectionState::Active);
        connection->passwordAccepted = 1;
        connection->carId = carId;
        RaceServerTestAccess::cars(srv.server())
            .push_back(makeCar(static_cast<uint16_t>(carId), connection->connectionId));
    }
    // A first step with nobody leaving; all eight entries must survive it.
    srv.step(1000);
    EXPECT_EQ(timing.carEntries.size(), 8u) << "nothing goes while no car leaves";

    leavingConnection->markDead();
    // Now 1008 leaves too. Six cars are without a lap (1002 to 1006, and 1008), and the three
    // oldest of them, 1002, 1003 and 1004, go. 1001 stays for its lap and 1007 for being on the
    // server.
    srv.step(1003);

    std::vector<int32_t> entries, reservations;
    for (const auto& entry : timing.carEntries) entries.push_back(entry.carId);
    // The reservations of 1003 and 1004 go with their entries. 1002's entry goes but its
    // reservation stays, and 1008 keeps its reservation though it just left.
    for (const auto& reservation : srv->weekend.carReservations) reservations.push_back(reservation.carId);
    EXPECT_EQ(entries, (std::vector<int32_t>{1001, 1005, 1006, 1007, 1008}))
        << "1002 to 1006 and 1008 left without a lap; the three oldest go";
    EXPECT_EQ(reservations, (std::vector<int32_t>{1001, 1002, 1005, 1006, 1007, 1008})) << "the kick of 1002 stays";
    EXPECT_TRUE(log.contains(L"Car_id 1002 left without a lap or a penalty, dropped from the timing and the results"));
}

// Cars that left with a lap stay in the results up to a bound in all (250)
// and per address (50): past it, when a car leaves, the oldest of those
// that stayed briefly go first, with their laps, then the oldest of the
// others; a car that stayed long stays while briefer ones can go.
TEST(HousekeepingOfDepartedCars, CarsThatLeftWithALapAreBoundedInAllAndPerAddress) {
    struct Case {
        const char* name;
        int cars;             // left with a lap, oldest first, from 1001 on
        int perAddress;       // consecutive cars of one address
        int longStays;        // the oldest ones stayed long
        std::vector<int32_t> gone;
    };
    // 253 cars five to an address make 51 addresses, within the per-address bound, so only the
    // bound in all applies and 253 - 250 = 3 oldest go. With the two oldest staying long, the next
    // three, 1003 to 1005, go instead. 53 cars on one address exceed its bound by 3. 250 cars, 50
    // on each of five addresses, sit exactly on both bounds, so none go.
    const Case cases[] = {
        {"past the bound in all, the oldest go", 253, 5, 0, {1001, 1002, 1003}},
        {"brief stays go before the long ones", 253, 5, 2, {1003, 1004, 1005}},
        {"past the bound of one address", 53, 53, 0, {1001, 1002, 1003}},
        {"within both bounds", 250, 50, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        InProcessServer::Options options;
        options.cfgFiles["settings.json"] = R"({"maxCarSlots": 30})";
        InProcessServer srv(options);
        OfficialTiming& timing = *srv->process.officialTiming;
        WeekendPart& weekend = RaceServerTestAccess::weekend(srv.server());
        for (int i = 0; i < c.cars; ++i) {
            const int32_t id = 1001 + i;
            timing.addCar(timingEntry(id));
            // The +i offsets give each car its own split and lap values.
            timing.addSplit(id, 0, 30000, 0, 100.0 + i, 0);
            timing.addLap(id, 0, 90000 + i, 200.0 + i, 10.0f, 0);
            timing.disconnectCar(id);
            const bool longStay = i < c.longStays;
            // Each stay holds an address, then 0.0, then a duration. The address is a base plus i
            // / perAddress, so each run of perAddress consecutive cars shares one: with 5, cars
            // 1001 to 1005 get the base and 1006 to 1010 the next. Long stays get 3600000, the
            // others 60000.
            weekend.carStays[id] = CarStay{0x0A000000u + static_cast<uint32_t>(i / c.perAddress), 0.0,
                                           longStay ? 3600000.0 : 60000.0};
        }
        ScriptedGameClient leaving(srv.tcpPort(), srv.udpPort());
        ASSERT_TRUE(leaving.connect());
        Connection* connection = srv.acceptConnection(0);
        ASSERT_NE(connection, nullptr);
        connection->setStateForTest(ConnectionState::Active);
        connection->passwordAccepted = 1;
        // Car 1900 is on the server with a timing entry but no lap. Killing its connection and
        // stepping is the departure that sets off the pruning.
        connection->carId = 1900;
        timing.addCar(timingEntry(1900));
        RaceServerTestAccess::cars(srv.server()).push_back(makeCar(1900, connection->connectionId));
        connection->markDead();
        srv.step(4000000.0);

        std::vector<int32_t> gone;
        // Only cars from 1001 on are scanned, so 1900 itself does not count among those gone.
        for (int i = 0; i < c.cars; ++i)
            if (timingEntryOf(srv.server(), 1001 + i) == nullptr) gone.push_back(1001 + i);
        EXPECT_EQ(gone, c.gone);
        size_t lapsOfGone = 0;
        for (const auto& lap : timing.laps)
            lapsOfGone += std::find(gone.begin(), gone.end(), lap.carId) != gone.end();
        EXPECT_EQ(lapsOfGone, 0u) << "their laps go with them";
        // Each car was given one lap, so the laps left must equal the cars left.
        EXPECT_EQ(timing.laps.size(), static_cast<size_t>(c.cars) - gone.size());
        for (const int32_t id : gone) EXPECT_EQ(weekend.carStays.count(id), 0u);
        // Expects the drop line once when any car goes and not at all otherwise, however many go.
        EXPECT_EQ(log.count(L"left with a lap or a penalty, dropped from the timing and the results"),
                  static_cast<int>(std::min<size_t>(gone.size(), 1)))
            << "one line a second";
    }
}

TEST_F(Housekeeping, TheClientsOfOtherCarsHearThatTheCarLeft) {
    Client driver = admit(1001);
    Client other = admit(1002);
    Client spectator = admit(1001);  // watches the car that goes, so hears nothing
    RaceServerTestAccess::cars(srv.server()).push_back(makeCar(1001, driver.connection->connectionId));
    RaceServerTestAccess::cars(srv.server()).push_back(makeCar(1002, other.connection->connectionId));
    // Only the driver dies; the step removes car 1001 and tells the other car's client.
    driver.connection->markDead();

    srv.step(5000);

    // The other car's client must get message 36 within 2 s. Its bytes are compared whole, so any
    // extra field fails the check.
    const auto disconnected = other.peer->waitFor(36, 2s);
    ASSERT_TRUE(disconnected.has_value()) << "message 36 to the client on the other car";
    EXPECT_EQ(disconnected->bytes, (gamewire::Bytes{36, 0xE9, 0x03}));
    // Collecting for 200 ms first lets a late message 36 still show up.
    spectator.peer->collect(200ms);
    for (const auto& message : spectator.peer->received()) EXPECT_NE(message.id(), 36);
}

TEST_F(Housekeeping, ADeadCoDriverLeavesTheCarToItsDriver) {
    // Two connections are on car 1001, and the car's driving connection is the second, so the dead
    // first one is not its driver.
    Client codriver = admit(1001);
    Client driver = admit(1001);
    RaceServerTestAccess::cars(srv.server()).push_back(makeCar(1001, driver.connection->connectionId));
    codriver.connection->markDead();
    log.clear();

    // Connections are removed first and then cars are checked, so the car pass runs after the
    // co-driver is gone.
    srv->removeDeadConnections(100);
    srv->removeCarsWithoutDrivingConnection();

    EXPECT_EQ(srv->connections.size(), 1u);
    ASSERT_EQ(srv->cars.size(), 1u);
    // No "Alive cars" line, because the car pass removed nothing, although the connection pass did
    // remove one.
    EXPECT_EQ(log.count(L"Alive cars"), 0);
    EXPECT_EQ(log.count(L"no driving connection"), 0);
}

TEST_F(Housekeeping, ACarDrivenByAConnectionOfAnotherCarGoes) {
    // Its driver is alive but on another car, so not among the car's own.
    Client driver = admit(1002);
    // Car 1001 names the driver's connection, whose carId is 1002, so the car counts as driverless
    // though the connection is alive.
    RaceServerTestAccess::cars(srv.server()).push_back(makeCar(1001, driver.connection->connectionId));
    srv->removeCarsWithoutDrivingConnection();
    EXPECT_TRUE(srv->cars.empty());
    EXPECT_TRUE(hasLine(log, L"Alive cars: 0"));
}

TEST_F(Housekeeping, AStepThatRemovesNothingLogsNothing) {
    Client driver = admit(1001);
    RaceServerTestAccess::cars(srv.server()).push_back(makeCar(1001, driver.connection->connectionId));
    // Cleared after admission, so any line would come from the two passes below.
    log.clear();
    srv->removeDeadConnections(100);
    srv->removeCarsWithoutDrivingConnection();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(srv->cars.size(), 1u);
}

// A team mate whose car already went with its driver: no error, the car
// is simply gone.
TEST_F(Housekeeping, ADeadConnectionWhoseCarWentLogsNoError) {
    // Car 1005 was never added to the server's cars, so the dead connection refers to a car that
    // is not there.
    Client gone = admit(1005);
    gone.connection->markDead();
    log.clear();
    srv->removeDeadConnections(100);
    EXPECT_FALSE(hasLine(log, L"getConnectedCarByCarIndex (1005) returned nullptr", 11, true));
    // Beyond the named line, no line at all may be an error; the text is narrowed to std::string
    // only for the failure message.
    for (const auto& line : log.lines()) EXPECT_FALSE(line.error) << std::string(line.text.begin(), line.text.end());
    EXPECT_TRUE(srv->connections.empty());
    EXPECT_TRUE(hasLine(log, L"Alive connections: 0"));
}

TEST_F(Housekeeping, DeadMonitorsGoWithTheirNameAndLeaveTheGameCountAlone) {
    Client monitor = admit(-1);
    monitor.connection->isServerMonitor = true;
    monitor.connection->monitor.monitorDisplayName = L"Race control";
    const int id = monitor.connection->connectionId;
    // Moves the connection's owning pointer from the game connections to the monitor connections,
    // then pops the emptied slot it left, so the monitor sits in one list only.
    RaceServerTestAccess::monitorConnections(srv.server())
        .push_back(std::move(RaceServerTestAccess::connections(srv.server()).back()));
    RaceServerTestAccess::connections(srv.server()).pop_back();
    // The player, admitted after the move, is the only game connection.
    Client player = admit(-1);
    srv->monitorConnections.back()->markDead();
    log.clear();

    srv->removeDeadConnections(100);

    EXPECT_TRUE(srv->monitorConnections.empty());
    EXPECT_EQ(srv->connections.size(), 1u);
    EXPECT_TRUE(hasLine(log, L"Removing dead server monitor connection " + std::to_wstring(id) + L"  (Race control)"));
    // No "Alive connections" line: removing a monitor leaves the game connections' count unlogged.
    EXPECT_EQ(log.count(L"Alive connections"), 0);
}

TEST(HousekeepingOnACompetitionServer, BeyondPracticeTheTimingEntryStaysConnected) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"isCPServer": 1})";
    options.cfgFiles["event.json"] = R"({"sessions": [{"sessionType": "Q"}, {"sessionType": "R"}]})";
    LogCapture log;
    InProcessServer cp(options);
    // Driving connection 0xFFFF, while this server has no connection at all, so the car is
    // driverless at once.
    RaceServerTestAccess::cars(cp.server()).push_back(makeCar(1001, 0xFFFF));
    cp->process.officialTiming->addCar(timingEntry(1001));
    log.clear();
    // With sessions of type Q and R, the car is still removed, but the timing entry keeps
    // isConnected, unlike the disconnected entry in the first test.
    cp->removeCarsWithoutDrivingConnection();
    EXPECT_TRUE(cp->cars.empty());
    EXPECT_TRUE(hasLine(log, L"Jumping disconnect car; CP server is beyond FP"));
    ASSERT_NE(timingEntryOf(cp.server(), 1001), nullptr);
    EXPECT_TRUE(timingEntryOf(cp.server(), 1001)->isConnected);
}

TEST_F(Housekeeping, ConnectionLookups) {
    Client first = admit(-1);
    Client second = admit(-1);
    first.connection->markDead();

    // By connection id: alive ones only, a miss logged. (By player id, the
    // handshake's reconnect: HandshakeTest.AReconnectReplacesOnlyConnectionsOfExactlyThatPlayerId.)
    EXPECT_EQ(srv->getConnectionByConnectionID(second.connection->connectionId), second.connection);
    log.clear();
    // The dead connection has not been removed yet and is still in the list, but the lookup skips
    // it and logs the miss as an error on channel 11.
    EXPECT_EQ(srv->getConnectionByConnectionID(first.connection->connectionId), nullptr);
    EXPECT_TRUE(hasLine(log,
                        L"getConnectionByConnectionID couldn't find connection_id " +
                            std::to_wstring(first.connection->connectionId),
                        11, true));
    // With the password withdrawn, a live connection is hidden from the lookup as well.
    second.connection->passwordAccepted = 0;
    EXPECT_EQ(srv->getConnectionByConnectionID(second.connection->connectionId), nullptr);
}

TEST(EntryListLookup, FindsTheFirstEntryWithExactlyThatPlayerId) {
    tqRacing::ServerEntryList list;
    auto entryWith = [](std::vector<std::wstring> ids, int32_t raceNumber) {
        tqRacing::ServerEntryListItem item;
        item.raceNumber = raceNumber;
        for (const auto& id : ids) {
            tqRacing::DriverInfo driver;
            driver.playerID = id;
            item.drivers.push_back(driver);
        }
        return item;
    };
    // Three entries: the first has one driver with an empty id, the second S1 and S2, the third S2
    // again.
    list.entries.push_back(entryWith({L""}, 1));
    list.entries.push_back(entryWith({L"S1", L"S2"}, 2));
    list.entries.push_back(entryWith({L"S2"}, 3));

    struct Case {
        std::wstring id;
        int32_t raceNumber;  // 0: none
    } cases[] = {{L"S2", 2}, {L"S1", 2}, {L"s1", 0}, {L"S", 0}, {L"", 0}, {L"S3", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id.begin(), c.id.end()));
        const OptionalEntryListItem found = findEntryItemByPlayerId(c.id, list);
        int32_t seen = 0;
        // ifPresent runs the callback only on a match and returns whether there was one, so both
        // its return value and seen are checked.
        EXPECT_EQ(found.ifPresent([&](const tqRacing::ServerEntryListItem& item) { seen = item.raceNumber; }),
                  c.raceNumber != 0);
        EXPECT_EQ(seen, c.raceNumber);
        if (found.found()) {
            // Each found case lands on the second entry, and the result must point at that element
            // itself.
            EXPECT_EQ(&found.get(), &list.entries[1]) << "refers into the list";
        }
    }
}

TEST(CarReservations, OnlyThoseOfCarsStillThereStayInOrder) {
    std::vector<CarSlotReservation> reservations = {
        {L"A", 1001, 1, 0, false}, {L"B", 1002, 2, 0, true}, {L"C", 1003, 3, 0, false}, {L"D", 1001, 4, 0, true}};
    std::vector<std::unique_ptr<ConnectedCar>> cars;
    cars.push_back(makeCar(1003, 1));
    cars.push_back(makeCar(1001, 2));
    // Kept, in their order, are the reservations whose car id matches a car: A, C and D, both of
    // 1001's. B goes as there is no car 1002.
    pruneCarReservations(reservations, cars);
    ASSERT_EQ(reservations.size(), 3u);
    EXPECT_EQ(reservations[0].playerId, L"A");
    EXPECT_EQ(reservations[1].playerId, L"C");
    EXPECT_EQ(reservations[2].playerId, L"D");

    // With no cars every reservation goes.
    pruneCarReservations(reservations, {});
    EXPECT_TRUE(reservations.empty());
}

// One cap scenario: the settings and track pit counts that feed getMaxCarSlots, the slot count
// expected, and the lines expected when it logs, as channel and text in order.
struct SlotCase {
    const char* name;
    int maxCarSlots;
    int maxConnections;
    bool isPublic;
    int trackMedals;
    int safetyRating;
    int publicPits;
    int privatePits;
    int expected;
    std::vector<std::pair<int, std::wstring>> lines;  // channel, text
};

TEST_F(Housekeeping, CarSlotsAreCappedInTheirOrder) {
    // The rating line as logged, with %d standing for the allowed count. rating() fills it in and
    // puts the current slots in front, on channel 11.
    const std::wstring ratingLine =
        L"exceeds the allowed slots by Rating requirement (%d). Add Track Medal and Safety Rating Requirements to "
        L"gain up to 30 slots (3 TM + 70 SA)";
    auto rating = [&](int slots, int allowed) {
        std::wstring tail = ratingLine;
        tail.replace(tail.find(L"%d"), 2, std::to_wstring(allowed));
        return std::make_pair(11, L"maxCarSlots " + std::to_wstring(slots) + L" " + tail);
    };
    // The rating cap allows 10 with no ratings, 13 with one medal and safety 10, 22 with two
    // medals and 40, and 30 with three and 70. It and the public maximum apply only to public
    // servers, since the private cases keep 32 and 12. Pits come from the public count on a public
    // server and the private count otherwise. "every cap in turn" runs 60 to 50 by connections, to
    // the public maximum of 30, to the rating's 22, to the public pits' 5.
    const SlotCase cases[] = {
        {"no connections count as one", 30, 0, false, 0, -1, 50, 50, 1,
         {{-1, L"maxConnections 1 is smaller than maxCarSlots 30, reducing car slots to 1"}}},
        {"full ratings allow 30", 30, 30, true, 3, 70, 40, 40, 30, {}},
        {"no ratings allow 10", 30, 30, true, 0, -1, 40, 40, 10, {rating(30, 10)}},
        {"medals and some safety", 30, 30, true, 1, 10, 40, 40, 13, {rating(30, 13)}},
        {"over the public maximum", 40, 50, true, 3, 70, 60, 60, 30,
         {{-1, L"maxCarSlots 40 exceed the global maximum of 30 cars for public MP, reducing car slots to 30"}}},
        {"private pits", 40, 40, false, 0, -1, 20, 32, 32,
         {{11, L"maxCarSlots 40 exceeds the pit count for synthetic. Setting car slots to 32"}}},
        {"public pits", 30, 30, true, 3, 70, 20, 50, 20,
         {{11, L"maxCarSlots 30 exceeds the pit count for synthetic. Setting car slots to 20"}}},
        {"every cap in turn", 60, 50, true, 2, 40, 5, 50, 5,
         {{-1, L"maxConnections 50 is smaller than maxCarSlots 60, reducing car slots to 50"},
          {-1, L"maxCarSlots 50 exceed the global maximum of 30 cars for public MP, reducing car slots to 30"},
          rating(30, 22),
          {11, L"maxCarSlots 22 exceeds the pit count for synthetic. Setting car slots to 5"}}},
        {"under every cap", 12, 30, false, 0, -1, 29, 60, 12, {}},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        // These fields are 8-bit, hence the casts; every value here fits.
        RaceServerTestAccess::config(srv.server()).settings.maxCarSlots = static_cast<uint8_t>(c.maxCarSlots);
        RaceServerTestAccess::config(srv.server()).configuration.maxConnections =
            static_cast<uint8_t>(c.maxConnections);
        RaceServerTestAccess::config(srv.server()).configuration.registerToLobby = c.isPublic;
        RaceServerTestAccess::config(srv.server()).settings.trackMedalsRequirement = c.trackMedals;
        RaceServerTestAccess::config(srv.server()).settings.safetyRatingRequirement = c.safetyRating;
        // Only the public and private pit counts vary; the other arguments are the same in each
        // case.
        RaceServerTestAccess::weekend(srv.server()).trackInfo =
            TrackInfo(L"synthetic", c.publicPits, c.privatePits, 3, 1.0f, 0.8f, 0.9f, 0.95f, 0.96f);
        // With the fixture's defaults, registerToLobby alone decides publicity here; this guards
        // each case's isPublic.
        ASSERT_EQ(srv->isPublicServer(), c.isPublic);

        log.clear();
        // Asking without logging must give the same count and write nothing; the lines come only
        // from the logging call.
        EXPECT_EQ(srv->getMaxCarSlots(false), c.expected);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(srv->getMaxCarSlots(true), c.expected);
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].channel, c.lines[i].first);
            EXPECT_EQ(lines[i].text, c.lines[i].second);
            EXPECT_FALSE(lines[i].error);
        }
    }
}

TEST_F(Housekeeping, WhatMakesAServerPublic) {
    // Public needs registration, no password, neither competition flag and a lobby port other than
    // 903 or 904; 905 and 909 both count as public.
    struct Case {
        const char* name;
        bool registerToLobby;
        int lobbyPort;
        const wchar_t* password;
        bool cp;
        bool cpInv;
        bool expected;
    } cases[] = {
        {"registered, open", true, 909, L"", false, false, true},
        {"not registered", false, 909, L"", false, false, false},
        {"lobby port 903", true, 903, L"", false, false, false},
        {"lobby port 904", true, 904, L"", false, false, false},
        {"lobby port 905", true, 905, L"", false, false, true},
        {"password", true, 909, L"x", false, false, false},
        {"competition", true, 909, L"", true, false, false},
        {"competition invitational", true, 909, L"", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every field is set in each case, so no case inherits a value from the one before.
        RaceServerTestAccess::config(srv.server()).configuration.registerToLobby = c.registerToLobby;
        RaceServerTestAccess::config(srv.server()).configuration.lobbyPort_DO_NOT_PUBLISH = c.lobbyPort;
        RaceServerTestAccess::config(srv.server()).settings.password = c.password;
        RaceServerTestAccess::config(srv.server()).settings.isCPServer = c.cp;
        RaceServerTestAccess::config(srv.server()).settings.isCPInvServer = c.cpInv;
        EXPECT_EQ(srv->isPublicServer(), c.expected);
    }
}

TEST(RealtimeInterval, WholeStepsOfTheRate) {
    // 333 Hz still gives 3 ms but 334 already gives 0, as do zero and negative rates.
    const std::pair<int, int> cases[] = {{18, 54}, {1, 999}, {10, 99}, {60, 15}, {333, 3}, {334, 0}, {0, 0}, {-5, 0}};
    for (const auto& [rate, ms] : cases) EXPECT_EQ(hzToMiliseconds(rate), ms) << rate;
}

TEST(MonitorToken, TwentyDigitsAndRejectedBytesAreDrawnAgain) {
    int calls = 0;
    // The callback fills count bytes and returns whether it succeeded. It is called again when its
    // bytes run out before twenty digits.
    const std::wstring token = makeServerMonitorToken([&calls](uint8_t* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i)
            // First only bytes that would favour a digit, then 0..count-1,
            // with the unbiased limit's neighbours at the front.
            bytes[i] = calls == 0 ? static_cast<uint8_t>(250 + i % 6)
                                  : static_cast<uint8_t>(i == 0 ? 249 : i == 1 ? 250 : i);
        ++calls;
        return true;
    });
    // The first draw holds only bytes 250 to 255, all rejected, so a second call is needed. Then
    // 249 gives 9, 250 is rejected, and bytes 2 to 20 taken modulo 10 give 2 to 9, 0 to 9 and 0:
    // the twenty digits expected.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(token, L"92345678901234567890");

    // A failing source yields an empty token rather than a short one.
    EXPECT_EQ(makeServerMonitorToken([](uint8_t*, size_t) { return false; }), L"");

    // With the default source, two tokens must differ and consist of twenty digits.
    const std::wstring a = makeServerMonitorToken();
    const std::wstring b = makeServerMonitorToken();
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(a.find_first_not_of(L"0123456789"), std::wstring::npos);
    EXPECT_NE(a, b);
}

TEST(MonitorToken, TheServerMakesOneAtStartUpAndNeverLogsIt) {
    LogCapture log;
    InProcessServer server;
    const std::wstring token = server->config.serverMonitorToken;
    ASSERT_EQ(token.size(), 20u);
    EXPECT_EQ(token.find_first_not_of(L"0123456789"), std::wstring::npos);
    // The whole token must appear in no captured line from the server's start-up.
    EXPECT_EQ(log.count(token), 0);
}

TEST(StartStates, EachCarWithItsMarkThenTheTriggersAndThePhase) {
    std::vector<std::unique_ptr<ConnectedCar>> cars;
    // Sets race number, grid, location, spline position and first-split marker. Each car prints as
    // #number|grid|location@percent, then an optional tag, then the marker 0 or 1.
    auto add = [&cars](uint16_t carId, int32_t number, uint8_t grid, uint8_t location, float spline, bool split) {
        cars.push_back(makeCar(carId, 1, number, grid));
        cars.back()->location = location;
        cars.back()->splinePosition = spline;
        cars.back()->resetFirstSplitMarker(split);
    };
    add(1001, 7, 3, 1, 0.25f, false);     // the first car: the reference
    add(1002, 12, 2, 1, 0.5f, true);      // ahead of it but on track
    add(1003, 3, 1, 0, 0.123f, false);    // ahead and not on track: the new reference
    add(1004, 4, 2, 0, 0.0f, false);      // behind the reference
    add(1005, 99, 9, 1, 0.98765f, true);  // behind as well

    SessionManager manager({tqRacing::SessionDef()}, 0);
    // Only these two trigger points are set; they are what the Starts line prints.
    manager.formationTriggerNormalizedRangeStart = 0.8f;
    manager.greenFlagTriggerRandomPoint = 0.934f;

    // 0.25 prints 25., 0.123 prints 12., and 0.98765 prints 99., rounded rather than cut to 98,
    // each followed by its marker. 1004 at 0.0 prints 0. then marker 0. Car id 1002, the second
    // argument, gets (you). The triggers 0.8 and 0.934 print as 80 and 93.
    EXPECT_EQ(RaceServer::describeStartStates(0, 1002, cars, manager),
              L"car #7|3|1@25.: init0\n"
              L"car #12|2|1@50. (you): !Track1\n"
              L"car #3|1|0@12.: lead0\n"
              L"car #4|2|0@0.0\n"
              L"car #99|9|1@99.1\n"
              L"Starts: 80 93\n"
              L"<waiting for drivers>");

    // With no cars there is no reference car, so "no lead_car!" follows the triggers.
    EXPECT_EQ(RaceServer::describeStartStates(0, 1002, {}, manager),
              L"Starts: 80 93\nno lead_car!\n<waiting for drivers>");
}

}  // namespace
