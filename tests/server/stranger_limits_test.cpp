// What strangers can make an in-process server spend: which sources LAN
// discovery answers and how often, the caps on connections that have not
// finished their handshake, the receive buffer before the handshake, the
// log budget of associations that name no connection and of connections
// that are never admitted, the admissions of one address, the association
// time-out, and the monitors' cap and real-time floor.
#include "server/clients/stranger_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/config/configuration_part.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "tests/support/game_client.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/monitor/scripted_monitor.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/wait.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;
using gamewire::Writer;

uint32_t hostAddressOf(const wchar_t* text) { return makeSocketAddress(text, 0).hostAddress(); }

TEST(LanDiscoverySources, LoopbackPrivateAndLinkLocalAreAnsweredNothingElse) {
    struct Case {
        const wchar_t* address;
        bool answered;
    };
    const Case cases[] = {
        {L"127.0.0.1", true},       {L"127.255.255.254", true}, {L"10.0.0.1", true},
        {L"10.255.255.255", true},  {L"172.16.0.0", true},      {L"172.31.255.255", true},
        {L"192.168.0.1", true},     {L"192.168.255.255", true}, {L"169.254.0.1", true},
        {L"169.254.255.255", true}, {L"172.15.255.255", false}, {L"172.32.0.0", false},
        {L"192.167.255.255", false}, {L"192.169.0.0", false},   {L"169.253.255.255", false},
        {L"169.255.0.0", false},    {L"11.0.0.0", false},       {L"9.255.255.255", false},
        {L"126.255.255.255", false}, {L"128.0.0.0", false},     {L"100.64.0.1", false},
        {L"8.8.8.8", false},        {L"0.0.0.0", false},        {L"224.0.0.1", false},
        {L"255.255.255.255", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isLanDiscoverySource(hostAddressOf(c.address)), c.answered) << c.address;
}

TEST(LanDiscoveryReplies, AFewASecondToOneSourceAndABoundedNumberInAll) {
    StrangerLimits limits;
    const uint32_t one = hostAddressOf(L"192.168.1.10");
    int answered = 0;
    for (int i = 0; i < 1000; ++i) answered += limits.allowLanReply(one, 100.0 + i * 0.1);
    EXPECT_EQ(answered, StrangerLimits::kLanRepliesPerSource);
    // Many sources in the same second share the bound in all.
    int all = answered;
    for (uint32_t host = 0; host < 1000; ++host) all += limits.allowLanReply(hostAddressOf(L"10.0.0.0") + host, 500.0);
    EXPECT_EQ(all, StrangerLimits::kLanReplies);
    // The next second starts afresh.
    EXPECT_TRUE(limits.allowLanReply(one, 1100.0));
    // A source outside the local ranges is never answered.
    EXPECT_FALSE(limits.allowLanReply(hostAddressOf(L"8.8.8.8"), 5000.0));
}

class StrangerTest : public ::testing::Test {
protected:
    void start(InProcessServer::Options options = {}) { srv = std::make_unique<InProcessServer>(std::move(options)); }

    // Steps until the server holds that many game connections.
    bool stepUntilConnections(size_t count) {
        return waitUntil([&] {
            srv->step(srv->clock);
            return srv->server().connections.size() == count;
        }, 5000ms, 1ms);
    }

    std::unique_ptr<ScriptedGameClient> connectClient(uint32_t source = 0) {
        auto client = std::make_unique<ScriptedGameClient>(srv->tcpPort(), srv->udpPort(), source);
        EXPECT_TRUE(client->connect());
        return client;
    }

    enum class Outcome { Accepted, Rejected, Closed, Nothing };
    // Sends the handshake and steps at the test's clock until the server
    // answers it or closes the connection.
    Outcome handshake(ScriptedGameClient& client, const gamewire::HandshakeRequest& request,
                      std::optional<gamewire::AcceptHead>* head = nullptr) {
        if (!client.sendHandshake(request)) return Outcome::Nothing;
        Outcome outcome = Outcome::Nothing;
        waitUntil([&] {
            srv->step(srv->clock);
            if (auto accepted = client.waitFor(gamewire::kConnectionAccepted, 0ms)) {
                if (head) *head = gamewire::parseAcceptHead(accepted->bytes);
                outcome = Outcome::Accepted;
            } else if (client.waitFor(gamewire::kConnectionRejected, 0ms)) {
                outcome = Outcome::Rejected;
            } else if (client.waitForServerClose(0ms)) {
                outcome = Outcome::Closed;
            }
            return outcome != Outcome::Nothing;
        }, 5000ms, 1ms);
        return outcome;
    }

    static gamewire::HandshakeRequest joinRequest(const std::wstring& playerId, const std::wstring& password = L"") {
        gamewire::HandshakeRequest request;
        request.driver.playerID = playerId;
        request.password = password;
        return request;
    }

    LogCapture log;
    std::unique_ptr<InProcessServer> srv;
};

// Idle sockets take no slot of maxConnections: with as many of them as
// there are slots, a spectator and a driver are admitted.
TEST_F(StrangerTest, ConnectionsNotYetAdmittedTakeNoSlot) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"spectatorPassword": "watch"})";
    options.configurationMembers = R"("maxConnections": 2)";
    start(options);
    std::vector<std::unique_ptr<ScriptedGameClient>> idle;
    for (int i = 0; i < 2; ++i) idle.push_back(connectClient());
    ASSERT_TRUE(stepUntilConnections(2));

    auto spectator = connectClient();
    gamewire::HandshakeRequest watch;
    watch.password = L"watch";
    watch.driver.playerID = L"S1";
    ASSERT_TRUE(spectator->sendHandshake(watch));
    auto accepted = spectator->waitFor(gamewire::kConnectionAccepted, 0ms);
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        accepted = spectator->waitFor(gamewire::kConnectionAccepted, 0ms);
        return accepted.has_value();
    }, 5000ms, 1ms));
    EXPECT_EQ(gamewire::parseAcceptHead(accepted->bytes)->carId, -1);

    auto driver = connectClient();
    gamewire::HandshakeRequest drive;
    drive.driver.playerID = L"S2";
    ASSERT_TRUE(driver->sendHandshake(drive));
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        accepted = driver->waitFor(gamewire::kConnectionAccepted, 0ms);
        return accepted.has_value();
    }, 5000ms, 1ms));
    EXPECT_EQ(gamewire::parseAcceptHead(accepted->bytes)->carId, 1001);
    EXPECT_EQ(log.count(L"maxConnections slots exceeded"), 0);
    EXPECT_EQ(log.count(L"server is full"), 0);
}

