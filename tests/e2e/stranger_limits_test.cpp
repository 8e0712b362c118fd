// What strangers can make the real bvlServer spend: idle sockets take no
// game slot, unfinished huge frames cost little memory and no late steps, a
// burst of connects completes at once, connection ids and car ids that wrap
// skip the ids in use, associations for unknown ids cost little log,
// connections reset before the server asked for their peer draw from their
// own address's log budget, strangers who join and leave stay out of the
// results and the players' race numbers, a flood of LAN discovery requests
// gets a few replies a second, and under a descriptor limit of 1,024 idle
// sockets make room for a newcomer.
//
// ctest COST 60
// This file sends to the LAN discovery port: RESOURCE_LOCK lan_discovery_port
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/net.h"
#include "tests/support/dump_text.h"
#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gamewire::Bytes;
using gamewire::Writer;

constexpr uint8_t kLanRequest = 191, kLanReply = 192;
constexpr uint16_t kLanPort = 8999;

std::optional<gamewire::AcceptHead> handshake(ScriptedGameClient& client, const gamewire::HandshakeRequest& request,
                                              std::chrono::milliseconds wait = 5s) {
    if (!client.connect() || !client.sendHandshake(request)) return std::nullopt;
    const auto accept = client.waitFor(gamewire::kConnectionAccepted, wait);
    if (!accept) return std::nullopt;
    return gamewire::parseAcceptHead(accept->bytes);
}

gamewire::HandshakeRequest request(const std::wstring& playerId, const std::wstring& password = L"") {
    gamewire::HandshakeRequest r;
    r.driver.playerID = playerId;
    r.password = password;
    return r;
}

std::string tail(const std::string& log) { return log.size() > 4000 ? log.substr(log.size() - 4000) : log; }

// Answers every ping the client has received so far with a pong, so that a
// client kept alive through a long test is not dropped as silent.
void answerPings(ScriptedGameClient& client, uint16_t connectionId) {
    while (auto ping = client.waitFor(gamewire::kPingRequest, 0ms)) {
        const auto body = gamewire::parsePingRequest(ping->bytes);
        if (body) client.sendDatagram(gamewire::pong(connectionId, body->serverTime, 0));
    }
}

SocketHandle connectedSocket(uint16_t port) {
    const SocketHandle socket = net::openTcp();
    if (net::connectWithin(socket, loopback(port), 2000) != 0) {
        net::closeSocket(socket);
        return net::kInvalidSocket;
    }
    return socket;
}

// Ten sockets that say nothing, each replaced by a fresh one every second,
// while a spectator and a driver of the entry list join a server with ten
// connections.
TEST(StrangerLimits, IdleSocketsRenewedEverySecondLockNobodyOut) {
    ServerProcess::Options options;
    options.configurationMembers = R"("maxConnections": 10)";
    options.cfgFiles["settings.json"] = R"({"spectatorPassword": "watch"})";
    options.cfgFiles["entrylist.json"] =
        R"({"entries": [{"drivers": [{"playerID": "S-entry"}], "forcedCarModel": -1}], "forceEntryList": 0})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    std::vector<SocketHandle> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(connectedSocket(server.tcpPort()));
    std::this_thread::sleep_for(300ms);
    // One round of renewal before the joins, so that the idle sockets are
    // both old and new ones.
    for (int i = 0; i < 5; ++i) {
        net::closeSocket(idle[i]);
        idle[i] = connectedSocket(server.tcpPort());
    }
    ScriptedGameClient spectator(server.tcpPort(), server.udpPort());
    const auto watching = handshake(spectator, request(L"S-watch", L"watch"));
    ASSERT_TRUE(watching) << server.log();
    EXPECT_EQ(watching->carId, -1);
    for (auto& socket : idle) {
        net::closeSocket(socket);
        socket = connectedSocket(server.tcpPort());
    }
    ScriptedGameClient driver(server.tcpPort(), server.udpPort());
    const auto driving = handshake(driver, request(L"S-entry"));
    ASSERT_TRUE(driving) << server.log();
    EXPECT_GE(driving->carId, 1001);
    for (SocketHandle socket : idle) net::closeSocket(socket);
    EXPECT_EQ(server.count("maxConnections slots exceeded"), 0);
    EXPECT_EQ(server.count("server is full"), 0);
}

