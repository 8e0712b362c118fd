// What a league host sees of the real bvlServer in its log, its chat and
// its files:
// - a normal join writes no error line, and a lap is logged as reported
//   ("Sent laptime to tqon") with the lobby off as well;
// - entry-list and track ballast add up before the clamp, "/ballast" answers
//   with the number typed and applies the clamped one;
// - the replies of the penalty commands, and the reasons the result file
//   gives the administrator's penalties;
// - the entry-list dump holds no forced list, no administrator and no
//   handicap, whatever the entry list it was made from;
// - with the race locked, a driver whose game dropped during the race is
//   recognized and still kept out; with it open he is taken back.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/dump_text.h"
#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/joined_player.h"
#include "tests/support/result_names.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gamewire::Writer;

constexpr uint8_t kSplit = 32, kLap = 33;

gamewire::HandshakeRequest driver(const std::wstring& playerId, int32_t raceNumber, uint8_t carModel = 0,
                                  const std::wstring& password = L"") {
    gamewire::HandshakeRequest request;
    request.password = password;
    request.driver.playerID = playerId;
    request.car.raceNumber = raceNumber;
    request.car.carModelType = carModel;
    return request;
}

// A file the server wrote (UTF-16LE JSON with ASCII texts), parsed.
rapidjson::Document readServerJson(const fs::path& path) {
    rapidjson::Document doc;
    doc.Parse(readDump(path).c_str());
    return doc;
}

// The chat line with this text that reaches the client, if one does in 5 s.
bool chatArrives(ScriptedGameClient& client, const std::wstring& text) {
    while (const auto message = client.waitFor(gamewire::kChatMessage, 5s)) {
        const auto line = gamewire::parseChatLine(message->bytes);
        if (line && line->text == text) return true;
    }
    return false;
}

bool command(JoinedPlayer& admin, const std::wstring& text, const std::wstring& reply) {
    EXPECT_TRUE(admin.client->sendFrame(gamewire::chatRequest(text)));
    return chatArrives(*admin.client, reply);
}

const gamewire::WelcomeCar* welcomeCar(const gamewire::Welcome& welcome, int32_t raceNumber) {
    for (const auto& car : welcome.cars)
        if (car.raceNumber == raceNumber) return &car;
    return nullptr;
}

std::optional<gamewire::Welcome> joinAndReadWelcome(ServerProcess& server, JoinedPlayer& player,
                                                     const gamewire::HandshakeRequest& request) {
    player.client = std::make_unique<ScriptedGameClient>(server.tcpPort(), server.udpPort());
    EXPECT_TRUE(player.client->connect());
    EXPECT_TRUE(player.client->sendHandshake(request));
    const auto accept = player.client->waitFor(gamewire::kConnectionAccepted, 5s);
    if (!accept) return std::nullopt;
    auto welcome = gamewire::parseWelcome(accept->bytes);
    if (welcome) {
        player.connectionId = welcome->head.connectionId;
        player.carId = welcome->head.carId;
    }
    return welcome;
}

std::string member(const rapidjson::Value& object, const char* name) {
    return object.IsObject() && object.HasMember(name) && object[name].IsString() ? object[name].GetString() : "";
}

// A key the writer may leave out at its default counts as that default.
int intOr0(const rapidjson::Value& object, const char* name) {
    return object.HasMember(name) && object[name].IsNumber() ? object[name].GetInt() : 0;
}

TEST(HostLog, ANormalJoinWritesNoErrorLineAndALapIsLoggedWithTheLobbyOff) {
    ServerProcess server;  // registerToLobby 0
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(server.waitForLine("Reset time to first session", 10s)) << server.log();
    const int errorsBefore = server.count("==ERR");

    JoinedPlayer player;
    joinPlayer(server, player, driver(L"S76561198000000001", 7));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.waitForLine("Sent handshake response for car " + std::to_string(player.carId), 5s));
    // A split opens the lap that the lap message then closes.
    ASSERT_TRUE(player.client->sendFrame(Writer().u8(kSplit).i32(31000).u8(0).i32(60000).u16(0).take()));
    ASSERT_TRUE(player.client->sendFrame(Writer().u8(kLap).i32(93000).i32(93000).u8(30).u16(0).u8(0).take()));
    EXPECT_TRUE(server.waitForLine("Sent laptime to tqon: car " + std::to_string(player.carId) + " lap 93000", 5s))
        << server.log();

    EXPECT_EQ(server.count("==ERR"), errorsBefore) << server.log();
    for (const std::string& line : server.logLines()) {
        if (line.find("Sent handshake response") != std::string::npos) {
            EXPECT_EQ(line.find("==ERR"), std::string::npos) << line;
        }
    }
}

