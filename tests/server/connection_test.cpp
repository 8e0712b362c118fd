// A Connection of an in-process server on a real loopback socket, driven
// with the test's own clock: frame routing, time-outs, the ping ring, the
// clock offsets and the lockstep latency, also across 2^31 and 2^32 ms of
// uptime.
#include "server/clients/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/clients/connected_car.h"
#include "server/race_server.h"
#include "server/wire/wire_time.h"
#include "tests/support/game_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;

// The wrap test's clock marks: 2^31 ms is where a signed 32-bit millisecond count overflows and
// 2^32 ms is where an unsigned one wraps back to zero.
constexpr double k2pow31 = 2147483648.0;
constexpr double k2pow32 = 4294967296.0;

// Builds the connection id as wide text so expected log lines can be assembled with it.
std::wstring id(const Connection& c) { return std::to_wstring(c.connectionId); }

// Each test gets a fresh in-process server, one scripted client connected to it over TCP, and the
// server's Connection for that client.
class ConnectionTest : public ::testing::Test {
protected:
    // The client connects before acceptConnection so there is a pending socket to accept. The 0
    // passed to acceptConnection becomes connectTime, which the time-out checks below measure
    // from. The log is cleared so each test sees only its own lines.
    void SetUp() override {
        ASSERT_TRUE(client.connect());
        connection = srv.acceptConnection(0);
        ASSERT_NE(connection, nullptr);
        log.clear();
    }

    // The frame as the socket would hand it over.
    void deliver(const gamewire::Bytes& frame) {
        // Builds a message as the socket layer would and feeds it to onTcpMessage. The size is
        // narrowed to int32_t. isUdp is false so the frame takes the TCP path.
        UDPMessage message;
        message.data = frame.data();
        message.size = static_cast<int32_t>(frame.size());
        message.isUdp = false;
        connection->onTcpMessage(message);
    }

    // Puts the connection in a given state with its password already accepted, skipping the
    // handshake.
    void admit(ConnectionState state) {
        connection->setStateForTest(state);
        connection->passwordAccepted = 1;
    }

    // Declared first, so it is constructed before the server and catches lines from the server's
    // start-up as well.
    LogCapture log;
    InProcessServer srv;
    // Must stay after srv: members are built in declaration order, and the client reads the
    // server's ports.
    ScriptedGameClient client{srv.tcpPort(), srv.udpPort()};
    Connection* connection = nullptr;
};

// Uses a second server whose settings.json picks latency strategy 1. The fixture's default server
// shows 0 at the end of the test.
TEST_F(ConnectionTest, StartsUninitializedWithTheServersLatencyStrategyAndTheCreationTime) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = "{\"latencyStrategy\": 1}";
    InProcessServer lockstep(options);
    ScriptedGameClient other(lockstep.tcpPort(), lockstep.udpPort());
    ASSERT_TRUE(other.connect());
    Connection* c = lockstep.acceptConnection(1234.5);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->clock.latencyMode, 1);
    EXPECT_EQ(c->state(), ConnectionState::Uninitialized);
    EXPECT_EQ(c->connectTime, 1234.5);
    EXPECT_EQ(c->carId, -1);
    EXPECT_EQ(c->getLastPing(), 0);
    EXPECT_EQ(connection->clock.latencyMode, 0);
}

// Ids count up by one. 0xFFFE is followed by 0, so the counter never produces 0xFFFF.
TEST(ConnectionIds, CountUpByOneAndNeverHandOutNoConnection) {
    EXPECT_EQ(Connection::idAfter(0), 1);
    EXPECT_EQ(Connection::idAfter(41), 42);
    EXPECT_EQ(Connection::idAfter(0xFFFD), 0xFFFE);
    EXPECT_EQ(Connection::idAfter(0xFFFE), 0) << "0xFFFF means no connection";
}