// 400 connections, each announcing a frame that an admitted connection
// could take (640 KiB) and sending what the socket takes of it: each is
// closed after its first read, with no more than one read of it held, and a
// client that joins meanwhile is admitted within a second. (The memory and
// the late steps of this attack are measured on a Release build: under the
// sanitizers the allocator's own bookkeeping outweighs what is measured.)
TEST(StrangerLimits, UnfinishedHugeFramesAreClosedAtOnceAndLockNobodyOut) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();

    constexpr uint32_t kFrame = 655350;  // lengths and payload
    constexpr uint32_t kPayload = kFrame - 6;
    Bytes frame = {0xFF, 0xFF, static_cast<uint8_t>(kPayload), static_cast<uint8_t>(kPayload >> 8),
                   static_cast<uint8_t>(kPayload >> 16), static_cast<uint8_t>(kPayload >> 24)};
    frame.resize(kFrame - 1, 0x5A);  // one byte short
    std::vector<SocketHandle> attackers;
    std::optional<gamewire::AcceptHead> admitted;
    std::chrono::milliseconds admissionTime{0};
    for (int i = 0; i < 400; ++i) {
        const SocketHandle socket = connectedSocket(server.tcpPort());
        ASSERT_NE(socket, net::kInvalidSocket) << i;
        net::setNonBlocking(socket, true);
        net::send(socket, frame.data(), static_cast<int>(frame.size()));
        attackers.push_back(socket);
        if (i == 200) {
            ScriptedGameClient client(server.tcpPort(), server.udpPort());
            const auto start = Clock::now();
            admitted = handshake(client, request(L"S-normal"), 3s);
            admissionTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        }
    }
    ASSERT_TRUE(admitted) << server.log();
    EXPECT_LT(admissionTime, 1000ms);
    // Every attacker is closed by the server after its first read (at most
    // 2048 bytes), long before its 2 s time-out.
    ASSERT_TRUE(server.waitForLine("TCPBuffer out of memory PACKET SIZE:655350  CURSOR:", 10s, 400))
        << server.count("TCPBuffer out of memory");
    EXPECT_EQ(server.count("TCPBuffer out of memory"), 400);
    EXPECT_EQ(server.count("Uninitialized Connection"), 0);
    for (SocketHandle socket : attackers) net::closeSocket(socket);
    std::printf("late-step lines: %d\n", server.count("Server was running late"));
}

// The server under a descriptor limit of 1,024, as a service gets by
// default: started by a shell that lowers the limit first.
struct LimitedServer {
    explicit LimitedServer(ServerProcess::Options options, int descriptors = 1024) {
        const char* chosen = std::getenv("BVL_SERVER_PROGRAM");
        const std::string program = chosen && *chosen ? chosen : BVL_SERVER_PATH;
        const auto script = wrapper.path() / "limited.sh";
        std::ofstream(script) << "#!/bin/sh\nulimit -n " << descriptors << " || exit 3\nexec '" << program << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        options.program = script.string();
        server = std::make_unique<ServerProcess>(options);
    }
    TempDir wrapper;
    std::unique_ptr<ServerProcess> server;
};

// Under 1,024 descriptors the caps on waiting connections shrink to fit; at
// the cap in all, the newcomer from a third address takes the place of the
// oldest idle socket of the address that holds the most, and is admitted
// at once; the other address's sockets stay.
TEST(StrangerLimits, AtTheCapInAllTheOldestIdleSocketOfTheHeaviestAddressMakesRoom) {
    LimitedServer limited({});
    ServerProcess& server = *limited.server;
    ASSERT_TRUE(server.start()) << server.log();
    // (1024 - 128 reserved - 30 connections - 32 monitors) / 2
    constexpr int kCap = 417;
    ASSERT_TRUE(server.waitForLine("The process may open 1024 descriptors: at most 417 connections that have not "
                                   "finished their handshake, 417 from one address",
                                   1s))
        << server.log();
    std::vector<SocketHandle> heavy, light;
    for (int i = 0; i < kCap; ++i) {
        const SocketHandle socket = connectFrom(i < 300 ? loopbackHost(2) : loopbackHost(3), server.tcpPort());
        ASSERT_NE(socket, net::kInvalidSocket) << i;
        net::setNonBlocking(socket, true);
        (i < 300 ? heavy : light).push_back(socket);
    }
    ScriptedGameClient newcomer(server.tcpPort(), server.udpPort(), loopbackHost(4));
    const auto start = Clock::now();
    const auto admitted = handshake(newcomer, request(L"S-newcomer"), 1500ms);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(admitted) << tail(server.log());
    EXPECT_LT(took, 1000ms);
    // The oldest of 127.0.0.2 was closed for it; the newest of 127.0.0.2 and
    // every one of 127.0.0.3 are still open (before their own time-out).
    const auto closedByServer = [](SocketHandle socket) {
        uint8_t byte;
        return net::recv(socket, &byte, 1) == 0;
    };
    EXPECT_TRUE(waitUntil([&] { return closedByServer(heavy.front()); }, 500ms, 1ms));
    EXPECT_FALSE(closedByServer(heavy.back()));
    for (SocketHandle socket : light) EXPECT_FALSE(closedByServer(socket));
    EXPECT_TRUE(server.waitForLine("from 127.0.0.2 for a new one: 417 connections have not finished", 1s))
        << tail(server.log());
    EXPECT_EQ(server.count("Closed waiting connection"), 1);
    EXPECT_EQ(server.count("Closed new connection"), 0);
    for (SocketHandle socket : heavy) net::closeSocket(socket);
    for (SocketHandle socket : light) net::closeSocket(socket);
}

