// Server monitors on the real bvlServer. The only way to the monitor token
// is the lobby's join info: the scripted backend registers the server, asks
// for the join info and reads the token from it. With it, a scripted
// monitor (the generated protobuf classes, its own framing) passes the
// token handshake, registers with and without a body, gets the full state
// in its order, stays after a request the server does not handle, registers
// again with other options, follows a scripted game client that drives and
// laps through its real-time updates, and is dropped a minute after a
// handshake without registration. A monitor whose
// handshake comes from between two game connections leaves both served.
// No log line, console output or written file ever holds the token.
// The time-out test waits a minute: ctest COST 80, so it starts early.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bvl_server_protocol.pb.h"
#include "core/platform/net.h"
#include "tests/e2e/registered_server.h"
#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/loopback.h"
#include "tests/support/monitor/message_fields.h"
#include "tests/support/monitor/scripted_monitor.h"
#include "tests/support/scripted_lobby_backend.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using lobbytest::Bytes;
using lobbytest::FieldReader;
using lobbytest::Payload;
using lobbytest::ScriptedLobbyBackend;
using M = ScriptedMonitor;
using Admitted = gamewire::AcceptHead;

constexpr auto kWait = 15s;
constexpr uint8_t kAccepted = 11;

// A car update datagram (message 30) with a plain state.
gamewire::Bytes carUpdate(uint16_t connectionId, uint16_t carId, uint8_t sequence, uint32_t timestamp) {
    gamewire::Writer w;
    w.u8(30).u16(connectionId).u16(carId).u8(sequence).u32(timestamp);
    for (int i = 0; i < 9; ++i) w.f32(0.0f);
    for (int i = 0; i < 6; ++i) w.u8(0);
    w.u16(0).u8(0).u8(0).u8(0).f32(0.25f);
    for (int i = 0; i < 5; ++i) w.u8(0);
    w.i16(0);
    return w.take();
}

// A lap of three sectors: the splits of the first two (message 32: split
// time, index, the client's time, flags), then the lap (message 33).
bool driveLap(ScriptedGameClient& client, int32_t lapTime, int32_t endTime) {
    const int32_t sector = lapTime / 3;
    return client.sendFrame(gamewire::Writer().u8(32).i32(sector).u8(0).i32(endTime - 2 * sector).u16(0).take()) &&
           client.sendFrame(gamewire::Writer().u8(32).i32(sector).u8(1).i32(endTime - sector).u16(0).take()) &&
           client.sendFrame(registered::lapMessage(lapTime, endTime));
}

