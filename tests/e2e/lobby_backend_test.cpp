// The real bvlServer registered with a scripted lobby backend on loopback:
// the hello and the registration that a cfg folder gives, byte for byte;
// the acceptance's session update before its drivers list; a refusal that
// ends the server; keepalives and the time-outs (on the test build whose
// lobby intervals are a second or two); and a link that drops while a
// scripted game client laps, after which the reconnected link delivers the
// laps that waited in the queue. The backend builds and reads every message
// from its byte layout (tests/support/scripted_lobby_backend.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/registered_server.h"
#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_lobby_backend.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using lobbytest::Bytes;
using lobbytest::FieldReader;
using lobbytest::Payload;
using lobbytest::ScriptedLobbyBackend;

// Waits on a loaded machine: the normal build retries a lost link 10 s
// (plus up to 6 s of jitter) after its last attempt began.
constexpr auto kLinkWait = 40s;
constexpr auto kWait = 15s;

constexpr char kIdAlphabet[] = "123456789BCDFGHJKLMNPQRSTVWXZbcdfghjklmnpqrstvwxz";

bool isRandomId(const std::string& id, std::size_t length) {
    return id.size() == length && id.find_first_not_of(kIdAlphabet) == std::string::npos;
}

// The commands of a connection's messages, in arrival order.
std::vector<int> commandsOf(const std::vector<Payload>& frames) {
    std::vector<int> commands;
    for (const Payload& frame : frames) commands.push_back(lobbytest::commandOf(frame));
    return commands;
}

// Connects the client and sends the handshake; the car id the accept
// gives, or -1 (with the failure reported).
int32_t admitDriver(ScriptedGameClient& client, const ServerProcess& server,
                    const gamewire::HandshakeRequest& request) {
    if (!client.connect() || !client.sendHandshake(request)) {
        ADD_FAILURE() << "no handshake sent";
        return -1;
    }
    const auto accepted = client.waitFor(gamewire::kConnectionAccepted, kWait);
    const auto admitted = accepted ? gamewire::parseAcceptHead(accepted->bytes) : std::nullopt;
    if (!admitted) {
        ADD_FAILURE() << "no accept\n" << server.log();
        return -1;
    }
    return admitted->carId;
}

// A lap report's fields.
struct LapReport {
    uint16_t carId = 0, driverIndex = 0;
    int32_t lapTime = 0, serverTime = 0;
};

std::optional<LapReport> parseLap(const Payload& payload) {
    if (lobbytest::commandOf(payload) != lobbytest::kLapCompleted) return std::nullopt;
    FieldReader r(payload, 11);
    LapReport lap;
    lap.carId = r.u16();
    lap.driverIndex = r.u16();
    lap.lapTime = r.i32();
    lap.serverTime = r.i32();
    if (!r.ok() || !r.atEnd()) return std::nullopt;
    return lap;
}

}  // namespace

