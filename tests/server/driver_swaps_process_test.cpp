// A driver swap on the real bvlServer: two scripted clients of one team
// entry join the same car through the handshake (the second sits on the
// first one's car), the driver reports the car in the pit lane, asks for
// the swap with the player command and then executes it. The new driver
// takes the car over with the old client's payload; both get the car's
// balance of performance, the old one the result and the broadcast twice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/joined_player.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;
using gamewire::Writer;

constexpr uint8_t kChatMessage = 43, kLocation = 50, kSwapStates = 71, kExecuteSwap = 72;
constexpr uint8_t kSwapResult = 73, kBopUpdate = 83, kSwapBroadcast = 88, kHandover = 89;

constexpr char kPractice[] =
    R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10}]})";
// One team of three; the third driver never comes.
constexpr char kEntryList[] =
    R"({"entries": [{"drivers": [{"playerID": "S100", "firstName": "Fay", "lastName": "First", "shortName": "FAY"},
                                 {"playerID": "S200", "firstName": "Sid", "lastName": "Second", "shortName": "SID"},
                                 {"playerID": "S300", "firstName": "Tom", "lastName": "Third", "shortName": "TOM"}],
                     "overrideDriverInfo": 1, "raceNumber": 42, "ballastKg": 15, "restrictor": 5}]})";

using Player = JoinedPlayer;

// The text of a chat line, which must be one whole message 43.
std::wstring chatText(const Bytes& m) {
    const auto line = gamewire::parseChatLine(m);
    EXPECT_TRUE(line);
    return line ? line->text : std::wstring();
}

class TeamSwap : public ::testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Options options;
        options.cfgFiles["event.json"] = kPractice;
        options.cfgFiles["entrylist.json"] = kEntryList;
        server = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server->start()) << server->log();
        admit(first, L"S100", L"Fay");
        admit(second, L"S200", L"Sid");
        ASSERT_GE(first.carId, 1001);
        EXPECT_EQ(second.carId, -1) << "the teammate sits on the car without driving it";
        EXPECT_EQ(server->count("New team connection, spawning as spectator on the car"), 1);
    }

    void admit(Player& player, const std::wstring& playerId, const std::wstring& name) {
        gamewire::HandshakeRequest request;
        request.driver.playerID = playerId;
        request.driver.firstName = name;
        joinPlayer(*server, player, request);
    }

    std::wstring command(Player& player, const std::wstring& text) {
        EXPECT_TRUE(player.client->sendFrame(gamewire::chatRequest(text)));
        const auto reply = player.client->waitFor(kChatMessage, 5s);
        return reply ? chatText(reply->bytes) : L"(no reply)";
    }

    // The last message 71 that reached the client, after a short wait.
    Bytes lastStates(Player& player) {
        player.client->collect(200ms);
        Bytes last;
        while (auto m = player.client->waitFor(kSwapStates, 0ms)) last = m->bytes;
        return last;
    }

    std::unique_ptr<ServerProcess> server;
    Player first, second;
};

TEST_F(TeamSwap, InThePitLaneTheCarGoesToTheTeammate) {
    const auto car = static_cast<uint16_t>(first.carId);
    EXPECT_EQ(command(first, L"&swap 2"), L"Swaps only work in the pitlane");
    ASSERT_TRUE(first.client->sendFrame(Writer().u8(kLocation).u16(car).u8(2).take()));
    EXPECT_EQ(command(first, L"&swap 3"), L"Driver isn't connected");
    EXPECT_EQ(command(second, L"&swap 1"), L"Command requires being in control of a car");
    EXPECT_EQ(command(first, L"&swap 2"), L"Trying to hand over car");
    const auto handover = first.client->waitFor(kHandover, 2s);
    ASSERT_TRUE(handover);
    EXPECT_EQ(handover->bytes, Writer().u8(kHandover).u16(car).u8(1).take());

    // Offline and missing drivers first: nothing moves.
    const struct {
        uint8_t driverIndex, result;
    } failures[] = {{2, 3}, {3, 2}};
    for (const auto& f : failures) {
        ASSERT_TRUE(first.client->sendFrame(Writer().u8(kExecuteSwap).u16(car).u8(f.driverIndex).take()));
        const auto result = first.client->waitFor(kSwapResult, 5s);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->bytes, Writer().u8(kSwapResult).u8(f.result).take());
    }

    const Bytes request = Writer().u8(kExecuteSwap).u16(car).u8(1).u32(0x01020304).u8(9).take();
    ASSERT_TRUE(first.client->sendFrame(request));
    const auto result = first.client->waitFor(kSwapResult, 5s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bytes, Writer().u8(kSwapResult).u8(0).take());

    const auto payload = second.client->waitFor(kExecuteSwap, 5s);
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->bytes.size(), request.size() + 4) << "the request and the clock offset difference";
    EXPECT_TRUE(std::equal(request.begin(), request.end(), payload->bytes.begin()));

    const Bytes bop = Writer().u8(kBopUpdate).u16(car).i16(15).f32(0.05f).take();
    for (Player* p : {&first, &second}) {
        const auto update = p->client->waitFor(kBopUpdate, 5s);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->bytes, bop);
    }
    const Bytes broadcast = Writer().u8(kSwapBroadcast).u16(car).u8(1).take();
    first.client->collect(300ms);
    second.client->collect(0ms);
    int toFirst = 0, toSecond = 0;
    while (auto m = first.client->waitFor(kSwapBroadcast, 0ms)) toFirst += m->bytes == broadcast;
    while (auto m = second.client->waitFor(kSwapBroadcast, 0ms)) toSecond += m->bytes == broadcast;
    EXPECT_EQ(toFirst, 2);
    EXPECT_EQ(toSecond, 1);
    EXPECT_FALSE(second.client->waitFor(kSwapResult, 0ms)) << "the result is the sender's";
    EXPECT_EQ(lastStates(first), Writer().u8(kSwapStates).u16(car).u8(3).u8(2).u8(5).u8(1).take())
        << "the old driver on the car, the new one driving, the third not there";

    // The car now listens to the new driver.
    EXPECT_EQ(command(first, L"&swap 2"), L"Command requires being in control of a car");
    EXPECT_TRUE(server->waitForLine("Executing driver swap for carId " + std::to_string(car) + " (FAY|", 5s));
}

}  // namespace
