// What strangers can make an in-process server spend: which sources LAN
// discovery answers and how often, the caps on connections that have not
// finished their handshake, the receive buffer before the handshake, and
// the log budget of associations that name no connection.
#include "server/stranger_limits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/race_server.h"
#include "tests/support/game_client.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/wait.h"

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

    std::unique_ptr<ScriptedGameClient> connectClient() {
        auto client = std::make_unique<ScriptedGameClient>(srv->tcpPort(), srv->udpPort());
        EXPECT_TRUE(client->connect());
        return client;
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
    srv->server().connections.front()->passwordAccepted = 1;
    srv->server().connections.front()->state = ConnectionState::Handshaking;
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

}  // namespace
