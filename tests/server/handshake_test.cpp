// The handshake of an in-process server, fed frame by frame on a real
// loopback connection whose replies the scripted client reads: the monitor
// token, the password paths, bans and kicks, the rule that only an
// accepted request drops a player's older connection, and the car, its
// slots and its race number.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "racing/control/official_timing.h"
#include "racing/control/weekend_results.h"
#include "server/admission/admission.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"
#include "tests/support/game_client.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using gamewire::HandshakeRequest;
using gamewire::Reject;

// One scripted client with its connection on the server.
struct Peer {
    std::unique_ptr<ScriptedGameClient> client;
    // Points at the server-side object that acceptConnection returned. Tests feed it frames
    // directly and inspect its state, while the server's own lists hold it.
    Connection* connection = nullptr;
};

// The log capture is declared before srv, so it is built first and destroyed last and sees every
// line the server writes.
class HandshakeTest : public ::testing::Test {
protected:
    void start(InProcessServer::Options options = {}) { srv = std::make_unique<InProcessServer>(std::move(options)); }

    // Opens the client's TCP socket and has the server accept it at its current clock, without any
    // handshake. Tests that must act between accepting and the request call this and deliver
    // separately.
    Peer connect() {
        Peer peer;
        peer.client = std::make_unique<ScriptedGameClient>(srv->tcpPort(), srv->udpPort());
        EXPECT_TRUE(peer.client->connect());
        peer.connection = srv->acceptConnection(srv->clock);
        EXPECT_NE(peer.connection, nullptr);
        return peer;
    }

    // The frame as the connection's socket would hand it over.
    static void deliver(Connection& connection, const gamewire::Bytes& frame) {
        // The message only points into the frame's bytes, so the frame has to exist while
        // onTcpMessage runs. isUdp false sends it down the TCP path, as if read from the stream.
        UDPMessage message;
        message.data = frame.data();
        message.size = static_cast<int32_t>(frame.size());
        message.isUdp = false;
        connection.onTcpMessage(message);
    }

    // Delivery is synchronous, so the server has handled the request when this returns and its
    // reply is already on the way to the client socket. A failed accept, already reported by
    // connect, skips delivery.
    Peer handshake(const HandshakeRequest& request) {
        Peer peer = connect();
        if (peer.connection) deliver(*peer.connection, gamewire::handshakeRequest(request));
        return peer;
    }

    // Waits up to 2 seconds. An empty result makes an EXPECT_EQ against a Reject fail with a
    // readable value when no refusal came.
    static std::optional<Reject> rejectOf(Peer& peer) {
        auto message = peer.client->waitFor(gamewire::kConnectionRejected, 2s);
        if (!message) return std::nullopt;
        return gamewire::parseReject(message->bytes);
    }

    static std::optional<gamewire::AcceptHead> acceptOf(Peer& peer) {
        auto message = peer.client->waitFor(gamewire::kConnectionAccepted, 2s);
        if (!message) return std::nullopt;
        return gamewire::parseAcceptHead(message->bytes);
    }

    // The password is empty by default, which the password cases show is accepted only where no
    // driver password is set.
    static HandshakeRequest driver(const std::wstring& playerId, const std::wstring& password = L"") {
        HandshakeRequest request;
        request.password = password;
        request.driver.playerID = playerId;
        return request;
    }

    static std::string settingsJson(const std::string& members) { return "{" + members + "}"; }

    LogCapture log;
    std::unique_ptr<InProcessServer> srv;
};

// The monitor token is set straight in the configuration after start. A request carrying only a
// version and the token gets back a single one-byte message. The connection object itself moves to
// monitorConnections, leaving connections empty. It stays in Handshaking until a later
// registration makes it active.
TEST_F(HandshakeTest, ARequestOfOnlyTheTokenMakesAMonitorWithTheSingleByteAccept) {
    start();
    RaceServerTestAccess::config(srv->server()).serverMonitorToken = L"f3a9c1d27b";
    Peer monitor = connect();
    deliver(*monitor.connection, gamewire::passwordOnlyRequest(256, L"f3a9c1d27b"));

    // Gathers everything that arrives within 300 ms, so any extra frame after the accept would
    // fail the count.
    const auto& received = monitor.client->collect(300ms);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].bytes, (gamewire::Bytes{0x0B}));
    ASSERT_EQ(srv->server().monitorConnections.size(), 1u);
    EXPECT_EQ(srv->server().monitorConnections[0].get(), monitor.connection) << "the object moves, not a copy";
    EXPECT_TRUE(srv->server().connections.empty());
    EXPECT_TRUE(monitor.connection->isServerMonitor);
    EXPECT_EQ(monitor.connection->state(), ConnectionState::Handshaking) << "the registration makes it active";
    EXPECT_FALSE(log.contains(L"f3a9c1d27b")) << "the token is never logged";
}

// A token one character short, in another case, or one character longer is refused as a wrong
// password and creates no monitor. Once the token is cleared, an empty password makes a plain
// driver, not a monitor.
TEST_F(HandshakeTest, TheTokenIsComparedWholeAndAnEmptyTokenMatchesNothing) {
    start();
    RaceServerTestAccess::config(srv->server()).serverMonitorToken = L"f3a9c1d27b";
    for (const std::wstring& wrong : {std::wstring(L"f3a9c1d27"), std::wstring(L"F3A9C1D27B"), std::wstring(L"f3a9c1d27bx")}) {
        Peer peer = handshake(driver(L"S1", wrong));
        ASSERT_TRUE(rejectOf(peer)) << "a near miss is a wrong password";
    }
    EXPECT_TRUE(srv->server().monitorConnections.empty());

    RaceServerTestAccess::config(srv->server()).serverMonitorToken.clear();
    Peer peer = handshake(driver(L"S2", L""));
    auto head = acceptOf(peer);
    ASSERT_TRUE(head) << "an empty password on a server without one is a driver";
    EXPECT_FALSE(peer.connection->isServerMonitor);
    EXPECT_TRUE(srv->server().monitorConnections.empty());
}

