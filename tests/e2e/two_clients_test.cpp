// Two scripted game clients on the real bvlServer, admitted through the
// handshake: each sees the other drive, lap and chat, and the car of one
// that leaves disappears for the other. Then the datagrams that need no
// connection (echo, reachability, LAN discovery), and a third client that
// tries to drive another's car and skew another's clock. (On loopback every
// client is the same host; the rule that an association must come from the
// TCP peer's address is tested in-process with other hosts.)
//
// This file sends to the LAN discovery port: RESOURCE_LOCK lan_discovery_port
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "core/platform/net.h"
#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Admitted = gamewire::AcceptHead;
using gamewire::batchCars;
using gamewire::Bytes;
using gamewire::carUpdate;
using gamewire::Reader;
using gamewire::Writer;

constexpr uint8_t kAccepted = 11, kDisconnect = 16, kAssociate = 19, kPong = 22, kEcho = 23, kCarUpdate = 30;
constexpr uint8_t kSplit = 32, kLap = 33, kCarLeft = 36, kSessionState = 40, kChatRequest = 42, kChat = 43;
constexpr uint8_t kCarSystem = 46, kBatch = 57, kSplitRelay = 58, kLapRelay = 59, kReachability = 95;
constexpr uint8_t kLanRequest = 191, kLanReply = 192;
constexpr uint16_t kLanPort = 8999;

constexpr char kPracticeWeekend[] =
    R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10}]})";

// The server runs the GT4 group, so the clients choose a GT4 car.
constexpr uint8_t kGt4CarModel = 50;

class TwoClients : public ::testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Options options;
        options.cfgFiles["event.json"] = kPracticeWeekend;
        options.cfgFiles["settings.json"] = R"({"serverName": "Loopback Cup", "carGroup": "GT4"})";
        server = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server->start()) << server->log();
        a = std::make_unique<ScriptedGameClient>(server->tcpPort(), server->udpPort());
        b = std::make_unique<ScriptedGameClient>(server->tcpPort(), server->udpPort());
        admit(*a, L"S76561198000000001", L"Ayrton", L"Alesi", 11, idA);
        admit(*b, L"S76561198000000002", L"Bruno", L"Berger", 22, idB);
    }

    void admit(ScriptedGameClient& client, const std::wstring& playerId, const std::wstring& first,
               const std::wstring& last, int32_t raceNumber, Admitted& out) {
        gamewire::HandshakeRequest request;
        request.driver.playerID = playerId;
        request.driver.firstName = first;
        request.driver.lastName = last;
        request.car.raceNumber = raceNumber;
        request.car.carModelType = kGt4CarModel;
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.sendHandshake(request));
        const auto accept = client.waitFor(kAccepted, 5s);
        ASSERT_TRUE(accept) << server->log();
        const auto admitted = gamewire::parseAcceptHead(accept->bytes);
        ASSERT_TRUE(admitted);
        ASSERT_GE(admitted->carId, 1001);
        out = *admitted;
        const int associated = server->count("Associated: connId");
        ASSERT_TRUE(client.associate(out.connectionId));
        ASSERT_TRUE(server->waitForLine("Associated: connId " + std::to_string(out.connectionId), 5s,
                                        1))
            << server->log();
        ASSERT_EQ(server->count("Associated: connId"), associated + 1);
    }

    std::vector<Bytes> all(ScriptedGameClient& client, uint8_t id, std::chrono::milliseconds wait = 300ms) {
        std::vector<Bytes> found;
        client.collect(wait);
        while (auto message = client.waitFor(id, 0ms)) found.push_back(message->bytes);
        return found;
    }

    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<ScriptedGameClient> a, b;
    Admitted idA, idB;
};

