// Datagram floods at the real bvlServer, from scripted senders on loopback:
// - junk from addresses without a connection, faster than the step's first
//   50 datagrams can take it, leaves the relay of an admitted car whole;
// - a flood of latency reports from an admitted player gets its victim no
//   more chat lines than the chat budget, and the log only a few lines.
// Each is bounded in count and time. The DISABLED_ forms run the full
// figures beside a control run, on a Release build (BVL_SERVER_PROGRAM=
// build/release/server/bvlServer ... --gtest_also_run_disabled_tests).
//
// ctest COST 30
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gamewire::Bytes;
using gamewire::Writer;

constexpr uint8_t kTimeCheckChat = 94;

// An admitted, associated client with its ids.
struct Player {
    std::unique_ptr<ScriptedGameClient> client;
    uint16_t connectionId = 0;
    uint16_t carId = 0;
    int pinged = 0;
};

bool join(ServerProcess& server, Player& player, const std::wstring& playerId) {
    player.client = std::make_unique<ScriptedGameClient>(server.tcpPort(), server.udpPort());
    gamewire::HandshakeRequest request;
    request.driver.playerID = playerId;
    if (!player.client->connect() || !player.client->sendHandshake(request)) return false;
    const auto accept = player.client->waitFor(gamewire::kConnectionAccepted, 5s);
    if (!accept) return false;
    const auto head = gamewire::parseAcceptHead(accept->bytes);
    if (!head) return false;
    player.connectionId = head->connectionId;
    player.carId = static_cast<uint16_t>(head->carId);
    return player.client->associate(player.connectionId) &&
           server.waitForLine("Associated: connId " + std::to_string(player.connectionId), 5s);
}

// Answers the pings that arrived, so that the client stays alive; clientTime
// is the client's clock, the one its car updates are stamped with.
void answerPings(Player& player, int32_t clientTime) {
    while (auto ping = player.client->waitFor(gamewire::kPingRequest, 0ms)) {
        const auto body = gamewire::parsePingRequest(ping->bytes);
        if (body) player.client->sendDatagram(gamewire::pong(player.connectionId, body->serverTime, clientTime));
    }
}

// A UDP socket bound to a loopback address of its own (127.0.0.x).
int udpFrom(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return -1;
    return fd;
}

// Small datagrams from four addresses without a connection, at the rate,
// until stop is set or the count is sent.
void sendJunk(uint16_t port, int perSecond, long maxCount, const std::atomic<bool>& stop, std::atomic<long>& sent) {
    std::vector<int> sockets;
    for (int i = 2; i <= 5; ++i) sockets.push_back(udpFrom("127.0.0." + std::to_string(i)));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const uint8_t junk[8] = {200, 1, 2, 3, 4, 5, 6, 7};
    const auto start = Clock::now();
    long count = 0;
    while (!stop && count < maxCount) {
        for (int i = 0; i < 100; ++i, ++count) {
            const int fd = sockets[static_cast<size_t>(count % 4)];
            if (fd >= 0) ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        std::this_thread::sleep_until(start + std::chrono::microseconds(count * 1000000L / perSecond));
    }
    sent = count;
    for (const int fd : sockets)
        if (fd >= 0) ::close(fd);
}

// A drives at 18 updates a second for the time, while junk at the rate (0:
// none) floods the server; the relay batches a second that B received.
double relayBatchesPerSecond(ServerProcess& server, int junkPerSecond, std::chrono::seconds window, long* junkSent) {
    Player a, b;
    EXPECT_TRUE(join(server, a, L"S-driving")) << server.log();
    EXPECT_TRUE(join(server, b, L"S-watching")) << server.log();
    if (::testing::Test::HasFailure()) return 0;
    std::this_thread::sleep_for(300ms);
    b.client->collect(0ms);
    int before = 0;
    for (const auto& message : b.client->received()) before += message.id() == gamewire::kCarBatch;

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread junk;
    if (junkPerSecond > 0)
        junk = std::thread(sendJunk, server.udpPort(), junkPerSecond, junkPerSecond * (window.count() + 1),
                           std::cref(stop), std::ref(sent));
    const auto start = Clock::now();
    uint8_t sequence = 0;
    for (int update = 0; Clock::now() < start + window; ++update) {
        ++sequence;
        const uint32_t clientTime = 1000u + 56u * update;
        a.client->sendDatagram(gamewire::carUpdate(a.connectionId, a.carId, sequence, clientTime, 1));
        b.client->collect(0ms);
        answerPings(a, static_cast<int32_t>(clientTime));
        answerPings(b, static_cast<int32_t>(clientTime));
        std::this_thread::sleep_until(start + std::chrono::microseconds(55555L * (update + 1)));
    }
    stop = true;
    if (junk.joinable()) junk.join();
    if (junkSent) *junkSent = sent;
    b.client->collect(300ms);
    int after = 0;
    for (const auto& message : b.client->received()) after += message.id() == gamewire::kCarBatch;
    return (after - before) / static_cast<double>(window.count());
}

// A sends count latency reports naming B, from two threads on its socket,
// as fast as they go; B's chat lines and the log's growth.
struct ReportFlood {
    int chatLines = 0;
    size_t logGrowth = 0;
    double seconds = 0;
};

// With count 0, a quiet window of quietSeconds instead.
ReportFlood floodLatencyReports(ServerProcess& server, long count, double quietSeconds = 0) {
    Player a, b;
    ReportFlood result;
    EXPECT_TRUE(join(server, a, L"S-reporting")) << server.log();
    EXPECT_TRUE(join(server, b, L"S-victim")) << server.log();
    if (::testing::Test::HasFailure()) return result;
    std::this_thread::sleep_for(300ms);
    const size_t logBefore = server.log().size();
    const Bytes report = Writer().u8(kTimeCheckChat).u16(a.connectionId).u16(b.connectionId).f64(12.5).u8(1).take();
    const auto start = Clock::now();
    auto send = [&](long n) {
        for (long i = 0; i < n; ++i) a.client->sendDatagram(report);
    };
    std::thread second(send, count / 2);
    send(count - count / 2);
    second.join();
    if (count == 0) std::this_thread::sleep_for(std::chrono::duration<double>(quietSeconds));
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(1500ms);  // the last second is summed up
    b.client->collect(300ms);
    for (const auto& message : b.client->received()) result.chatLines += message.id() == gamewire::kChatMessage;
    result.logGrowth = server.log().size() - logBefore;
    return result;
}

}  // namespace

