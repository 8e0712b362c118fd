// Strangers with many addresses against the real bvlServer: clients that
// never associate their UDP, or associate and answer pings, cannot keep a
// player out of a public server; strangers who drive a lap per join stay
// within a bound of the results and cannot take a player's race number or
// his lap; a spray of wrong passwords from many addresses gets few of them
// checked, and the right password is taken once it stops.
//
// ctest COST 90
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "tests/support/joined_player.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using gamewire::Writer;

std::string tail(const std::string& log) { return log.size() > 4000 ? log.substr(log.size() - 4000) : log; }

gamewire::HandshakeRequest request(const std::wstring& playerId, const std::wstring& password = L"") {
    gamewire::HandshakeRequest r;
    r.driver.playerID = playerId;
    r.password = password;
    return r;
}

// 127.0.<block>.<1..200>
std::string addressOf(int block, int index) {
    return "127.0." + std::to_string(block + index / 200) + "." + std::to_string(1 + index % 200);
}

void answerPings(ScriptedGameClient& client, uint16_t connectionId) {
    while (auto ping = client.waitFor(gamewire::kPingRequest, 0ms)) {
        const auto body = gamewire::parsePingRequest(ping->bytes);
        if (body) client.sendDatagram(gamewire::pong(connectionId, body->serverTime, 0));
    }
}

// The player who comes after the strangers, from an address of his own,
// asking for #77: the car and the number he got (-1 when not taken in),
// then a split and a lap of 93 s that the timing closed.
struct PlayerAfterStrangers {
    std::unique_ptr<ScriptedGameClient> client;
    int32_t carId = -1;
    int32_t raceNumber = -1;
    bool lapClosed = false;
};

PlayerAfterStrangers joinAskingFor77AndDriveALap(ServerProcess& server) {
    PlayerAfterStrangers player;
    player.client = std::make_unique<ScriptedGameClient>(server.tcpPort(), server.udpPort());
    gamewire::HandshakeRequest r = request(L"S-player");
    r.car.raceNumber = 77;
    if (!player.client->connectFrom("127.0.40.1") || !player.client->sendHandshake(r)) return player;
    const auto accept = player.client->waitFor(gamewire::kConnectionAccepted, 5s);
    const auto welcome = accept ? gamewire::parseWelcome(accept->bytes) : std::nullopt;
    if (!welcome) return player;
    player.carId = welcome->head.carId;
    for (const auto& car : welcome->cars)
        if (car.carId == player.carId) player.raceNumber = car.raceNumber;
    player.lapClosed = player.client->sendFrame(Writer().u8(32).i32(31000).u8(0).i32(60000).u16(0).take()) &&
                       player.client->sendFrame(Writer().u8(33).i32(93000).i32(93000).u8(30).u16(0).u8(0).take()) &&
                       server.waitForLine("lap closed (93000)", 5s);
    return player;
}

// The host ends the practice; the text of its result, which holds the
// player's lap of 93 s (empty when none came within the wait).
std::string practiceWithThePlayersLap(ServerProcess& server, ScriptedGameClient& host, std::chrono::seconds wait) {
    std::string practice;
    if (!host.sendFrame(gamewire::chatRequest(L"/next"))) return practice;
    waitUntil([&] {
        for (const auto& entry : std::filesystem::directory_iterator(server.folder().path() / "results")) {
            const std::string text = readDump(entry.path());
            if (text.find("\"laptime\": 93000") != std::string::npos) practice = text;
        }
        return !practice.empty();
    }, wait);
    return practice;
}

// A 30-slot server without password.
ServerProcess::Options publicGrid() {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] =
        R"({"maxCarSlots": 30, "trackMedalsRequirement": 3, "safetyRatingRequirement": 70})";
    options.cfgFiles["event.json"] =
        R"({"track": "monza", "sessions": [{"sessionType": "P", "sessionDurationMinutes": 30}]})";
    return options;
}