// Which path a presented password takes on a server with these passwords.
struct PasswordCase {
    const char* name;
    std::string settings;
    std::wstring presented;
    // Driver and Admin get a car, Spectator gets car id -1, and Refused gets a reason 6 refusal.
    enum { Driver, Admin, Spectator, Refused } outcome;
};

void PrintTo(const PasswordCase& c, std::ostream* out) { *out << c.name; }

// Mixes the fixture with WithParamInterface instead of TestWithParam, so the parameterized test
// keeps the fixture's helpers and log capture.
class PasswordPaths : public HandshakeTest, public ::testing::WithParamInterface<PasswordCase> {};

// A refused password leaves the connection Dead with passwordAccepted 0. Every accepted path sets
// passwordAccepted 1, and isAdmin only on the admin path. The spectator gets car id -1 in the head
// and on the connection and adds no car; a driver or admin gets car 1001 as the first car.
TEST_P(PasswordPaths, PickTheirPath) {
    const PasswordCase& c = GetParam();
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = "{" + c.settings + "}";
    start(options);
    Peer peer = handshake(driver(L"S76561190000000042", c.presented));
    if (c.outcome == PasswordCase::Refused) {
        EXPECT_EQ(rejectOf(peer), (Reject{6, 0, 0, 0}));
        EXPECT_EQ(peer.connection->state(), ConnectionState::Dead);
        EXPECT_EQ(peer.connection->passwordAccepted, 0);
        EXPECT_TRUE(log.contains(L"rejecting new connection: wrong password"));
        return;
    }
    auto head = acceptOf(peer);
    ASSERT_TRUE(head);
    EXPECT_EQ(peer.connection->passwordAccepted, 1);
    EXPECT_EQ(peer.connection->isAdmin, c.outcome == PasswordCase::Admin);
    if (c.outcome == PasswordCase::Spectator) {
        EXPECT_EQ(head->carId, -1);
        EXPECT_EQ(peer.connection->carId, -1);
        EXPECT_TRUE(srv->server().cars.empty());
    } else {
        EXPECT_EQ(head->carId, 1001);
        EXPECT_EQ(srv->server().cars.size(), 1u);
    }
}

// Three distinct passwords, so a presented password can match at most one of them.
const std::string kAllThree = R"("password": "drive", "adminPassword": "boss", "spectatorPassword": "watch")";

// driv and drive2 show that the whole string is compared. When driver and admin passwords are
// equal, the admin path wins. An empty password passes only where no driver password is set, and
// empty admin and spectator passwords match nothing. Any text on a server without passwords is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Handshake, PasswordPaths,
    ::testing::Values(
        PasswordCase{"DriverPassword", kAllThree, L"drive", PasswordCase::Driver},
        PasswordCase{"AdminPassword", kAllThree, L"boss", PasswordCase::Admin},
        PasswordCase{"SpectatorPassword", kAllThree, L"watch", PasswordCase::Spectator},
        PasswordCase{"WrongPassword", kAllThree, L"driv", PasswordCase::Refused},
        PasswordCase{"LongerPassword", kAllThree, L"drive2", PasswordCase::Refused},
        PasswordCase{"EmptyOnAPasswordServer", kAllThree, L"", PasswordCase::Refused},
        PasswordCase{"SameDriverAndAdminPassword", R"("password": "x", "adminPassword": "x")", L"x",
                     PasswordCase::Admin},
        PasswordCase{"EmptyOnAnOpenServer", R"("adminPassword": "", "spectatorPassword": "")", L"",
                     PasswordCase::Driver},
        PasswordCase{"AnyTextOnAnOpenServer", "", L"hello", PasswordCase::Refused},
        PasswordCase{"EmptyAdminAndSpectatorMatchNothing", R"("password": "drive")", L"",
                     PasswordCase::Refused}),
    [](const auto& info) { return std::string(info.param.name); });

// The wrong-password request is refused, and the first connection stays in Handshaking with no
// search for an older one. Only an accepted request for that id marks the first Dead and logs both
// replacement lines.
TEST_F(HandshakeTest, AWrongPasswordWithAVictimsPlayerIdLeavesTheVictimConnected) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"password": "drive"})";
    start(options);
    Peer victim = handshake(driver(L"S76561190000000007", L"drive"));
    ASSERT_TRUE(acceptOf(victim));

    Peer attacker = handshake(driver(L"S76561190000000007", L"guess"));
    EXPECT_EQ(rejectOf(attacker), (Reject{6, 0, 0, 0}));
    EXPECT_EQ(victim.connection->state(), ConnectionState::Handshaking);
    EXPECT_FALSE(log.contains(L"Found old connection"));

    // The same player with the right password replaces the old connection.
    Peer again = handshake(driver(L"S76561190000000007", L"drive"));
    ASSERT_TRUE(acceptOf(again));
    EXPECT_EQ(victim.connection->state(), ConnectionState::Dead);
    const std::wstring victimId = std::to_wstring(victim.connection->connectionId);
    EXPECT_TRUE(log.contains(L"Found old connection " + victimId + L" for SteamId S76561190000000007"));
    EXPECT_TRUE(log.contains(L"Removed connection due to (quick) reconnect: " + victimId + L" for S76561190000000007"));
    EXPECT_NE(again.connection->state(), ConnectionState::Dead);
}

