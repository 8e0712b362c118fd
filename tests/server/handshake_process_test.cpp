// The real bvlServer in a temporary folder, and scripted game clients on
// loopback that read its answers to the handshake: each refusal with its
// reason, detail, value and limit, followed by the server closing the
// connection; the accept with its head and car; the monitor accept.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using gamewire::HandshakeRequest;
using gamewire::Reject;

// The race runs first; the practice after it only keeps the configuration
// valid (a weekend of races alone does not start).
constexpr char kRaceWeekend[] =
    R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R",
                      "sessionDurationMinutes": 10},
                     {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10}]})";

// Every other field keeps the HandshakeRequest default, so the server sees the default version,
// race number and car model. The refusal test compares against a default request's version to tell
// the version cases apart.
HandshakeRequest driver(const std::wstring& playerId) {
    HandshakeRequest request;
    request.driver.playerID = playerId;
    return request;
}

// Builds the default request and then lets the callable edit it, so each case states only the one
// field it changes, such as a version of 255.
template <class Change>
HandshakeRequest driver(const std::wstring& playerId, Change change) {
    HandshakeRequest request = driver(playerId);
    change(request);
    return request;
}

// One refusal scenario holds the configuration files and extra configuration members the process
// starts with. It also holds an optional player admitted before the request, the request itself,
// and the refusal expected back, read as reason, detail, value and limit.
struct RefusalCase {
    const char* name;
    std::map<std::string, std::string> cfgFiles;
    std::string configurationMembers;
    std::optional<HandshakeRequest> occupant;  // admitted first
    HandshakeRequest request;
    Reject expected;
};

// Google Test finds this through argument-dependent lookup, so failure messages and parameter
// listings show the case name instead of the struct's raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Each case starts its own server process, so no state carries over between cases. The newcomer
// must get one refusal frame, decoded to the expected four values, and then see the server close
// its socket. It must never receive an accept.
TEST_P(Refusals, AreSentAsMessage12AndTheServerClosesTheConnection) {
    const RefusalCase& c = GetParam();
    ServerProcess::Options options;
    options.cfgFiles = c.cfgFiles;
    options.configurationMembers = c.configurationMembers;
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    // Kept in an optional so it is built only when the case needs an occupant. It stays alive
    // until the test ends, so its car keeps its slot while the newcomer asks.
    std::optional<ScriptedGameClient> occupant;
    if (c.occupant) {
        occupant.emplace(server.tcpPort(), server.udpPort());
        ASSERT_TRUE(occupant->connect());
        ASSERT_TRUE(occupant->sendHandshake(*c.occupant));
        const auto accepted = occupant->waitFor(gamewire::kConnectionAccepted, 5s);
        ASSERT_TRUE(accepted) << server.log();
        // It associates its UDP, as a client does: one still waiting for
        // its association would make room for the newcomer. Its first ping
        // shows that the server took the association.
        const auto head = gamewire::parseAcceptHead(accepted->bytes);
        // The connection id in the accept head is what the UDP association has to carry.
        ASSERT_TRUE(head);
        ASSERT_TRUE(occupant->associate(head->connectionId));
        // Waiting for the ping settles the association before the newcomer connects. Without it,
        // the ServerFull case could see the occupant give way and get an accept.
        ASSERT_TRUE(occupant->waitFor(gamewire::kPingRequest, 5s)) << server.log();
    }

    ScriptedGameClient client(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.sendHandshake(c.request));
    auto reply = client.waitFor(gamewire::kConnectionRejected, 5s);
    ASSERT_TRUE(reply) << server.log();
    // Every refusal has this length, whatever its reason.
    EXPECT_EQ(reply->bytes.size(), 14u);
    EXPECT_EQ(gamewire::parseReject(reply->bytes), c.expected);
    // The server, not the client, ends the connection after the refusal. The check fails if the
    // socket is still open after 5 seconds.
    EXPECT_TRUE(client.waitForServerClose(5s));
    for (const auto& message : client.received()) EXPECT_NE(message.id(), gamewire::kConnectionAccepted);

    // The refusal's line says whom it turned away and from where; the
    // player id is not read yet when the version is refused.
    const std::string who = c.request.version == gamewire::HandshakeRequest().version
                                ? "[player S1, address 127.0.0.1:"
                                : "[no player id, address 127.0.0.1:";
    // Only the version cases change the version, so comparing with a default request picks the
    // prefix each case must log. The count of 1 shows the refusal is logged exactly once.
    EXPECT_TRUE(server.waitForLine(who, 5s)) << server.log();
    EXPECT_EQ(server.count(who), 1) << server.log();
}