// One stranger's seat: the client that holds it and its connection id once
// admitted.
struct Seat {
    std::unique_ptr<ScriptedGameClient> client;
    std::optional<uint16_t> connectionId;
    bool refused = false;
};

class Strangers {
public:
    Strangers(const ServerProcess& server, int addresses, int perAddress, bool associate)
        : server_(server), addresses_(addresses), associate_(associate), seats_(addresses * perAddress) {}

    // One pass over the seats: a seat whose client was closed or refused
    // joins again with a new player id (a few seats a pass); an admitted
    // one associates (when these strangers do) and answers its pings.
    void tend() {
        int rejoins = 0;
        for (size_t i = 0; i < seats_.size(); ++i) {
            Seat& seat = seats_[i];
            if (seat.client && !seat.client->serverClosed() && !seat.refused) {
                if (!seat.connectionId) {
                    if (auto accept = seat.client->waitFor(gamewire::kConnectionAccepted, 0ms)) {
                        const auto head = gamewire::parseAcceptHead(accept->bytes);
                        if (head) seat.connectionId = head->connectionId;
                        if (head && associate_) seat.client->associate(head->connectionId);
                        ++admitted;
                    } else if (seat.client->waitFor(gamewire::kConnectionRejected, 0ms)) {
                        seat.refused = true;
                    }
                } else if (associate_) {
                    answerPings(*seat.client, *seat.connectionId);
                }
                seat.client->waitForServerClose(0ms);
                continue;
            }
            if (++rejoins > 4) continue;
            seat = Seat{};
            seat.client = std::make_unique<ScriptedGameClient>(server_.tcpPort(), server_.udpPort());
            const std::string from = addressOf(10, static_cast<int>(i) % addresses_);
            if (!seat.client->connectFrom(from.c_str())) continue;
            seat.client->sendHandshake(request(L"S-stranger-" + std::to_wstring(joins++)));
        }
    }

    int joins = 0;
    int admitted = 0;

private:
    const ServerProcess& server_;
    int addresses_;
    bool associate_;
    std::vector<Seat> seats_;
};