ServerMonitorConnectionRequest request(const std::string& name, int32_t interval, bool selfContained,
                                       bool extended) {
    ServerMonitorConnectionRequest r;
    r.set_displayname(name);
    r.set_realtimecarupdateinterval(interval);
    r.set_sendselfcontainingleaderboards(selfContained);
    r.set_sendextendedleaderboards(extended);
    return r;
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The monitor messages (all but the handshake's byte 11) from the first
// with the type on.
std::vector<ScriptedGameClient::Message> from(const std::vector<ScriptedGameClient::Message>& messages,
                                              uint8_t type, std::size_t skip = 0) {
    std::vector<ScriptedGameClient::Message> out;
    std::size_t seen = 0;
    bool on = false;
    for (const auto& message : messages) {
        if (message.overUdp || message.bytes == gamewire::Bytes{kAccepted}) continue;
        if (!on && message.id() == type && seen++ == skip) on = true;
        if (on) out.push_back(message);
    }
    return out;
}

std::vector<uint8_t> typesOf(const std::vector<ScriptedGameClient::Message>& messages, std::size_t count) {
    std::vector<uint8_t> types;
    for (std::size_t i = 0; i < messages.size() && i < count; ++i) types.push_back(messages[i].id());
    return types;
}

// Reads until the answer to the monitor's registration number n (from 0)
// holds count messages, then the answer with what follows it.
std::vector<ScriptedGameClient::Message> answerTo(ScriptedMonitor& m, std::size_t n, std::size_t count) {
    waitUntil(
        [&] {
            m.collect(20ms);
            return from(m.received(), ScriptedMonitor::kRegistrationResult, n).size() >= count;
        },
        kWait);
    return from(m.received(), ScriptedMonitor::kRegistrationResult, n);
}

template <class Message>
Message parsed(const ScriptedGameClient::Message& message) {
    Message out;
    EXPECT_TRUE(ScriptedMonitor::parseBody(message.bytes, out)) << "type " << int(message.id());
    return out;
}

class ServerMonitorE2E : public ::testing::Test {
protected:
    // The settings file of the server; the passwords are the join info's.
    virtual std::string settings() const {
        return R"({"serverName": "Monitor Cup", "adminPassword": "adm1n", "spectatorPassword": "watch"})";
    }

    void SetUp() override {
        server = registered::startServer(backend, {{"settings.json", settings()}});
        ASSERT_TRUE(server->process().running());
        // Registered: the acceptance's drivers list has come.
        ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, 1, kWait)) << server->log();
        backend.sendFrame(0, {lobbytest::kRequestJoinInfo});
        ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kJoinInfo, 1, kWait)) << server->log();
        joinInfo = backend.framesWith(0, lobbytest::kJoinInfo).front();
        FieldReader r(joinInfo, 11);
        token = r.tqon();
        adminPassword = r.tqon();
        spectatorPassword = r.tqon();
        ASSERT_TRUE(r.ok() && r.atEnd());
        ASSERT_EQ(token.size(), 20u);
        ASSERT_EQ(token.find_first_not_of("0123456789"), std::string::npos) << token;
    }

    void TearDown() override {
        if (token.empty() || !server) return;
        EXPECT_EQ(server->log().find(token), std::string::npos);
        EXPECT_EQ(server->process().output().find(token), std::string::npos);
        EXPECT_EQ(server->process().errorOutput().find(token), std::string::npos);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(server->folder().path())) {
            if (!entry.is_regular_file()) continue;
            EXPECT_EQ(fileText(entry.path()).find(token), std::string::npos) << entry.path();
        }
    }

    std::wstring wideToken() const { return std::wstring(token.begin(), token.end()); }

    // A monitor past the token handshake.
    std::unique_ptr<ScriptedMonitor> monitor() {
        auto m = std::make_unique<ScriptedMonitor>(server->tcpPort(), server->udpPort());
        EXPECT_TRUE(m->connect());
        EXPECT_TRUE(m->sendTokenHandshake(wideToken()));
        const auto accepted = m->waitForRaw(kAccepted, kWait);
        EXPECT_TRUE(accepted) << server->log();
        if (accepted) {
            EXPECT_EQ(accepted->bytes, gamewire::Bytes{kAccepted});
        }
        return m;
    }

    // A driver admitted through the handshake, with its UDP association;
    // connected: the client's TCP connection is already open.
    Admitted admit(ScriptedGameClient& client, const std::wstring& playerId, const std::wstring& first,
                   const std::wstring& last, const std::wstring& shortName, int32_t raceNumber,
                   bool connected = false) {
        gamewire::HandshakeRequest r;
        r.driver.playerID = playerId;
        r.driver.firstName = first;
        r.driver.lastName = last;
        r.driver.shortName = shortName;
        r.car.raceNumber = raceNumber;
        r.car.carModelType = kCarModel;
        if (!connected) {
            EXPECT_TRUE(client.connect());
        }
        EXPECT_TRUE(client.sendHandshake(r));
        const auto accept = client.waitFor(kAccepted, kWait);
        EXPECT_TRUE(accept) << server->log();
        if (!accept) return {};
        const auto admitted = gamewire::parseAcceptHead(accept->bytes);
        EXPECT_TRUE(admitted);
        if (!admitted) return {};
        const int associated = server->count("Associated: connId");
        EXPECT_TRUE(client.associate(admitted->connectionId));
        EXPECT_TRUE(server->waitForLine("Associated: connId", kWait, associated + 1)) << server->log();
        return *admitted;
    }

    static constexpr uint8_t kCarModel = 50;
    ScriptedLobbyBackend backend;
    std::unique_ptr<ServerProcess> server;
    Payload joinInfo;
    std::string token, adminPassword, spectatorPassword;
};