TEST_F(TwoClients, SeeEachOtherDriveLapAndChat) {
    const uint16_t carA = static_cast<uint16_t>(idA.carId);
    const uint16_t carB = static_cast<uint16_t>(idB.carId);

    // The first pong after the association brings the session state.
    ASSERT_TRUE(a->sendDatagram(Writer().u8(kPong).u16(idA.connectionId).i32(0).i32(0).take()));
    EXPECT_TRUE(a->waitFor(kSessionState, 3s)) << server->log();

    // Car updates: each sees the other's car and never its own.
    for (uint8_t seq = 1; seq <= 5; ++seq) {
        ASSERT_TRUE(a->sendDatagram(carUpdate(idA.connectionId, carA, seq, 100u * seq, 111)));
        ASSERT_TRUE(b->sendDatagram(carUpdate(idB.connectionId, carB, seq, 100u * seq, 222)));
        std::this_thread::sleep_for(10ms);
    }
    const auto forA = all(*a, kBatch);
    const auto forB = all(*b, kBatch, 0ms);
    ASSERT_FALSE(forA.empty()) << server->log();
    ASSERT_FALSE(forB.empty());
    for (const Bytes& datagram : forA) EXPECT_EQ(batchCars(datagram), std::optional(std::vector<uint16_t>{carB}));
    for (const Bytes& datagram : forB) EXPECT_EQ(batchCars(datagram), std::optional(std::vector<uint16_t>{carA}));

    // A split and a lap of A reach B.
    ASSERT_TRUE(a->sendFrame(Writer().u8(kSplit).i32(31000).u8(0).i32(60000).u16(0).take()));
    const auto split = b->waitFor(kSplitRelay, 3s);
    ASSERT_TRUE(split) << server->log();
    Reader s(split->bytes);
    s.u8();
    EXPECT_EQ(s.u16(), carA);
    ASSERT_EQ(s.u8(), 1);
    EXPECT_EQ(s.i32(), 31000);
    ASSERT_TRUE(a->sendFrame(Writer().u8(kLap).i32(93000).i32(93000).u8(30).u16(0).u8(0).take()));
    const auto lap = b->waitFor(kLapRelay, 3s);
    ASSERT_TRUE(lap) << server->log();
    Reader l(lap->bytes);
    l.u8();
    EXPECT_EQ(l.u16(), carA);
    EXPECT_EQ(l.i32(), 93000);
    EXPECT_EQ(l.u8(), 30);

    // A lap flagged as after the session is ignored.
    ASSERT_TRUE(a->sendFrame(Writer().u8(kLap).i32(91000).i32(190000).u8(20).u16(0x0400).u8(0).take()));
    EXPECT_TRUE(server->waitForLine("Received lap with isSessionOver flag; will ignore it", 3s));
    EXPECT_TRUE(all(*b, kLapRelay).empty());

    // The car system word (after the 46 that told b of a's car on admission).
    all(*b, kCarSystem, 0ms);
    ASSERT_TRUE(a->sendFrame(Writer().u8(kCarSystem).u16(carA).u32(0x21).u32(0x7).take()));
    const auto system = b->waitFor(kCarSystem, 3s);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->bytes, Writer().u8(kCarSystem).u16(carA).u32(0x21).u32(0x7).take());

    // Chat: upper-cased name, the sender's own time, to both.
    ASSERT_TRUE(b->sendFrame(Writer().u8(kChatRequest).wide(L"gg wp").i32(424242).take()));
    for (ScriptedGameClient* client : {a.get(), b.get()}) {
        const auto line = client->waitFor(kChat, 3s);
        ASSERT_TRUE(line) << server->log();
        Reader c(line->bytes);
        c.u8();
        EXPECT_EQ(c.wide(), L"BRUNO BERGER");
        EXPECT_EQ(c.wide(), L"gg wp");
        EXPECT_EQ(c.i32(), 424242);
        EXPECT_EQ(c.u8(), 0);
        EXPECT_EQ(c.remaining(), 0u);
    }
    ASSERT_TRUE(b->sendFrame(Writer().u8(kChatRequest).wide(L"50% off").i32(1).take()));
    EXPECT_TRUE(all(*a, kChat).empty());
    EXPECT_EQ(server->count("50%"), 0);

    // A leaves: B is told that its car is gone.
    ASSERT_TRUE(a->sendFrame(Bytes{kDisconnect}));
    const auto left = b->waitFor(kCarLeft, 5s);
    ASSERT_TRUE(left) << server->log();
    EXPECT_EQ(left->bytes, Writer().u8(kCarLeft).u16(carA).take());
}