// The older connections that an accepted request replaces are those of
// exactly its player id, in any state (a dead one too), and never any for an
// empty player id.
TEST_F(HandshakeTest, AReconnectReplacesOnlyConnectionsOfExactlyThatPlayerId) {
    // Four accepted connections: the id, the same id in lower case, a prefix of it, and an empty
    // id.
    start();
    Peer first = handshake(driver(L"S76561"));
    ASSERT_TRUE(acceptOf(first));
    Peer otherCase = handshake(driver(L"s76561"));
    ASSERT_TRUE(acceptOf(otherCase));
    Peer prefix = handshake(driver(L"S7656"));
    ASSERT_TRUE(acceptOf(prefix));
    Peer anonymous = handshake(driver(L""));
    ASSERT_TRUE(acceptOf(anonymous));

    // The first one dies before the reconnect is handled, after the step
    // that accepted the new connection, so it is still in the list.
    Peer again = connect();
    // Marked dead after the new connection was accepted but before its request arrives, so the
    // older one is still listed while dead. The cleared log makes the count of 1 cover this
    // handshake alone.
    first.connection->markDead();
    log.clear();
    deliver(*again.connection, gamewire::handshakeRequest(driver(L"S76561")));
    ASSERT_TRUE(acceptOf(again));
    const std::wstring firstId = std::to_wstring(first.connection->connectionId);
    EXPECT_TRUE(log.contains(L"Found old connection " + firstId + L" for SteamId S76561"));
    EXPECT_EQ(log.count(L"Found old connection"), 1);
    // Neither the lower case id nor the prefix counts as the same player.
    EXPECT_NE(otherCase.connection->state(), ConnectionState::Dead);
    EXPECT_NE(prefix.connection->state(), ConnectionState::Dead);

    log.clear();
    // An empty player id finds no older connection, not even the earlier anonymous one.
    Peer anonymousAgain = handshake(driver(L""));
    ASSERT_TRUE(acceptOf(anonymousAgain));
    EXPECT_EQ(log.count(L"Found old connection"), 0);
    EXPECT_NE(anonymous.connection->state(), ConnectionState::Dead);
}

// Both lists hold an empty id: the ban list directly, the kicks through a kicked reservation
// copied with its player id emptied. S10 gets reason 5 and S11 reason 4. A request without a
// player id is still accepted, so the empty entries match nobody.
TEST_F(HandshakeTest, BannedAndKickedPlayersAreTurnedAwayButAnEmptyPlayerIdMatchesNeither) {
    start();
    RaceServerTestAccess::bannedIds(srv->server()) = {L"S10", L""};
    CarSlotReservation kicked;
    kicked.playerId = L"S11";
    kicked.carId = 1005;
    kicked.kicked = true;
    CarSlotReservation emptyKicked = kicked;
    emptyKicked.playerId = L"";
    RaceServerTestAccess::weekend(srv->server()).carReservations = {kicked, emptyKicked};

    Peer banned = handshake(driver(L"S10"));
    EXPECT_EQ(rejectOf(banned), (Reject{5, 0, 0, 0}));
    EXPECT_TRUE(log.contains(L"rejecting new connection, player was banned"));
    Peer wasKicked = handshake(driver(L"S11"));
    EXPECT_EQ(rejectOf(wasKicked), (Reject{4, 0, 0, 0}));
    EXPECT_TRUE(log.contains(L"rejecting new connection, player was kicked"));

    Peer nameless = handshake(driver(L""));
    EXPECT_TRUE(acceptOf(nameless));
}

TEST_F(HandshakeTest, TruncatedRequestsGetNoReply) {
    // Each request stops before its end, from the first byte alone to a password followed by part
    // of a profile. Every one leaves the connection Dead and draws no reply at all, not even a
    // refusal.
    start();
    const std::vector<gamewire::Bytes> requests = {
        {9},
        {9, 0x00},
        {9, 0x00, 0x01},
        {9, 0x00, 0x01, 2, 'a', 0, 0, 0},  // a password of two units with one present
        gamewire::passwordOnlyRequest(256, L""),  // the server's (empty) password, no profile
        // The password and the first bytes of a profile.
        [] {
            // A complete password part for version 256 with an empty password, then only the first
            // 20 bytes of a default driver form.
            gamewire::Bytes request = gamewire::passwordOnlyRequest(256, L"");
            const gamewire::Bytes profile = gamewire::driverForm({});
            request.insert(request.end(), profile.begin(), profile.begin() + 20);
            return request;
        }(),
    };
    for (const auto& request : requests) {
        Peer peer = connect();
        deliver(*peer.connection, request);
        // Checked right away because onTcpMessage has handled the frame when it returns.
        EXPECT_EQ(peer.connection->state(), ConnectionState::Dead);
        EXPECT_TRUE(peer.client->collect(100ms).empty());
    }
}

// A handshake frame on an already accepted connection marks it Dead and is logged with its
// connection id.
TEST_F(HandshakeTest, ASecondHandshakeOnTheSameConnectionKillsIt) {
    start();
    Peer peer = handshake(driver(L"S1"));
    ASSERT_TRUE(acceptOf(peer));
    deliver(*peer.connection, gamewire::handshakeRequest(driver(L"S1")));
    EXPECT_EQ(peer.connection->state(), ConnectionState::Dead);
    EXPECT_TRUE(log.contains(L"Connection " + std::to_wstring(peer.connection->connectionId) +
                             L" received another handshake"));
}

// Model 0 is outside GT4, so the request is refused with reason 1 before anything is set up. There
// is no car, reservation or timing entry, and nextCarId stays 1000. A model 50 request then gets
// 1001, the first id, so the refusal used none.
TEST_F(HandshakeTest, ARefusedCarGroupLeavesNoCarNoTimingEntryAndNoReservation) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"carGroup": "GT4"})";
    start(options);
    HandshakeRequest request = driver(L"S1");
    request.car.carModelType = 0;
    Peer peer = handshake(request);
    EXPECT_EQ(rejectOf(peer), (Reject{1, 0, 0, 0}));
    EXPECT_TRUE(log.contains(L"Rejected driver, car model 0 doesn't match group GT4"));
    EXPECT_TRUE(srv->server().cars.empty());
    EXPECT_TRUE(srv->server().weekend.carReservations.empty());
    EXPECT_TRUE(srv->server().process.officialTiming->carEntries.empty());
    EXPECT_EQ(srv->server().weekend.nextCarId, 1000);

    request.car.carModelType = 50;
    Peer gt4 = handshake(request);
    auto head = acceptOf(gt4);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->carId, 1001) << "the refused client used no car id";
}