TEST_F(ServerMonitorE2E, TheJoinInfoCarriesTheTokenAndTheTokenHandshakeGivesTheBareByte11) {
    EXPECT_EQ(joinInfo, Bytes{}.header(lobbytest::kJoinInfo).tqon(token).tqon("adm1n").tqon("watch").v);

    // The handshake with the token as the password, and the answer as it
    // comes off the socket: a frame of one byte, 11.
    const SocketHandle raw = net::openTcp();
    ASSERT_NE(raw, net::kInvalidSocket);
    ASSERT_EQ(net::connect(raw, loopback(server->tcpPort())), 0);
    gamewire::HandshakeRequest handshake;
    handshake.password = wideToken();
    ASSERT_TRUE(writeRaw(raw, gamewire::frame(gamewire::handshakeRequest(handshake))));
    EXPECT_EQ(readRaw(raw, 3), (std::vector<uint8_t>{0x01, 0x00, 0x0B}));
    net::closeSocket(raw);

    // A token one digit off is no token: that handshake is a driver's with
    // a password this server does not have, and it is refused.
    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    ScriptedGameClient other(server->tcpPort(), server->udpPort());
    gamewire::HandshakeRequest notMonitor;
    notMonitor.password = std::wstring(wrong.begin(), wrong.end());
    ASSERT_TRUE(other.connect());
    ASSERT_TRUE(other.sendHandshake(notMonitor));
    EXPECT_TRUE(other.waitFor(gamewire::kConnectionRejected, kWait)) << server->log();
    EXPECT_TRUE(other.waitForServerClose(kWait));
    EXPECT_FALSE(other.waitFor(kAccepted, 0ms));
}

TEST_F(ServerMonitorE2E, RegistrationGivesTheResultThenTheFullStateInOrderThenTheFirstUpdate) {
    ScriptedGameClient driver(server->tcpPort(), server->udpPort());
    const Admitted a = admit(driver, L"S76561198000000001", L"Ayrton", L"Alesi", L"ALE", 11);
    ASSERT_GE(a.carId, 1001);

    auto m = monitor();
    ASSERT_TRUE(m->sendRegistration(request("e2e monitor", 1000, true, false)));
    const auto answer = answerTo(*m, 0, 7);
    ASSERT_EQ(typesOf(answer, 7),
              (std::vector<uint8_t>{M::kRegistrationResult, M::kServerConfiguration, M::kSessionState,
                                    M::kConnectionEntry, M::kCarEntry, M::kLeaderboardUpdate, M::kRealtimeUpdate}));

    const auto result = parsed<ServerMonitorHandshakeResult>(answer[0]);
    EXPECT_TRUE(result.success());
    EXPECT_TRUE(result.errortxt().empty());
    EXPECT_TRUE(server->waitForLine("Received SMPR connection " + std::to_string(result.connectionid()) +
                                        " for e2e monitor",
                                    kWait))
        << server->log();
    EXPECT_NE(result.connectionid(), a.connectionId);

    const auto configuration = parsed<ServerMonitorConfigurationState>(answer[1]);
    EXPECT_EQ(configuration.servername(), "Monitor Cup");
    EXPECT_EQ(configuration.trackname(), "monza");
    EXPECT_FALSE(configuration.ispwprotected());
    ASSERT_EQ(configuration.sessions_size(), 1);
    EXPECT_EQ(configuration.sessions(0).sessiontype(), Practice);
    EXPECT_EQ(configuration.sessions(0).durationseconds(), 600);
    EXPECT_EQ(configuration.sessions(0).raceday(), 2);
    EXPECT_EQ(configuration.sessions(0).minuteofday(), 600);

    const auto session = parsed<ServerMonitorSessionState>(answer[2]);
    EXPECT_EQ(session.currentsessionindex(), 0);
    EXPECT_EQ(session.carsconnected(), 1);

    const auto connection = parsed<ServerMonitorConnectionEntry>(answer[3]);
    EXPECT_EQ(connection.connectionid(), a.connectionId);
    EXPECT_EQ(connection.firstname(), "Ayrton");
    EXPECT_EQ(connection.lastname(), "Alesi");
    EXPECT_EQ(connection.shortname(), "ALE");
    EXPECT_EQ(connection.playerid(), "S76561198000000001");

    const auto car = parsed<ServerMonitorCarEntry>(answer[4]);
    EXPECT_EQ(car.carid(), a.carId);
    EXPECT_EQ(car.carmodel(), kCarModel);
    EXPECT_EQ(car.drivingconnectionid(), a.connectionId);
    EXPECT_EQ(car.racenumber(), 11);

    // Self-contained, not extended: names and the car model, no car id.
    const auto leaderboard = parsed<ServerMonitorLeaderboard>(answer[5]);
    ASSERT_EQ(leaderboard.entries_size(), 1);
    EXPECT_EQ(leaderboard.entries(0).drivername(), "Ayrton Alesi");
    EXPECT_EQ(leaderboard.entries(0).drivershortname(), "ALE");
    EXPECT_EQ(leaderboard.entries(0).carmodel(), kCarModel);
    EXPECT_EQ(monitorField(leaderboard.entries(0), "carEntry"), "-");
    EXPECT_EQ(monitorField(leaderboard, "bestLap"), "-");

    const auto update = parsed<ServerMonitorRealtimeUpdate>(answer[6]);
    ASSERT_EQ(update.connections_size(), 1);
    EXPECT_EQ(update.connections(0).connectionid(), a.connectionId);
    ASSERT_EQ(update.cars_size(), 1);
    EXPECT_EQ(update.cars(0).carid(), a.carId);
    EXPECT_EQ(update.cars(0).drivingconnectionid(), a.connectionId);
    EXPECT_EQ(update.sessionstate().carsconnected(), 1);
}