// Strangers from 2, then 8, addresses whose clients never associate, joined
// again as they are closed, and from 2 addresses whose clients associate
// and answer pings: a player from another address is admitted within 5 s
// in each of three tries, and stays.
TEST(AddressCrowds, StrangersFromAFewAddressesCannotKeepAPlayerOffAPublicServer) {
    struct Case {
        const char* name;
        int addresses;
        bool associate;
    };
    const Case cases[] = {{"2 addresses, never associating", 2, false},
                          {"8 addresses, never associating", 8, false},
                          {"2 addresses, associating and answering pings", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess server(publicGrid());
        ASSERT_TRUE(server.start()) << server.log();
        Strangers strangers(server, c.addresses, 15, c.associate);
        const auto fillUntil = Clock::now() + 3s;
        while (Clock::now() < fillUntil) {
            strangers.tend();
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_GE(strangers.admitted, std::min(c.addresses * 7, 30)) << tail(server.log());
        for (int attempt = 0; attempt < 3; ++attempt) {
            ScriptedGameClient player(server.tcpPort(), server.udpPort());
            ASSERT_TRUE(player.connectFrom(("127.0.40." + std::to_string(attempt + 1)).c_str()));
            ASSERT_TRUE(player.sendHandshake(request(L"S-player-" + std::to_wstring(attempt))));
            const auto start = Clock::now();
            std::optional<ScriptedGameClient::Message> accept;
            while (!accept && Clock::now() - start < 5s) {
                strangers.tend();
                accept = player.waitFor(gamewire::kConnectionAccepted, 20ms);
                ASSERT_FALSE(player.waitFor(gamewire::kConnectionRejected, 0ms)) << tail(server.log());
            }
            ASSERT_TRUE(accept) << "attempt " << attempt << "\n" << tail(server.log());
            const auto head = gamewire::parseAcceptHead(accept->bytes);
            ASSERT_TRUE(head);
            EXPECT_GE(head->carId, 1001);
            ASSERT_TRUE(player.associate(head->connectionId));
            // The strangers go on for a second more; the player stays.
            const auto stayUntil = Clock::now() + 1s;
            while (Clock::now() < stayUntil) {
                strangers.tend();
                answerPings(player, head->connectionId);
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_FALSE(player.waitForServerClose(0ms)) << "attempt " << attempt << "\n" << tail(server.log());
        }
    }
}

// A car that joins, sends a split and a lap of lapTime, and leaves.
bool driveOneLapAndLeave(const ServerProcess& server, const std::string& from, const std::wstring& playerId,
                         int32_t raceNumber, int32_t lapTime) {
    ScriptedGameClient client(server.tcpPort(), server.udpPort());
    if (!client.connectFrom(from.c_str())) return false;
    gamewire::HandshakeRequest r = request(playerId);
    r.car.raceNumber = raceNumber;
    if (!client.sendHandshake(r) || !client.waitFor(gamewire::kConnectionAccepted, 5s)) return false;
    client.sendFrame(Writer().u8(32).i32(31000).u8(0).i32(60000).u16(0).take());
    client.sendFrame(Writer().u8(33).i32(lapTime).i32(lapTime).u8(30).u16(0).u8(0).take());
    // The server reads the frames before the close behind them.
    client.closeTcp();
    return true;
}

// While the host stays on the server, 400 strangers from 20 addresses each
// join, drive a lap and leave, every tenth asking for #77: the practice result
// keeps at most 250 of the cars that left with a lap; a player who joins
// afterwards asking for #77 gets it, and his lap is his in the result.
TEST(AddressCrowds, StrangersWhoDriveALapPerJoinStayWithinABoundAndLeaveThePlayerHisNumberAndLap) {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"adminPassword": "pitwall", "dumpLeaderboards": 1, "maxCarSlots": 5})";
    options.cfgFiles["event.json"] =
        R"({"track": "monza", "sessions": [{"sessionType": "P", "sessionDurationMinutes": 10}]})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    // The host stays on the server throughout, so the weekend goes on.
    JoinedPlayer host;
    gamewire::HandshakeRequest hostRequest = request(L"S-host", L"pitwall");
    hostRequest.car.raceNumber = 5;
    joinPlayer(server, host, hostRequest, "127.0.40.2");
    if (HasFatalFailure()) return;

    constexpr int kStrangers = 400;
    for (int i = 0; i < kStrangers; ++i) {
        const int32_t wish = i % 10 == 0 ? 77 : 0;  // 0: no wish
        ASSERT_TRUE(
            driveOneLapAndLeave(server, addressOf(10, i % 20), L"S-stranger-" + std::to_wstring(i), wish, 95000))
            << i << "\n" << tail(server.log());
        if (i % 50 == 49) answerPings(*host.client, host.connectionId);
    }
    // Each stranger's car that leaves is told to the host (message 36).
    ASSERT_TRUE(waitUntil([&] {
        const auto& received = host.client->collect(10ms);
        const auto left = std::count_if(received.begin(), received.end(), [](const auto& m) { return m.id() == 36; });
        return left >= kStrangers;
    }, 30s)) << tail(server.log());
    EXPECT_GE(server.count("dropped from the timing and the results: past the bound of such cars"), 1);

    const PlayerAfterStrangers player = joinAskingFor77AndDriveALap(server);
    ASSERT_NE(player.carId, -1) << tail(server.log());
    EXPECT_EQ(player.raceNumber, 77);
    ASSERT_TRUE(player.lapClosed) << tail(server.log());
    const int32_t playerCar = player.carId;

    const std::string practice = practiceWithThePlayersLap(server, *host.client, 20s);
    ASSERT_FALSE(practice.empty()) << tail(server.log());
    rapidjson::Document doc;
    doc.Parse(practice.c_str());
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("sessionResult") && doc.HasMember("laps"));
    const auto& lines = doc["sessionResult"]["leaderBoardLines"];
    ASSERT_TRUE(lines.IsArray());
    EXPECT_LE(lines.Size(), 2u + 250u) << "the player, the host and at most 250 cars that left with a lap";
    EXPECT_GE(lines.Size(), 200u) << "the bound is far above a real weekend's, not a trim of every one\n"
                                  << server.count("lap closed (95000)") << " laps closed\n" << tail(server.log());
    const auto& laps = doc["laps"];
    ASSERT_TRUE(laps.IsArray());
    int playerLaps = 0;
    for (const auto& lap : laps.GetArray()) {
        if (lap["laptime"].GetInt() != 93000) continue;
        ++playerLaps;
        EXPECT_EQ(lap["carId"].GetInt(), playerCar) << "his lap is credited to his car";
    }
    EXPECT_EQ(playerLaps, 1);
    EXPECT_EQ(lines[0]["car"]["carId"].GetInt(), playerCar) << "the fastest lap leads";
    EXPECT_STREQ(lines[0]["car"]["drivers"][0]["playerId"].GetString(), "S-player");
    EXPECT_EQ(lines[0]["car"]["raceNumber"].GetInt(), 77);
    for (const auto& line : lines.GetArray()) {
        if (line["car"]["carId"].GetInt() != playerCar) {
            EXPECT_NE(line["car"]["raceNumber"].GetInt(), 77);
        }
    }
}

