// The real bvlServer under floods from one admitted client while a second,
// normal client races beside it: laps and splits, chat lines, wrong
// passwords in handshakes. Each flood is bounded in count and time and
// stops when the server closes the flooder. The server must keep the
// normal client, send it little, and keep its log small.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/joined_player.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gamewire::Bytes;
using gamewire::Writer;

constexpr uint8_t kSplit = 32, kLap = 33;
constexpr size_t kMiB = 1024 * 1024;

gamewire::HandshakeRequest request(const std::wstring& playerId, int32_t raceNumber,
                                   const std::wstring& password = L"") {
    gamewire::HandshakeRequest r;
    r.password = password;
    r.driver.playerID = playerId;
    r.driver.firstName = L"Flood";
    r.driver.lastName = L"Test";
    r.car.raceNumber = raceNumber;
    return r;
}

size_t bytesReceived(const ScriptedGameClient& client) {
    size_t total = 0;
    for (const auto& m : client.received()) total += m.bytes.size() + 2;
    return total;
}

class ClientFloods : public ::testing::Test {
protected:
    void start(ServerProcess::Options options = {}) {
        server = std::make_unique<ServerProcess>(std::move(options));
        ASSERT_TRUE(server->start()) << server->log();
    }
    size_t logSize() const { return std::filesystem::file_size(server->folder() / "log/server.log"); }

    // Sends the message over and over, in writes of `perWrite`, until
    // `count` were sent, `limit` has passed or the server closed the
    // flooder; the normal client reads between the writes unless told not
    // to. The number of messages sent.
    int flood(JoinedPlayer& flooder, const std::vector<Bytes>& messages, int count, int perWrite,
              std::chrono::seconds limit, ScriptedGameClient* reader) {
        Bytes chunk;
        for (int i = 0; i < perWrite; ++i) {
            const Bytes framed = gamewire::frame(messages[i % messages.size()]);
            chunk.insert(chunk.end(), framed.begin(), framed.end());
        }
        const auto end = Clock::now() + limit;
        int sent = 0;
        while (sent < count && Clock::now() < end) {
            if (!flooder.client->sendRaw(chunk)) break;
            sent += perWrite;
            if (reader) reader->collect(0ms);
        }
        return sent;
    }

    std::unique_ptr<ServerProcess> server;
    JoinedPlayer flooder, normal;
};

TEST_F(ClientFloods, ALapFloodCostsTheNormalClientAndTheLogLittle) {
    start();
    joinPlayer(*server, normal, request(L"S76561198000000001", 1));
    joinPlayer(*server, flooder, request(L"S76561198000000002", 2));
    normal.client->collect(300ms);
    const size_t receivedBefore = bytesReceived(*normal.client);
    const size_t logBefore = logSize();

    // A split of index 0 and a lap, over and over.
    const std::vector<Bytes> pair = {Writer().u8(kSplit).i32(30000).u8(0).i32(1000).u16(0).take(),
                                     Writer().u8(kLap).i32(61000).i32(2000).u8(40).u16(0).u8(0).take()};
    const int sent = flood(flooder, pair, 200000, 2000, 10s, normal.client.get());
    // Past the budget's burst and the 10,000 drops that end the connection:
    // what follows is the flood's doing, however soon the server cut it off.
    EXPECT_GE(sent, 12000);

    EXPECT_TRUE(server->waitForLine("keeps sending far more messages than a game client does", 10s)) << sent;
    EXPECT_TRUE(flooder.client->waitForServerClose(5s));
    EXPECT_FALSE(normal.client->waitForServerClose(500ms)) << "the normal client stays";
    normal.client->collect(300ms);
    EXPECT_LT(bytesReceived(*normal.client) - receivedBefore, kMiB);
    EXPECT_LT(logSize() - logBefore, kMiB);
    EXPECT_LE(server->count("New laptime"), 100);
}

TEST_F(ClientFloods, AChatFloodLeavesAClientThatDoesNotReadConnected) {
    start();
    joinPlayer(*server, normal, request(L"S76561198000000001", 1));
    joinPlayer(*server, flooder, request(L"S76561198000000002", 2));
    const size_t logBefore = logSize();

    // The normal client reads nothing while the flood lasts.
    const std::vector<Bytes> line = {gamewire::chatRequest(L"spam spam spam spam spam spam spam spam")};
    const int sent = flood(flooder, line, 100000, 1000, 5s, nullptr);
    EXPECT_GT(sent, 10000);
    EXPECT_TRUE(server->waitForLine("keeps sending far more messages than a game client does", 10s)) << sent;

    EXPECT_FALSE(normal.client->waitForServerClose(1s)) << "the normal client stays";
    size_t chatLines = 0;
    for (const auto& m : normal.client->received()) chatLines += m.id() == gamewire::kChatMessage;
    EXPECT_GT(chatLines, 0u);
    EXPECT_LE(chatLines, 400u);
    EXPECT_LT(logSize() - logBefore, kMiB);
    EXPECT_LE(server->count("CHAT FLOOD TEST: spam"), 100);
}