TEST_F(ServerMonitorE2E, ARegistrationWithoutBodyThenASecondOneWithOtherOptions) {
    ScriptedGameClient driver(server->tcpPort(), server->udpPort());
    const Admitted a = admit(driver, L"S76561198000000002", L"Bruno", L"Berger", L"BER", 22);
    ASSERT_GE(a.carId, 1001);

    auto m = monitor();
    ASSERT_TRUE(m->sendEmptyRegistration());
    answerTo(*m, 0, 6);
    EXPECT_TRUE(server->waitForLine("==ERR: Invalid payload (0)", kWait)) << server->log();
    EXPECT_TRUE(server->waitForLine("Received SMPR connection ", kWait));
    // Interval 0: no real-time updates.
    m->collect(2500ms);
    const std::vector<uint8_t> types = m->types();
    EXPECT_EQ(std::count(types.begin(), types.end(), M::kRealtimeUpdate), 0);
    const auto first = from(m->received(), M::kRegistrationResult);
    ASSERT_EQ(typesOf(first, 6),
              (std::vector<uint8_t>{M::kRegistrationResult, M::kServerConfiguration, M::kSessionState,
                                    M::kConnectionEntry, M::kCarEntry, M::kLeaderboardUpdate}));
    // Neither leaderboard option: the car id and the player id, no names.
    const auto plain = parsed<ServerMonitorLeaderboard>(first[5]);
    ASSERT_EQ(plain.entries_size(), 1);
    EXPECT_EQ(plain.entries(0).carentry(), a.carId);
    EXPECT_EQ(plain.entries(0).currentconnectionsteamid(), "S76561198000000002");
    EXPECT_EQ(monitorField(plain.entries(0), "driverName"), "-");
    EXPECT_EQ(monitorField(plain, "bestLap"), "-");

    // An unregistration request is not handled; the monitor stays.
    ASSERT_TRUE(m->sendFrame({2}));
    EXPECT_TRUE(server->waitForLine("==ERR: Unhandled SMPR (2)", kWait)) << server->log();

    ASSERT_TRUE(m->sendRegistration(request("second", 1000, true, true)));
    const auto second = answerTo(*m, 1, 7);
    EXPECT_TRUE(server->waitForLine("Received SMPR connection ", kWait, 2));
    ASSERT_EQ(typesOf(second, 7),
              (std::vector<uint8_t>{M::kRegistrationResult, M::kServerConfiguration, M::kSessionState,
                                    M::kConnectionEntry, M::kCarEntry, M::kLeaderboardUpdate, M::kRealtimeUpdate}));
    EXPECT_EQ(parsed<ServerMonitorHandshakeResult>(second[0]).connectionid(),
              parsed<ServerMonitorHandshakeResult>(first[0]).connectionid());
    const auto extended = parsed<ServerMonitorLeaderboard>(second[5]);
    ASSERT_EQ(extended.entries_size(), 1);
    EXPECT_EQ(extended.entries(0).drivername(), "Bruno Berger");
    EXPECT_EQ(monitorField(extended.entries(0), "carEntry"), "-");
    // Extended: the leaderboard's best lap is on the wire (no lap yet: the
    // largest int32).
    EXPECT_EQ(extended.bestlap(), 2147483647);
}