// Guesses from 1,000 addresses, one each, as fast as they are answered:
// only a burst and then a few a second are checked, so few of the right
// passwords among them are taken; the right password from another address
// is taken within a second or two of the spray's end.
TEST(AddressCrowds, ASprayOfWrongPasswordsFromManyAddressesIsCheckedSlowly) {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"password": "drive"})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    // Every tenth guess is the right password: each address has free tries
    // of its own, so without a bound in all every one of them is taken.
    constexpr int kGuesses = 1000;
    int probes = 0, probesTaken = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kGuesses; ++i) {
        ScriptedGameClient client(server.tcpPort(), server.udpPort());
        ASSERT_TRUE(client.connectFrom(addressOf(10, i).c_str())) << i;
        const bool probe = i % 10 == 9;
        probes += probe;
        ASSERT_TRUE(client.sendHandshake(
            request(L"S-guess-" + std::to_wstring(i), probe ? L"drive" : L"guess" + std::to_wstring(i))));
        bool answered = false;
        ASSERT_TRUE(waitUntil([&] {
            if (client.waitFor(gamewire::kConnectionAccepted, 1ms)) {
                ++probesTaken;
                answered = true;
            }
            answered = answered || client.waitFor(gamewire::kConnectionRejected, 0ms).has_value();
            return answered;
        }, 5s)) << i << "\n" << tail(server.log());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d guesses in %.1f s: %d of the %d right ones among them taken\n", kGuesses, seconds, probesTaken,
                probes);
    EXPECT_LE(probesTaken, probes / 2) << "the guesses of all addresses are checked slowly";
    EXPECT_GE(server.count("password not checked, too many wrong ones from all addresses"), 1);

    std::this_thread::sleep_for(1500ms);
    ScriptedGameClient player(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(player.connectFrom("127.0.40.1"));
    ASSERT_TRUE(player.sendHandshake(request(L"S-player", L"drive")));
    EXPECT_TRUE(player.waitFor(gamewire::kConnectionAccepted, 5s)) << tail(server.log());
}

// The figures by hand, on a Release build
// (BVL_SERVER_PROGRAM=build/release/server/bvlServer ... --gtest_also_run_disabled_tests
// --gtest_filter='AddressCrowds.DISABLED_Measure*'), each beside a control
// server that runs in the same window without the attack.