// One past the cap of connections from one address that have not finished
// their handshake is closed at once, with one line for the burst; an
// admitted connection of that address does not count.
TEST_F(StrangerTest, OnePastThePerAddressCapIsClosedAtOnce) {
    start();
    std::vector<std::unique_ptr<ScriptedGameClient>> waiting;
    const int cap = StrangerLimits::kMaxUnadmittedPerAddress;
    for (int i = 0; i < cap; ++i) waiting.push_back(connectClient());
    ASSERT_TRUE(stepUntilConnections(static_cast<size_t>(cap)));
    // One of them is admitted: it no longer counts, so one more fits.
    ASSERT_EQ(handshake(*waiting.front(), joinRequest(L"S-admitted")), Outcome::Accepted);
    waiting.push_back(connectClient());
    ASSERT_TRUE(stepUntilConnections(static_cast<size_t>(cap) + 1));

    auto past = connectClient();
    auto alsoPast = connectClient();
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        return past->waitForServerClose(1ms) && alsoPast->waitForServerClose(1ms);
    }, 5000ms, 1ms));
    EXPECT_EQ(srv->server().connections.size(), static_cast<size_t>(cap) + 1);
    EXPECT_EQ(log.count(L"Closed new connection from 127.0.0.1 at once: " + std::to_wstring(cap) +
                        L" connections from there and " + std::to_wstring(cap) + L" in all have not finished"),
              1);
    EXPECT_EQ(log.count(L"Closed new connection"), 1) << "one line a second";
    EXPECT_EQ(log.count(L"New connection received"), cap + 1);
}