TEST_F(ServerMonitorE2E, RealtimeUpdatesEverySecondWhileADriverDrivesAndLaps) {
    ScriptedGameClient driver(server->tcpPort(), server->udpPort());
    const Admitted a = admit(driver, L"S76561198000000003", L"Carlos", L"Caro", L"CAR", 33);
    ASSERT_GE(a.carId, 1001);
    // Laps count once the practice itself runs (after 3 s of pre-session).
    ASSERT_TRUE(server->waitForLine("-> <session> (", kWait)) << server->log();

    auto m = monitor();
    ASSERT_TRUE(m->sendRegistration(request("cadence", 1000, true, false)));
    answerTo(*m, 0, 7);

    // About six seconds of driving, with a lap after two and another after four.
    const auto start = std::chrono::steady_clock::now();
    uint8_t sequence = 0;
    bool firstLap = false, secondLap = false;
    while (std::chrono::steady_clock::now() - start < 6500ms) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ++sequence;
        ASSERT_TRUE(driver.sendDatagram(carUpdate(a.connectionId, static_cast<uint16_t>(a.carId), sequence,
                                                  static_cast<uint32_t>(sequence) * 50u)));
        if (!firstLap && elapsed > 2s) {
            ASSERT_TRUE(driveLap(driver, 93000, 100000));
            firstLap = true;
        }
        if (!secondLap && elapsed > 4s) {
            ASSERT_TRUE(driveLap(driver, 92000, 192000));
            secondLap = true;
        }
        m->collect(50ms);
    }
    m->collect(1500ms);

    std::vector<ServerMonitorRealtimeUpdate> updates;
    std::vector<ServerMonitorLeaderboard> leaderboards;
    for (const auto& message : from(m->received(), M::kRegistrationResult)) {
        if (message.id() == M::kRealtimeUpdate) updates.push_back(parsed<ServerMonitorRealtimeUpdate>(message));
        if (message.id() == M::kLeaderboardUpdate) leaderboards.push_back(parsed<ServerMonitorLeaderboard>(message));
    }
    ASSERT_GE(updates.size(), 6u) << server->log();
    // Strictly more than the interval apart, one step or a little more on a
    // loaded machine; never two at once.
    for (std::size_t i = 1; i < updates.size(); ++i) {
        const double gap = updates[i].servernow() - updates[i - 1].servernow();
        EXPECT_GT(gap, 1000.0) << i;
        EXPECT_LT(gap, 2000.0) << i;
    }
    // Each lists the driver's connection and car; the connection's last
    // datagram moves on while it drives.
    for (const auto& update : updates) {
        ASSERT_EQ(update.connections_size(), 1);
        EXPECT_EQ(update.connections(0).connectionid(), a.connectionId);
        ASSERT_EQ(update.cars_size(), 1);
        EXPECT_EQ(update.cars(0).carid(), a.carId);
        EXPECT_EQ(update.cars(0).drivingconnectionid(), a.connectionId);
    }
    EXPECT_GT(updates.back().connections(0).lastudppaketreceived(),
              updates[1].connections(0).lastudppaketreceived());

    // The leaderboard follows the laps: one, then two with the faster best.
    auto withLaps = [&](int laps) {
        return std::find_if(leaderboards.begin(), leaderboards.end(), [laps](const ServerMonitorLeaderboard& l) {
            return l.entries_size() == 1 && l.entries(0).lapcount() == laps;
        });
    };
    const auto one = withLaps(1);
    const auto two = withLaps(2);
    ASSERT_NE(one, leaderboards.end()) << server->log();
    ASSERT_NE(two, leaderboards.end()) << server->log();
    EXPECT_LT(one, two);
    EXPECT_EQ(one->entries(0).bestlaptime(), 93000);
    EXPECT_EQ(two->entries(0).bestlaptime(), 92000);
}