int lateLines(const ServerProcess& server) { return server.count("Server was running late"); }

// How long a player from another address waits for his admission, on a
// server under the strangers and on the control.
double joinSeconds(const ServerProcess& server, const std::string& from, const std::wstring& playerId,
                   const std::wstring& password, Strangers* strangers) {
    ScriptedGameClient player(server.tcpPort(), server.udpPort());
    if (!player.connectFrom(from.c_str()) || !player.sendHandshake(request(playerId, password))) return -1;
    const auto start = Clock::now();
    while (Clock::now() - start < 10s) {
        if (strangers) strangers->tend();
        if (player.waitFor(gamewire::kConnectionAccepted, 5ms))
            return std::chrono::duration<double>(Clock::now() - start).count();
        if (player.waitFor(gamewire::kConnectionRejected, 0ms) || player.serverClosed()) return -1;
    }
    return -1;
}

TEST(AddressCrowds, DISABLED_MeasurePlayersJoiningBesideStrangersFromAFewAddresses) {
    struct Case {
        const char* name;
        int addresses;
        bool associate;
    };
    for (const Case& c : {Case{"2 addresses, never associating", 2, false},
                          Case{"8 addresses, never associating", 8, false},
                          Case{"2 addresses, associating", 2, true}}) {
        ServerProcess attacked(publicGrid()), control(publicGrid());
        ASSERT_TRUE(attacked.start() && control.start());
        Strangers strangers(attacked, c.addresses, 15, c.associate);
        const auto fillUntil = Clock::now() + 20s;  // past the 15 s association time-out
        while (Clock::now() < fillUntil) {
            strangers.tend();
            std::this_thread::sleep_for(10ms);
        }
        int admitted = 0;
        double worst = 0, worstControl = 0;
        for (int i = 0; i < 10; ++i) {
            const double took = joinSeconds(attacked, "127.0.40." + std::to_string(i + 1),
                                            L"S-player-" + std::to_wstring(i), L"", &strangers);
            const double quiet = joinSeconds(control, "127.0.40." + std::to_string(i + 1),
                                             L"S-player-" + std::to_wstring(i), L"", nullptr);
            admitted += took >= 0 && took < 5;
            worst = std::max(worst, took);
            worstControl = std::max(worstControl, quiet);
        }
        std::printf("%s: %d strangers' joins, %d admitted; a player admitted within 5 s in %d of 10 tries, slowest "
                    "%.3f s (control %.3f s)\n",
                    c.name, strangers.joins, strangers.admitted, admitted, worst, worstControl);
        EXPECT_EQ(admitted, 10);
    }
}

// Strangers from addresses each join, drive a lap and leave; then a player
// asks for #77 and drives a lap, and the practice ends.
struct LapRun {
    int lateLines = 0, controlLateLines = 0;
    int playerNumber = -1;
    int32_t playerCar = -1;
    size_t practiceBytes = 0;
    bool lapIsHis = false;
    int sharedIds = 0;
    double seconds = 0;
};