// A player who reconnects thirty times, each time sending as many chat
// lines as one connection's log allowance holds: the server writes no more
// of them than the allowance of the clients behind one address (eight
// clients' burst and rate), where each reconnect without it would have
// brought its own forty lines, and sums up the rest in a line of the
// address.
TEST_F(ClientFloods, AClientThatKeepsReconnectingGetsNoFreshLogAllowance) {
    start();
    constexpr int kReconnects = 30;
    constexpr int kLinesPerConnection = 40;  // one connection's burst
    constexpr int kPlayersPerAddress = 8;
    const Bytes line = gamewire::frame(gamewire::chatRequest(L"line of a reconnecting client"));
    Bytes lines;
    for (int i = 0; i < kLinesPerConnection; ++i) lines.insert(lines.end(), line.begin(), line.end());
    const auto start = Clock::now();
    for (int i = 0; i < kReconnects; ++i) {
        ScriptedGameClient client(server->tcpPort(), server->udpPort());
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.sendHandshake(request(L"S76561198000000003", 3)));
        ASSERT_TRUE(client.waitFor(gamewire::kConnectionAccepted, 5s)) << "reconnect " << i << "\n" << server->log();
        ASSERT_TRUE(client.sendRaw(lines));
        // Every line was handled once the client has them all back.
        ASSERT_TRUE(waitUntil(
            [&] {
                client.collect(5ms);
                return std::count_if(client.received().begin(), client.received().end(), [](const auto& m) {
                           return m.id() == gamewire::kChatMessage;
                       }) == kLinesPerConnection;
            },
            5s))
            << "reconnect " << i;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const int logged = server->count("CHAT FLOOD TEST: line of a reconnecting client");
    EXPECT_GE(logged, kLinesPerConnection);
    EXPECT_LE(logged, kPlayersPerAddress * (kLinesPerConnection + static_cast<int>(4 * (seconds + 1))))
        << "of " << kReconnects * kLinesPerConnection << " in " << seconds << " s";
    EXPECT_LT(kPlayersPerAddress * (kLinesPerConnection + static_cast<int>(4 * (seconds + 1))),
              kReconnects * kLinesPerConnection)
        << "too slow a run to tell the allowance of the address from the connections' own";
    EXPECT_TRUE(server->waitForLine("log lines of their clients were left out", 5s)) << "the rest is summed up";
}

TEST_F(ClientFloods, WrongHandshakePasswordsFromOneAddressAreCheckedOnlyNowAndThen) {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"password": "drive"})";
    start(options);

    // As many wrong handshakes as 6 s allow, at most 1000.
    const auto end = Clock::now() + 6s;
    int tries = 0, refused = 0;
    while (tries < 1000 && Clock::now() < end) {
        ScriptedGameClient guesser(server->tcpPort(), server->udpPort());
        ASSERT_TRUE(guesser.connect());
        ASSERT_TRUE(guesser.sendHandshake(request(L"S76561198000000009", 9, L"guess" + std::to_wstring(tries))));
        ++tries;
        const auto reply = guesser.waitFor(gamewire::kConnectionRejected, 5s);
        if (reply && gamewire::parseReject(reply->bytes) == gamewire::Reject{6, 0, 0, 0}) ++refused;
    }
    EXPECT_EQ(refused, tries) << "every try is answered as a wrong password";
    EXPECT_GT(tries, 50);
    const int checked = server->count("rejecting new connection: wrong password");
    EXPECT_LT(checked, 20) << "of " << tries;
    EXPECT_GE(server->count("password not checked after"), 1);
    EXPECT_LE(server->count("password not checked after"), 8) << "once a second";
    EXPECT_EQ(server->count("guess"), 0);

    // The right password is taken once the wait has passed; tries during
    // the wait neither count nor lengthen it.
    const auto deadline = Clock::now() + 40s;
    bool admitted = false;
    while (!admitted && Clock::now() < deadline) {
        ScriptedGameClient driver(server->tcpPort(), server->udpPort());
        ASSERT_TRUE(driver.connect());
        ASSERT_TRUE(driver.sendHandshake(request(L"S76561198000000001", 1, L"drive")));
        admitted = driver.waitFor(gamewire::kConnectionAccepted, 2s).has_value();
        if (!admitted) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(admitted) << server->log();
    EXPECT_EQ(server->count("rejecting new connection: wrong password"), checked);
}

}  // namespace