// Traced pairs: 7 is free and kept, and a second 7 is taken and becomes 8. The values 0, 1000, -3
// and the largest int32 are out of range and take the lowest free numbers 1, 2, 3 and 4. Only
// those four log a fallback. Each number is the same on the car, its reservation and its timing
// entry.
TEST_F(HandshakeTest, RaceNumbersTakeTheNextFreeOneAndNumbersOutsideTheRangeCountAsAbsent) {
    start();
    const std::vector<std::pair<int32_t, int32_t>> asked = {{7, 7}, {7, 8}, {0, 1}, {1000, 2}, {-3, 3},
                                                           {2147483647, 4}};
    int player = 0;
    for (const auto& [wish, expected] : asked) {
        HandshakeRequest request = driver(L"S" + std::to_wstring(++player));
        request.car.raceNumber = wish;
        Peer peer = handshake(request);
        ASSERT_TRUE(acceptOf(peer));
        const ConnectedCar* car = srv->server().findCar(peer.connection->carId);
        ASSERT_NE(car, nullptr);
        EXPECT_EQ(car->carInfo.raceNumber, expected) << "asked for " << wish;
        EXPECT_EQ(srv->server().weekend.carReservations.back().raceNumber, expected);
        EXPECT_EQ(srv->server().process.officialTiming->carEntries.back().raceNumber, expected);
    }
    EXPECT_EQ(log.count(L"Used fallback race number"), 4);
}

// S1 on model 3 takes 12. While its first connection is still listed, S1 comes back asking for 40
// and gets car 1001 with number 12. It becomes the driving connection with swap state 5, and no
// car is added. With model 4 the same player id makes a new car, 1003, because 1002 belongs to S2.
TEST_F(HandshakeTest, AReturningPlayerGetsHisCarAndNumberBackOnlyWithTheSameModel) {
    start();
    HandshakeRequest request = driver(L"S1");
    request.car.raceNumber = 12;
    request.car.carModelType = 3;
    Peer first = handshake(request);
    ASSERT_TRUE(acceptOf(first));
    HandshakeRequest other = driver(L"S2");
    other.car.raceNumber = 12;
    Peer second = handshake(other);
    ASSERT_TRUE(acceptOf(second));

    // A quick reconnect: the old connection is still listed.
    request.car.raceNumber = 40;
    Peer back = handshake(request);
    auto head = acceptOf(back);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->carId, 1001);
    EXPECT_EQ(srv->server().cars.size(), 2u);
    EXPECT_EQ(srv->server().cars[0]->carInfo.raceNumber, 12);
    EXPECT_EQ(srv->server().cars[0]->drivingConnectionID(), back.connection->connectionId);
    EXPECT_EQ(back.connection->driverSwapState, 5);
    EXPECT_TRUE(log.contains(L"Recognized reconnect: carId 1001, carModel 3, raceNumber #12"));

    request.car.carModelType = 4;
    Peer otherModel = handshake(request);
    auto newHead = acceptOf(otherModel);
    ASSERT_TRUE(newHead);
    EXPECT_EQ(newHead->carId, 1003);
}

// Both player ids share one entry with race number 33. The first driver gets swap state 5, and a
// second reservation holds S2 on car 1001. S2 then gets car id -1 in the head but carId 1001 on
// its connection, with swap state 2. The timing keeps one entry with both drivers.
TEST_F(HandshakeTest, ATeamDriverJoinsTheCarHisTeammateDrives) {
    InProcessServer::Options options;
    options.cfgFiles["entrylist.json"] =
        R"({"entries": [{"drivers": [{"playerID": "S1", "firstName": "Ann"}, {"playerID": "S2", "firstName": "Bob"}], "overrideDriverInfo": 1, "raceNumber": 33}]})";
    start(options);
    Peer first = handshake(driver(L"S1"));
    ASSERT_TRUE(acceptOf(first));
    EXPECT_EQ(first.connection->driverSwapState, 5);
    ASSERT_EQ(srv->server().weekend.carReservations.size(), 2u) << "the teammate's slot is kept with the car";
    EXPECT_EQ(srv->server().weekend.carReservations[1].playerId, L"S2");
    EXPECT_EQ(srv->server().weekend.carReservations[1].carId, 1001);

    Peer teammate = handshake(driver(L"S2"));
    auto head = acceptOf(teammate);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->carId, -1) << "spectating on the car while the teammate drives";
    EXPECT_EQ(teammate.connection->carId, 1001);
    EXPECT_EQ(teammate.connection->driverSwapState, 2);
    EXPECT_EQ(srv->server().cars.size(), 1u);
    EXPECT_EQ(srv->server().cars[0]->carInfo.raceNumber, 33);
    EXPECT_TRUE(log.contains(L"New team connection, spawning as spectator on the car (" +
                             std::to_wstring(first.connection->connectionId) + L" is driving atm)"));
    ASSERT_EQ(srv->server().process.officialTiming->carEntries.size(), 1u);
    EXPECT_EQ(srv->server().process.officialTiming->carEntries[0].drivers.size(), 2u);
}

// The returning S1 replaces his own older connection, so nobody else drives the car. He gets 1001
// with swap state 5 rather than -1. A step later the one car still has him driving, and only then
// does S2 join beside him as -1 with state 2.
TEST_F(HandshakeTest, AnEntryListDriverWhoReconnectsTakesHisCarBack) {
    InProcessServer::Options options;
    options.cfgFiles["entrylist.json"] =
        R"({"entries": [{"drivers": [{"playerID": "S1", "firstName": "Ann"}, {"playerID": "S2", "firstName": "Bob"}], "overrideDriverInfo": 1, "raceNumber": 33}]})";
    start(options);
    Peer first = handshake(driver(L"S1"));
    ASSERT_TRUE(acceptOf(first));
    Peer back = handshake(driver(L"S1"));
    auto head = acceptOf(back);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->carId, 1001) << "the old connection is gone, so nobody else drives the car";
    EXPECT_EQ(back.connection->driverSwapState, 5);
    ASSERT_EQ(srv->server().cars.size(), 1u);
    EXPECT_EQ(srv->server().cars[0]->drivingConnectionID(), back.connection->connectionId);
    EXPECT_EQ(srv->server().cars[0]->carInfo.raceNumber, 33);
    srv->step(10);
    EXPECT_EQ(srv->server().cars.size(), 1u) << "the car keeps its driver";

    // The teammate now joins beside him.
    Peer teammate = handshake(driver(L"S2"));
    auto teamHead = acceptOf(teammate);
    ASSERT_TRUE(teamHead);
    EXPECT_EQ(teamHead->carId, -1);
    EXPECT_EQ(teammate.connection->driverSwapState, 2);
}