TEST_F(ServerMonitorE2E, AMonitorThatNeverRegistersGetsTheFanOutsAndIsDroppedAfterAMinute) {
    auto m = monitor();
    const auto handshake = std::chrono::steady_clock::now();

    // Unregistered, it still hears of a driver's admission.
    ScriptedGameClient driver(server->tcpPort(), server->udpPort());
    const Admitted a = admit(driver, L"S76561198000000004", L"Dario", L"Dane", L"DAN", 44);
    ASSERT_GE(a.carId, 1001);
    ServerMonitorConnectionEntry connection;
    ASSERT_TRUE(m->waitFor(M::kConnectionEntry, connection, kWait)) << server->log();
    EXPECT_EQ(connection.connectionid(), a.connectionId);
    ServerMonitorCarEntry car;
    ASSERT_TRUE(m->waitFor(M::kCarEntry, car, kWait));
    EXPECT_EQ(car.carid(), a.carId);

    ASSERT_TRUE(server->waitForLine("Removing dead server monitor connection ", 120s)) << server->log();
    EXPECT_GE(std::chrono::steady_clock::now() - handshake, 59s);
    EXPECT_EQ(server->count("timed out during handshake"), 1) << server->log();
    EXPECT_TRUE(m->waitForServerClose(kWait));
    // The driver stays.
    EXPECT_TRUE(server->process().running());
    EXPECT_EQ(server->count("Removing dead connection "), 0);
}

TEST_F(ServerMonitorE2E, AMonitorHandshakeBetweenTwoGameConnectionsLeavesBothServed) {
    // Three connections in the list: a game client, the monitor to be, and
    // another game client after it.
    ScriptedGameClient first(server->tcpPort(), server->udpPort());
    ScriptedMonitor m(server->tcpPort(), server->udpPort());
    ScriptedGameClient last(server->tcpPort(), server->udpPort());
    const int accepted = server->count("New connection received");
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(server->waitForLine("New connection received", kWait, accepted + 1));
    ASSERT_TRUE(m.connect());
    ASSERT_TRUE(server->waitForLine("New connection received", kWait, accepted + 2));
    ASSERT_TRUE(last.connect());
    ASSERT_TRUE(server->waitForLine("New connection received", kWait, accepted + 3));

    // The monitor's handshake moves it out of the middle of the list.
    ASSERT_TRUE(m.sendTokenHandshake(wideToken()));
    const auto bare = m.waitForRaw(kAccepted, kWait);
    ASSERT_TRUE(bare) << server->log();
    EXPECT_EQ(bare->bytes, gamewire::Bytes{kAccepted});

    // Both game connections are still polled and admitted.
    const Admitted a = admit(first, L"S76561198000000005", L"Emil", L"Ek", L"EKE", 55, true);
    const Admitted b = admit(last, L"S76561198000000006", L"Fritz", L"Fox", L"FOX", 66, true);
    ASSERT_GE(a.carId, 1001);
    ASSERT_GE(b.carId, 1001);

    ASSERT_TRUE(m.sendRegistration(request("middle", 0, true, false)));
    const auto answer = answerTo(m, 0, 8);
    ASSERT_EQ(typesOf(answer, 8),
              (std::vector<uint8_t>{M::kRegistrationResult, M::kServerConfiguration, M::kSessionState,
                                    M::kConnectionEntry, M::kConnectionEntry, M::kCarEntry, M::kCarEntry,
                                    M::kLeaderboardUpdate}));
    EXPECT_EQ(parsed<ServerMonitorConnectionEntry>(answer[3]).connectionid(), a.connectionId);
    EXPECT_EQ(parsed<ServerMonitorConnectionEntry>(answer[4]).connectionid(), b.connectionId);
    EXPECT_EQ(parsed<ServerMonitorCarEntry>(answer[5]).carid(), a.carId);
    EXPECT_EQ(parsed<ServerMonitorCarEntry>(answer[6]).carid(), b.carId);
    EXPECT_TRUE(server->process().running());
}

std::size_t countOf(const std::vector<ScriptedGameClient::Message>& messages, uint8_t type) {
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& message) {
        return !message.overUdp && message.bytes != gamewire::Bytes{kAccepted} && message.id() == type;
    }));
}