// Driven to the wrap through the seam: ids that live connections hold are
// skipped, and an id is free again once its connection is gone.
TEST(ConnectionIds, SkipIdsStillInUseAtTheWrap) {
    LogCapture log;
    InProcessServer srv;
    std::vector<std::unique_ptr<ScriptedGameClient>> clients;
    // Opens one more client and returns the id of its new Connection. It returns kNoConnectionId
    // when accept fails, so the check fails on a value instead of dereferencing null.
    auto open = [&] {
        clients.push_back(std::make_unique<ScriptedGameClient>(srv.tcpPort(), srv.udpPort()));
        EXPECT_TRUE(clients.back()->connect());
        Connection* connection = srv.acceptConnection(0);
        EXPECT_NE(connection, nullptr);
        return connection ? connection->connectionId : kNoConnectionId;
    };
    Connection::setNextConnectionIdForTest(0);
    EXPECT_EQ(open(), 0);
    EXPECT_EQ(open(), 1);
    // Jumps the counter to just before the wrap. 65533 and 65534 are handed out. The next
    // candidate wraps to 0, which is taken, and so is 1, so the fifth connection gets 2.
    Connection::setNextConnectionIdForTest(65533);
    EXPECT_EQ(open(), 65533);
    EXPECT_EQ(open(), 65534);
    EXPECT_EQ(open(), 2) << "0 and 1 are still in use";
    // The connection with id 1 goes; its id is handed out again.
    auto& list = RaceServerTestAccess::connections(srv.server());
    // Erases the connection straight from the server's list. Freeing it makes id 1 available
    // again.
    list.erase(std::find_if(list.begin(), list.end(), [](const auto& c) { return c->connectionId == 1; }));
    // Candidate 65534 is held by the fourth connection and 0 by the first, so the search wraps and
    // lands on 1.
    Connection::setNextConnectionIdForTest(65534);
    EXPECT_EQ(open(), 1) << "65534, 0 in use; 1 free again";
}

// Compares against idAfter rather than id + 1, so the check still holds if the fixture's id sits
// at the wrap.
TEST_F(ConnectionTest, ConsecutiveConnectionsGetConsecutiveIds) {
    ScriptedGameClient second(srv.tcpPort(), srv.udpPort());
    ASSERT_TRUE(second.connect());
    Connection* next = srv.acceptConnection(0);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->connectionId, Connection::idAfter(connection->connectionId));
}

// One frame routed from a given state. It records the state the connection should end in and how
// many messages should reach the dispatcher.
struct RoutingCase {
    const char* name;
    ConnectionState state;
    int passwordAccepted;
    gamewire::Bytes frame;
    ConnectionState after;
    int dispatched;  // messages that reached the server's dispatcher
};

TEST_F(ConnectionTest, RoutesEachFrameByStateAndId) {
    // The outcomes per case. A first frame that is not a handshake, or a handshake cut short,
    // kills the connection. An empty frame changes nothing. An admitted client's frame is
    // dispatched in Active and also in Handshaking. A close kills the connection. An unadmitted
    // frame is dropped. A dead connection drops everything, including a complete handshake.
    const RoutingCase cases[] = {
        {"first frame not a handshake", ConnectionState::Uninitialized, 0, {42, 1, 2}, ConnectionState::Dead, 0},
        {"first frame a handshake the server refuses unanswered (cut before its version)",
         ConnectionState::Uninitialized, 0, {9}, ConnectionState::Dead, 0},
        {"empty frame", ConnectionState::Uninitialized, 0, {}, ConnectionState::Uninitialized, 0},
        {"admitted client message", ConnectionState::Active, 1, {50, 0}, ConnectionState::Active, 1},
        {"admitted client before its UDP contact", ConnectionState::Handshaking, 1, {47, 0},
         ConnectionState::Handshaking, 1},
        {"close", ConnectionState::Active, 1, {16}, ConnectionState::Dead, 0},
        {"not admitted", ConnectionState::Handshaking, 0, {42, 0}, ConnectionState::Handshaking, 0},
        {"dead: nothing counts", ConnectionState::Dead, 1, {42, 0}, ConnectionState::Dead, 0},
        {"dead: no second handshake", ConnectionState::Dead, 1, gamewire::handshakeRequest({}),
         ConnectionState::Dead, 0},
    };
    // Each case resets the state, the password flag and the server's per-message counts, so the
    // dispatch count belongs to that case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection->setStateForTest(c.state);
        connection->passwordAccepted = c.passwordAccepted;
        RaceServerTestAccess::stats(srv.server()).tcpMessageCounts.clear();
        deliver(c.frame);
        EXPECT_EQ(connection->state(), c.after);
        int dispatched = 0;
        // Sums the counts over all message ids, so any dispatched message counts whatever its id.
        for (const auto& [messageId, count] : srv->stats.tcpMessageCounts) dispatched += count;
        EXPECT_EQ(dispatched, c.dispatched);
    }
    // Checked once after all cases: none of them sent anything back to the client within 50 ms.
    EXPECT_TRUE(client.collect(50ms).empty()) << "no frame is ever answered here";
}