// 200 connects in a row from one address, none of them handshaking: each
// completes at once, none waits for a second SYN.
TEST(StrangerLimits, ABurstOfConnectsCompletesAtOnce) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    std::vector<SocketHandle> sockets;
    auto slowest = 0ms;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        const SocketHandle socket = connectedSocket(server.tcpPort());
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        ASSERT_NE(socket, net::kInvalidSocket) << i;
        sockets.push_back(socket);
    }
    EXPECT_LT(slowest, 200ms);
    for (SocketHandle socket : sockets) net::closeSocket(socket);
}

// After 65,534 connections opened and closed beside one live client, the
// connection-id counter has wrapped onto the live client's id: a newcomer
// gets another id, its association leaves the live client's address alone,
// and the live client still receives its pings.
TEST(StrangerLimits, ConnectionIdsThatWrapSkipTheLiveClientsId) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    ScriptedGameClient live(server.tcpPort(), server.udpPort());
    const auto liveHead = handshake(live, request(L"S-live"));
    ASSERT_TRUE(liveHead) << server.log();
    ASSERT_TRUE(live.associate(liveHead->connectionId));
    ASSERT_TRUE(live.waitFor(gamewire::kPingRequest, 3s)) << server.log();

    // Each junk connection sends a first frame that is no handshake, so the
    // server takes an id for it, drops it and closes it; the close tells
    // that the id was taken. A few hundred are in flight at a time.
    const Bytes junk = {1, 0, 42};
    const auto start = Clock::now();
    int opened = 0;
    while (opened < 65534) {
        std::vector<SocketHandle> batch;
        const int size = std::min(256, 65534 - opened);
        for (int i = 0; i < size; ++i) {
            const SocketHandle socket = connectedSocket(server.tcpPort());
            ASSERT_NE(socket, net::kInvalidSocket) << "connection " << opened + i;
            ASSERT_EQ(net::send(socket, junk.data(), 3), 3);
            net::setNonBlocking(socket, true);
            batch.push_back(socket);
        }
        const auto deadline = Clock::now() + 20s;
        for (SocketHandle socket : batch) {
            uint8_t byte;
            while (net::recv(socket, &byte, 1) != 0) {
                ASSERT_LT(Clock::now(), deadline) << "the server did not close connection " << opened;
                std::this_thread::sleep_for(1ms);
            }
            net::closeSocket(socket);
        }
        opened += size;
        // The live client keeps answering nothing; it is kept alive by its
        // silence allowance only, so pongs keep it from being dropped.
        answerPings(live, liveHead->connectionId);
    }
    const auto took = Clock::now() - start;

    ScriptedGameClient newcomer(server.tcpPort(), server.udpPort());
    const auto newHead = handshake(newcomer, request(L"S-new"));
    ASSERT_TRUE(newHead) << server.log().substr(0, 2000);
    EXPECT_NE(newHead->connectionId, liveHead->connectionId);
    ASSERT_TRUE(newcomer.associate(newHead->connectionId));
    // Pings still reach the live client after the newcomer's association.
    std::this_thread::sleep_for(200ms);
    live.collect(0ms);
    while (live.waitFor(gamewire::kPingRequest, 0ms)) {
    }
    EXPECT_TRUE(live.waitFor(gamewire::kPingRequest, 3s)) << "the live client still gets pings";
    EXPECT_TRUE(newcomer.waitFor(gamewire::kPingRequest, 3s));
    std::printf("65,534 connections took %.1f s\n", std::chrono::duration<double>(took).count());
}