LapRun runLapStrangers(int strangers, int addresses) {
    LapRun run;
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"adminPassword": "pitwall", "dumpLeaderboards": 1, "maxCarSlots": 30})";
    options.cfgFiles["event.json"] =
        R"({"track": "monza", "sessions": [{"sessionType": "P", "sessionDurationMinutes": 120}]})";
    ServerProcess server(options), control(options);
    EXPECT_TRUE(server.start() && control.start());
    JoinedPlayer host;
    joinPlayer(server, host, request(L"S-host", L"pitwall"), "127.0.40.2");
    if (::testing::Test::HasFatalFailure()) return run;
    const int lateBefore = lateLines(server), controlBefore = lateLines(control);
    const auto start = Clock::now();
    for (int i = 0; i < strangers; ++i) {
        if (!driveOneLapAndLeave(server, addressOf(10, i % addresses), L"S-stranger-" + std::to_wstring(i),
                                 i % 10 == 0 ? 77 : 0, 95000)) {
            // An address past its admissions a minute: wait for it.
            std::this_thread::sleep_for(100ms);
            continue;
        }
        if (i % 100 == 99) {
            answerPings(*host.client, host.connectionId);
            host.client->collect(0ms);
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(2s);
    run.lateLines = lateLines(server) - lateBefore;
    run.controlLateLines = lateLines(control) - controlBefore;
    const PlayerAfterStrangers player = joinAskingFor77AndDriveALap(server);
    if (player.carId == -1) return run;
    run.playerCar = player.carId;
    run.playerNumber = player.raceNumber;
    const std::string practice = practiceWithThePlayersLap(server, *host.client, 60s);
    run.practiceBytes = practice.size();
    rapidjson::Document doc;
    doc.Parse(practice.c_str());
    if (!doc.IsObject() || !doc.HasMember("laps")) return run;
    run.lapIsHis = true;
    for (const auto& lap : doc["laps"].GetArray())
        if (lap["laptime"].GetInt() == 93000 && lap["carId"].GetInt() != run.playerCar) run.lapIsHis = false;
    std::vector<int> ids;
    for (const auto& line : doc["sessionResult"]["leaderBoardLines"].GetArray())
        ids.push_back(line["car"]["carId"].GetInt());
    std::sort(ids.begin(), ids.end());
    const auto distinct = static_cast<size_t>(std::unique(ids.begin(), ids.end()) - ids.begin());
    run.sharedIds = static_cast<int>(ids.size() - distinct);
    return run;
}

TEST(AddressCrowds, DISABLED_MeasureLapDrivingStrangers) {
    const char* env = std::getenv("BV_MEASURE_LAP_STRANGERS");  // "count,addresses"
    int strangers = 10000, addresses = 249;
    if (env) std::sscanf(env, "%d,%d", &strangers, &addresses);
    const LapRun run = runLapStrangers(strangers, addresses);
    std::printf("%d lap-driving strangers from %d addresses in %.1f s: late-step lines %d (control %d), practice "
                "result %zu bytes, player #%d, his lap his: %s, car ids shared in the result: %d\n",
                strangers, addresses, run.seconds, run.lateLines, run.controlLateLines, run.practiceBytes,
                run.playerNumber, run.lapIsHis ? "yes" : "no", run.sharedIds);
    EXPECT_EQ(run.playerNumber, 77);
    EXPECT_TRUE(run.lapIsHis);
    EXPECT_LT(run.practiceBytes, 1000000u);
}

// Idle sockets from many addresses, each replaced as it is closed, against
// joins with the password, beside a control.
TEST(AddressCrowds, DISABLED_MeasureIdleSocketsFromManyAddresses) {
    const char* env = std::getenv("BV_MEASURE_IDLE");  // "addresses,perAddress,seconds"
    int addresses = 4096, perAddress = 1, seconds = 30;
    if (env) std::sscanf(env, "%d,%d,%d", &addresses, &perAddress, &seconds);
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"password": "drive"})";
    ServerProcess attacked(options), control(options);
    ASSERT_TRUE(attacked.start() && control.start());
    const auto logBytes = [](const ServerProcess& s) {
        return std::filesystem::file_size(s.folder().path() / "log" / "server.log");
    };
    const uintmax_t logBefore = logBytes(attacked), controlLogBefore = logBytes(control);
    const int lateBefore = lateLines(attacked), controlLateBefore = lateLines(control);
    std::vector<SocketHandle> idle;
    std::vector<uint32_t> from;
    for (int a = 0; a < addresses; ++a)
        for (int k = 0; k < perAddress; ++k) from.push_back(0x7F000000u + ((10u + a / 200) << 8) + 1u + a % 200);
    idle.assign(from.size(), net::kInvalidSocket);
    const auto open = [&](size_t i) { idle[i] = connectFrom(from[i], attacked.tcpPort()); };
    for (size_t i = 0; i < idle.size(); ++i) open(i);
    std::vector<double> joins, controlJoins;
    int admitted = 0;
    const auto start = Clock::now();
    int round = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
        // Sockets the server closed are opened again.
        std::vector<uint8_t> readable(idle.size(), 0);
        net::pollReadable(idle.data(), static_cast<int>(idle.size()), readable.data());
        for (size_t i = 0; i < idle.size(); ++i) {
            if (!readable[i] && idle[i] != net::kInvalidSocket) continue;
            char byte;
            if (idle[i] != net::kInvalidSocket && net::recv(idle[i], &byte, 1) > 0) continue;
            if (idle[i] != net::kInvalidSocket) net::closeSocket(idle[i]);
            open(i);
        }
        if (round < 20) {
            const double took = joinSeconds(attacked, "127.0.40." + std::to_string(round + 1),
                                            L"S-player-" + std::to_wstring(round), L"drive", nullptr);
            const double quiet = joinSeconds(control, "127.0.40." + std::to_string(round + 1),
                                             L"S-player-" + std::to_wstring(round), L"drive", nullptr);
            if (took >= 0) {
                ++admitted;
                joins.push_back(took);
            }
            if (quiet >= 0) controlJoins.push_back(quiet);
            ++round;
        }
        std::this_thread::sleep_for(200ms);
    }
    const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
    std::sort(joins.begin(), joins.end());
    std::sort(controlJoins.begin(), controlJoins.end());
    std::printf("%d addresses x %d idle sockets for %.1f min: %d of 20 joins admitted, median %.3f s (control %.3f "
                "s); late-step lines %d (control %d); log %.0f kB a minute (control %.0f kB)\n",
                addresses, perAddress, minutes, admitted, joins.empty() ? -1.0 : joins[joins.size() / 2],
                controlJoins.empty() ? -1.0 : controlJoins[controlJoins.size() / 2], lateLines(attacked) - lateBefore,
                lateLines(control) - controlLateBefore, (logBytes(attacked) - logBefore) / 1024.0 / minutes,
                (logBytes(control) - controlLogBefore) / 1024.0 / minutes);
    for (const SocketHandle socket : idle) net::closeSocket(socket);
    EXPECT_EQ(admitted, 20);
}