// 30,000 junk datagrams a second for 3 s: far past the 16,650 a second that
// the first 50 of each step can take. The car's relay keeps most of its
// 18 updates a second.
TEST(StrangerFloods, JunkFromAddressesWithoutAConnectionLeavesTheRelayWhole) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    long sent = 0;
    const double batches = relayBatchesPerSecond(server, 30000, 3s, &sent);
    std::printf("junk sent %ld, relay batches %.1f a second\n", sent, batches);
    EXPECT_GE(batches, 13.5) << "of 18 a second\n" << server.log().substr(0, 3000);
    EXPECT_GE(server.count("SocketUDP dropped "), 1);
}

// 100,000 latency reports: B gets at most the chat budget (a burst of 200
// and 10 a second), the log grows by a few kB.
TEST(StrangerFloods, AFloodOfLatencyReportsGetsTheVictimNoMoreThanTheChatBudget) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    const ReportFlood flood = floodLatencyReports(server, 100000);
    std::printf("%.1f s: %d chat lines, log +%zu bytes\n", flood.seconds, flood.chatLines, flood.logGrowth);
    EXPECT_GE(flood.chatLines, 10);
    EXPECT_LE(flood.chatLines, 200 + static_cast<int>(10 * (flood.seconds + 2.0)));
    EXPECT_LT(flood.logGrowth, 100u * 1024u) << server.log().substr(server.log().size() - 3000);
}

// The full figures: 50,000 junk datagrams a second for 10 s at one server,
// none at a second one, in the same session.
TEST(StrangerFloods, DISABLED_MeasureFiftyThousandJunkDatagramsASecond) {
    ServerProcess attacked, control;
    ASSERT_TRUE(attacked.start()) << attacked.log();
    ASSERT_TRUE(control.start()) << control.log();
    const double quiet = relayBatchesPerSecond(control, 0, 10s, nullptr);
    long sent = 0;
    const double flooded = relayBatchesPerSecond(attacked, 50000, 10s, &sent);
    std::printf("control: %.1f relay batches a second; flooded (%ld junk in 10 s): %.1f; late-step lines %d vs %d\n",
                quiet, sent, flooded, attacked.count("Server was running late"),
                control.count("Server was running late"));
    EXPECT_GE(flooded, 15.0);
}

// The full figures: 1.26 M latency reports, against a quiet window of the
// same length on a second server.
TEST(StrangerFloods, DISABLED_MeasureOnePointTwoSixMillionLatencyReports) {
    ServerProcess attacked, control;
    ASSERT_TRUE(attacked.start()) << attacked.log();
    ASSERT_TRUE(control.start()) << control.log();
    const ReportFlood flood = floodLatencyReports(attacked, 1260000);
    const ReportFlood quiet = floodLatencyReports(control, 0, flood.seconds);
    std::printf("flood: %.1f s, %d chat lines to the victim, log +%zu bytes; quiet window: log +%zu bytes\n",
                flood.seconds, flood.chatLines, flood.logGrowth, quiet.logGrowth);
    EXPECT_LE(flood.chatLines, 200 + static_cast<int>(10 * (flood.seconds + 2.0)));
    EXPECT_LT(flood.logGrowth, 100u * 1024u);
}