// After 64,533 cars opened and closed beside one kept car (1001), the car-id
// counter has wrapped onto the kept car's id: the newcomer's car gets
// another id, message 11 lists each car once, and the newcomer's updates
// are relayed as its own car, the kept car's as the kept car.
//
// Run by hand on a Release build
// (BVL_SERVER_PROGRAM=build/rel/server/bvlServer ... --gtest_also_run_disabled_tests):
// the way to the wrap is 64,533 handshakes, far more than a test run can
// give it. The in-process handshake test drives the counter to the wrap
// directly.
TEST(StrangerLimits, DISABLED_CarIdsThatWrapSkipTheKeptCarsId) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    ScriptedGameClient kept(server.tcpPort(), server.udpPort());
    const auto keptHead = handshake(kept, request(L"S-kept"));
    ASSERT_TRUE(keptHead) << server.log();
    ASSERT_EQ(keptHead->carId, 1001);
    ASSERT_TRUE(kept.associate(keptHead->connectionId));

    // Every filler is a new player, so no car is handed back to a returning
    // player; a batch of them is in the handshake at a time, and each leaves
    // once it has its car.
    constexpr int kFillers = 65534 - 1001;
    constexpr int kBatch = 8;
    const auto start = Clock::now();
    int32_t expected = 1002;
    for (int done = 0; done < kFillers;) {
        const int size = std::min(kBatch, kFillers - done);
        std::vector<std::unique_ptr<ScriptedGameClient>> batch;
        for (int i = 0; i < size; ++i) {
            // From 250 addresses in turn: the fillers are many players, and
            // one address may join only so often.
            batch.push_back(std::make_unique<ScriptedGameClient>(server.tcpPort(), server.udpPort(),
                                                                 loopbackHost(2 + (done + i) % 250)));
            ASSERT_TRUE(batch.back()->connect()) << done + i;
            ASSERT_TRUE(batch.back()->sendHandshake(request(L"W-" + std::to_wstring(done + i)))) << done + i;
        }
        std::vector<int32_t> ids;
        for (auto& filler : batch) {
            const auto accept = filler->waitFor(gamewire::kConnectionAccepted, 10s);
            ASSERT_TRUE(accept) << "filler " << done << "\n" << tail(server.log());
            const auto head = gamewire::parseAcceptHead(accept->bytes);
            ASSERT_TRUE(head);
            ids.push_back(head->carId);
            filler->closeTcpSending();
        }
        // The server closes a connection when it removes it, and removes its
        // car in the same step: once every filler is closed, the grid is
        // free for the next batch.
        for (auto& filler : batch) ASSERT_TRUE(filler->waitForServerClose(10s)) << "filler " << done;
        // The batch's handshakes may be read in any order: its ids are the
        // next ones, whichever filler got which.
        std::sort(ids.begin(), ids.end());
        for (const int32_t id : ids) ASSERT_EQ(id, expected++);
        done += size;
        answerPings(kept, keptHead->connectionId);
    }
    const auto took = Clock::now() - start;
    ASSERT_EQ(expected, 65535);

    ScriptedGameClient newcomer(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(newcomer.connect());
    ASSERT_TRUE(newcomer.sendHandshake(request(L"S-newcomer")));
    const auto accept = newcomer.waitFor(gamewire::kConnectionAccepted, 10s);
    ASSERT_TRUE(accept) << tail(server.log());
    const auto welcome = gamewire::parseWelcome(accept->bytes);
    ASSERT_TRUE(welcome);
    const auto newCar = static_cast<uint16_t>(welcome->head.carId);
    EXPECT_NE(newCar, 1001);
    std::vector<uint16_t> listed;
    for (const auto& car : welcome->cars) listed.push_back(car.carId);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<uint16_t>{1001, newCar})) << "each car once in message 11";

    // Both drive: each sees the other's car under its own id.
    ASSERT_TRUE(newcomer.associate(welcome->head.connectionId));
    answerPings(kept, keptHead->connectionId);
    std::this_thread::sleep_for(200ms);
    kept.collect(0ms);
    while (kept.waitFor(gamewire::kCarBatch, 0ms)) {
    }
    for (uint8_t seq = 1; seq <= 5; ++seq) {
        ASSERT_TRUE(newcomer.sendDatagram(gamewire::carUpdate(welcome->head.connectionId, newCar, seq, 100u * seq, 222)));
        ASSERT_TRUE(kept.sendDatagram(gamewire::carUpdate(keptHead->connectionId, 1001, seq, 100u * seq, 111)));
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);
    const auto batchesOf = [](ScriptedGameClient& client) {
        std::vector<std::optional<std::vector<uint16_t>>> found;
        client.collect(0ms);
        while (auto message = client.waitFor(gamewire::kCarBatch, 0ms)) found.push_back(gamewire::batchCars(message->bytes));
        return found;
    };
    const auto forKept = batchesOf(kept);
    const auto forNewcomer = batchesOf(newcomer);
    ASSERT_FALSE(forKept.empty()) << tail(server.log());
    ASSERT_FALSE(forNewcomer.empty());
    for (const auto& cars : forKept) EXPECT_EQ(cars, std::optional(std::vector<uint16_t>{newCar}));
    for (const auto& cars : forNewcomer) EXPECT_EQ(cars, std::optional(std::vector<uint16_t>{1001}));
    std::printf("64,533 cars took %.1f s\n", std::chrono::duration<double>(took).count());
}

// What a practice with join-and-leave strangers left behind.
struct JoinAndLeave {
    int32_t driverCar = -1, playerNumber = -1, driverNumber = -1;
    std::string practice;  // the completed practice's dump, 8-bit
    int lateLines = 0;     // "running late" lines while the strangers came and went
    double seconds = 0;
};