// At the cap in all (16 under a tight descriptor limit) a newcomer takes
// the place of the oldest waiting connection of the address that holds the
// most, and on a tie of the address whose oldest came first; the
// connections of the other addresses stay.
TEST_F(StrangerTest, AtTheCapInAllTheHeaviestAddressMakesRoomAndOnATieTheOneWaitingLongest) {
    start();
    srv->server().process.strangerLimits.fitDescriptorLimit(1, srv->server().config.configuration.maxConnections);
    ASSERT_EQ(srv->server().process.strangerLimits.maxUnadmitted(), 16);
    std::vector<std::unique_ptr<ScriptedGameClient>> fromB, fromA, others;
    for (int i = 0; i < 8; ++i) fromB.push_back(connectClient(loopbackHost(3)));
    ASSERT_TRUE(stepUntilConnections(8));
    srv->clock += 10;
    for (int i = 0; i < 8; ++i) fromA.push_back(connectClient(loopbackHost(2)));
    ASSERT_TRUE(stepUntilConnections(16));

    // Each newcomer comes in a later step than everyone before it.
    const auto newcomerCloses = [&](uint32_t source, ScriptedGameClient& expected) {
        srv->clock += 10;
        others.push_back(connectClient(source));
        return waitUntil([&] {
            srv->step(srv->clock);
            return expected.waitForServerClose(1ms);
        }, 5000ms, 1ms);
    };
    EXPECT_TRUE(newcomerCloses(loopbackHost(4), *fromB[0])) << "8 and 8: the address whose oldest came first";
    EXPECT_TRUE(newcomerCloses(loopbackHost(4), *fromA[0])) << "8 against 7";
    EXPECT_TRUE(newcomerCloses(loopbackHost(5), *fromB[1])) << "7 and 7: again the one waiting longest";
    ASSERT_TRUE(stepUntilConnections(16));
    for (size_t i = 1; i < fromA.size(); ++i) EXPECT_FALSE(fromA[i]->waitForServerClose(0ms)) << i;
    for (size_t i = 2; i < fromB.size(); ++i) EXPECT_FALSE(fromB[i]->waitForServerClose(0ms)) << i;
    for (const auto& newcomer : others) EXPECT_FALSE(newcomer->waitForServerClose(0ms));
    EXPECT_EQ(log.count(L"Closed waiting connection"), 1) << "one line a second";
}

// Before the handshake the buffer takes the largest request a client can
// send, and nothing larger: the largest one (every text at 255 characters)
// is admitted, a first frame one byte longer closes the connection unread.
TEST_F(StrangerTest, TheLargestHandshakeIsAdmittedAndALargerFirstFrameClosesTheConnection) {
    const std::wstring longest(255, L'x');
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"password": ")" + std::string(255, 'x') + R"("})";
    start(options);
    gamewire::HandshakeRequest request;
    request.password = longest;
    request.driver = {longest, longest, longest, longest, longest, 82, 0, 0, longest};
    request.car.teamName = request.car.displayName = request.car.customSkinName = request.car.competitorName = longest;
    const Bytes largest = gamewire::handshakeRequest(request);
    ASSERT_EQ(largest.size() + 2, Connection::kMaxHandshakeFrameBytes);

    auto client = connectClient();
    ASSERT_TRUE(client->sendHandshake(request));
    std::optional<ScriptedGameClient::Message> accepted;
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        accepted = client->waitFor(gamewire::kConnectionAccepted, 0ms);
        return accepted.has_value();
    }, 5000ms, 1ms));

    Bytes tooLarge = largest;
    tooLarge.push_back(0);
    auto stranger = connectClient();
    ASSERT_TRUE(stranger->sendFrame(tooLarge));
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        return stranger->waitForServerClose(1ms);
    }, 5000ms, 1ms));
    EXPECT_TRUE(log.contains(L"ERROR: TCPBuffer out of memory PACKET SIZE:" +
                             std::to_wstring(Connection::kMaxHandshakeFrameBytes + 1)));
    EXPECT_EQ(client->waitFor(gamewire::kConnectionRejected, 0ms), std::nullopt);
    for (const auto& message : stranger->received()) EXPECT_NE(message.id(), gamewire::kConnectionRejected);
}