TEST_F(ServerMonitorE2E, ThousandsOfRegistrationsInOneWriteCostAtMostOneFullStateAStep) {
    auto m = monitor();
    // 3,000 registration frames in one write, each asking for real-time
    // updates every 100 ms.
    std::string body;
    ASSERT_TRUE(request("flood", 100, true, false).SerializeToString(&body));
    gamewire::Bytes frame{ScriptedMonitor::kRegisterForUpdates};
    frame.insert(frame.end(), body.begin(), body.end());
    gamewire::Bytes bytes;
    constexpr std::size_t kRegistrations = 3000;
    for (std::size_t i = 0; i < kRegistrations; ++i) {
        bytes.push_back(static_cast<uint8_t>(frame.size()));
        bytes.push_back(0);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(m->sendRaw(bytes));
    ASSERT_TRUE(waitUntil(
        [&] {
            m->collect(20ms);
            return countOf(m->received(), M::kRegistrationResult) == kRegistrations;
        },
        kWait))
        << server->log();
    // Every registration is answered; the full state goes out once per step
    // that read registrations, with the options of the step's last one.
    const std::size_t fullStates = countOf(m->received(), M::kServerConfiguration);
    EXPECT_GE(fullStates, 1u);
    EXPECT_LE(fullStates, 20u) << "the " << kRegistrations << " frames arrive within a few steps";
    // Their lines: a few a second, then one that sums up the rest.
    EXPECT_TRUE(server->waitForLine(
        "more lines of \"Received SMPR connection %d for %s\" were not logged in the last second", kWait))
        << server->log();
    EXPECT_LE(server->count("Received SMPR connection"), 20);

    // The real-time updates go on at their interval.
    const std::size_t updates = countOf(m->received(), M::kRealtimeUpdate);
    m->collect(2s);
    EXPECT_GE(countOf(m->received(), M::kRealtimeUpdate), updates + 5) << server->log();
    EXPECT_FALSE(m->waitForServerClose(0ms));
}

TEST_F(ServerMonitorE2E, MonitorThatClosesItsSendingSideKeepsReceivingUntilItsSocketFails) {
    auto m = monitor();
    ASSERT_TRUE(m->sendRegistration(request("half", 100, true, false)));
    ASSERT_TRUE(m->waitForRaw(M::kRealtimeUpdate, kWait)) << server->log();
    m->closeSending();
    // Ten seconds on, two-second windows, each with its real-time updates.
    for (int window = 0; window < 5; ++window) {
        const std::size_t before = countOf(m->received(), M::kRealtimeUpdate);
        m->collect(2s);
        EXPECT_GE(countOf(m->received(), M::kRealtimeUpdate), before + 5) << "window " << window << "\n"
                                                                          << server->log();
    }
    EXPECT_FALSE(m->waitForServerClose(0ms));
    EXPECT_EQ(server->count("Removing dead server monitor connection"), 0) << server->log();

    // Once the monitor is gone for good, a send fails and the server drops it.
    m->close();
    EXPECT_TRUE(server->waitForLine("Removing dead server monitor connection", kWait)) << server->log();
}

// A server whose name is 1.6 million characters long, so that the full
// state of every registration (its configuration carries the name) is a
// frame of 1.6 MB: what a monitor that does not read leaves unsent is
// known from one registration, far more than the system's socket buffers
// take off the server's hands and far less than the 4 MiB after which a
// connection counts as broken.
class MonitorsThatDoNotRead : public ServerMonitorE2E {
protected:
    static constexpr std::size_t kNameLength = 1600000;
    std::string settings() const override {
        return R"({"serverName": ")" + std::string(kNameLength, 'N') +
               R"(", "adminPassword": "adm1n", "spectatorPassword": "watch"})";
    }
};