// Admitted joins that leave again, from many addresses, beside a control:
// the log's growth a minute.
TEST(AddressCrowds, DISABLED_MeasureTheLogOfAdmittedJoins) {
    const char* env = std::getenv("BV_MEASURE_JOINS");  // "joins,addresses"
    int joins = 10000, addresses = 249;
    if (env) std::sscanf(env, "%d,%d", &joins, &addresses);
    ServerProcess attacked(publicGrid()), control(publicGrid());
    ASSERT_TRUE(attacked.start() && control.start());
    JoinedPlayer host;
    joinPlayer(attacked, host, request(L"S-host"), "127.0.40.2");
    if (HasFatalFailure()) return;
    const auto logBytes = [](const ServerProcess& s) {
        return std::filesystem::file_size(s.folder().path() / "log" / "server.log");
    };
    const uintmax_t before = logBytes(attacked), controlBefore = logBytes(control);
    const auto start = Clock::now();
    int done = 0;
    for (int i = 0; i < joins; ++i) {
        ScriptedGameClient stranger(attacked.tcpPort(), attacked.udpPort());
        if (!stranger.connectFrom(addressOf(10, i % addresses).c_str())) continue;
        stranger.sendHandshake(request(L"S-stranger-" + std::to_wstring(i)));
        done += stranger.waitFor(gamewire::kConnectionAccepted, 2s).has_value();
        stranger.closeTcp();
        if (i % 100 == 99) {
            answerPings(*host.client, host.connectionId);
            host.client->collect(0ms);
        }
    }
    std::this_thread::sleep_for(2s);
    const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60.0;
    std::printf("%d admitted joins of %d from %d addresses in %.1f min: log %.0f kB a minute (control %.0f kB)\n",
                done, joins, addresses, minutes, (logBytes(attacked) - before) / 1024.0 / minutes,
                (logBytes(control) - controlBefore) / 1024.0 / minutes);
    // What the log holds most, in bytes, by the first words of its lines
    // (numbers left out).
    std::map<std::string, int> kinds;
    for (const std::string& line : attacked.logLines()) {
        std::string kind;
        for (const char c : line.substr(0, std::min<size_t>(line.size(), 40)))
            if (c < '0' || c > '9') kind += c;
        kinds[kind] += static_cast<int>(line.size() + 1);
    }
    std::vector<std::pair<int, std::string>> top;
    for (const auto& [kind, count] : kinds) top.emplace_back(count, kind);
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < std::min<size_t>(top.size(), 12); ++i)
        std::printf("  %7d  %s\n", top[i].first, top[i].second.c_str());
    EXPECT_LT((logBytes(attacked) - before) / minutes, 1024.0 * 1024.0);
}