// With maxCarSlots 1, S1 and S2 share the one counted car, so S2 is accepted. S3, with his own
// entry, and S9, with none, are both refused with reason 9, value 1 and limit 1.
TEST_F(HandshakeTest, JoiningACarOnTheServerTakesNoNewCarSlot) {
    InProcessServer::Options options;
    options.cfgFiles["entrylist.json"] =
        R"({"entries": [{"drivers": [{"playerID": "S1"}, {"playerID": "S2"}], "overrideDriverInfo": 1}, {"drivers": [{"playerID": "S3"}]}]})";
    options.cfgFiles["settings.json"] = R"({"maxCarSlots": 1})";
    start(options);
    RaceServerTestAccess::weekend(srv->server()).trackInfo.privatePitCount = 1;

    // Both have associated their UDP: a client still waiting for its
    // association would make room for the newcomer.
    Peer first = handshake(driver(L"S1"));
    ASSERT_TRUE(acceptOf(first));
    first.connection->onUdpConnected(srv->clock);
    Peer teammate = handshake(driver(L"S2"));
    EXPECT_TRUE(acceptOf(teammate)) << "the team car is already counted";
    teammate.connection->onUdpConnected(srv->clock);
    Peer third = handshake(driver(L"S3"));
    EXPECT_EQ(rejectOf(third), (Reject{9, 0, 1, 1}));
    EXPECT_TRUE(log.contains(L"rejecting new connection, server is full"));

    // A new car without an entry is held to the same car slots.
    Peer solo = handshake(driver(L"S9"));
    EXPECT_EQ(rejectOf(solo), (Reject{9, 0, 1, 1}));
}

// With maxCarSlots 1, the same player id asking while its first connection still holds the only
// car is accepted on car 1001 rather than refused as full. The car count stays 1.
TEST_F(HandshakeTest, AQuickReconnectOnAFullServerKeepsItsCar) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"maxCarSlots": 1})";
    start(options);
    Peer first = handshake(driver(L"S1"));
    ASSERT_TRUE(acceptOf(first));
    Peer back = handshake(driver(L"S1"));
    auto head = acceptOf(back);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->carId, 1001);
    EXPECT_EQ(srv->server().cars.size(), 1u);
}

// The logged entry value is one less than the list's, so 6 becomes 5, equal to the five pits, and
// S1 falls back to slot 0. S2's 5 becomes 4, inside the range. S3 also gets 4. With 0 and 4 taken
// and nothing above 4, the fallback takes the highest free gap, 3.
TEST_F(HandshakeTest, AGridPositionEqualToThePitCountFallsBack) {
    InProcessServer::Options options;
    options.cfgFiles["entrylist.json"] =
        R"({"entries": [{"drivers": [{"playerID": "S1"}], "defaultGridPosition": 6},
                         {"drivers": [{"playerID": "S2"}], "defaultGridPosition": 5},
                         {"drivers": [{"playerID": "S3"}], "defaultGridPosition": 5}]})";
    start(options);
    RaceServerTestAccess::weekend(srv->server()).trackInfo.privatePitCount = 5;
    RaceServerTestAccess::weekend(srv->server()).trackInfo.publicPitCount = 5;

    Peer offGrid = handshake(driver(L"S1"));
    ASSERT_TRUE(acceptOf(offGrid));
    EXPECT_TRUE(log.contains(L"EntryList defaultGridPosition 5 for carId -1 exceeded the track's pit counts 5"));
    EXPECT_EQ(srv->server().cars.back()->gridPosition, 0);

    Peer last = handshake(driver(L"S2"));
    ASSERT_TRUE(acceptOf(last));
    EXPECT_EQ(srv->server().cars.back()->gridPosition, 4);

    Peer taken = handshake(driver(L"S3"));
    ASSERT_TRUE(acceptOf(taken));
    EXPECT_TRUE(log.contains(L"EntryList defaultGridPosition 4 for race number 7 is already occupied."));
    EXPECT_TRUE(log.contains(L"Assigned fallback grid position 3"));
    EXPECT_EQ(srv->server().cars.back()->gridPosition, 3);
}

// The entry is set to 60 kg after start, overriding the file's 35. The balance line for model 2 on
// this track adds 10 kg and 0.1 restrictor. The sums come out held at 40 kg and 0.2, the same on
// the car and in its timing entry.
TEST_F(HandshakeTest, EntryBallastAndTrackBalanceAddUpAndAreClamped) {
    InProcessServer::Options options;
    options.cfgFiles["entrylist.json"] =
        R"({"entries": [{"drivers": [{"playerID": "S1"}], "ballastKg": 35, "restrictor": 15}]})";
    start(options);
    tqRacing::ServerAdditionalBoPEntry line;
    line.track = srv->server().weekend.trackInfo.track;
    line.carModel = 2;
    line.ballastKg = 10;
    line.restrictor = 0.1f;
    RaceServerTestAccess::config(srv->server()).additionalBoP.entries = {line};
    RaceServerTestAccess::config(srv->server()).entryList.entries[0].ballastKg =
        60;  // as a hand-made list would hold it

    HandshakeRequest request = driver(L"S1");
    request.car.carModelType = 2;
    Peer peer = handshake(request);
    ASSERT_TRUE(acceptOf(peer));
    const ConnectedCar& car = *srv->server().cars[0];
    EXPECT_EQ(car.ballastKg, 40);
    EXPECT_FLOAT_EQ(car.restrictor, 0.2f);
    EXPECT_EQ(srv->server().process.officialTiming->carEntries[0].ballastKg, 40);
    EXPECT_FLOAT_EQ(srv->server().process.officialTiming->carEntries[0].restrictor, 0.2f);
}