// Uninitialized with connectTime 0: 2000.0 ms elapsed does not time out but 2000.75 does, so the
// limit is passed only beyond 2000 ms. The log line still shows whole milliseconds, 2000.
TEST_F(ConnectionTest, TimesOutOnlyBeforeItIsActive) {
    EXPECT_FALSE(connection->isTimedOut(2000.0));
    EXPECT_TRUE(connection->isTimedOut(2000.75));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].error);
    EXPECT_EQ(log.lines()[0].channel, 11);
    EXPECT_EQ(log.lines()[0].text, L"Uninitialized Connection " + id(*connection) + L" timed out (2000 - 0 = 2000)");

    log.clear();
    connection->setStateForTest(ConnectionState::Handshaking);
    // Handshaking from 500: at 60500 exactly 60000 ms have passed, which is not yet a time-out. At
    // 62000, 61500 ms have passed, which is past the 60 s handshake limit.
    connection->connectTime = 500.0;
    EXPECT_FALSE(connection->isTimedOut(60500.0));
    EXPECT_TRUE(connection->isTimedOut(62000.0));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text,
              L"Connection " + id(*connection) + L" timed out during handshake (61.500000.1s / 60.000000.1s)");

    log.clear();
    connection->setStateForTest(ConnectionState::Active);
    // Active never times out here, even after 1e9 ms. markDead then times out at any time, with no
    // log line.
    EXPECT_FALSE(connection->isTimedOut(1e9)) << "an active client's silence is the per-second update's business";
    connection->markDead();
    EXPECT_TRUE(connection->isTimedOut(0.0));
    EXPECT_TRUE(log.lines().empty());
}

// At 2500 the uninitialized connection is 2500 ms old, past its limit. A single time-out line
// shows that the pass calls isTimedOut only once per connection.
TEST_F(ConnectionTest, TheRemovalPassAsksOnceSoTheTimeOutLineAppearsOnce) {
    const std::wstring cid = id(*connection);
    srv->removeDeadConnections(2500.0);
    EXPECT_TRUE(srv->connections.empty());
    EXPECT_EQ(log.count(L"Uninitialized Connection " + cid + L" timed out"), 1);
    EXPECT_EQ(log.count(L"Removing dead connection " + cid + L"  (last lastUdpPaketReceived 2500)"), 1);
    EXPECT_EQ(log.count(L"Alive connections: 0"), 1);
    EXPECT_TRUE(client.waitForServerClose(2s)) << "freeing the connection closes its socket";
    // The list is already empty, so this pass removes nothing and adds no second count line.
    srv->removeDeadConnections(2600.0);
    EXPECT_EQ(log.count(L"Alive connections"), 1) << "a pass that removes nothing says nothing";
}

// A pong sent at 9900 and answered at 10000 gives a 100 ms round trip. The client's clock read
// 3000 when it answered. The base offset is 10000 − (100/2 + 3000) = 6950, and the target offset
// is the same value as an integer.
TEST_F(ConnectionTest, FirstPongFillsTheRingAndSetsTheLockstepReference) {
    connection->onUdpConnected(9000.0);
    EXPECT_EQ(connection->state(), ConnectionState::Active);
    EXPECT_EQ(connection->getLastPing(), 0) << "an empty ring reads 0";
    EXPECT_TRUE(connection->onPong(9900, 3000, 10000.0));
    EXPECT_EQ(connection->clock.currentAveragePing, 100);
    EXPECT_EQ(connection->getLastPing(), 100);
    EXPECT_EQ(connection->clock.latency, 100);
    EXPECT_EQ(connection->clock.lockstepReferencePing, 100);
    EXPECT_DOUBLE_EQ(connection->clock.lockstepBaseOffset, 10000.0 - (50.0 + 3000.0));
    EXPECT_EQ(connection->clock.targetTimeOffset, 10000 - (3000 + 50));
    EXPECT_EQ(connection->clock.legacyLatencyOffset, 0) << "the legacy offset moves only in the smoothing pass";

    // A 120 ms round trip: the ring mean is (100 + 120) / 2 = 110, and the reference stays 100.
    // onPong returns false because no new reference was taken.
    EXPECT_FALSE(connection->onPong(11000, 4000, 11000.0 + 120)) << "a slower round trip keeps the reference";
    EXPECT_EQ(connection->clock.lockstepReferencePing, 100);
    EXPECT_EQ(connection->clock.currentAveragePing, 110);
    // 60 ms is below the current latency, so it becomes the new reference and onPong returns true.
    EXPECT_TRUE(connection->onPong(12000, 5000, 12000.0 + 60)) << "one faster than the latency is a new reference";
    EXPECT_EQ(connection->clock.lockstepReferencePing, 60);
}

