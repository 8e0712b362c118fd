// The server step and the per-second update of an in-process server, with
// real loopback clients and the test's own clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"
#include "server/wire/wire_time.h"
#include "tests/support/game_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;

// Members are built in declaration order: log exists before srv is constructed and is destroyed
// after it.
class ServerStep : public ::testing::Test {
protected:
    // A client whose connection the server has taken in.
    std::unique_ptr<ScriptedGameClient> join(double now) {
        // Each join connects a new loopback client.
        auto client = std::make_unique<ScriptedGameClient>(srv.tcpPort(), srv.udpPort());
        EXPECT_TRUE(client->connect());
        const size_t before = srv->connections.size();
        // Steps the server at the given time, up to 1000 times with a 1 ms pause each, until the
        // connection list grows. The accept happens inside a step, so the connection's connectTime
        // is the now passed here. If no connection appears, the EXPECT below fails, but the client
        // is still returned.
        for (int i = 0; i < 1000 && srv->connections.size() == before; ++i) {
            srv.step(now);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(srv->connections.size(), before + 1);
        return client;
    }

    // Makes the connection an admitted client whose UDP side is the client's.
    void activate(Connection& connection, const ScriptedGameClient& client, double now) {
        // Sets the fields the handshake would have set, so no handshake messages are needed.
        connection.passwordAccepted = 1;
        // Points the connection's UDP side at the client's own socket, so server datagrams such as
        // the ping reach it.
        connection.udpAddress = loopback(client.udpPort());
        // The silent-client test measures UDP silence from this time: activated at 1000, a check
        // at 3000 reports 2000 ms.
        connection.onUdpConnected(now);
    }

    LogCapture log;
    InProcessServer srv;
};

TEST_F(ServerStep, TheConstructorListensLastOnTheConfiguredPorts) {
    // startLog is opened just before other is built, so its lines are only those of other's
    // construction.
    LogCapture startLog;
    InProcessServer other;
    const auto lines = startLog.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, L"Listening to TCP " + std::to_wstring(other.tcpPort()) + L" | UDP " +
                                     std::to_wstring(other.udpPort()));
    EXPECT_EQ(other->process.tcpListener.localPort(), other.tcpPort());
    EXPECT_EQ(other->process.socketUDP.localPort(), other.udpPort());
    // The LAN discovery socket uses the fixed RaceServer::kLanDiscoveryPort, not a port from the
    // server's options.
    EXPECT_EQ(other->process.socketLANDiscoveryUDP.localPort(), RaceServer::kLanDiscoveryPort);
    EXPECT_NE(other->process.officialTiming, nullptr);
    EXPECT_NE(other->process.sessionManager, nullptr);
    EXPECT_EQ(other->weekend.nextCarId, 1000);
    EXPECT_EQ(other->weekend.trackInfo.track, L"monza") << "the configured track's row";
}