TEST(RaceControl, HandicapsAddUpBeforeTheClampAndTheRepliesAndResultsReadAsTheyDo) {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"serverName": "Race Control Check", "dumpLeaderboards": 1})";
    options.cfgFiles["event.json"] = R"({"track": "monza", "sessions": [{"hourOfDay": 12, "dayOfWeekend": 2,
        "timeMultiplier": 1, "sessionType": "P", "sessionDurationMinutes": 1}]})";
    options.cfgFiles["entrylist.json"] = R"({"forceEntryList": 1, "entries": [
        {"drivers": [{"playerID": "S1"}], "raceNumber": 22, "ballastKg": 10, "isServerAdmin": 1},
        {"drivers": [{"playerID": "S2"}], "raceNumber": 7, "ballastKg": 40, "restrictor": 5}]})";
    options.cfgFiles["bop.json"] = R"({"entries": [{"track": "monza", "carModel": 0, "ballastKg": 5},
        {"track": "monza", "carModel": 1, "ballastKg": 30}]})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    // 10 kg of the entry and 5 of the track: 15.
    JoinedPlayer admin;
    const auto first = joinAndReadWelcome(server, admin, driver(L"S1", 22, 0));
    ASSERT_TRUE(first) << server.log();
    ASSERT_TRUE(welcomeCar(*first, 22));
    EXPECT_EQ(welcomeCar(*first, 22)->ballastKg, 15);
    ASSERT_TRUE(admin.client->associate(admin.connectionId));

    // The reply names the 50 kg typed; the car gets 40.
    ASSERT_TRUE(command(admin, L"/ballast 22 50", L"Assigned 50 kg to car #22")) << server.log();

    // 40 kg of the entry and 30 of the track: clamped to 40, not 40 + 30
    // clamped and 30 added.
    JoinedPlayer other;
    const auto second = joinAndReadWelcome(server, other, driver(L"S2", 7, 1));
    ASSERT_TRUE(second) << server.log();
    ASSERT_TRUE(welcomeCar(*second, 7) && welcomeCar(*second, 22));
    EXPECT_EQ(welcomeCar(*second, 7)->ballastKg, 40);
    EXPECT_EQ(welcomeCar(*second, 22)->ballastKg, 40);
    ASSERT_TRUE(other.client->associate(other.connectionId));
    ASSERT_TRUE(server.waitForLine("Associated: connId " + std::to_string(other.connectionId), 5s));

    // Every stop-and-go reply names a collision; a plain post-race time names none.
    EXPECT_TRUE(command(admin, L"/sg10 7", L"Stop and Go 10s penalty for car #7 - causing a collision"));
    EXPECT_TRUE(command(admin, L"/tp5 7", L"5s penalty for car #7"));

    // The entry-list dump of these two cars.
    const fs::path results = server.folder().path() / "results";
    EXPECT_TRUE(admin.client->sendFrame(gamewire::chatRequest(L"/manual entrylist")));
    std::optional<fs::path> entryListDump;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator(results))
                if (resultFileKind(entry.path().filename().string()) == "entrylist") entryListDump = entry.path();
            return entryListDump && readServerJson(*entryListDump).IsObject();
        },
        10s))
        << server.log();
    const rapidjson::Document list = readServerJson(*entryListDump);
    EXPECT_EQ(intOr0(list, "forceEntryList"), 0);
    ASSERT_TRUE(list.HasMember("entries") && list["entries"].IsArray());
    ASSERT_EQ(list["entries"].Size(), 2u);
    for (const auto& entry : list["entries"].GetArray()) {
        EXPECT_EQ(intOr0(entry, "isServerAdmin"), 0);
        EXPECT_EQ(intOr0(entry, "ballastKg"), 0);
        EXPECT_EQ(intOr0(entry, "restrictor"), 0);
        EXPECT_TRUE(entry["drivers"].IsArray() && entry["drivers"].Size() == 1u);
    }

    // The practice's result file: the stop-and-go as race control's
    // ("Trolling"), the post-race time with the reason it is stored with.
    ASSERT_TRUE(command(admin, L"/next", L"Forwarding to next session")) << server.log();
    std::optional<rapidjson::Document> dump;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& entry : fs::directory_iterator(results)) {
                const auto kind = resultFileKind(entry.path().filename().string());
                if (!kind || !isSessionKind(withoutDumpCounter(*kind), "FP")) continue;
                rapidjson::Document doc = readServerJson(entry.path());
                if (!doc.IsObject() || !doc.HasMember("penalties") || !doc["penalties"].IsArray() ||
                    doc["penalties"].Empty())
                    continue;
                dump.emplace(std::move(doc));
                return true;
            }
            return false;
        },
        15s))
        << server.log();
    const rapidjson::Value& penalties = (*dump)["penalties"];
    EXPECT_EQ(member(penalties[0], "reason"), "Trolling");
    EXPECT_EQ(member(penalties[0], "penalty"), "StopAndGo_10");
    ASSERT_TRUE((*dump).HasMember("post_race_penalties") && (*dump)["post_race_penalties"].IsArray());
    ASSERT_EQ((*dump)["post_race_penalties"].Size(), 1u);
    EXPECT_EQ(member((*dump)["post_race_penalties"][0], "reason"), "Cutting");
    EXPECT_EQ(member((*dump)["post_race_penalties"][0], "penalty"), "PostRaceTime");
}