// A driver (#77) drives a lap; strangers join and leave with new player ids,
// from many addresses, each asking for #7 (none when strangers is 0); a
// player who joins after them asks for #7; the driver ends the practice.
JoinAndLeave runJoinAndLeave(ServerProcess& server, int strangers) {
    JoinAndLeave run;
    ScriptedGameClient driver(server.tcpPort(), server.udpPort());
    gamewire::HandshakeRequest driverRequest = request(L"S-driver", L"pitwall");
    driverRequest.car.raceNumber = 77;
    const auto driverHead = handshake(driver, driverRequest);
    EXPECT_TRUE(driverHead) << server.log();
    if (!driverHead) return run;
    run.driverCar = driverHead->carId;
    EXPECT_TRUE(driver.associate(driverHead->connectionId));
    EXPECT_TRUE(driver.sendFrame(Writer().u8(32).i32(31000).u8(0).i32(60000).u16(0).take()));
    EXPECT_TRUE(driver.sendFrame(Writer().u8(33).i32(93000).i32(93000).u8(30).u16(0).u8(0).take()));
    EXPECT_TRUE(server.waitForLine("lap closed (93000)", 5s)) << server.log();

    const int lateBefore = server.count("Server was running late");
    const auto start = Clock::now();
    for (int i = 0; i < strangers; ++i) {
        ScriptedGameClient stranger(server.tcpPort(), server.udpPort());
        const std::string from = "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
        EXPECT_TRUE(stranger.connectFrom(from.c_str())) << from;
        EXPECT_TRUE(stranger.sendHandshake(request(L"S-stranger-" + std::to_wstring(i))));
        const bool accepted = stranger.waitFor(gamewire::kConnectionAccepted, 5s).has_value();
        EXPECT_TRUE(accepted) << "stranger " << i << "\n" << tail(server.log());
        if (!accepted) return run;
        stranger.closeTcp();
        if (i % 50 == 49) answerPings(driver, driverHead->connectionId);
    }
    // Each stranger's car that leaves is told to the driver (message 36);
    // the log's lines of joins and leaves are budgeted.
    EXPECT_TRUE(waitUntil([&] {
        const auto& received = driver.collect(10ms);
        return std::count_if(received.begin(), received.end(), [](const auto& m) { return m.id() == 36; }) >= strangers;
    }, 20s)) << tail(server.log());
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.lateLines = server.count("Server was running late") - lateBefore;

    ScriptedGameClient player(server.tcpPort(), server.udpPort());
    EXPECT_TRUE(player.connectFrom("127.0.40.1"));
    EXPECT_TRUE(player.sendHandshake(request(L"S-player")));
    const auto accept = player.waitFor(gamewire::kConnectionAccepted, 5s);
    EXPECT_TRUE(accept) << tail(server.log());
    if (!accept) return run;
    const auto welcome = gamewire::parseWelcome(accept->bytes);
    EXPECT_TRUE(welcome);
    if (!welcome) return run;
    for (const auto& car : welcome->cars) {
        if (car.carId == welcome->head.carId) run.playerNumber = car.raceNumber;
        if (car.carId == run.driverCar) run.driverNumber = car.raceNumber;
    }

    EXPECT_TRUE(driver.sendFrame(gamewire::chatRequest(L"/next")));
    EXPECT_TRUE(waitUntil([&] {
        for (const auto& entry : std::filesystem::directory_iterator(server.folder().path() / "results")) {
            const std::string text = readDump(entry.path());
            // The completed practice's dump, the one with the lap.
            if (text.find("\"laptime\": 93000") != std::string::npos) run.practice = text;
        }
        return !run.practice.empty();
    }, 20s)) << tail(server.log());
    return run;
}

ServerProcess::Options joinAndLeaveServer() {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"adminPassword": "pitwall", "dumpLeaderboards": 1, "maxCarSlots": 5})";
    options.cfgFiles["event.json"] =
        R"({"track": "monza", "sessions": [{"sessionType": "P", "sessionDurationMinutes": 10}]})";
    return options;
}

// The practice result of a run: the driver's line first, with his number,
// his one lap, and at most the driver, the player and five strangers (the
// car slots) in all.
void expectPracticeOfTheRealPlayers(const JoinAndLeave& run) {
    rapidjson::Document doc;
    doc.Parse(run.practice.c_str());
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("sessionResult") && doc.HasMember("laps"));
    const auto& lines = doc["sessionResult"]["leaderBoardLines"];
    ASSERT_TRUE(lines.IsArray());
    EXPECT_LE(lines.Size(), 2u + 5u) << "the driver, the player and at most five strangers who left";
    EXPECT_GE(lines.Size(), 2u);
    const auto& laps = doc["laps"];
    ASSERT_TRUE(laps.IsArray());
    ASSERT_EQ(laps.Size(), 1u);
    EXPECT_EQ(laps[0]["carId"].GetInt(), run.driverCar) << "the lap is the driver's";
    EXPECT_EQ(lines[0]["car"]["carId"].GetInt(), run.driverCar);
    EXPECT_STREQ(lines[0]["car"]["drivers"][0]["playerId"].GetString(), "S-driver");
    EXPECT_EQ(lines[0]["car"]["raceNumber"].GetInt(), 77);
}