TEST_F(ServerStep, ArrivalsAndARemovalInOneStepLogTheNetClientCount) {
    auto first = join(10.0);
    srv->connections[0]->markDead();
    ScriptedGameClient second(srv.tcpPort(), srv.udpPort());
    ScriptedGameClient third(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(third.connect());
    std::this_thread::sleep_for(1s);  // both wait in the accept queue, even on a busy machine
    log.clear();
    // This single step accepts both queued clients and removes the dead one: 1 − 1 + 2 gives the
    // "Alive connections: 2" line and exactly one count line.
    srv.step(20.0);
    EXPECT_EQ(log.count(L"New connection received "), 2);
    EXPECT_EQ(log.count(L"Removing dead connection "), 1);
    EXPECT_EQ(log.count(L"Alive connections: 2"), 1);
    ASSERT_EQ(log.count(L"client(s) online"), 1);
    EXPECT_EQ(log.count(L"2 client(s) online"), 1);
    // The dead connection's socket is closed during removal, so its client sees the server hang
    // up.
    EXPECT_TRUE(first->waitForServerClose(2s));
    log.clear();
    srv.step(30.0);
    // The count line is logged only when the number of clients changes within a step.
    EXPECT_EQ(log.count(L"client(s) online"), 0) << "no change, no line";
}

TEST_F(ServerStep, ANewConnectionLogsItsHandleAndTheCount) {
    srv.step(1.0);  // the session flow's first report
    log.clear();
    auto client = join(5.0);
    const auto lines = log.lines();
    // A join logs exactly two lines: the connect line on channel 11 and the client count.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].channel, 11);
    EXPECT_EQ(lines[0].text.rfind(L"New connection received ", 0), 0u);
    // The prefix "New connection received " is 24 characters, so the handle starts at index 24;
    // stoull throws if no number starts there.
    EXPECT_NO_THROW(std::stoull(lines[0].text.substr(24))) << "the handle in decimal";
    EXPECT_EQ(lines[1].text, L"1 client(s) online");
    EXPECT_EQ(srv->connections[0]->connectTime, 5.0);
}

TEST_F(ServerStep, TheFirstStepTakesNoLoadSampleAndFortyAreKept) {
    for (int i = 1; i <= 45; ++i) {
        srv.step(i * 3.0);
        // Step i adds a load sample from the second step on, and the list stops at 40: step 45
        // gives min(44, 40) = 40.
        EXPECT_EQ(srv->stats.loadSamples.size(), static_cast<size_t>(std::min(i - 1, 40)));
    }
    EXPECT_GE(srv->stats.averageLoad, 0.0f);
    EXPECT_GE(srv->stats.maxLoad, srv->stats.averageLoad);
    EXPECT_FLOAT_EQ(srv->stats.averagePacketQuality, 1.0f) << "no car";
    EXPECT_FLOAT_EQ(srv->stats.minPacketQuality, 1.0f);
    EXPECT_EQ(srv->stats.averagePing, 0);
}

TEST_F(ServerStep, PingStatisticsCountConnectionsWithACar) {
    auto a = join(1.0);
    auto b = join(1.0);
    auto c = join(1.0);
    Connection& withCar1 = *srv->connections[0];
    Connection& withCar2 = *srv->connections[1];
    Connection& spectatorless = *srv->connections[2];
    for (Connection* connection : {&withCar1, &withCar2, &spectatorless}) {
        connection->setStateForTest(ConnectionState::Active);
        // -1 fills the whole history, so each connection has only the one entry set below.
        connection->clock.pingHistory.fill(-1);
    }
    withCar1.carId = 1001;
    withCar2.carId = 1002;
    withCar1.clock.pingHistory[0] = 40;
    withCar2.clock.pingHistory[0] = 71;
    spectatorless.clock.pingHistory[0] = 500;
    srv.step(2.0);
    // Only the two connections with a carId count: (40 + 71) / 2 = 55.5, which is reported as 55,
    // and the maximum is 71. The car-less connection's 500 is ignored.
    EXPECT_EQ(srv->stats.averagePing, 55);
    EXPECT_EQ(srv->stats.maxPing, 71);
}

TEST_F(ServerStep, AnActiveClientGetsAPingEverySecondWithTheStatistics) {
    auto client = join(1.0);
    Connection& connection = *srv->connections[0];
    activate(connection, *client, 1.0);
    srv.step(900.0);
    // After a step at 900, the test asserts that no ping arrives.
    EXPECT_FALSE(client->waitFor(gamewire::kPingRequest, 30ms).has_value());
    RaceServerTestAccess::stats(srv.server()).averagePing = 42;
    RaceServerTestAccess::stats(srv.server()).maxPing = 99;
    // The load values are sent as percent bytes: 0.257 becomes 25, and 7.5 would be 750, which is
    // clamped to 255.
    RaceServerTestAccess::stats(srv.server()).averageLoad = 0.257f;
    RaceServerTestAccess::stats(srv.server()).maxLoad = 7.5f;  // beyond a byte when × 100
    RaceServerTestAccess::stats(srv.server()).averagePacketQuality = 0.5f;
    // A negative quality is clamped to 0, and 0.5 becomes 50.
    RaceServerTestAccess::stats(srv.server()).minPacketQuality = -1.0f;
    // The clock's 1002.5 appears in the ping and in lastPingTime as the whole 1002.
    srv.clock = 1002.5;
    // A ping goes out with the step's datagrams, when the step hands them to
    // the socket's sender at its end.
    connection.poll(1002.5);
    srv->process.socketUDP.flushQueued();
    auto ping = client->waitFor(gamewire::kPingRequest, 2s);
    ASSERT_TRUE(ping.has_value());
    EXPECT_TRUE(ping->overUdp);
    const auto body = gamewire::parsePingRequest(ping->bytes);
    ASSERT_TRUE(body.has_value()) << "id 20 and a 15-byte body";
    EXPECT_EQ(body->serverTime, 1002);
    EXPECT_EQ(body->lastPing, 0);
    EXPECT_EQ(body->averagePing, 42);
    EXPECT_EQ(body->maxPing, 99);
    EXPECT_EQ(body->averageLoad, 25);
    EXPECT_EQ(body->maxLoad, 255) << "clamped, not wrapped";
    EXPECT_EQ(body->averageQuality, 50);
    EXPECT_EQ(body->minQuality, 0);
    EXPECT_EQ(connection.clock.lastPingTime, 1002);
    // Only 498 ms after the last ping at 1002, so poll queues no new ping.
    connection.poll(1500.0);
    srv->process.socketUDP.flushQueued();
    EXPECT_FALSE(client->waitFor(gamewire::kPingRequest, 30ms).has_value()) << "one a second";
}

TEST_F(ServerStep, OffsetsAreSmoothedEvery50MsForAliveConnections) {
    auto client = join(1.0);
    Connection& connection = *srv->connections[0];
    activate(connection, *client, 1.0);
    // targetTimeOffset 10 is the value the legacy offset moves toward. The test pins the last
    // smoothing time to 1.0 so the 50 ms gaps below are exact.
    connection.clock.targetTimeOffset = 10;
    RaceServerTestAccess::stats(srv.server()).lastTimeOffsetUpdate = 1.0;
    srv.step(51.0);
    EXPECT_EQ(connection.clock.legacyLatencyOffset, 0) << "50 ms is not more than 50";
    srv.step(51.5);
    // 51.5 − 1.0 = 50.5 ms is more than 50, so smoothing runs and moves the offset from 0 to 3 of
    // the way toward 10.
    EXPECT_EQ(connection.clock.legacyLatencyOffset, 3);
    srv.step(60.0);
    // Only 8.5 ms since the smoothing at 51.5, so nothing changes.
    EXPECT_EQ(connection.clock.legacyLatencyOffset, 3);
    // Clearing passwordAccepted makes the connection not alive, so the 148.5 ms gap to the next
    // step still leaves its offset alone.
    connection.passwordAccepted = 0;
    srv.step(200.0);
    EXPECT_EQ(connection.clock.legacyLatencyOffset, 3) << "only alive connections";
}

TEST_F(ServerStep, SilentActiveClientsAreWarnedAndDroppedOnlyWhenSet) {
    auto client = join(1.0);
    Connection& connection = *srv->connections[0];
    activate(connection, *client, 1000.0);
    connection.driverInfo.firstName = L"Ann";
    connection.driverInfo.lastName = L"Example";
    const std::wstring cid = std::to_wstring(connection.connectionId);
    log.clear();
    // 1999 ms since the UDP activation at 1000 is below the 2000 ms that triggers the warning.
    srv.perSecondUpdate(2999.0);
    EXPECT_EQ(log.count(L"Late lastUdpPaketReceived"), 0);
    srv.perSecondUpdate(3000.0);
    EXPECT_EQ(log.count(L"Late lastUdpPaketReceived for connId " + cid + L": 2000 ms (Ann Example)"), 1);
    srv.perSecondUpdate(9000.0);
    EXPECT_EQ(connection.state(), ConnectionState::Active) << "ignorePrematureDisconnects is on by default";

    RaceServerTestAccess::config(srv.server()).settings.ignorePrematureDisconnects = false;
    // The clock goes back here. perSecondUpdate measures from the given time, so 6000.5 − 1000 =
    // 5000.5 ms, whose whole 5000 is not over the 5000 ms limit.
    srv.perSecondUpdate(6000.5);
    EXPECT_EQ(connection.state(), ConnectionState::Active) << "5000 whole ms are not more than 5000";
    srv.perSecondUpdate(6001.0);
    EXPECT_EQ(log.count(L"Disconnecting connId " + cid + L" after 5s due to setting ignorePrematureDisconnects=false"),
              1);
    EXPECT_EQ(connection.state(), ConnectionState::Dead);
    srv.step(6002.0);
    // markDead only flags the connection; the next step is what removes it from the list.
    EXPECT_TRUE(srv->connections.empty()) << "removed in the next step";
}

TEST_F(ServerStep, MessageCountsAreReportedEveryMinute) {
    // Entries are sorted by ascending id, and each ends with ", ". An empty map gives an empty
    // string.
    EXPECT_EQ(RaceServer::formatMessageCounts({{42, 1}, {9, 3}}), L"9=3, 42=1, ");
    EXPECT_EQ(RaceServer::formatMessageCounts({}), L"");

    RaceServerTestAccess::stats(srv.server()).tcpMessageCounts[33] = 2;
    RaceServerTestAccess::stats(srv.server()).udpMessageCounts[22] = 5;
    RaceServerTestAccess::stats(srv.server()).udpMessageCounts[30] = 1200;
    log.clear();
    srv.perSecondUpdate(1000.0);  // the first report comes after the first minute
    EXPECT_TRUE(log.lines().empty());
    // A minute after the start, the UDP line reports 0 clients and empties its map. The TCP counts
    // are kept, since no game connection exists yet.
    srv.perSecondUpdate(60000.0);
    EXPECT_EQ(log.count(L"Tcp message count"), 0) << "no game connection: the TCP counts wait";
    EXPECT_EQ(log.count(L"Udp message count (0 clients): 22=5, 30=1200, "), 1);
    EXPECT_EQ(srv->stats.tcpMessageCounts.size(), 1u);
    EXPECT_TRUE(srv->stats.udpMessageCounts.empty());

    auto client = join(60001.0);
    log.clear();
    // The last report was at 60000, so 50000 ms is not yet a minute.
    srv.perSecondUpdate(110000.0);
    EXPECT_TRUE(log.lines().empty()) << "not yet a minute since the last report";
    // 60001 ms since the last report. The TCP line now counts the joined client and empties its
    // map; the UDP map is empty, so no UDP line is logged.
    srv.perSecondUpdate(120001.0);
    EXPECT_EQ(log.count(L"Tcp message count (1 clients): 33=2, "), 1);
    EXPECT_EQ(log.count(L"Udp message count"), 0);
    EXPECT_TRUE(srv->stats.tcpMessageCounts.empty());
}

TEST_F(ServerStep, GameDatagramsAreCountedUnderTheirId) {
    // The client never connects over TCP: datagrams are counted by their first byte even without a
    // game connection.
    ScriptedGameClient client(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(client.sendDatagram({19, 0, 0}));
    ASSERT_TRUE(client.sendDatagram({22}));
    ASSERT_TRUE(client.sendDatagram({19}));
    // Steps until the second id-19 datagram is counted, up to 500 steps.
    for (int i = 0; i < 500 && RaceServerTestAccess::stats(srv.server()).udpMessageCounts[19] < 2; ++i) {
        srv.step(1.0 + i);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(RaceServerTestAccess::stats(srv.server()).udpMessageCounts[19], 2);
    EXPECT_EQ(RaceServerTestAccess::stats(srv.server()).udpMessageCounts[22], 1);
}

TEST_F(ServerStep, ACarWithoutItsDrivingConnectionIsRemoved) {
    auto client = join(1.0);
    Connection& driver = *srv->connections[0];
    activate(driver, *client, 1.0);
    driver.carId = 1001;
    // Car 1001 names the active driver's connection, and car 1002 names kNoConnectionId.
    RaceServerTestAccess::cars(srv.server())
        .push_back(std::make_unique<ConnectedCar>(tqRacing::CarInfo{}, 1001, driver.connectionId, 0, 0, -1, false, 0, 0,
                                                  0.0f));
    RaceServerTestAccess::cars(srv.server())
        .push_back(
            std::make_unique<ConnectedCar>(tqRacing::CarInfo{}, 1002, kNoConnectionId, 0, 0, -1, false, 0, 0, 0.0f));
    log.clear();
    srv->removeCarsWithoutDrivingConnection();
    ASSERT_EQ(srv->cars.size(), 1u);
    EXPECT_EQ(srv->cars[0]->carId, 1001);
    EXPECT_EQ(log.count(L"car 1002 has no driving connection anymore, will remove it"), 1);
    EXPECT_EQ(log.count(L"Alive cars: 1"), 1);

    driver.markDead();
    log.clear();
    srv->removeCarsWithoutDrivingConnection();
    EXPECT_TRUE(srv->cars.empty()) << "a dead driver drives nothing";
    EXPECT_EQ(log.count(L"Alive cars: 0"), 1);
    log.clear();
    // With nothing to remove, not even the "Alive cars" line is logged.
    srv->removeCarsWithoutDrivingConnection();
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServerStep, TheStatisticsSwitchesPrintTheirLines) {
    RaceServerTestAccess::config(srv.server()).configuration.printBandwidthStatistics = true;
    RaceServerTestAccess::config(srv.server()).configuration.printSessionTime = true;
    RaceServerTestAccess::config(srv.server()).configuration.printConditions = true;
    RaceServerTestAccess::config(srv.server()).configuration.printNetcodeStatistics = true;
    // Traffic counters reset here, so the next report counts only the datagram below.
    srv.perSecondUpdate(1.0);  // the traffic counters start again from here
    ScriptedGameClient client(srv.tcpPort(), srv.udpPort());
    // One datagram of 100 bytes with id 23.
    ASSERT_TRUE(client.sendDatagram(gamewire::Bytes(100, 23)));
    for (int i = 0; i < 500 && RaceServerTestAccess::stats(srv.server()).udpMessageCounts[23] == 0; ++i) {
        srv.step(2.0 + i);
        std::this_thread::sleep_for(1ms);
    }
    RaceServerTestAccess::cars(srv.server())
        .push_back(
            std::make_unique<ConnectedCar>(tqRacing::CarInfo{}, 1001, kNoConnectionId, 0, 0, -1, false, 0, 0, 0.0f));
    srv->cars[0]->carInfo.raceNumber = 88;
    srv->cars[0]->badUpdates = 3;
    srv->cars[0]->latency = 45;
    RaceServerTestAccess::stats(srv.server()).averagePing = 12;
    RaceServerTestAccess::stats(srv.server()).maxPing = 30;
    RaceServerTestAccess::stats(srv.server()).averageLoad = 0.25f;
    RaceServerTestAccess::stats(srv.server()).maxLoad = 0.5f;
    RaceServerTestAccess::stats(srv.server()).averagePacketQuality = 0.0f;
    RaceServerTestAccess::stats(srv.server()).minPacketQuality = 0.0f;

    StdoutCapture out;
    srv.perSecondUpdate(1000.0);
    const std::string text = out.finish();
    // 100 bytes within the report's span show as 0 kb/s, with one packet.
    EXPECT_NE(text.find("UPD recv: 0 kb/s (1 paks)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("TCP sent"), std::string::npos) << "no TCP traffic, no TCP lines\n" << text;
    int hhmm = 0, rain = 0, rain10 = 0, rain30 = 0, wet = 0, puddles = 0, cloud = 0, ambient = 0;
    float idealGrip = 0, outsideGrip = 0;
    const auto timeOfDay = text.find("Current TimeOfDay: ");
    ASSERT_NE(timeOfDay, std::string::npos) << text;
    // The time of day is matched only as a single integer field.
    EXPECT_EQ(std::sscanf(text.c_str() + timeOfDay, "Current TimeOfDay: %d\n", &hhmm), 1);
    const auto conditions = text.find("Rain: ");
    ASSERT_NE(conditions, std::string::npos) << text;
    // The conditions line must parse all nine fields, seven integers and two grip floats.
    EXPECT_EQ(std::sscanf(text.c_str() + conditions,
                          "Rain: %d%%, Rain10: %d%%, Rain30: %d%%, Wet: %d%%, Puddles: %d%%, Cloud: %d%%, Ambient: %d "
                          "IGrip: %f%% OGrip: %f%%",
                          &rain, &rain10, &rain30, &wet, &puddles, &cloud, &ambient, &idealGrip, &outsideGrip),
              9)
        << text;
    EXPECT_NE(text.find("% OGrip: "), std::string::npos);
    // The Cpu values are the loads times 100: 0.25 gives 25, and 0.5 gives 50.
    EXPECT_NE(text.find("Avg Ping 12 ms, Max Ping 30 ms, Avg Cpu 25, Max Cpu 50, Avg QoS 0, Min QoS 0\n"),
              std::string::npos)
        << text;
    // Each car gets its own tab-indented line keyed by race number, built from the car's latency
    // and bad update count set above.
    EXPECT_NE(text.find("\t#88 QoS 0 Ping 45 BadPaks 3\n"), std::string::npos) << text;
}

}  // namespace