TEST(LobbyBackend, HelloAndRegistrationCarryTheCfgFolderByteForByte) {
    ScriptedLobbyBackend backend;
    auto server = registered::startServer(
        backend,
        {{"settings.json",
          R"({"serverName": "Lobby Cup \u00e9", "password": "secret", "adminPassword": "adm1n",
              "spectatorPassword": "watch", "trackMedalsRequirement": 2, "safetyRatingRequirement": -1,
              "racecraftRatingRequirement": 5, "maxCarSlots": 12, "carGroup": "GT4", "isRaceLocked": 0,
              "isPrepPhaseLocked": 1, "ignorePrematureDisconnects": 0})"},
         {"event.json",
          R"({"track": "monza", "preRaceWaitingTimeSeconds": 60, "sessionOverTimeSeconds": 90,
              "weatherRandomness": 3,
              "sessions": [{"hourOfDay": 10, "dayOfWeekend": 1, "timeMultiplier": 2, "sessionType": "P",
                            "sessionDurationMinutes": 10},
                           {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R",
                            "sessionDurationMinutes": 25}]})"},
         {"eventRules.json", R"({"mandatoryPitstopCount": 2})"}},
        "", "\"maxConnections\": 20, \"publicIP\": \"203.0.113.7\"");
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kRegister, 1, kWait)) << server->log();

    EXPECT_EQ(backend.hello(0), lobbytest::expectedHello(server->tcpPort()));

    const Payload registration = backend.framesWith(0, lobbytest::kRegister).front();
    lobbytest::Registration parsed;
    ASSERT_TRUE(lobbytest::parseRegistration(registration, parsed));
    EXPECT_TRUE(isRandomId(parsed.longId, 64)) << parsed.longId;
    EXPECT_TRUE(isRandomId(parsed.shortId, 10)) << parsed.shortId;

    Bytes expected;
    expected.header(lobbytest::kRegister).u8(0x44).str8("+").u32(server->tcpPort()).u32(server->udpPort());
    expected.tqon("Lobby Cup \xC3\xA9").str8("monza");
    expected.u8(12);   // car slots: 12 asked, 20 connections, 60 private pits
    expected.u8(6);    // the password's length
    expected.u8(2).u8(255).u8(5);  // track medals, safety rating -1, racecraft
    expected.u8(7);    // GT4
    expected.u8(0).u8(1).u8(0);    // race locked, preparation locked, premature disconnects
    expected.u8(0);    // not under WINE
    expected.u8(2);    // mandatory pit stops of the event rules
    expected.u8(0);    // neither competition mode
    expected.u8(3);    // weather randomness
    expected.u8(2);
    // Type, day, hour, minutes, pre-session, overtime, time multiplier.
    expected.u8(0).u8(1).u8(10).i16(10).i16(3).i16(90).u8(2);
    expected.u8(10).u8(3).u8(14).i16(25).i16(60).i16(90).u8(1);
    expected.u8(0);    // the current session
    expected.str8("203.0.113.7").tqon(parsed.longId).tqon(parsed.shortId);
    EXPECT_EQ(registration, expected.v);
    EXPECT_TRUE(server->waitForLine("Sent lobby registration request for monza", kWait));

    // A second server process makes ids of its own.
    ScriptedLobbyBackend otherBackend;
    auto other = registered::startServer(otherBackend, {});
    ASSERT_TRUE(otherBackend.waitForFrames(0, lobbytest::kRegister, 1, kWait)) << other->log();
    lobbytest::Registration second;
    ASSERT_TRUE(lobbytest::parseRegistration(otherBackend.framesWith(0, lobbytest::kRegister).front(), second));
    EXPECT_NE(second.longId, parsed.longId);
    EXPECT_NE(second.shortId, parsed.shortId);
}

TEST(LobbyBackend, AcceptanceSendsTheSessionUpdateThenTheDriversList) {
    ScriptedLobbyBackend backend;
    auto server = registered::startServer(backend, {});
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, 1, kWait)) << server->log();
    const std::vector<Payload> frames = backend.frames(0);
    ASSERT_EQ(commandsOf(frames), (std::vector<int>{lobbytest::kRegister, lobbytest::kSessionUpdate,
                                                    lobbytest::kConnectedDrivers}));
    // Session 0 still waits for drivers (1), all of its 600 s to go.
    EXPECT_EQ(frames[1], Bytes{}.header(lobbytest::kSessionUpdate).u8(0).u8(1).u16(600).u8(0).v);
    EXPECT_EQ(frames[2], Bytes{}.header(lobbytest::kConnectedDrivers).u8(0).v);
    // A console line: it reaches standard output with the console writer's next batch.
    EXPECT_TRUE(waitUntil(
        [&] { return server->process().output().find("Lobby accepted connection\n") != std::string::npos; }, kWait));
    EXPECT_TRUE(server->waitForLine("Updated lobby with 0 drivers", kWait));

    // The backend asks for the drivers again once one is on the server.
    ScriptedGameClient client(server->tcpPort(), server->udpPort());
    gamewire::HandshakeRequest request;
    request.driver.playerID = L"S76561198000000042";
    const int32_t carId = admitDriver(client, *server, request);
    ASSERT_GE(carId, 1001);
    // The admission itself reports the drivers.
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, 2, kWait)) << server->log();
    backend.sendFrame(0, {lobbytest::kRequestDrivers});
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, 3, kWait)) << server->log();
    const Payload withDriver = Bytes{}
                                   .header(lobbytest::kConnectedDrivers)
                                   .u8(1)
                                   .i32(carId)
                                   .tqon("S76561198000000042")
                                   .u8(request.car.carModelType)
                                   .v;
    const auto drivers = backend.framesWith(0, lobbytest::kConnectedDrivers);
    EXPECT_EQ(drivers[1], withDriver);
    EXPECT_EQ(drivers[2], withDriver);
}

struct Refusal {
    uint8_t reason;
    std::vector<std::string> lines;
};

class LobbyRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(LobbyRefusal, EndsTheServerWithExitCode1AndTheReasonLine) {
    ScriptedLobbyBackend::Script script;
    script.registrationAnswer = GetParam().reason;
    ScriptedLobbyBackend backend(script);
    auto server = registered::startServer(backend, {});
    ASSERT_TRUE(server->process().waitForExit(kWait)) << server->log();
    ASSERT_TRUE(server->process().exited());
    EXPECT_EQ(server->process().exitCode(), 1);
    const std::vector<std::string> lines = server->logLines();
    for (const std::string& reason : GetParam().lines) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), "==ERR: " + reason), lines.end()) << server->log();
    }
    // The refusal came as the answer to the one registration.
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_EQ(commandsOf(backend.frames(0)), std::vector<int>{lobbytest::kRegister});
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, LobbyRefusal,
    ::testing::Values(
        Refusal{3,
                {"This server has been blocked by the backend, possibly because it causes problems. Please open a "
                 "thread on the official forums, so we can come in touch."}},
        Refusal{5,
                {"This server isn't running on a supported platform AND is configured in a way that causes problems "
                 "for other users.",
                 "You can try to set ignorePrematureDisconnects to 0, but better run the server on supported "
                 "operating systems."}},
        Refusal{6, {"Server did not respond on the public IP."}},
        Refusal{77, {"This server has been rejected by the backend for unknown reasons (unmapped)."}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return "Reason" + std::to_string(info.param.reason); });

// The test build's lobby intervals (tests/programs/fast_lobby_hook.cpp):
// a keepalive 1 s after the last, its time-out 3 s after it was sent, the
// registration's time-out 3 s, 200 ms of quiet after the hello, retries
// 1 s apart.
constexpr double kFastKeepaliveTimeout = 3000, kFastHandshakeTimeout = 3000;

TEST(LobbyBackend, AcknowledgedKeepalivesKeepTheLinkAndCarryTheWeather) {
    ScriptedLobbyBackend backend;
    auto server = registered::startServer(backend, {}, BVL_FAST_LOBBY_SERVER_PATH);
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kKeepalive, 4, kWait)) << server->log();
    // No rain; 10:00 is hour byte 9, since 1000 / 60 / 1.666666666667 is
    // just below 10.
    for (const Payload& keepalive : backend.framesWith(0, lobbytest::kKeepalive))
        EXPECT_EQ(keepalive, Bytes{}.header(lobbytest::kKeepalive).u8(0).u8(0).u8(9).v);
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_FALSE(backend.closedByServer(0));
    EXPECT_EQ(server->count("connection to lobby timed out"), 0);
}

TEST(LobbyBackend, UnacknowledgedKeepaliveTimesOutAndTheServerRegistersAgain) {
    ScriptedLobbyBackend::Script script;
    script.acknowledgeKeepalives = false;
    ScriptedLobbyBackend backend(script);
    auto server = registered::startServer(backend, {}, BVL_FAST_LOBBY_SERVER_PATH);
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kKeepalive, 1, kWait)) << server->log();
    const auto firstKeepalive = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->waitForLine("==ERR: connection to lobby timed out", kWait)) << server->log();
    // Seen from here, later than it happened on either side; a time-out
    // that fired early would come well before.
    EXPECT_GE(std::chrono::steady_clock::now() - firstKeepalive,
              std::chrono::milliseconds(static_cast<int>(kFastKeepaliveTimeout)) - 1000ms);
    // While it waits for the acknowledgement, no second keepalive goes out.
    EXPECT_EQ(backend.framesWith(0, lobbytest::kKeepalive).size(), 1u);

    // A new link with its own hello and registration replaces the old one.
    ASSERT_TRUE(backend.waitForFrames(1, lobbytest::kRegister, 1, kWait)) << server->log();
    EXPECT_EQ(backend.hello(1), lobbytest::expectedHello(server->tcpPort()));
    EXPECT_TRUE(backend.waitForClose(0, kWait));
    EXPECT_TRUE(backend.waitForFrames(1, lobbytest::kConnectedDrivers, 1, kWait));
}

TEST(LobbyBackend, UnansweredRegistrationTimesOutAndTheServerConnectsAgain) {
    ScriptedLobbyBackend::Script script;
    script.answerRegistration = false;
    ScriptedLobbyBackend backend(script);
    auto server = registered::startServer(backend, {}, BVL_FAST_LOBBY_SERVER_PATH);
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kRegister, 1, kWait)) << server->log();
    const auto registered = std::chrono::steady_clock::now();
    ASSERT_TRUE(backend.waitForFrames(1, lobbytest::kRegister, 1, kWait)) << server->log();
    EXPECT_GE(std::chrono::steady_clock::now() - registered,
              std::chrono::milliseconds(static_cast<int>(kFastHandshakeTimeout)) - 1000ms);
    EXPECT_TRUE(waitUntil(
        [&] { return server->process().output().find("Lobby handshake timeout, rebuilding connection\n") !=
                     std::string::npos; },
        kWait));
    EXPECT_EQ(backend.hello(1), lobbytest::expectedHello(server->tcpPort()));
    // Nothing but the registration went out on the first link.
    EXPECT_EQ(commandsOf(backend.frames(0)), std::vector<int>{lobbytest::kRegister});
    EXPECT_TRUE(server->process().running());
}