// S2's entry lets a safety rating of 10 and no medals through requirements of 90 and 3. S1's entry
// forces model 8, so choosing 3 is still refused with reason 11, value 3 and limit 8.
TEST_F(HandshakeTest, EntryListDriversSkipTheRatingsButNotTheForcedModel) {
    InProcessServer::Options options;
    options.cfgFiles["entrylist.json"] =
        R"({"entries": [{"drivers": [{"playerID": "S1"}], "forcedCarModel": 8}, {"drivers": [{"playerID": "S2"}]}]})";
    options.cfgFiles["settings.json"] = R"({"safetyRatingRequirement": 90, "trackMedalsRequirement": 3})";
    start(options);
    HandshakeRequest listed = driver(L"S2");
    listed.safetyRating = 10;
    listed.trackMedals = 0;
    Peer ok = handshake(listed);
    EXPECT_TRUE(acceptOf(ok));

    HandshakeRequest forced = driver(L"S1");
    forced.car.carModelType = 3;
    Peer refused = handshake(forced);
    EXPECT_EQ(rejectOf(refused), (Reject{11, 0, 3, 8}));
    EXPECT_TRUE(log.contains(L"Player has entry list item with forced car model 8, but chose 3 and is rejected"));
}

// The stint time is set so a running stint is sent. The first car joins at clock 1000 with a known
// system word. The second, joining at 5000, gets message 46: car 1001 in two little-endian bytes,
// then the word's eight bytes lowest first. It also gets message 79, whose start time is 1000
// minus 5000.
TEST_F(HandshakeTest, OtherCarsAreSentWithTheirSystemWordAndRunningStint) {
    start();
    RaceServerTestAccess::weekend(srv->server()).season.events[0].race.eventRules.driverStintTimeSec = 600;
    srv->clock = 1000;
    Peer first = handshake(driver(L"S1"));
    ASSERT_TRUE(acceptOf(first));
    srv->server().cars[0]->carSystem = 0x0102030405060708ull;

    srv->clock = 5000;
    Peer second = handshake(driver(L"S2"));
    ASSERT_TRUE(acceptOf(second));
    auto system = second.client->waitFor(46, 2s);
    ASSERT_TRUE(system);
    EXPECT_EQ(system->bytes, (gamewire::Bytes{46, 0xE9, 0x03, 8, 7, 6, 5, 4, 3, 2, 1}));
    auto stint = second.client->waitFor(79, 2s);
    ASSERT_TRUE(stint);
    gamewire::Reader r(stint->bytes);
    EXPECT_EQ(r.u8(), 79);
    EXPECT_EQ(r.u16(), 1001);
    EXPECT_EQ(r.u8(), 1);
    double start = 0;
    // Twelve bytes: id, car id, one byte, then the eight-byte start, read with memcpy because
    // offset 4 need not be aligned for a double.
    ASSERT_EQ(stint->bytes.size(), 12u);
    std::memcpy(&start, stint->bytes.data() + 4, 8);
    EXPECT_EQ(start, -4000.0) << "the stint began at 1000, the client's clock starts at 5000";

    auto own = first.client->collect(200ms);
    // The first client joined before car 1001 had anything to send and receives no message 46.
    for (const auto& message : own) EXPECT_NE(message.id(), 46) << "no car of its own, and no later car";
}

// One driver with its UDP association holds a connection out of two. The spectator is then refused
// with reason 9, detail 1 and 2 of 2, as the log line also reports.
TEST_F(HandshakeTest, NoSpectatorSlotWhenTheConnectionsAreFull) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"spectatorPassword": "watch"})";
    options.configurationMembers = R"("maxConnections": 2)";
    start(options);
    Peer driverPeer = handshake(driver(L"S1"));
    ASSERT_TRUE(acceptOf(driverPeer));
    driverPeer.connection->onUdpConnected(srv->clock);
    Peer spectator = handshake(driver(L"S2", L"watch"));
    EXPECT_EQ(rejectOf(spectator), (Reject{9, 1, 2, 2}));
    EXPECT_TRUE(log.contains(L"maxConnections slots exceeded, refused spectator connection (2/2)"));
}

// With no cars on three public and four private pits, the answer is slot 0. With cars on grid 3
// and 0, the search after the highest, 3, reaches the pit count 4. It then turns to the gaps and
// returns 2, the higher free one. With 1 and 2 also taken, every slot up to 3 is used and -1 means
// the player cannot join.
TEST_F(HandshakeTest, FallbackGridPositionsFillFromTheTopThenTheGaps) {
    start();
    RaceServer& server = srv->server();
    RaceServerTestAccess::weekend(server).trackInfo.publicPitCount = 3;
    RaceServerTestAccess::weekend(server).trackInfo.privatePitCount = 4;
    EXPECT_EQ(server.getFallbackGridPosition(), 0);
    tqRacing::CarInfo info;
    // Puts a car straight into the server's list with the given pit and grid slots, without a
    // handshake.
    auto addCar = [&](uint16_t id, uint8_t pit, uint8_t grid) {
        RaceServerTestAccess::cars(server).push_back(
            std::make_unique<ConnectedCar>(info, id, 0, pit, grid, -1, true, 0, 0, 0.0f));
    };
    addCar(1001, 0, 3);
    addCar(1002, 1, 0);
    EXPECT_EQ(server.getFallbackGridPosition(), 2);
    EXPECT_TRUE(log.contains(L"Couldn't find a free pit slot after the highest assigned one (3, pits 4, cars 2)"));
    addCar(1003, 2, 2);
    addCar(1004, 0, 1);
    EXPECT_EQ(server.getFallbackGridPosition(), -1);
    EXPECT_TRUE(log.contains(L"Couldn't find a free grid position, player can't join"));

    // Pit slots: the least used of the public boxes, shared once each has a car.
    EXPECT_EQ(server.getFreePitSlot(), -1) << "four cars fill four private pits";
    EXPECT_TRUE(log.contains(L"Couldn't find a free pit slot"));
    // With six private pits a slot is found. Of the three public boxes, 0 holds two cars and 1 and
    // 2 one each, so the lowest least used box, 1, is returned.
    RaceServerTestAccess::weekend(server).trackInfo.privatePitCount = 6;
    EXPECT_EQ(server.getFreePitSlot(), 1);
}