class RaceLock : public ::testing::TestWithParam<int> {};

TEST_P(RaceLock, KeepsOutADriverWhoseGameDroppedDuringTheRaceOnlyWhenSet) {
    const int locked = GetParam();
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] =
        R"({"adminPassword": "pitwall", "isRaceLocked": )" + std::to_string(locked) + "}";
    options.cfgFiles["event.json"] = R"({"track": "monza", "preRaceWaitingTimeSeconds": 30, "postQualySeconds": 1,
        "postRaceSeconds": 1, "sessions": [
        {"hourOfDay": 12, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "P", "sessionDurationMinutes": 1},
        {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R", "sessionDurationMinutes": 1}]})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    // The administrator stays on the server all along, so that it never
    // empties (an empty server starts the weekend again).
    JoinedPlayer admin, racer;
    joinPlayer(server, admin, driver(L"S1", 22, 0, L"pitwall"));
    if (HasFatalFailure()) return;
    joinPlayer(server, racer, driver(L"S2", 7, 0));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(command(admin, L"/next", L"Forwarding to next session")) << server.log();
    ASSERT_TRUE(server.waitForLine("Session changed: Practice -> Race", 15s)) << server.log();

    // The racer's game drops: his connection and then his car go.
    racer.client->closeTcp();
    ASSERT_TRUE(server.waitForLine("Removing dead connection " + std::to_string(racer.connectionId) + " ", 10s))
        << server.log();
    ASSERT_TRUE(server.waitForLine("Alive cars: 1", 10s)) << server.log();

    ScriptedGameClient back(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(back.connect());
    ASSERT_TRUE(back.sendHandshake(driver(L"S2", 7, 0)));
    ASSERT_TRUE(server.waitForLine("Recognized reconnect: carId " + std::to_string(racer.carId), 5s))
        << server.log();
    if (locked) {
        const auto reply = back.waitFor(gamewire::kConnectionRejected, 5s);
        ASSERT_TRUE(reply) << server.log();
        EXPECT_EQ(gamewire::parseReject(reply->bytes), (gamewire::Reject{12, 1, 0, 0}));
    } else {
        const auto reply = back.waitFor(gamewire::kConnectionAccepted, 5s);
        ASSERT_TRUE(reply) << server.log();
        const auto welcome = gamewire::parseWelcome(reply->bytes);
        ASSERT_TRUE(welcome);
        EXPECT_EQ(welcome->head.carId, racer.carId) << "taken back on the car he had";
        bool sameNumber = false;
        for (const auto& car : welcome->cars) sameNumber |= car.carId == racer.carId && car.raceNumber == 7;
        EXPECT_TRUE(sameNumber) << "taken back with the race number he had";
    }
}

INSTANTIATE_TEST_SUITE_P(IsRaceLocked, RaceLock, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param ? std::string("Locked") : std::string("Open");
                         });

}  // namespace