// Associations naming no connection, a flood of them in one second: a few
// lines, and one that sums up the rest once the second is over.
TEST_F(StrangerTest, AFloodOfUnknownAssociationsWritesAFewLinesAndASum) {
    start();
    const SocketAddress from = loopback(40000);
    for (int i = 0; i < 1000; ++i) {
        const Bytes datagram = Writer().u8(gamewire::kUdpAssociate).u16(static_cast<uint16_t>(5000 + i)).take();
        UDPMessage message;
        message.data = datagram.data();
        message.size = static_cast<int32_t>(datagram.size());
        message.from = from;
        srv->clock = 2000.0 + i * 0.5;
        srv->server().handleUdpMessage(message);
    }
    EXPECT_EQ(log.count(L"Could not find any connection"), 5);
    EXPECT_EQ(log.count(L"getConnectionByConnectionID couldn't find connection_id"), 5);
    EXPECT_EQ(log.count(L"Could not find any connection 5000 to associate"), 1);
    srv->perSecondUpdate(3100.0);
    EXPECT_EQ(log.count(L"995 more lines of \"Could not find any connection to associate\" were not logged in the "
                        L"last second"),
              1);
}

// Connect-and-close churn from one address: its lines are written for a
// burst and then a few a second, summed up once a second, while the lines
// of another address's connections are all written; the socket error line
// leaves no empty line behind.
TEST_F(StrangerTest, ConnectionsThatAreNeverAdmittedLogFromTheBudgetOfTheirAddress) {
    start();
    const uint32_t churning = loopbackHost(2), other = loopbackHost(3);
    const auto churnLines = [&] {
        return log.count(L"New connection received") + log.count(L"Removing dead connection") +
               log.count(L"closed the connection") + log.count(L"TCP socket error detected");
    };
    // Each one connects and closes: accepted, closed, removed.
    constexpr int kChurn = 800;
    for (int i = 0; i < kChurn; ++i) {
        const SocketHandle socket = connectFrom(churning, srv->tcpPort());
        ASSERT_NE(socket, net::kInvalidSocket) << i;
        net::closeSocket(socket);
        if (i % 50 == 49) srv->step(srv->clock);
    }
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        return srv->server().connections.empty() && log.count(L"Removing dead connection") > 0;
    }, 10000ms, 1ms));
    srv->step(srv->clock);
    const int written = churnLines();
    EXPECT_EQ(written, static_cast<int>(StrangerLimits::kStrangerLogBurst));
    EXPECT_EQ(log.count(L"more lines of connections that were not admitted from 127.0.0.2"), 0)
        << "summed up once its second is over";

    // Another address's connection logs its lines meanwhile.
    net::closeSocket(connectFrom(other, srv->tcpPort()));
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        return churnLines() == written + 3;
    }, 5000ms, 1ms)) << churnLines() - written;

    srv->clock += 1000.0;
    srv->perSecondUpdate(srv->clock);
    EXPECT_EQ(log.count(L"more lines of connections that were not admitted from 127.0.0.2 were not logged in the "
                        L"last second"),
              1);
    // A second later the churning address has a few lines again; a reset
    // connection's error is one line, with no empty line after it.
    net::closeSocket(connectFrom(churning, srv->tcpPort()));
    resetAndClose(connectFrom(churning, srv->tcpPort()));
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        return log.count(L"TCP socket error detected 10054") == 1 && srv->server().connections.empty();
    }, 5000ms, 1ms)) << churnLines() - written;
    EXPECT_GE(churnLines(), written + 7);
    for (const auto& line : log.lines()) {
        if (line.text.find(L"TCP socket error detected") != std::wstring::npos) {
            EXPECT_EQ(line.text.find(L'\n'), std::wstring::npos) << "no empty line after it";
        }
    }
}