TEST_F(TwoClients, DatagramsWithoutAConnectionAreAnsweredAsTheyShouldBe) {
    ScriptedGameClient stranger(server->tcpPort(), server->udpPort());
    const Bytes echo7 = Writer().u8(kEcho).f32(3.5f).u16(77).take();
    ASSERT_TRUE(stranger.sendDatagram(echo7));
    const auto echoed = stranger.waitFor(kEcho, 3s);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->bytes, echo7);
    ASSERT_TRUE(stranger.sendDatagram(Bytes(echo7.begin(), echo7.begin() + 5)));
    ASSERT_TRUE(stranger.sendDatagram(Writer().u8(kReachability).u16(3).bytes({'x', 'y', 'z'}).take()));
    stranger.collect(300ms);
    EXPECT_EQ(stranger.received().size(), 1u) << "neither the short echo nor the reachability check is answered";

    // LAN discovery: kind 72 is answered with the server's card, 71 is not.
    // Every server of the tests running beside this one binds the LAN port
    // too, and the system hands a unicast datagram to the newest of them,
    // which can be a server that outlives this test. The requests are
    // broadcast on loopback, as a game client looking for servers does, so
    // every server there gets them; only the card naming this server's TCP
    // port counts. A round that got no card of ours (another test's flood of
    // requests can use up the replies a source gets in a second) is sent
    // again with a new nonce.
    const SocketHandle lan = net::openUdp();
    ASSERT_NE(lan, net::kInvalidSocket);
    ASSERT_EQ(net::bindAnyAddress(lan, 0), 0);
    net::setNonBlocking(lan, true);
    const bool broadcast = net::setBroadcast(lan);
    const SocketAddress everyServer =
        broadcast ? makeSocketAddress(L"127.255.255.255", kLanPort) : loopback(kLanPort);
    const Bytes card = Writer().wide(L"Loopback Cup").u8(2).u8(0).u16(server->tcpPort()).take();
    const auto contains = [](const Bytes& haystack, const Bytes& needle) {
        return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
    };
    bool answered = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int32_t nonce = 123456789; !answered && std::chrono::steady_clock::now() < deadline; ++nonce) {
        const Bytes ask71 = Writer().u8(kLanRequest).u8(71).i32(5).take();
        const Bytes ask72 = Writer().u8(kLanRequest).u8(72).i32(nonce).take();
        ASSERT_EQ(net::sendTo(lan, ask71.data(), static_cast<int>(ask71.size()), everyServer), 6);
        ASSERT_EQ(net::sendTo(lan, ask72.data(), static_cast<int>(ask72.size()), everyServer), 6);
        std::this_thread::sleep_for(300ms);
        const Bytes expected = Writer()
                                   .u8(kLanReply)
                                   .wide(L"Loopback Cup")
                                   .u8(2)
                                   .u8(0)
                                   .u16(server->tcpPort())
                                   .i32(nonce)
                                   .u8(7)
                                   .take();
        const Bytes answerTo71 = Writer().bytes(card).i32(5).take();
        for (;;) {
            uint8_t buffer[2048];
            SocketAddress from{};
            const int n = receiveDatagram(lan, buffer, sizeof buffer, from);
            if (n <= 0) break;
            const Bytes reply(buffer, buffer + n);
            // A card of an earlier round that came late is neither.
            if (reply == expected) answered = true;
            EXPECT_FALSE(contains(reply, answerTo71)) << "kind 71 was answered\n" << server->log();
        }
    }
    net::closeSocket(lan);
    EXPECT_TRUE(answered) << server->log();
}

TEST_F(TwoClients, AThirdClientCannotDriveAnothersCarOrSkewItsClock) {
    const uint16_t carA = static_cast<uint16_t>(idA.carId);
    ScriptedGameClient c(server->tcpPort(), server->udpPort());
    Admitted idC;
    admit(c, L"S76561198000000003", L"Carla", L"Cheever", 33, idC);

    // Driving A's car: by A's connection id, and by C's own id naming A's car.
    ASSERT_TRUE(c.sendDatagram(carUpdate(idA.connectionId, carA, 1, 500, 333)));
    ASSERT_TRUE(c.sendDatagram(carUpdate(idC.connectionId, carA, 1, 500, 333)));
    EXPECT_TRUE(server->waitForLine("Ignoring BVP_CAR_UPDATE from connection " + std::to_string(idA.connectionId), 3s));
    EXPECT_TRUE(server->waitForLine("Received car update for a different car, connectionId " +
                                        std::to_string(idC.connectionId) + ". Expected: " +
                                        std::to_string(idC.carId) + " Received: " + std::to_string(carA),
                                    3s));
    EXPECT_TRUE(all(*b, kBatch).empty()) << "no state of A's car was relayed";

    // Skewing A's clock with a pong in A's name. The session flow sends its
    // session states to every client, B too; a new clock reference would
    // bring one to A alone.
    all(*a, kSessionState, 0ms);
    all(*b, kSessionState, 0ms);
    ASSERT_TRUE(c.sendDatagram(Writer().u8(kPong).u16(idA.connectionId).i32(0).i32(99999).take()));
    EXPECT_TRUE(server->waitForLine("Received PONG_PHYSICS with invalid connectionId " +
                                        std::to_string(idA.connectionId),
                                    3s));
    const size_t statesForA = all(*a, kSessionState).size();
    EXPECT_EQ(statesForA, all(*b, kSessionState, 0ms).size()) << "A took no new clock reference";

    // A itself is still heard.
    ASSERT_TRUE(a->sendDatagram(carUpdate(idA.connectionId, carA, 2, 600, 111)));
    const auto seen = b->waitFor(kBatch, 3s);
    ASSERT_TRUE(seen) << server->log();
    EXPECT_EQ(batchCars(seen->bytes), std::optional(std::vector<uint16_t>{carA}));
}

}  // namespace