// 300 strangers join and leave with new player ids while a driver who did a
// lap stays: the practice result keeps the driver and his lap and at most
// five of them; a player who joins afterwards gets the #7 he asks for.
TEST(StrangerLimits, StrangersWhoJoinAndLeaveStayOutOfTheResultsAndThePlayersNumbers) {
    ServerProcess server(joinAndLeaveServer());
    ASSERT_TRUE(server.start()) << server.log();
    const JoinAndLeave run = runJoinAndLeave(server, 300);
    EXPECT_EQ(run.playerNumber, 7) << "the number the player asked for";
    EXPECT_EQ(run.driverNumber, 77);
    expectPracticeOfTheRealPlayers(run);
    EXPECT_LT(run.practice.size(), 20000u);
}

// The full figures (Release build, by hand): 3,000 strangers at one server,
// none at a second one that runs beside it.
TEST(StrangerLimits, DISABLED_MeasureThreeThousandJoinAndLeaves) {
    ServerProcess attacked(joinAndLeaveServer()), control(joinAndLeaveServer());
    ASSERT_TRUE(attacked.start()) << attacked.log();
    ASSERT_TRUE(control.start()) << control.log();
    const int controlLateBefore = control.count("Server was running late");
    const JoinAndLeave flooded = runJoinAndLeave(attacked, 3000);
    const int controlLate = control.count("Server was running late") - controlLateBefore;
    const JoinAndLeave quiet = runJoinAndLeave(control, 0);
    std::printf("3000 join-and-leaves in %.1f s: practice result %zu bytes (control %zu), player #%d, driver #%d, "
                "late-step lines %d (control server in the same window %d)\n",
                flooded.seconds, flooded.practice.size(), quiet.practice.size(), flooded.playerNumber,
                flooded.driverNumber, flooded.lateLines, controlLate);
    for (const std::string& line : attacked.logLines())
        if (line.find("running late") != std::string::npos) std::printf("  %s\n", line.c_str());
    EXPECT_EQ(flooded.playerNumber, 7);
    expectPracticeOfTheRealPlayers(flooded);
}

// Connections reset by their peer before the server could ask for it: 300
// from 127.0.0.50 use up that address's log budget, and five from
// 127.0.0.51 right after still have their lines written. Each draws from
// the budget of the address it came from, none from a budget of unknown
// addresses.
TEST(StrangerLimits, ConnectionsResetBeforeTheirAddressIsAskedForDrawFromTheirOwnAddressesLogBudget) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    const auto resetFrom = [&](uint32_t source, int count) {
        for (int i = 0; i < count; ++i) {
            const SocketHandle socket = connectFrom(source, server.tcpPort());
            ASSERT_NE(socket, net::kInvalidSocket) << i;
            resetAndClose(socket);
        }
    };
    resetFrom(loopbackHost(50), 300);
    ASSERT_TRUE(server.waitForLine("lines of connections that were not admitted from 127.0.0.50 were not logged", 10s))
        << tail(server.log());
    // The flood's last connections are gone.
    std::this_thread::sleep_for(500ms);
    const int errorsBefore = server.count("TCP socket error detected 10054");
    const int closesBefore = server.count("closed the connection (10054)");
    resetFrom(loopbackHost(51), 5);
    EXPECT_TRUE(server.waitForLine("TCP socket error detected 10054", 5s, errorsBefore + 5)) << tail(server.log());
    EXPECT_TRUE(server.waitForLine("closed the connection (10054)", 5s, closesBefore + 5));
    EXPECT_EQ(server.count("an unknown address"), 0);
}

// 20,000 associations naming no connection within 4 s add less than
// 100 KiB to the log.
TEST(StrangerLimits, AFloodOfUnknownAssociationsCostsLittleLog) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    std::this_thread::sleep_for(300ms);
    const std::size_t before = server.log().size();
    const SocketHandle udp = net::openUdp();
    ASSERT_EQ(net::bindAnyAddress(udp, 0), 0);
    const auto start = Clock::now();
    for (int i = 0; i < 20000; ++i) {
        const Bytes datagram = gamewire::udpAssociate(static_cast<uint16_t>(10000 + i));
        net::sendTo(udp, datagram.data(), static_cast<int>(datagram.size()), loopback(server.udpPort()));
        // About 5,000 a second.
        if (i % 50 == 49) std::this_thread::sleep_until(start + std::chrono::microseconds(200) * (i + 1));
    }
    std::this_thread::sleep_for(1500ms);  // the last second is summed up
    net::closeSocket(udp);
    const std::size_t added = server.log().size() - before;
    EXPECT_LT(added, 100u * 1024u) << server.log().substr(before, 3000);
    EXPECT_GE(server.count("Could not find any connection"), 1);
    EXPECT_GE(server.count("more lines of \"Could not find any connection to associate\""), 1);
}