// Admissions from one address: on a server without password it holds at
// most a quarter of the grid (7 of 30); on any server only so many may wait for their
// UDP association at once, and admissions draw from a budget a minute that
// a reconnect does not refill. Past a limit the connection is closed without
// a reply, and another address is admitted as before.
TEST_F(StrangerTest, AdmissionsOfOneAddressAreBounded) {
    struct Case {
        const char* name;
        std::string settings;
        std::string configuration;
        int joins;
        bool leaveAgain;  // each admitted one leaves before the next joins
        int admitted;
        const wchar_t* reason;
    };
    const Case cases[] = {
        {"public server: a quarter of the grid",
         R"({"maxCarSlots": 30, "trackMedalsRequirement": 3, "safetyRatingRequirement": 70})", "", 30, false, 7,
         L"too many admitted connections"},
        {"private server: waiting for their association", R"({"password": "p", "spectatorPassword": "w"})",
         R"("maxConnections": 60)", 40, false, StrangerLimits::kMaxHandshakingPerAddress,
         L"too many connections waiting for their UDP association"},
        {"join and leave: admissions a minute", R"({"password": "p", "spectatorPassword": "w"})", "", 130, true,
         static_cast<int>(StrangerLimits::kAdmissionBurst), L"too many admissions in the last minute"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessServer::Options options;
        options.cfgFiles["settings.json"] = c.settings;
        options.configurationMembers = c.configuration;
        start(options);
        log.clear();
        const std::wstring password = c.settings.find("password") != std::string::npos ? L"w" : L"";
        std::vector<std::unique_ptr<ScriptedGameClient>> clients;
        int admitted = 0, closed = 0;
        for (int i = 0; i < c.joins; ++i) {
            clients.push_back(connectClient(loopbackHost(2)));
            const Outcome outcome = handshake(*clients.back(), joinRequest(L"A" + std::to_wstring(i), password));
            ASSERT_TRUE(outcome == Outcome::Accepted || outcome == Outcome::Closed) << i;
            admitted += outcome == Outcome::Accepted;
            closed += outcome == Outcome::Closed;
            if (c.leaveAgain) {
                clients.back()->closeTcp();
                ASSERT_TRUE(stepUntilConnections(0));
                clients.clear();
            }
        }
        EXPECT_EQ(admitted, c.admitted);
        EXPECT_EQ(closed, c.joins - c.admitted) << "no reply, only the close";
        EXPECT_EQ(log.count(L"Refused admission from 127.0.0.2: "), 1) << "once a second";
        EXPECT_EQ(log.count(std::wstring(L"Refused admission from 127.0.0.2: ") + c.reason), 1);
        auto other = connectClient(loopbackHost(3));
        EXPECT_EQ(handshake(*other, joinRequest(L"B", password)), Outcome::Accepted);
        if (c.leaveAgain) {
            // Two a second come back.
            srv->clock += 1000.0;
            auto again = connectClient(loopbackHost(2));
            EXPECT_EQ(handshake(*again, joinRequest(L"C1", password)), Outcome::Accepted);
            auto third = connectClient(loopbackHost(2));
            EXPECT_EQ(handshake(*third, joinRequest(L"C2", password)), Outcome::Accepted);
            auto fourth = connectClient(loopbackHost(2));
            EXPECT_EQ(handshake(*fourth, joinRequest(L"C3", password)), Outcome::Closed);
        }
        srv.reset();
    }
}

// An admitted client that never associates its UDP is dropped after 15 s;
// one that associated stays, and so does a monitor waiting for its
// registration.
TEST_F(StrangerTest, AnAdmittedClientWithoutUdpAssociationIsDroppedAfterFifteenSeconds) {
    start();
    srv->clock = 1000.0;
    auto silent = connectClient();
    ASSERT_EQ(handshake(*silent, joinRequest(L"S-silent")), Outcome::Accepted);
    auto driving = connectClient();
    std::optional<gamewire::AcceptHead> head;
    ASSERT_EQ(handshake(*driving, joinRequest(L"S-driving"), &head), Outcome::Accepted);
    ASSERT_TRUE(head);
    ASSERT_TRUE(driving->associate(head->connectionId));
    ScriptedMonitor monitor(srv->tcpPort(), srv->udpPort());
    ASSERT_TRUE(monitor.connect());
    ASSERT_TRUE(monitor.sendTokenHandshake(srv->server().config.serverMonitorToken));
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        return RaceServerTestAccess::monitorConnections(srv->server()).size() == 1 &&
               RaceServerTestAccess::stats(srv->server()).udpMessageCounts[19] > 0;
    }, 5000ms, 1ms));

    srv->perSecondUpdate(1000.0 + StrangerLimits::kAssociationTimeoutMs);
    for (const auto& connection : srv->server().connections) EXPECT_NE(connection->state(), ConnectionState::Dead);
    srv->perSecondUpdate(1001.0 + StrangerLimits::kAssociationTimeoutMs);
    srv->step(1002.0 + StrangerLimits::kAssociationTimeoutMs);
    ASSERT_EQ(srv->server().connections.size(), 1u);
    EXPECT_EQ(srv->server().connections.front()->driverInfo.playerID, L"S-driving");
    EXPECT_EQ(log.count(L"never associated its UDP in 15 s; closing it"), 1);
    EXPECT_TRUE(silent->waitForServerClose(2s));
    EXPECT_EQ(srv->server().monitorConnections.size(), 1u) << "a monitor has the full minute";
}