TEST_F(ConnectionTest, ASpikeIsCappedAtThreeTimesTheAverage) {
    connection->onUdpConnected(0.0);
    connection->onPong(1000, 0, 1100.0);
    log.clear();
    // 400 ms exceeds 3 × the 100 ms average. The sample is logged and stored as 300, so the mean
    // becomes (100 + 300) / 2 = 200.
    connection->onPong(2000, 0, 2400.0);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text,
              L"Received Ping spike from connectionId " + id(*connection) + L"; 400 vs. avg 100 ms, is capped to 300");
    EXPECT_EQ(connection->getLastPing(), 300);
    EXPECT_EQ(connection->clock.currentAveragePing, 200);
}

TEST_F(ConnectionTest, TheRingKeepsTheLastFiftySamples) {
    connection->onUdpConnected(0.0);
    double now = 0;
    // The first sample is 10 ms. The loop adds 49 samples of 20 ms, filling the 50-slot ring.
    connection->onPong(0, 0, now += 10);  // 10
    for (int i = 0; i < 49; ++i) {
        // Pings go out a second apart. onPong takes the send time as its 32-bit wire value.
        const int32_t sent = wireTime32(now += 1000);
        connection->onPong(sent, 0, now += 20);
    }
    // The mean is taken in integers: (10 + 980) / 50 = 990 / 50 = 19.
    EXPECT_EQ(connection->clock.currentAveragePing, (10 + 49 * 20) / 50) << "integer mean over the full ring";
    const int32_t sent = wireTime32(now += 1000);
    connection->onPong(sent, 0, now += 20);
    EXPECT_EQ(connection->clock.currentAveragePing, 20) << "the oldest sample has left the ring";
}

// Attaches a car, id 1001, to this connection. In legacy mode a pong's 80 ms round trip becomes
// the car's latency.
TEST_F(ConnectionTest, LegacyModeGivesTheCarTheAverageAsItsLatency) {
    RaceServerTestAccess::cars(srv.server())
        .push_back(std::make_unique<ConnectedCar>(tqRacing::CarInfo{}, 1001, connection->connectionId, 0, 0, -1, false,
                                                  1500, 0, 0.0f));
    connection->carId = 1001;
    connection->onUdpConnected(0.0);
    connection->onPong(1000, 0, 1080.0);
    EXPECT_EQ(srv->cars[0]->latency, 80);
}

// A start and target offset, the legacy offset expected after each updateTimeOffset pass, and
// whether the jump is logged.
struct OffsetCase {
    int32_t legacy;
    int32_t target;
    std::vector<int32_t> passes;  // the legacy offset after each pass
    bool logsReset;
};