// A flood of 20,000 LAN discovery requests from 127.0.0.1: a few replies a
// second, and fewer bytes back than the flood sent. Every server running
// beside this one binds port 8999 too (on a shared machine also servers of
// other builds), so only replies with this server's name count.
TEST(StrangerLimits, AFloodOfDiscoveryRequestsGetsAFewRepliesASecond) {
    ServerProcess::Options options;
    const std::string name = "Flood " + std::to_string(Clock::now().time_since_epoch().count()) + std::string(200, 'N');
    options.cfgFiles["settings.json"] = R"({"serverName": ")" + name + R"("})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    const Bytes nameBytes = Writer().wide(std::wstring(name.begin(), name.end())).take();
    const SocketHandle lan = net::openUdp();
    ASSERT_EQ(net::bindAnyAddress(lan, 0), 0);
    net::setNonBlocking(lan, true);
    const Bytes ask = Writer().u8(kLanRequest).u8(72).i32(77).take();
    long sentBytes = 0, receivedBytes = 0;
    int replies = 0;
    auto drain = [&] {
        for (;;) {
            uint8_t buffer[2048];
            SocketAddress from{};
            const int n = receiveDatagram(lan, buffer, sizeof buffer, from);
            if (n <= 0) return;
            const Bytes reply(buffer, buffer + std::min(n, 2048));
            if (reply[0] != kLanReply ||
                std::search(reply.begin(), reply.end(), nameBytes.begin(), nameBytes.end()) == reply.end())
                continue;
            ++replies;
            receivedBytes += n;
        }
    };
    const auto start = Clock::now();
    for (int i = 0; i < 20000; ++i) {
        if (net::sendTo(lan, ask.data(), static_cast<int>(ask.size()), loopback(kLanPort)) > 0) sentBytes += 6;
        if (i % 50 == 49) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(200) * (i + 1));
            drain();
        }
    }
    std::this_thread::sleep_for(500ms);
    drain();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    net::closeSocket(lan);
    EXPECT_LE(replies, 4 * (static_cast<int>(seconds) + 2)) << "over " << seconds << " s";
    EXPECT_LT(receivedBytes, sentBytes);
    EXPECT_LE(server.count("Replied to network discovery request"), 5 * (static_cast<int>(seconds) + 2));
    std::printf("%d replies, %ld bytes back for %ld bytes sent in %.1f s\n", replies, receivedBytes, sentBytes,
                seconds);
}

}  // namespace

