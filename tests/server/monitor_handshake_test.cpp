// The way in for a server monitor, on an in-process server with real
// loopback sockets: the game handshake with the server-monitor token (read
// from the server object, never from a log) answers with the single byte 11
// and moves the connection to the monitor list, also when it is not the
// newest game connection; a registration in the same write follows at once;
// and a game client admitted later reaches every monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bvl_server_protocol.pb.h"
#include "server/config/configuration_part.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "tests/support/game_client.h"
#include "tests/support/monitor/scripted_monitor.h"
#include "tests/support/server/in_process_server.h"

namespace {

using namespace std::chrono_literals;
using M = ScriptedMonitor;

constexpr auto kSettle = 250ms;

class MonitorHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(srv->config.serverMonitorToken.empty()); }

    // Steps at the time until the predicate holds.
    template <class Predicate>
    bool stepUntil(double now, Predicate done) {
        for (int i = 0; i < 1000; ++i) {
            srv.step(now);
            if (done()) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    InProcessServer srv;
};

TEST_F(MonitorHandshakeTest, TheTokenGivesTheSingleByte11AndAMonitorConnection) {
    ScriptedMonitor monitor(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(monitor.connect());
    ASSERT_TRUE(monitor.sendTokenHandshake(srv->config.serverMonitorToken));
    ASSERT_TRUE(stepUntil(0, [&] { return !srv->monitorConnections.empty(); }));
    auto accepted = monitor.waitForRaw(gamewire::kConnectionAccepted, 2s);
    ASSERT_TRUE(accepted);
    // One frame of length 1 (01 00 on the wire) holding 0B and nothing else.
    EXPECT_EQ(accepted->bytes, gamewire::Bytes{0x0B});
    EXPECT_TRUE(srv->connections.empty());
    Connection& c = *srv->monitorConnections.front();
    EXPECT_TRUE(c.isServerMonitor);
    EXPECT_EQ(c.state(), ConnectionState::Handshaking);
}

TEST_F(MonitorHandshakeTest, AWrongTokenMakesNoMonitor) {
    ScriptedMonitor monitor(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(monitor.connect());
    std::wstring wrong = srv->config.serverMonitorToken;
    wrong.back() = wrong.back() == L'1' ? L'2' : L'1';
    ASSERT_TRUE(monitor.sendTokenHandshake(wrong));
    for (int i = 0; i < 50; ++i) {
        srv.step(0);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(srv->monitorConnections.empty());
}

TEST_F(MonitorHandshakeTest, HandshakeAndRegistrationInOneWriteGiveTheFullStateInTheSameStep) {
    ScriptedMonitor monitor(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(monitor.connect());
    Connection* c = srv.acceptConnection(0);
    ASSERT_NE(c, nullptr);
    srv.step(0);  // the session flow reports its first phase before the monitor exists
    gamewire::HandshakeRequest handshake;
    handshake.password = srv->config.serverMonitorToken;
    ServerMonitorConnectionRequest request;
    request.set_displayname("both");
    request.set_realtimecarupdateinterval(1000);
    gamewire::Bytes registration{M::kRegisterForUpdates};
    const std::string body = request.SerializeAsString();
    registration.insert(registration.end(), body.begin(), body.end());
    gamewire::Bytes both = gamewire::frame(gamewire::handshakeRequest(handshake));
    const gamewire::Bytes second = gamewire::frame(registration);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(monitor.sendRaw(both));
    std::this_thread::sleep_for(50ms);

    srv.step(5);
    ASSERT_EQ(srv->monitorConnections.size(), 1u);
    EXPECT_EQ(c->state(), ConnectionState::Active);
    EXPECT_EQ(c->monitor.monitorDisplayName, L"both");
    monitor.collect(kSettle);
    EXPECT_EQ(monitor.types(), (std::vector<uint8_t>{11, 1, 2, 3, 7, 6}))
        << "no game connection and no car: no entries; one update although the monitor is polled twice";
}

TEST_F(MonitorHandshakeTest, AMonitorBetweenTwoGameConnectionsLeavesBothPolled) {
    ScriptedGameClient before(srv.tcpPort(), srv.udpPort());
    ScriptedMonitor monitor(srv.tcpPort(), srv.udpPort());
    ScriptedGameClient after(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(before.connect());
    Connection* a = srv.acceptConnection(0);
    ASSERT_TRUE(monitor.connect());
    Connection* m = srv.acceptConnection(0);
    ASSERT_TRUE(after.connect());
    Connection* b = srv.acceptConnection(0);
    ASSERT_TRUE(a && m && b);
    // A first frame that is no handshake makes a game connection dead: the
    // sign that it was polled.
    ASSERT_TRUE(before.sendFrame({42}));
    ASSERT_TRUE(monitor.sendTokenHandshake(srv->config.serverMonitorToken));
    ASSERT_TRUE(after.sendFrame({42}));
    std::this_thread::sleep_for(50ms);

    srv.step(5);
    ASSERT_EQ(srv->monitorConnections.size(), 1u);
    EXPECT_EQ(srv->monitorConnections.front().get(), m);
    if (b->state() != ConnectionState::Dead) srv.step(6);
    EXPECT_EQ(a->state(), ConnectionState::Dead);
    EXPECT_EQ(b->state(), ConnectionState::Dead) << "the connection after the monitor was never polled";
    EXPECT_TRUE(monitor.waitForRaw(gamewire::kConnectionAccepted, 2s));
}

TEST_F(MonitorHandshakeTest, AnAdmittedGameClientReachesTheMonitorWithItsConnectionAndCar) {
    ScriptedMonitor monitor(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(monitor.connect());
    ASSERT_TRUE(monitor.sendTokenHandshake(srv->config.serverMonitorToken));
    ASSERT_TRUE(stepUntil(0, [&] { return monitor.waitForRaw(gamewire::kConnectionAccepted, 1ms).has_value(); }));

    ScriptedGameClient player(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(player.connect());
    ASSERT_TRUE(player.sendHandshake());
    ASSERT_TRUE(stepUntil(10, [&] { return player.waitFor(gamewire::kConnectionAccepted, 1ms).has_value(); }));
    ServerMonitorConnectionEntry entry;
    ASSERT_TRUE(monitor.waitFor(M::kConnectionEntry, entry, 2s));
    EXPECT_EQ(entry.firstname(), "Test");
    EXPECT_EQ(entry.lastname(), "Driver");
    ServerMonitorCarEntry car;
    ASSERT_TRUE(monitor.waitFor(M::kCarEntry, car, 2s));
    EXPECT_EQ(car.carid(), 1001);
    EXPECT_EQ(car.drivingconnectionid(), entry.connectionid());
    monitor.collect(kSettle);
    const auto types = monitor.types();
    EXPECT_EQ(std::count(types.begin(), types.end(), M::kConnectionEntry), 1);
}

}  // namespace