TEST(LobbyBackend, LinkDroppedRightAfterTheHelloEndsTheServer) {
    ScriptedLobbyBackend::Script script;
    script.resetAfterHello = true;
    ScriptedLobbyBackend backend(script);
    auto server = registered::startServer(backend, {}, BVL_FAST_LOBBY_SERVER_PATH);
    ASSERT_TRUE(server->process().waitForExit(kWait)) << server->log();
    ASSERT_TRUE(server->process().exited());
    EXPECT_EQ(server->process().exitCode(), 1);
    EXPECT_EQ(server->count(
                  "==ERR: RegisterToLobby TCP connection failed, probably outdated BVL server. Please search for updates"),
              1)
        << server->log();
}

TEST(LobbyBackend, DroppedLinkReconnectsAndDeliversTheLapsMadeMeanwhile) {
    ScriptedLobbyBackend backend;
    auto server = registered::startServer(backend, {});
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, 1, kWait)) << server->log();

    ScriptedGameClient client(server->tcpPort(), server->udpPort());
    gamewire::HandshakeRequest request;
    request.driver.playerID = L"S76561198000000077";
    const int32_t carId = admitDriver(client, *server, request);
    ASSERT_GE(carId, 1001);

    // A lap while registered goes out at once.
    ASSERT_TRUE(client.sendFrame(registered::lapMessage(93000, 100000)));
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kLapCompleted, 1, kWait)) << server->log();
    const auto first = parseLap(backend.framesWith(0, lobbytest::kLapCompleted).front());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->carId, carId);
    EXPECT_EQ(first->driverIndex, 0);
    EXPECT_EQ(first->lapTime, 93000);

    // The backend drops the link and does not answer the next registration
    // until the test says so.
    ScriptedLobbyBackend::Script away;
    away.answerRegistration = false;
    backend.setScript(away);
    backend.resetConnection(0);
    ASSERT_TRUE(waitUntil([&] { return server->count("Lost tcp connection to lobby") == 1; }, kWait))
        << server->log();

    const int lapsLogged = server->count("Sent laptime to tqon");
    ASSERT_TRUE(client.sendFrame(registered::lapMessage(94000, 200000)));
    ASSERT_TRUE(client.sendFrame(registered::lapMessage(95000, 300000)));
    ASSERT_TRUE(server->waitForLine("Sent laptime to tqon", kWait, lapsLogged + 2)) << server->log();

    ASSERT_TRUE(backend.waitForFrames(1, lobbytest::kRegister, 1, kLinkWait)) << server->log();
    // Registering: the laps still wait.
    EXPECT_TRUE(backend.framesWith(1, lobbytest::kLapCompleted).empty());
    backend.sendFrame(1, Bytes{}.u8(lobbytest::kRegisterResult).u8(0).v);

    ASSERT_TRUE(backend.waitForFrames(1, lobbytest::kConnectedDrivers, 1, kWait)) << server->log();
    // The queue goes out front first: the two laps, then what the acceptance
    // queued.
    const std::vector<Payload> frames = backend.frames(1);
    ASSERT_EQ(commandsOf(frames),
              (std::vector<int>{lobbytest::kRegister, lobbytest::kLapCompleted, lobbytest::kLapCompleted,
                                lobbytest::kSessionUpdate, lobbytest::kConnectedDrivers}))
        << server->log();
    const auto second = parseLap(frames[1]);
    const auto third = parseLap(frames[2]);
    ASSERT_TRUE(second && third);
    EXPECT_EQ(second->carId, carId);
    EXPECT_EQ(second->lapTime, 94000);
    EXPECT_EQ(third->carId, carId);
    EXPECT_EQ(third->lapTime, 95000);
    // Each carries the server time of its lap's end, in the order they came.
    EXPECT_LT(first->serverTime, second->serverTime);
    EXPECT_LT(second->serverTime, third->serverTime);
    // None went out twice.
    EXPECT_EQ(backend.framesWith(0, lobbytest::kLapCompleted).size(), 1u);
}