// Wrong passwords from many addresses as fast as they come, beside a
// control: the guesses checked a second, and the right password after.
TEST(AddressCrowds, DISABLED_MeasureAPasswordSpray) {
    const char* env = std::getenv("BV_MEASURE_SPRAY");  // "addresses"
    int addresses = 5000;
    if (env) std::sscanf(env, "%d", &addresses);
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"password": "drive"})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start());
    const auto start = Clock::now();
    // 200 guesses in flight at once, for 20 s, the addresses taken in turn.
    // Every 1,000th guess is the right password: the share of those taken
    // is the share of guesses checked (the log's lines of strangers are
    // budgeted, so it cannot count them).
    std::vector<std::unique_ptr<ScriptedGameClient>> inFlight;
    int sent = 0, answered = 0, probes = 0, probesTaken = 0;
    while (Clock::now() - start < 20s) {
        while (inFlight.size() < 200) {
            auto client = std::make_unique<ScriptedGameClient>(server.tcpPort(), server.udpPort());
            if (!client->connectFrom(addressOf(10, sent % addresses).c_str())) break;
            const bool probe = sent % 1000 == 999;
            probes += probe;
            client->sendHandshake(request(L"S-guess-" + std::to_wstring(sent),
                                          probe ? L"drive" : L"guess" + std::to_wstring(sent)));
            ++sent;
            inFlight.push_back(std::move(client));
        }
        std::erase_if(inFlight, [&](const auto& client) {
            const bool taken = client->waitFor(gamewire::kConnectionAccepted, 0ms).has_value();
            probesTaken += taken;
            const bool done = taken || client->waitFor(gamewire::kConnectionRejected, 0ms).has_value() ||
                              client->waitForServerClose(0ms);
            answered += done;
            return done;
        });
    }
    inFlight.clear();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(1s);
    const int checked = static_cast<int>(probes > 0 ? static_cast<double>(probesTaken) / probes * answered : 0);
    ScriptedGameClient player(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(player.connectFrom("127.0.40.1"));
    ASSERT_TRUE(player.sendHandshake(request(L"S-player", L"drive")));
    const bool accepted = player.waitFor(gamewire::kConnectionAccepted, 5s).has_value();
    std::printf("%d guesses (%d answered) from %d addresses in %.1f s (%.0f a second); %d of %d right ones among "
                "them taken, so about %d checked (%.1f a second); the right one afterwards accepted: %s\n",
                sent, answered, addresses, seconds, answered / seconds, probesTaken, probes, checked, checked / seconds,
                accepted ? "yes" : "no");
    EXPECT_TRUE(accepted);
    EXPECT_LT(checked / seconds, 100.0);
}

}  // namespace
