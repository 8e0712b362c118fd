// The real bvlServer with a player racing at 18 Hz and a watcher counting
// his car's records in the relay, while someone else uses the player's UDP
// address: a device behind the same address that sends associations from
// another port, a datagram with the player's address stamped far in the
// future, an admitted player who asks for a car's info on and on. The
// player's car must keep coming to the watcher, and nobody else may take
// his relays or drive his car.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/joined_player.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gamewire::Bytes;
using gamewire::Reader;
using gamewire::Writer;

constexpr uint8_t kCarBatch = 57, kCarInfoRequest = 34, kCarInfo = 35, kPing = 20;
constexpr int16_t kPlayerDelta = 111, kIntruderDelta = -999;
constexpr auto kUpdateInterval = 55ms;  // 18 Hz
constexpr size_t kRecordBytes = 63;

gamewire::HandshakeRequest request(const std::wstring& playerId, int32_t raceNumber) {
    gamewire::HandshakeRequest r;
    r.driver.playerID = playerId;
    r.driver.firstName = L"Trust";
    r.driver.lastName = L"Test";
    r.car.raceNumber = raceNumber;
    return r;
}

// The records of a message 57 (a count, then 63 bytes each): car id and
// delta, the record's last two bytes.
struct Record {
    uint16_t carId;
    int16_t delta;
};
std::vector<Record> batchRecords(const Bytes& datagram) {
    std::vector<Record> records;
    if (datagram.size() < 2 || datagram[0] != kCarBatch) return records;
    const size_t count = datagram[1];
    if (datagram.size() != 2 + count * kRecordBytes) return records;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* record = datagram.data() + 2 + i * kRecordBytes;
        records.push_back({static_cast<uint16_t>(record[0] | record[1] << 8),
                           static_cast<int16_t>(record[61] | record[62] << 8)});
    }
    return records;
}

class DatagramTrust : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ServerProcess>();
        ASSERT_TRUE(server->start()) << server->log();
        joinPlayer(*server, player, request(L"S76561198000000001", 1));
        joinPlayer(*server, watcher, request(L"S76561198000000002", 2));
        ASSERT_GE(player.carId, 0);
        joinedAt = Clock::now();
    }

    // The player's own clock: the server sets it to 0 when it admits him.
    uint32_t playerTime() const {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - joinedAt).count());
    }
    Bytes playerUpdate(int16_t delta = kPlayerDelta) {
        return gamewire::carUpdate(player.connectionId, static_cast<uint16_t>(player.carId), ++sequence, playerTime(),
                                   delta);
    }

    // Races the player for whole seconds, sending from `from` (his own
    // client unless told), with `between` run after each update; the
    // player's records the watcher got in each second, and every record
    // with the intruder's mark.
    struct Seen {
        std::vector<int> perSecond;
        int intruderRecords = 0;
    };
    Seen race(int seconds, const std::function<void()>& between = {}, ScriptedGameClient* from = nullptr) {
        Seen seen;
        ScriptedGameClient& sender = from ? *from : *player.client;
        size_t read = watcher.client->collect(0ms).size();
        for (int second = 0; second < seconds; ++second) {
            const auto end = Clock::now() + 1s;
            int records = 0;
            auto next = Clock::now();
            while (Clock::now() < end) {
                if (Clock::now() >= next) {
                    EXPECT_TRUE(sender.sendDatagram(playerUpdate()));
                    if (between) between();
                    next += kUpdateInterval;
                }
                const auto& received = watcher.client->collect(2ms);
                for (; read < received.size(); ++read) {
                    // The watcher answers its pings, as a game client does.
                    if (const auto ping = gamewire::parsePingRequest(received[read].bytes)) {
                        EXPECT_TRUE(watcher.client->sendDatagram(
                            gamewire::pong(watcher.connectionId, ping->serverTime, static_cast<int32_t>(playerTime()))));
                    }
                    for (const Record& r : batchRecords(received[read].bytes)) {
                        if (r.carId != player.carId) continue;
                        if (r.delta == kPlayerDelta) ++records;
                        if (r.delta == kIntruderDelta) ++seen.intruderRecords;
                    }
                }
            }
            seen.perSecond.push_back(records);
        }
        return seen;
    }

    std::unique_ptr<ServerProcess> server;
    JoinedPlayer player, watcher;
    Clock::time_point joinedAt;
    uint8_t sequence = 0;
};