// Monitors: at most 32 at once, the next token handshake is closed without
// the accept byte; real-time updates go out at most every 50 ms whatever
// interval was asked for.
TEST_F(StrangerTest, MonitorsAreCappedAndTheirRealtimeIntervalHasAFloor) {
    start();
    std::vector<std::unique_ptr<ScriptedMonitor>> monitors;
    for (int i = 0; i <= StrangerLimits::kMaxMonitors; ++i) {
        monitors.push_back(std::make_unique<ScriptedMonitor>(srv->tcpPort(), srv->udpPort()));
        ASSERT_TRUE(monitors.back()->connect());
        ASSERT_TRUE(monitors.back()->sendTokenHandshake(srv->server().config.serverMonitorToken));
    }
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        return srv->server().monitorConnections.size() == static_cast<size_t>(StrangerLimits::kMaxMonitors) &&
               log.count(L"Refused server monitor connection") == 1;
    }, 5000ms, 1ms));
    srv->step(srv->clock);
    int closedWithoutAccept = 0;
    for (auto& monitor : monitors) {
        monitor->collect(20ms);
        const auto& got = monitor->collect(0ms);
        if (got.empty()) closedWithoutAccept += 1;
    }
    EXPECT_EQ(closedWithoutAccept, 1);
    EXPECT_EQ(log.count(L"Refused server monitor connection"), 1);
    EXPECT_TRUE(log.contains(L": 32 monitors are connected"));

    // One of them asks for an update every millisecond.
    ServerMonitorConnectionRequest request;
    request.set_displayname("fast");
    request.set_realtimecarupdateinterval(1);
    ASSERT_TRUE(monitors.front()->sendRegistration(request));
    ASSERT_TRUE(waitUntil([&] {
        srv->step(srv->clock);
        return srv->server().monitorConnections.front()->state() == ConnectionState::Active;
    }, 5000ms, 1ms));
    const auto updates = [&] {
        int n = 0;
        for (const auto& message : monitors.front()->collect(20ms))
            n += !message.bytes.empty() && message.bytes[0] == ScriptedMonitor::kRealtimeUpdate;
        return n;
    };
    const int before = updates();
    const double from = srv->clock;
    for (int i = 1; i <= 100; ++i) srv->step(from + 3.0 * i);  // 300 ms of steps
    EXPECT_LE(updates() - before, 300 / MonitorOptions::kMinRealtimeIntervalMs);
    EXPECT_GE(updates() - before, 300 / MonitorOptions::kMinRealtimeIntervalMs - 1);
    EXPECT_EQ(srv->server().monitorConnections.front()->monitor.realtimeUpdateInterval, 1) << "kept as asked";
}

}  // namespace