// Wraps comma-separated members in braces to make a whole settings.json, the only file such a case
// supplies.
std::map<std::string, std::string> settings(const std::string& members) {
    return {{"settings.json", "{" + members + "}"}};
}

// Value and limit are the rejected figure and the bound it broke: version 255 or 257 against 256,
// medals 2 against 3, ratings 59 against 60 and 20 against 50. The competition rating is 29 below
// 30 or 91 above 90, told apart by detail 3 and 4. ServerFull needs its occupant so that one car
// fills maxCarSlots 1, giving 1 and 1. The lambda turns each case name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Handshake, Refusals,
    ::testing::Values(
        RefusalCase{"OlderVersion", {}, "", std::nullopt,
                    driver(L"S1", [](auto& r) { r.version = 255; }), {7, 0, 255, 256}},
        RefusalCase{"NewerVersion", {}, "", std::nullopt,
                    driver(L"S1", [](auto& r) { r.version = 257; }), {8, 0, 257, 256}},
        RefusalCase{"WrongPassword", settings(R"("password": "drive")"), "", std::nullopt,
                    driver(L"S1", [](auto& r) { r.password = L"drives"; }), {6, 0, 0, 0}},
        RefusalCase{"ServerFull", settings(R"("maxCarSlots": 1)"), "", driver(L"S0"), driver(L"S1"),
                    {9, 0, 1, 1}},
        RefusalCase{"NotInTheEntryList",
                    {{"entrylist.json", R"({"forceEntryList": 1, "entries": [{"drivers": [{"playerID": "S0"}]}]})"}},
                    "", std::nullopt, driver(L"S1"), {9, 0, 0, 0}},
        RefusalCase{"NoSpectatorSlot", settings(R"("spectatorPassword": "watch")"), R"("maxConnections": 1)",
                    std::nullopt, driver(L"S1", [](auto& r) { r.password = L"watch"; }), {9, 1, 1, 1}},
        RefusalCase{"TrackMedals", settings(R"("trackMedalsRequirement": 3)"), "", std::nullopt,
                    driver(L"S1", [](auto& r) { r.trackMedals = 2; }), {10, 0, 2, 3}},
        RefusalCase{"SafetyRating", settings(R"("safetyRatingRequirement": 60)"), "", std::nullopt,
                    driver(L"S1", [](auto& r) { r.safetyRating = 59; }), {10, 1, 59, 60}},
        RefusalCase{"RacecraftRating", settings(R"("racecraftRatingRequirement": 50)"), "", std::nullopt,
                    driver(L"S1", [](auto& r) { r.racecraftRating = 20; }), {10, 2, 20, 50}},
        RefusalCase{"CompetitionRatingBelow",
                    settings(R"("isCPServer": 1, "competitionRatingMin": 30, "competitionRatingMax": 90)"), "",
                    std::nullopt, driver(L"S1", [](auto& r) { r.competitionRating = 29; }), {10, 3, 29, 30}},
        RefusalCase{"CompetitionRatingAbove",
                    settings(R"("isCPServer": 1, "competitionRatingMin": 30, "competitionRatingMax": 90)"), "",
                    std::nullopt, driver(L"S1", [](auto& r) { r.competitionRating = 91; }), {10, 4, 91, 90}},
        RefusalCase{"ForcedCarModel",
                    {{"entrylist.json", R"({"entries": [{"drivers": [{"playerID": "S1"}], "forcedCarModel": 8}]})"}},
                    "", std::nullopt, driver(L"S1", [](auto& r) { r.car.carModelType = 3; }), {11, 0, 3, 8}},
        RefusalCase{"CompetitionOutsidePractice",
                    {{"settings.json", R"({"isCPServer": 1})"}, {"event.json", kRaceWeekend}}, "", std::nullopt,
                    driver(L"S1"), {12, 0, 0, 0}},
        RefusalCase{"RaceLock", {{"event.json", kRaceWeekend}}, "", std::nullopt, driver(L"S1"), {12, 1, 0, 0}},
        RefusalCase{"CarGroup", settings(R"("carGroup": "GT4")"), "", std::nullopt,
                    driver(L"S1", [](auto& r) { r.car.carModelType = 0; }), {1, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server process is made in start rather than in the constructor, so each test can pass its
// own options first.
class AcceptTest : public ::testing::Test {
protected:
    void start(ServerProcess::Options options = {}) {
        server = std::make_unique<ServerProcess>(std::move(options));
        ASSERT_TRUE(server->start()) << server->log();
    }

    // Fills head and lastWelcome from the same accept, or both with nullopt when none came within
    // 5 seconds. It uses EXPECT rather than ASSERT because ASSERT macros only work in functions
    // returning void. The client is returned so the caller decides how long the connection lives.
    std::unique_ptr<ScriptedGameClient> join(const HandshakeRequest& request,
                                              std::optional<gamewire::AcceptHead>& head) {
        auto client = std::make_unique<ScriptedGameClient>(server->tcpPort(), server->udpPort());
        EXPECT_TRUE(client->connect());
        EXPECT_TRUE(client->sendHandshake(request));
        auto reply = client->waitFor(gamewire::kConnectionAccepted, 5s);
        head = reply ? gamewire::parseAcceptHead(reply->bytes) : std::nullopt;
        lastWelcome = reply ? gamewire::parseWelcome(reply->bytes) : std::nullopt;
        return client;
    }

    // Returns null without a welcome or when the id is absent. The pointer goes stale at the next
    // join, which replaces lastWelcome.
    const gamewire::WelcomeCar* carOf(int32_t carId) const {
        if (!lastWelcome) return nullptr;
        for (const auto& car : lastWelcome->cars)
            if (car.carId == carId) return &car;
        return nullptr;
    }

    std::optional<gamewire::Welcome> lastWelcome;

    std::unique_ptr<ServerProcess> server;
};

// With default server and request, the head repeats the server's UDP port, an update rate of 18
// and car id 1001. The welcome lists only this car, with race number 7, grid number 1 and the one
// player id. The connection must still be open 300 ms later.
TEST_F(AcceptTest, TheFirstDriverGetsTheHeadAndCar1001) {
    start();
    std::optional<gamewire::AcceptHead> head;
    auto client = join(driver(L"S1"), head);
    ASSERT_TRUE(head) << server->log();
    EXPECT_EQ(head->udpPort, server->udpPort());
    EXPECT_EQ(head->updateRate, 18);
    EXPECT_EQ(head->carId, 1001);
    ASSERT_TRUE(lastWelcome);
    ASSERT_EQ(lastWelcome->cars.size(), 1u);
    EXPECT_EQ(lastWelcome->cars[0].carId, 1001);
    EXPECT_EQ(lastWelcome->cars[0].raceNumber, 7);
    EXPECT_EQ(lastWelcome->cars[0].gridNumber, 1);
    EXPECT_EQ(lastWelcome->cars[0].driverPlayerIds, std::vector<std::wstring>{L"S1"});
    EXPECT_TRUE(server->waitForLine("Sent handshake response for car 1001 connection " +
                                        std::to_string(head->connectionId),
                                    5s));
    EXPECT_FALSE(client->waitForServerClose(300ms));
}

// A second client with the same player id and the wrong password is refused with reason 6 and
// closed, while the first connection is neither replaced nor removed.
TEST_F(AcceptTest, AWrongPasswordWithAVictimsPlayerIdLeavesTheVictimConnected) {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"password": "drive"})";
    start(options);
    std::optional<gamewire::AcceptHead> head;
    auto victim = join(driver(L"S7", [](auto& r) { r.password = L"drive"; }), head);
    ASSERT_TRUE(head) << server->log();

    ScriptedGameClient attacker(server->tcpPort(), server->udpPort());
    ASSERT_TRUE(attacker.connect());
    ASSERT_TRUE(attacker.sendHandshake(driver(L"S7", [](auto& r) { r.password = L"guess"; })));
    auto reply = attacker.waitFor(gamewire::kConnectionRejected, 5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(gamewire::parseReject(reply->bytes), (Reject{6, 0, 0, 0}));
    EXPECT_TRUE(attacker.waitForServerClose(5s));

    // A dead connection is closed within a step; the victim's stays open.
    EXPECT_FALSE(victim->waitForServerClose(1s));
    EXPECT_EQ(server->count("Found old connection"), 0);
    // The trailing space keeps an id such as 1 from matching a line about connection 12, so the
    // count speaks of the first connection only.
    EXPECT_EQ(server->count("Removing dead connection " + std::to_string(head->connectionId) + " "), 0);
}

// A password matching the spectator password is accepted without a car: the head carries car id
// -1.
TEST_F(AcceptTest, ASpectatorGetsCarIdMinusOne) {
    ServerProcess::Options options;
    options.cfgFiles["settings.json"] = R"({"spectatorPassword": "watch"})";
    start(options);
    std::optional<gamewire::AcceptHead> head;
    auto client = join(driver(L"S1", [](auto& r) { r.password = L"watch"; }), head);
    ASSERT_TRUE(head) << server->log();
    EXPECT_EQ(head->carId, -1);
}

// Both default requests ask for the same race number. The first keeps it as 7, and the second, on
// car 1002, gets the next one, 8.
TEST_F(AcceptTest, TwoDriversAskingForTheSameNumberGetItAndTheNextOne) {
    start();
    std::optional<gamewire::AcceptHead> head;
    auto first = join(driver(L"S1"), head);
    ASSERT_TRUE(head) << server->log();
    auto second = join(driver(L"S2"), head);
    ASSERT_TRUE(head) << server->log();
    EXPECT_EQ(head->carId, 1002);
    ASSERT_TRUE(lastWelcome);
    ASSERT_EQ(lastWelcome->cars.size(), 2u);
    ASSERT_TRUE(carOf(1001));
    ASSERT_TRUE(carOf(1002));
    EXPECT_EQ(carOf(1001)->raceNumber, 7);
    EXPECT_EQ(carOf(1002)->raceNumber, 8);
}

// Both ask for 21, so the second driver gets 22. Once the server logs that car 1001 lost its
// driver, the same player id comes back asking for 50. It gets car 1001 and number 21 back, and
// the other car keeps 22.
TEST_F(AcceptTest, AReturningPlayerGetsHisCarAndNumberBack) {
    start();
    std::optional<gamewire::AcceptHead> head;
    auto first = join(driver(L"S1", [](auto& r) { r.car.raceNumber = 21; }), head);
    ASSERT_TRUE(head) << server->log();
    auto other = join(driver(L"S2", [](auto& r) { r.car.raceNumber = 21; }), head);
    ASSERT_TRUE(head) << server->log();
    first->closeTcp();
    ASSERT_TRUE(server->waitForLine("car 1001 has no driving connection anymore", 5s)) << server->log();

    auto back = join(driver(L"S1", [](auto& r) { r.car.raceNumber = 50; }), head);
    ASSERT_TRUE(head) << server->log();
    EXPECT_EQ(head->carId, 1001);
    ASSERT_TRUE(carOf(1001));
    EXPECT_EQ(carOf(1001)->raceNumber, 21);
    ASSERT_TRUE(carOf(1002));
    EXPECT_EQ(carOf(1002)->raceNumber, 22);
    EXPECT_TRUE(server->waitForLine("Recognized reconnect: carId 1001, carModel 0, raceNumber #21", 5s));
}

// One entry list item holds both player ids with race number 44. The second driver is accepted
// with car id -1 and no car of its own: the welcome shows only car 1001, listing both ids.
TEST_F(AcceptTest, ATeamDriverWhoseTeammateDrivesJoinsThatCar) {
    ServerProcess::Options options;
    options.cfgFiles["entrylist.json"] =
        R"({"entries": [{"drivers": [{"playerID": "S1", "firstName": "Ann"}, {"playerID": "S2", "firstName": "Bob"}], "overrideDriverInfo": 1, "raceNumber": 44}]})";
    start(options);
    std::optional<gamewire::AcceptHead> head;
    auto first = join(driver(L"S1"), head);
    ASSERT_TRUE(head) << server->log();
    EXPECT_EQ(head->carId, 1001);
    const uint16_t driving = head->connectionId;

    auto teammate = join(driver(L"S2"), head);
    ASSERT_TRUE(head) << server->log();
    EXPECT_EQ(head->carId, -1) << "on the team car while the teammate drives";
    ASSERT_TRUE(lastWelcome);
    ASSERT_EQ(lastWelcome->cars.size(), 1u) << "no second car";
    EXPECT_EQ(lastWelcome->cars[0].carId, 1001);
    EXPECT_EQ(lastWelcome->cars[0].raceNumber, 44);
    EXPECT_EQ(lastWelcome->cars[0].driverPlayerIds, (std::vector<std::wstring>{L"S1", L"S2"}));
    EXPECT_TRUE(server->waitForLine(
        "New team connection, spawning as spectator on the car (" + std::to_string(driving) + " is driving atm)", 5s));
}

}  // namespace