TEST_F(ConnectionTest, TheLegacyOffsetFollowsAtThreeMsPerPassAndJumpsFromASecondAway) {
    // Steps of 3 ms toward the target, with the last step landing exactly (9 → 10). A gap of 2 is
    // closed at once. A gap of 999 still steps. Gaps of 1500 and −1000 jump straight to the target
    // and log the reset.
    const OffsetCase cases[] = {
        {0, 10, {3, 6, 9, 10}, false},
        {0, -10, {-3, -6, -9, -10}, false},
        {100, 102, {102}, false},
        {0, 999, {3}, false},
        {0, 1500, {1500}, true},
        {500, -500, {-500}, true},
    };
    // Every case reuses the same connection. Each one overwrites both offsets and clears the log
    // first.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.legacy) + " -> " + std::to_string(c.target));
        log.clear();
        connection->clock.legacyLatencyOffset = c.legacy;
        connection->clock.targetTimeOffset = c.target;
        for (int32_t expected : c.passes) {
            connection->updateTimeOffset();
            EXPECT_EQ(connection->clock.legacyLatencyOffset, expected);
        }
        if (c.logsReset) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].text, L"Reset time offset for connection " + id(*connection) + L", new offset " +
                                               std::to_wstring(c.target) + L", diff " +
                                               std::to_wstring(c.target - c.legacy));
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST_F(ConnectionTest, LockstepCountsARepeatedSequenceOnceAndDrivesTheCarsLatency) {
    connection->clock.latencyMode = 1;
    RaceServerTestAccess::cars(srv.server())
        .push_back(std::make_unique<ConnectedCar>(tqRacing::CarInfo{}, 1001, connection->connectionId, 0, 0, -1, false,
                                                  1500, 0, 0.0f));
    connection->carId = 1001;
    connection->onUdpConnected(0.0);
    // Before any pong there is no reference, so only the packet time is stored and lastSequence
    // stays −1.
    connection->trackCarUpdateLatency(4, 500, 900.0);
    EXPECT_EQ(connection->clock.lastSequence, -1) << "no reference yet: only the UDP time is kept";
    EXPECT_EQ(connection->lastUdpPaketReceived, 900.0);

    // The round trip is 40 ms. The base offset is 1040 − (40/2 + 400) = 620.
    connection->onPong(1000, 400, 1040.0);  // reference 40, base offset 1040 - 420 = 620
    connection->trackCarUpdateLatency(5, 1000, 2000.0);
    EXPECT_EQ(connection->clock.lockstepAccumulatedLatencyError, 0.0);
    connection->trackCarUpdateLatency(5, 1100, 2100.0);  // the same update again
    EXPECT_EQ(connection->clock.lockstepAccumulatedLatencyError, 0.0);
    connection->trackCarUpdateLatency(6, 1150, 2160.0);
    // From sequence 5 to 6 the client advanced 150 ms but the server advanced 160 ms, giving an
    // error of −10. The car latency becomes 40 − 10 = 30, and the time offset becomes 620 − 10 =
    // 610.
    EXPECT_EQ(connection->clock.lockstepAccumulatedLatencyError, (1150 - 1000) - (2160.0 - 2000.0));
    EXPECT_EQ(srv->cars[0]->latency, 40 - 10);
    EXPECT_EQ(connection->getTimeOffset(), 620 - 10);
    EXPECT_EQ(connection->getLockstepOffsetDelta(), 610 - connection->clock.legacyLatencyOffset);
}

// In mode 0 conversions shift by the legacy 5000 and ignore lockstepBaseOffset. Mode 2 returns the
// base offset, truncated to 77.
TEST_F(ConnectionTest, ConversionsUseTheLegacyOffsetInLegacyMode) {
    connection->clock.legacyLatencyOffset = 5000;
    connection->clock.lockstepBaseOffset = 77.0;
    srv.clock = 6000.0;
    EXPECT_EQ(connection->getTimeOffset(), 5000);
    EXPECT_DOUBLE_EQ(connection->serverToClientTime(6000.0), 1000.0);
    EXPECT_DOUBLE_EQ(connection->clientToServerTime(1000.5), 6000.5);
    EXPECT_EQ(connection->clientToServerTimeMs(1000), 6000);
    connection->clock.latencyMode = 2;
    EXPECT_EQ(connection->getTimeOffset(), 77);
}