namespace {

// Measurements of the attacks the limits are for, run by hand on a Release
// build (BVL_SERVER_PROGRAM=build/release/server/bvlServer ...
// --gtest_also_run_disabled_tests --gtest_filter=*Measure*): each prints
// its figures beside a control run of the same session. They take minutes
// and a quiet machine, so no test run includes them.

// Holds count idle sockets from one address open and opens a new one for
// each the server closes, until stopped.
class IdleSockets {
public:
    IdleSockets(uint32_t source, uint16_t port, int count) {
        thread_ = std::thread([this, source, port, count] {
            std::vector<SocketHandle> sockets(static_cast<size_t>(count), net::kInvalidSocket);
            const auto deadline = Clock::now() + 120s;
            while (!stop_ && Clock::now() < deadline) {
                for (SocketHandle& socket : sockets) {
                    if (socket != net::kInvalidSocket) {
                        uint8_t byte;
                        if (net::recv(socket, &byte, 1) == 0 ||
                            (net::lastError() != net::wsa::WouldBlock && net::lastError() != 0)) {
                            net::closeSocket(socket);
                            socket = net::kInvalidSocket;
                        }
                    }
                    if (socket == net::kInvalidSocket) {
                        socket = connectFrom(source, port, 200);
                        if (socket != net::kInvalidSocket) {
                            net::setNonBlocking(socket, true);
                            ++opened_;
                        }
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
            for (SocketHandle socket : sockets)
                if (socket != net::kInvalidSocket) net::closeSocket(socket);
        });
    }
    ~IdleSockets() {
        stop_ = true;
        thread_.join();
    }
    long opened() const { return opened_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

// Eight joins of a driver who has the password, one every half second:
// how many are admitted within 2 s.
int joinsAdmitted(ServerProcess& server, uint32_t source) {
    int admitted = 0;
    for (int i = 0; i < 8; ++i) {
        ScriptedGameClient driver(server.tcpPort(), server.udpPort(), source);
        if (handshake(driver, request(L"S-join" + std::to_wstring(i), L"pw"), 2s)) ++admitted;
        std::this_thread::sleep_for(500ms);
    }
    return admitted;
}

TEST(StrangerLimitsMeasure, DISABLED_IdleSocketsReopenedAsTheyAreDropped) {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"password": "pw"})";
    for (const int descriptors : {0, 1024}) {
        std::unique_ptr<LimitedServer> limited;
        std::unique_ptr<ServerProcess> plain;
        if (descriptors > 0)
            limited = std::make_unique<LimitedServer>(options, descriptors);
        else
            plain = std::make_unique<ServerProcess>(options);
        ServerProcess& server = limited ? *limited->server : *plain;
        ASSERT_TRUE(server.start()) << server.log();
        std::this_thread::sleep_for(1s);
        const int lateAtStart = server.count("Server was running late");
        auto start = Clock::now();
        const int control = joinsAdmitted(server, loopbackHost(20));
        const double controlSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const int lateInControl = server.count("Server was running late") - lateAtStart;
        long opened = 0;
        int attacked = 0;
        start = Clock::now();
        {
            std::vector<std::unique_ptr<IdleSockets>> attack;
            for (uint32_t k = 0; k < 4; ++k)
                attack.push_back(std::make_unique<IdleSockets>(loopbackHost(10 + k), server.tcpPort(), 512));
            std::this_thread::sleep_for(3s);
            attacked = joinsAdmitted(server, loopbackHost(20));
            for (const auto& a : attack) opened += a->opened();
        }
        const double attackSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const int lateInAttack = server.count("Server was running late") - lateAtStart - lateInControl;
        std::printf("descriptors %s: 8 joins under 4 x 512 idle sockets (%ld opened): %d admitted within 2 s; "
                    "control without them: %d; late-step lines %d in %.1f s of attack, %d in %.1f s of control\n",
                    descriptors ? std::to_string(descriptors).c_str() : "as raised", opened, attacked, control,
                    lateInAttack, attackSeconds, lateInControl, controlSeconds);
    }
}

// Connect-and-close from one address for a minute at a server, then at a
// second one: the first server's log growth and late-step lines in each.
// Once at 8,000 connections a second, then as fast as one connector goes.
TEST(StrangerLimitsMeasure, DISABLED_ConnectAndCloseChurnFromOneAddress) {
    ServerProcess victim, other;
    ASSERT_TRUE(victim.start() && other.start());
    std::this_thread::sleep_for(1s);
    for (const int perSecond : {8000, 0}) {
        for (ServerProcess* target : {&victim, &other}) {
            const std::size_t logBefore = victim.log().size();
            const int lateBefore = victim.count("Server was running late");
            long churned = 0, failed = 0;
            const auto start = Clock::now();
            const auto end = start + 60s;
            while (Clock::now() < end) {
                const SocketHandle socket = connectFrom(loopbackHost(30), target->tcpPort(), 200);
                if (socket == net::kInvalidSocket) {
                    ++failed;
                } else {
                    net::closeSocket(socket);
                    ++churned;
                }
                if (perSecond > 0)
                    std::this_thread::sleep_until(start + std::chrono::microseconds((churned + failed) * 1000000L /
                                                                                    perSecond));
            }
            std::this_thread::sleep_for(1500ms);
            std::printf("churn aimed at the %s server: %ld connections in 60 s (%ld failed); the measured "
                        "server's log grew by %zu bytes, %d late-step lines\n",
                        target == &victim ? "measured" : "other", churned, failed, victim.log().size() - logBefore,
                        victim.count("Server was running late") - lateBefore);
        }
    }
}

// Thirty handshakes from one address that never associate, on a server
// without password, then a player from another address.
TEST(StrangerLimitsMeasure, DISABLED_ThirtyHandshakesFromOneAddressOnAPublicServer) {
    ServerProcess server;
    ASSERT_TRUE(server.start()) << server.log();
    std::vector<std::unique_ptr<ScriptedGameClient>> strangers;
    int taken = 0;
    for (int i = 0; i < 30; ++i) {
        strangers.push_back(std::make_unique<ScriptedGameClient>(server.tcpPort(), server.udpPort(), loopbackHost(40)));
        if (handshake(*strangers.back(), request(L"S-stranger" + std::to_wstring(i)), 1s)) ++taken;
    }
    ScriptedGameClient player(server.tcpPort(), server.udpPort(), loopbackHost(41));
    const bool admitted = handshake(player, request(L"S-player"), 2s).has_value();
    std::printf("30 handshakes from 127.0.0.40: %d admitted; a player from 127.0.0.41 %s\n", taken,
                admitted ? "admitted" : "refused");
    EXPECT_TRUE(admitted);
}

}  // namespace