// A monitor asks for real-time updates as often as it may, then reads
// nothing for two seconds. While more than 1 MiB waits unsent for it it
// gets no real-time update: its first one is sent only once it has read
// most of its full state, seconds after its registration, instead of right
// after the full state in the same step.
TEST_F(MonitorsThatDoNotRead, AMonitorWithMoreThanAMebibyteUnsentGetsNoRealtimeUpdates) {
    auto m = monitor();
    ASSERT_TRUE(m->sendRegistration(request("slow reader", 1, true, false)));
    ASSERT_TRUE(server->waitForLine("for slow reader", kWait)) << server->log().substr(0, 2000);
    const long registered = server->timeOf("for slow reader");
    std::this_thread::sleep_for(2s);

    ServerMonitorConfigurationState configuration;
    ASSERT_TRUE(m->waitFor(M::kServerConfiguration, configuration, kWait));
    EXPECT_EQ(configuration.servername().size(), kNameLength);
    ServerMonitorRealtimeUpdate first;
    ASSERT_TRUE(m->waitFor(M::kRealtimeUpdate, first, kWait));
    EXPECT_GE(first.servernow() - static_cast<double>(registered), 1500.0)
        << "the first real-time update went out while the full state was unread";
    // Once read, the updates come at their interval again.
    const std::size_t updates = countOf(m->received(), M::kRealtimeUpdate);
    m->collect(1s);
    EXPECT_GE(countOf(m->received(), M::kRealtimeUpdate), updates + 5);
}

// Thirty monitors that never read, each holding a full state of 1.6 MB
// unsent: past 32 MiB for all of them together, the one that holds the
// most is dropped, again until they hold less; far from all go, and none
// would without the bound (each stays below a connection's own 4 MiB).
TEST_F(MonitorsThatDoNotRead, PastThirtyTwoMebibytesUnsentForAllTheMonitorThatHoldsMostIsDropped) {
    constexpr int kMonitors = 30;
    std::vector<std::unique_ptr<ScriptedMonitor>> monitors;
    for (int i = 0; i < kMonitors; ++i) {
        monitors.push_back(monitor());
        ASSERT_TRUE(monitors.back()->sendRegistration(request("never reads " + std::to_string(i), 1, true, false)));
    }
    ASSERT_TRUE(server->waitForLine("Dropped server monitor connection", kWait)) << server->log().substr(0, 2000);

    // Reading now: the dropped ones find their connection closed after what
    // the system had taken of their output; the others stay.
    int dropped = 0;
    for (auto& m : monitors) dropped += m->waitForServerClose(200ms);
    EXPECT_GE(dropped, 1);
    EXPECT_LE(dropped, kMonitors - 15) << "only as many as the bound needs";
}

// Run by hand on a Release build (BVL_SERVER_PROGRAM=...
// --gtest_also_run_disabled_tests --gtest_filter=*NeverRead*): 200 monitors
// that ask for an update every millisecond and never read, for 24 s; the
// server's resident memory before them (the control) and at most while
// they hang on.
TEST_F(ServerMonitorE2E, DISABLED_TwoHundredMonitorsThatNeverReadMeasureResidentMemory) {
    const auto residentKiB = [&] {
        std::ifstream status("/proc/" + std::to_string(server->process().pid()) + "/status");
        std::string key;
        long kib = -1;
        while (status >> key) {
            if (key == "VmRSS:") status >> kib;
            std::getline(status, key);
        }
        return kib;
    };
    ScriptedGameClient driver(server->tcpPort(), server->udpPort());
    admit(driver, L"S76561198000000005", L"Ria", L"Rowe", L"ROW", 5);
    const long before = residentKiB();
    std::vector<std::unique_ptr<ScriptedMonitor>> monitors;
    for (int i = 0; i < 200; ++i) {
        auto m = std::make_unique<ScriptedMonitor>(server->tcpPort(), server->udpPort());
        if (!m->connect()) continue;
        m->sendTokenHandshake(wideToken());
        m->sendRegistration(request("never reads " + std::to_string(i), 1, true, true));
        monitors.push_back(std::move(m));
    }
    long most = before;
    const auto end = std::chrono::steady_clock::now() + 24s;
    while (std::chrono::steady_clock::now() < end) {
        most = std::max(most, residentKiB());
        std::this_thread::sleep_for(200ms);
    }
    std::printf("200 monitors that never read at 1 ms for 24 s: resident %ld kB before, at most %ld kB; %d refused "
                "(\"Refused server monitor\" lines), %d dropped lines, %d late-step lines\n",
                before, most, server->count("Refused server monitor"), server->count("Dropped server monitor"),
                server->count("Server was running late"));
    EXPECT_LT(most, 100 * 1024);
}

}  // namespace