// Pongs, offsets, conversions and the ping cadence just before and after
// the clock passes 2^31 and 2^32 ms.
TEST_F(ConnectionTest, WireTimesHoldAcrossTwoToThe31And32Milliseconds) {
    // Points the connection's UDP side at the scripted client so the ping datagram reaches it.
    connection->udpAddress = loopback(client.udpPort());
    // At each mark the ping leaves 50 ms before the mark and its pong returns 50 ms after it.
    for (const double mark : {k2pow31, k2pow32, k2pow32 + k2pow31, 3 * k2pow32}) {
        SCOPED_TRACE(mark);
        const double before = mark - 50.0;
        const double now = mark + 50.0;
        connection->onUdpConnected(before);
        EXPECT_TRUE(connection->onPong(wireTime32(before), 500, now));
        EXPECT_EQ(connection->getLastPing(), 100) << "the round trip wraps with the clock";
        EXPECT_EQ(connection->clock.latency, 100);
        // Copies the target offset into the legacy offset, so the conversions below use it without
        // any smoothing passes.
        connection->clock.legacyLatencyOffset = connection->clock.targetTimeOffset;
        srv.clock = now;
        // The client's clock reads 550 now: 500 when the pong left, plus half the round trip.
        EXPECT_EQ(wireTime32(connection->serverToClientTime(now)), 550);
        EXPECT_EQ(connection->clientToServerTime(550.0), now);
        EXPECT_EQ(connection->clientToServerTimeMs(550), wireTime32(now));

        srv.clock = before;
        // Records the last ping at before. The next ping is then due only once more than 1000 ms
        // have passed: 1000 ms is not due, 1001 ms is.
        connection->clock.lastPingTime = wireTime32(before);
        // A ping goes out with the step's datagrams, when the step hands them
        // to the socket's sender at its end.
        connection->poll(before + 1000.0);
        // poll only queues the datagram; flushing hands it to the socket, as the end of a server
        // step would.
        srv->process.socketUDP.flushQueued();
        EXPECT_FALSE(client.waitFor(gamewire::kPingRequest, 30ms).has_value()) << "not due yet";
        srv.clock = before + 1001.0;
        connection->poll(before + 1001.0);
        srv->process.socketUDP.flushQueued();
        auto ping = client.waitFor(gamewire::kPingRequest, 2s);
        ASSERT_TRUE(ping.has_value());
        const auto body = gamewire::parsePingRequest(ping->bytes);
        ASSERT_TRUE(body.has_value());
        // The ping carries the wire time of the step that sent it and the last ring sample, 100.
        EXPECT_EQ(body->serverTime, wireTime32(before + 1001.0));
        EXPECT_EQ(body->lastPing, 100);
        EXPECT_EQ(connection->clock.lastPingTime, wireTime32(before + 1001.0));
    }
}

TEST_F(ConnectionTest, AnOrderlyCloseMarksTheConnectionDead) {
    client.closeTcp();
    // Polls for up to about one second (200 × 5 ms) to give the close time to arrive over the
    // loopback socket.
    for (int i = 0; i < 200 && connection->state() != ConnectionState::Dead; ++i) {
        connection->poll(10.0);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(connection->state(), ConnectionState::Dead);
    EXPECT_EQ(log.count(L"Client " + id(*connection) + L" closed the connection (0)"), 1);
    // Once dead, the connection's socket is not read again, so a second poll logs nothing more.
    connection->poll(20.0);
    EXPECT_EQ(log.count(L"closed the connection"), 1) << "a dead connection is not read again";
}

TEST_F(ConnectionTest, AMonitorGetsItsFramesAndRealTimeUpdatesButNoPings) {
    connection->isServerMonitor = true;
    connection->setStateForTest(ConnectionState::Active);
    connection->passwordAccepted = 1;
    connection->udpAddress = loopback(client.udpPort());
    // For an ordinary client, frame 16 would close the connection (see the routing cases). A
    // monitor's frames go elsewhere, so the state stays Active and no dispatch is counted.
    deliver({16});
    deliver({42, 0});
    EXPECT_EQ(connection->state(), ConnectionState::Active) << "a monitor's frames are monitor requests";
    EXPECT_TRUE(srv->stats.tcpMessageCounts.empty());

    connection->monitor.realtimeUpdateInterval = 54;
    srv.clock = 5000.0;
    // The first poll schedules the next update at 5000 + 54 = 5054.
    connection->poll(5000.0);
    EXPECT_EQ(connection->monitor.nextRealtimeUpdate, 5054.0);
    connection->poll(5054.0);
    EXPECT_EQ(connection->monitor.nextRealtimeUpdate, 5054.0) << "due only after the interval";
    // At 5054 the update is not yet due; at 5054.5 it is. The next update is then scheduled from
    // the poll time: 5054.5 + 54 = 5108.5.
    connection->poll(5054.5);
    EXPECT_EQ(connection->monitor.nextRealtimeUpdate, 5108.5);
    EXPECT_FALSE(client.waitFor(gamewire::kPingRequest, 50ms).has_value());

    // A negative interval stops scheduling, so the next-update time stays where it was.
    connection->monitor.realtimeUpdateInterval = -1;
    connection->poll(9000.0);
    EXPECT_EQ(connection->monitor.nextRealtimeUpdate, 5108.5) << "no interval, no updates";
}

}  // namespace