std::string counts(const std::vector<int>& perSecond) {
    std::string text;
    for (const int n : perSecond) text += std::to_string(n) + " ";
    return text;
}

TEST_F(DatagramTrust, AssociationsFromAnotherPortOfThePlayersAddressTakeNothingWhileHeRaces) {
    const Seen control = race(1);
    ASSERT_GE(control.perSecond[0], 17) << server->log();

    // Another socket of the same host names every connection id, then
    // sends car updates of the player's car.
    ScriptedGameClient intruder(server->tcpPort(), server->udpPort());
    uint16_t nextId = 0;
    const Seen attacked = race(3, [&] {
        for (int i = 0; i < 4 && nextId < 64; ++i) EXPECT_TRUE(intruder.associate(nextId++));
        EXPECT_TRUE(intruder.sendDatagram(gamewire::carUpdate(player.connectionId, static_cast<uint16_t>(player.carId),
                                                              ++sequence, playerTime() + 1, kIntruderDelta)));
    });
    ASSERT_EQ(nextId, 64);
    for (const int n : attacked.perSecond) EXPECT_GE(n, 17) << counts(attacked.perSecond) << server->log();
    EXPECT_EQ(attacked.intruderRecords, 0);
    for (const auto& message : intruder.collect(200ms))
        EXPECT_TRUE(message.id() != kCarBatch && message.id() != kPing) << int(message.id());
    EXPECT_TRUE(server->waitForLine("association of connection " + std::to_string(player.connectionId), 3s));

    // The player's port changes after 5 s of silence (a NAT that rebound
    // it): his association from the new port is taken at once.
    std::this_thread::sleep_for(5s);
    ScriptedGameClient rebound(server->tcpPort(), server->udpPort());
    const auto asked = Clock::now();
    ASSERT_TRUE(rebound.associate(player.connectionId));
    ASSERT_TRUE(rebound.waitFor(kPing, 3s)) << server->log();
    EXPECT_LT(Clock::now() - asked, 1500ms) << "a ping within a second of the association";
    const Seen after = race(1, {}, &rebound);
    EXPECT_GE(after.perSecond[0], 17) << server->log();
}

TEST_F(DatagramTrust, ACarUpdateStampedFarInTheFutureDoesNotFreezeTheCar) {
    ASSERT_GE(race(1).perSecond[0], 17) << server->log();
    // From the player's own address and port, as a forged source sends it.
    ASSERT_TRUE(player.client->sendDatagram(gamewire::carUpdate(
        player.connectionId, static_cast<uint16_t>(player.carId), ++sequence, 0x7FFFFF00u, kIntruderDelta)));
    const Seen after = race(2);
    for (const int n : after.perSecond) EXPECT_GE(n, 17) << counts(after.perSecond) << server->log();
    EXPECT_EQ(after.intruderRecords, 0);
    EXPECT_EQ(server->count("Dropped outdated car_update paket"), 0);
    EXPECT_EQ(server->count("Dropped car update of connection " + std::to_string(player.connectionId)), 1);
}

TEST_F(DatagramTrust, CarInfoRequestsOnAndOnGetAFewAnswersASecond) {
    // The watcher asks for the player's car as fast as it can, for 3 s.
    const Bytes ask = Writer().u8(kCarInfoRequest).u16(static_cast<uint16_t>(player.carId)).u16(watcher.connectionId).take();
    const auto end = Clock::now() + 3s;
    int sent = 0;
    while (Clock::now() < end && sent < 300000) {
        for (int i = 0; i < 100; ++i) sent += watcher.client->sendDatagram(ask);
        std::this_thread::sleep_for(1ms);
    }
    int answers = 0;
    for (const auto& message : watcher.client->collect(500ms)) answers += message.id() == kCarInfo;
    EXPECT_GT(sent, 10000);
    EXPECT_GE(answers, 1);
    EXPECT_LE(answers, 4 + 3 * 2 + 2) << "the burst, then two a second";
    EXPECT_FALSE(watcher.client->serverClosed()) << "a datagram never costs the connection";
    EXPECT_TRUE(server->waitForLine("asks for the info of car " + std::to_string(player.carId), 3s));
    EXPECT_LE(server->count("requests not answered"), 4) << "told once a second";
}

}  // namespace