// maxCarSlots 40 above 32 private pits is lowered to 32, with a log line. With maxConnections 0
// and false passed, the answer is 1 and nothing is logged.
TEST_F(HandshakeTest, MaxCarSlotsFollowConnectionsAndPits) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = R"({"maxCarSlots": 40})";
    options.configurationMembers = R"("maxConnections": 50)";
    start(options);
    RaceServer& server = srv->server();
    RaceServerTestAccess::weekend(server).trackInfo.privatePitCount = 32;
    EXPECT_EQ(server.getMaxCarSlots(true), 32);
    EXPECT_TRUE(log.contains(L"maxCarSlots 40 exceeds the pit count for "));
    EXPECT_TRUE(log.contains(L". Setting car slots to 32"));
    RaceServerTestAccess::config(server).configuration.maxConnections = 0;
    log.clear();
    EXPECT_EQ(server.getMaxCarSlots(false), 1);
    EXPECT_TRUE(log.lines().empty());
}

// At the wrap of the car-id counter every id that a car on the server or a
// reservation holds is skipped, and 65535 (the -1 of "no car") never goes
// out; the welcome data then lists every car once.
TEST_F(HandshakeTest, CarIdsSkipIdsInUseWhenTheCounterWraps) {
    start();
    // Car 1001 is on the server, and a reservation without a car holds 1002.
    Peer kept = handshake(driver(L"S1"));
    ASSERT_EQ(acceptOf(kept)->carId, 1001);
    CarSlotReservation away;
    away.playerId = L"S-away";
    away.carId = 1002;
    away.raceNumber = 50;
    away.carModel = 0;
    RaceServerTestAccess::weekend(srv->server()).carReservations.push_back(away);

    // From 65533 the counter gives 65534. The next step skips 65535, wraps, and passes 1001 and
    // 1002 to reach 1003, which becomes nextCarId. The reserved 1002 has no car, so the welcome
    // lists 1001, 1003 and 65534.
    RaceServerTestAccess::weekend(srv->server()).nextCarId = 65533;
    Peer last = handshake(driver(L"S2"));
    ASSERT_EQ(acceptOf(last)->carId, 65534);
    Peer wrapped = handshake(driver(L"S3"));
    auto message = wrapped.client->waitFor(gamewire::kConnectionAccepted, 2s);
    ASSERT_TRUE(message);
    const auto welcome = gamewire::parseWelcome(message->bytes);
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->head.carId, 1003) << "1001 is on the server, 1002 reserved";
    std::vector<uint16_t> ids;
    for (const auto& car : welcome->cars) ids.push_back(car.carId);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint16_t>{1001, 1003, 65534}));
    EXPECT_EQ(srv->server().weekend.nextCarId, 1003);
}

// After the wrap a new car never takes an id that the timing or a stored
// result of the weekend still names: the new player's lap would be credited
// to the name and race number of a car that left.
TEST_F(HandshakeTest, AfterTheWrapANewCarSkipsTheIdsOfCarsThatLeftTheirTiming) {
    // Car 1001 leaves its timing entry behind after disconnecting, and a stored result names car
    // 1002.
    start();
    tqRacing::CarEntry departed;
    departed.carId = 1001;
    departed.raceNumber = 5;
    tqRacing::DriverEntry stranger;
    stranger.firstName = L"Stranger";
    stranger.playerId = L"S-gone";
    departed.drivers.push_back(stranger);
    OfficialTiming& timing = *srv->server().process.officialTiming;
    timing.addCar(departed);
    timing.disconnectCar(1001);
    tqRacing::Leaderboard stored;
    stored.leaderBoardLines.emplace_back();
    stored.leaderBoardLines.back().car.carId = 1002;
    RaceServerTestAccess::weekend(srv->server()).weekendResults->keepSessionResult(tqRacing::SessionDef(), stored, {}, {}, true);

    // The next id would be 65535, which is skipped. The counter then wraps and passes 1001 and
    // 1002 to give 1003. The old timing entry keeps its driver with isConnected false, and the
    // newcomer gets a separate entry.
    RaceServerTestAccess::weekend(srv->server()).nextCarId = 65534;
    HandshakeRequest request = driver(L"S-new");
    request.driver.firstName = L"Newcomer";
    Peer newcomer = handshake(request);
    ASSERT_EQ(acceptOf(newcomer)->carId, 1003) << "1001 is in the timing, 1002 in a stored result";
    ASSERT_EQ(timing.carEntries.size(), 2u);
    EXPECT_EQ(timing.carEntries[0].drivers[0].firstName, L"Stranger");
    EXPECT_FALSE(timing.carEntries[0].isConnected);
    EXPECT_EQ(timing.carEntries[1].carId, 1003);
    EXPECT_EQ(timing.carEntries[1].drivers[0].playerId, L"S-new");
}

// Strangers who join and leave over and over, from many addresses, each
// asking for #7: the weekend keeps no more of them than its car slots (3
// here), and a player who joins then gets the number he asks for. A player
// who drove a lap before he left keeps his entry and comes back to his car
// id and number.
TEST_F(HandshakeTest, StrangersWhoJoinAndLeaveKeepNeitherTheirEntriesNorThePlayersNumbers) {
    InProcessServer::Options options;
    options.cfgFiles["settings.json"] = settingsJson(R"("maxCarSlots": 3)");
    start(options);
    RaceServer& server = srv->server();
    // Connects from the given loopback address, so each stranger comes from an address of its own.
    auto join = [&](const std::wstring& playerId, int32_t raceNumber, const std::string& from) {
        Peer peer;
        peer.client = std::make_unique<ScriptedGameClient>(srv->tcpPort(), srv->udpPort());
        EXPECT_TRUE(peer.client->connectFrom(from.c_str())) << from;
        peer.connection = srv->acceptConnection(srv->clock);
        HandshakeRequest request = driver(playerId);
        request.car.raceNumber = raceNumber;
        if (peer.connection) deliver(*peer.connection, gamewire::handshakeRequest(request));
        return peer;
    };
    // Advancing the clock by 3 and stepping lets the server remove the dead connection before the
    // next join.
    auto leave = [&](Peer& peer) {
        peer.connection->markDead();
        srv->clock += 3;
        srv->step(srv->clock);
    };

    Peer driverWithLap = join(L"S-lap", 77, "127.0.3.1");
    const auto lapHead = acceptOf(driverWithLap);
    ASSERT_TRUE(lapHead);
    OfficialTiming& timing = *server.process.officialTiming;
    // A split and a lap give this car a record, which keeps its entry and reservation after it
    // leaves.
    timing.addSplit(lapHead->carId, 0, 30000, 0, 100.0, 0);
    timing.addLap(lapHead->carId, 0, 90000, 200.0, 10.0f, 0);
    leave(driverWithLap);

    for (int i = 0; i < 40; ++i) {
        Peer stranger = join(L"S-stranger-" + std::to_wstring(i), 7, "127.0.4." + std::to_string(i + 1));
        ASSERT_TRUE(acceptOf(stranger)) << i;
        leave(stranger);
        // At most four: the three car slots plus the lap driver's entry.
        EXPECT_LE(timing.carEntries.size(), 4u) << i;
        EXPECT_LE(server.weekend.carReservations.size(), 4u) << i;
    }
    // Three departed cars without a record are kept, the number of car slots.
    EXPECT_EQ(timing.departedCarsWithoutRecord({}).size(), 3u);

    // No kept stranger holds 7 any more, so the player asking for it gets it.
    Peer player = join(L"S-player", 7, "127.0.5.1");
    const auto playerHead = acceptOf(player);
    ASSERT_TRUE(playerHead);
    ASSERT_NE(server.findCar(playerHead->carId), nullptr);
    EXPECT_EQ(server.findCar(playerHead->carId)->carInfo.raceNumber, 7);
    Peer back = join(L"S-lap", 77, "127.0.3.1");
    const auto backHead = acceptOf(back);
    ASSERT_TRUE(backHead);
    EXPECT_EQ(backHead->carId, lapHead->carId) << "the lap keeps his entry and his reservation";
    EXPECT_EQ(server.findCar(backHead->carId)->carInfo.raceNumber, 77);
}

// Reservations stay bounded: past the bound the oldest of a player who is
// not connected goes; a connected player's reservation and a kick stay.
TEST_F(HandshakeTest, ReservationsAreBoundedAndTheOldestOfAnAbsentPlayerGoesFirst) {
    start();
    Peer connected = handshake(driver(L"S-here"));
    ASSERT_TRUE(acceptOf(connected));
    // Reservation 0 belongs to the connected S-here and 1 is a kick. The rest, up to
    // kMaxCarReservations, belong to absent players in order of age.
    auto& reservations = RaceServerTestAccess::weekend(srv->server()).carReservations;
    ASSERT_EQ(reservations.size(), 1u);  // S-here's, the oldest of all
    auto reservationOf = [](const std::wstring& player, int32_t carId, bool kicked) {
        CarSlotReservation r;
        r.playerId = player;
        r.carId = carId;
        // Keeps each number in the race number range; car 2000 gets 500.
        r.raceNumber = 100 + carId % 800;
        r.carModel = 0;
        r.kicked = kicked;
        return r;
    };
    reservations.push_back(reservationOf(L"S-kicked", 2000, true));
    while (reservations.size() < kMaxCarReservations)
        reservations.push_back(reservationOf(L"S-gone" + std::to_wstring(reservations.size()), 3000 +
                                             static_cast<int32_t>(reservations.size()), false));
    const std::wstring oldestAbsent = reservations[2].playerId;
    const std::wstring nextAbsent = reservations[3].playerId;

    // The newcomer's reservation would pass the bound, so the oldest absent one, at index 2, goes.
    // The next absent player moves up to index 2. The connected and kicked reservations stay at 0
    // and 1, and the new one is last.
    Peer newcomer = handshake(driver(L"S-new"));
    ASSERT_TRUE(acceptOf(newcomer));
    EXPECT_EQ(reservations.size(), kMaxCarReservations);
    EXPECT_EQ(reservations[0].playerId, L"S-here");
    EXPECT_EQ(reservations[1].playerId, L"S-kicked");
    EXPECT_TRUE(reservations[1].kicked);
    EXPECT_EQ(reservations[2].playerId, nextAbsent) << oldestAbsent.c_str() << " went first";
    EXPECT_EQ(reservations.back().playerId, L"S-new");
    // The kicked player is still turned away.
    Peer kicked = handshake(driver(L"S-kicked"));
    // The kick outlives the pruning: S-kicked still gets reason 4.
    EXPECT_EQ(rejectOf(kicked), (Reject{4, 0, 0, 0}));
}

// The race number of a new car is chosen against every reservation, also
// when there are thousands of them.
TEST_F(HandshakeTest, RaceNumbersStayFreeAmongThousandsOfReservations) {
    // With every number from 1 to 998 reserved, a request for 7 can only fall back to 999, the one
    // free number, and the log says so.
    start();
    auto& reservations = RaceServerTestAccess::weekend(srv->server()).carReservations;
    for (int32_t i = 0; i < 3000; ++i) {
        CarSlotReservation r;
        r.playerId = L"S-old" + std::to_wstring(i);
        r.carId = 5000 + i;
        r.raceNumber = 1 + i % 998;  // every number but 999 taken
        r.carModel = 0;
        reservations.push_back(r);
    }
    HandshakeRequest request = driver(L"S-new");
    request.car.raceNumber = 7;
    Peer peer = handshake(request);
    ASSERT_TRUE(acceptOf(peer));
    EXPECT_EQ(srv->server().findCar(peer.connection->carId)->carInfo.raceNumber, 999);
    EXPECT_TRUE(log.contains(L"Used fallback race number 999"));
}

}  // namespace
