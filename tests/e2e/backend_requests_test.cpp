// The lobby backend's requests on the real bvlServer: a scripted backend
// registers the server, then sends frames that the server must act on or
// shrug off (stray bytes, unknown commands, bans, server chat, the join
// info, competition events), while scripted game clients and a scripted
// monitor watch what reaches them. Every frame is built here byte by byte
// from the tqon layout, never with the server's own writers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/loopback.h"
#include "tests/support/monitor/scripted_monitor.h"
#include "tests/support/scripted_lobby_backend.h"
#include "tests/support/server_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using lobbytest::Bytes;
using lobbytest::oneWrite;
using lobbytest::Payload;

constexpr uint8_t kAccepted = 11, kChat = 43;
constexpr uint8_t kGt4CarModel = 50;

constexpr char kSettings[] =
    R"({"serverName": "Backend Cup", "carGroup": "GT4", "password": "drive", "spectatorPassword": "watch"})";
constexpr char kPracticeWeekend[] =
    R"({"track": "monza", "sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1,
        "sessionType": "P", "sessionDurationMinutes": 10}]})";

// A chat message 43 as a client reads it.
using Chat = gamewire::ChatLine;

std::optional<Chat> readChat(const gamewire::Bytes& message) { return gamewire::parseChatLine(message); }

// Sends a UDP echo (message 23: four bytes and a 16-bit number, sent back
// as they came) to the server every 50 ms from its own thread and keeps the
// longest wait for an answer; a lost answer counts as a wait of a second.
class EchoProbe {
public:
    explicit EchoProbe(uint16_t serverUdpPort) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(serverUdpPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        timeval wait{0, 20 * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoProbe() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    double longestMs() const { return longestMs_.load(); }
    int answered() const { return answered_.load(); }

private:
    void run() {
        using Clock = std::chrono::steady_clock;
        uint16_t number = 0;
        while (!stop_) {
            ++number;
            const uint8_t echo[7] = {23, 1, 2, 3, 4, static_cast<uint8_t>(number & 0xFF),
                                     static_cast<uint8_t>(number >> 8)};
            const auto sent = Clock::now();
            ::send(fd_, echo, sizeof echo, 0);
            bool answer = false;
            while (!answer && Clock::now() - sent < 1s) {
                uint8_t in[16];
                const ssize_t n = ::recv(fd_, in, sizeof in, 0);
                answer = n == 7 && in[0] == 23 && in[5] == echo[5] && in[6] == echo[6];
            }
            const double waited = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
            if (answer) answered_.fetch_add(1);
            if (waited > longestMs_.load()) longestMs_.store(waited);
            std::this_thread::sleep_until(sent + 50ms);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<double> longestMs_{0};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

std::string utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One competition event record, field by field as the backend sends it.
struct CpSession {
    uint8_t day = 1, hour = 17, multiplier = 2;
    std::string type = "P";
    uint16_t minutes = 20;
};
struct CpDriver {
    std::string first, last, playerId;
    uint8_t category = 1;
};
struct CpEntry {
    std::vector<CpDriver> drivers;
    int8_t grid = -1, carModel = -1;
    uint8_t overrideInfo = 0;
    uint16_t raceNumber = 0;
};
struct CpEvent {
    std::string serverName = "Comp Cup";
    int8_t trackMedals = 2, safetyRating = 45;
    std::string track = "spa";
    uint8_t ambient = 22, cloud = 40, rain = 0, randomness = 2;
    uint16_t postQualy = 10, postRace = 15, preRace = 90, overtime = 120;
    std::vector<CpSession> sessions;
    uint8_t qualifyStanding = 1;
    int32_t pitWindow = -1, stint = -1;
    uint8_t refuelAllowed = 1, refuelFixed = 0, maxDrivers = 1;
    int8_t mandatoryPitstops = 0;
    int32_t maxDriving = -1;
    uint8_t pitRefuel = 0, pitTyres = 0, pitSwap = 0, forceEntryList = 0;
    std::vector<CpEntry> entries;

    Payload bytes() const {
        Bytes b;
        b.u8(lobbytest::kCpEvent).tqon(serverName).u8(static_cast<uint8_t>(trackMedals));
        b.u8(static_cast<uint8_t>(safetyRating)).tqon(track).u8(ambient).u8(cloud).u8(rain).u8(randomness);
        b.u16(postQualy).u16(postRace).u16(preRace).u16(overtime).u8(static_cast<uint8_t>(sessions.size()));
        for (const CpSession& s : sessions) b.u8(s.day).u8(s.hour).u8(s.multiplier).tqon(s.type).u16(s.minutes);
        b.u8(qualifyStanding).i32(pitWindow).i32(stint).u8(refuelAllowed).u8(refuelFixed).u8(maxDrivers);
        b.u8(static_cast<uint8_t>(mandatoryPitstops)).i32(maxDriving).u8(pitRefuel).u8(pitTyres).u8(pitSwap);
        b.u8(forceEntryList).u8(static_cast<uint8_t>(entries.size()));
        for (const CpEntry& e : entries) {
            b.u8(static_cast<uint8_t>(e.drivers.size()));
            for (const CpDriver& d : e.drivers) b.tqon(d.first).tqon(d.last).u8(d.category).tqon(d.playerId).u8(0);
            b.u8(static_cast<uint8_t>(e.grid)).u8(static_cast<uint8_t>(e.carModel)).u8(e.overrideInfo);
            b.u16(e.raceNumber);
        }
        return b.v;
    }
};

// A server registered with a scripted backend.
class BackendLink : public ::testing::Test {
protected:
    // fastLobby: the test build whose lobby link reconnects within a second
    // or two, for tests that wait for the registration of a new event.
    void start(lobbytest::ScriptedLobbyBackend::Script script = {}, bool waitForRegistration = true,
               bool fastLobby = false) {
        backend.setScript(script);
        const uint16_t tcp = freeTcpPort();
        const uint16_t udp = freeUdpPort();
        ServerProcess::Options options;
        options.tcpPort = tcp;
        options.udpPort = udp;
        options.cfgFiles["configuration.json"] =
            "{\"tcpPort\": " + std::to_string(tcp) + ", \"udpPort\": " + std::to_string(udp) +
            ", \"registerToLobby\": 1, \"lobbyPrimaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\", "
            "\"lobbySecondaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\", \"lobbyPort_DO_NOT_PUBLISH\": " +
            std::to_string(backend.port()) + "}";
        options.cfgFiles["settings.json"] = kSettings;
        options.cfgFiles["event.json"] = kPracticeWeekend;
#ifdef BVL_FAST_LOBBY_SERVER_PATH
        if (fastLobby) options.program = BVL_FAST_LOBBY_SERVER_PATH;
#endif
        server = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server->start()) << server->log();
        if (!waitForRegistration) {
            ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kRegister, 1, 10s)) << server->log();
            return;
        }
        ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, 1, 10s)) << server->log();
    }

    // Sends one frame on the first link and waits for a log line that it caused.
    void deliver(const Payload& payload, const std::string& line, int occurrences = 1) {
        backend.sendFrame(0, payload);
        ASSERT_TRUE(server->waitForLine(line, 5s, occurrences)) << server->log();
    }

    std::size_t count(uint8_t command, int link = 0) { return backend.framesWith(link, command).size(); }

    // A client through the handshake; associated over UDP unless told not to.
    std::unique_ptr<ScriptedGameClient> admit(const std::wstring& playerId, const std::wstring& password,
                                              bool associate = true, int32_t* carId = nullptr) {
        auto client = std::make_unique<ScriptedGameClient>(server->tcpPort(), server->udpPort());
        gamewire::HandshakeRequest request;
        request.password = password;
        request.driver.playerID = playerId;
        request.driver.firstName = L"Ann";
        request.driver.lastName = L"Ahl";
        request.car.raceNumber = 12;
        request.car.carModelType = kGt4CarModel;
        EXPECT_TRUE(client->connect());
        EXPECT_TRUE(client->sendHandshake(request));
        const auto accepted = client->waitFor(kAccepted, 5s);
        EXPECT_TRUE(accepted) << server->log();
        if (!accepted) return client;
        const auto head = gamewire::parseAcceptHead(accepted->bytes);
        EXPECT_TRUE(head);
        if (!head) return client;
        const uint16_t connectionId = head->connectionId;
        if (carId) *carId = head->carId;
        if (associate) {
            const int before = server->count("Associated: connId");
            EXPECT_TRUE(client->associate(connectionId));
            EXPECT_TRUE(server->waitForLine("Associated: connId", 5s, before + 1)) << server->log();
        }
        return client;
    }

    // The monitor token from the backend's join info request.
    std::string monitorToken() {
        const std::size_t before = count(lobbytest::kJoinInfo);
        backend.sendFrame(0, Bytes{}.u8(lobbytest::kRequestJoinInfo).v);
        EXPECT_TRUE(backend.waitForFrames(0, lobbytest::kJoinInfo, before + 1, 5s)) << server->log();
        const auto frames = backend.framesWith(0, lobbytest::kJoinInfo);
        if (frames.size() <= before) return {};
        lobbytest::FieldReader r(frames[before], 11);
        return r.tqon();
    }

    // A monitor registered with the token; its first messages consumed.
    std::unique_ptr<ScriptedMonitor> registerMonitor(const std::string& token) {
        auto monitor = std::make_unique<ScriptedMonitor>(server->tcpPort(), server->udpPort());
        EXPECT_TRUE(monitor->connect());
        EXPECT_TRUE(monitor->sendTokenHandshake(std::wstring(token.begin(), token.end())));
        EXPECT_TRUE(monitor->waitForRaw(kAccepted, 5s)) << server->log();
        ServerMonitorConnectionRequest request;
        request.set_displayname("watcher");
        EXPECT_TRUE(monitor->sendRegistration(request));
        ServerMonitorHandshakeResult result;
        EXPECT_TRUE(monitor->waitFor(ScriptedMonitor::kRegistrationResult, result, 5s)) << server->log();
        EXPECT_TRUE(result.success());
        ServerMonitorConfigurationState configuration;
        EXPECT_TRUE(monitor->waitFor(ScriptedMonitor::kServerConfiguration, configuration, 5s));
        EXPECT_EQ(configuration.servername(), "Backend Cup");
        return monitor;
    }

    // The next configuration with the server name, skipping others.
    static std::optional<ServerMonitorConfigurationState> configurationNamed(ScriptedMonitor& monitor,
                                                                             const std::string& name) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            ServerMonitorConfigurationState configuration;
            if (!monitor.waitFor(ScriptedMonitor::kServerConfiguration, configuration, 1s)) continue;
            if (configuration.servername() == name) return configuration;
        }
        return std::nullopt;
    }

    // The registration on the link, once it has come.
    std::optional<lobbytest::Registration> registrationOn(int link) {
        if (!backend.waitForFrames(link, lobbytest::kRegister, 1, 25s)) return std::nullopt;
        lobbytest::Registration registration;
        if (!lobbytest::parseRegistration(backend.framesWith(link, lobbytest::kRegister)[0], registration))
            return std::nullopt;
        return registration;
    }

    lobbytest::ScriptedLobbyBackend backend;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(BackendLink, FramesAreActedOnRecordByRecord) {
    // Without drivers the session waits and sends no updates of its own,
    // so every report counted here answers a frame.
    start();
    std::this_thread::sleep_for(200ms);
    const std::size_t sessions = count(lobbytest::kSessionUpdate);
    const std::size_t drivers = count(lobbytest::kConnectedDrivers);

    struct Case {
        const char* what;
        Payload frame;
        std::size_t moreSessionUpdates, moreDriverLists;
        const char* line;  // a line the frame must cause, or nullptr
    };
    const Case cases[] = {
        {"a lone result byte is one acceptance read past the end", {0xEF}, 1, 1, "read out of range"},
        {"two result records are two acceptances", {0xEF, 0x00, 0x00}, 2, 2, nullptr},
        {"a drivers request ignores its stray bytes", {0xF1, 0x01, 0x02, 0x03}, 0, 1, nullptr},
        {"an unknown command is logged", {0x4D, 0x01}, 0, 0, "Received unknown tqon cmd type 77"},
    };
    std::size_t wantSessions = sessions, wantDrivers = drivers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wantSessions += c.moreSessionUpdates;
        wantDrivers += c.moreDriverLists;
        backend.sendFrame(0, c.frame);
        EXPECT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, wantDrivers, 5s));
        if (c.line) {
            EXPECT_TRUE(server->waitForLine(c.line, 5s)) << server->log();
        }
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(count(lobbytest::kSessionUpdate), wantSessions);
        EXPECT_EQ(count(lobbytest::kConnectedDrivers), wantDrivers);
    }
    EXPECT_FALSE(backend.closedByServer(0));

    auto driver = admit(L"S100", L"drive");
    auto spectator = admit(L"S200", L"watch", false);
    auto bystander = admit(L"S300", L"drive");

    // A ban without player id names nobody.
    deliver(Bytes{}.u8(lobbytest::kBanPlayer).tqon("").tqon("nobody").v,
            "Ignoring a ban from the lobby without a player id");

    // A server message to everyone: its non-ASCII letters arrive as such,
    // and a text too long for a chat line is cut to 254 units.
    const std::wstring greeting = L"Gr\u00FC\u00DFe aus S\u00E3o Paulo";
    backend.sendFrame(0, Bytes{}.u8(lobbytest::kServerMessage).tqon("").tqon(utf8(greeting)).v);
    const std::wstring longText(300, L'\u00E9');
    backend.sendFrame(0, Bytes{}.u8(lobbytest::kServerMessage).tqon("S300").tqon(utf8(longText)).v);
    for (ScriptedGameClient* client : {driver.get(), spectator.get(), bystander.get()}) {
        const auto message = client->waitFor(kChat, 5s);
        ASSERT_TRUE(message) << server->log();
        const auto chat = readChat(message->bytes);
        ASSERT_TRUE(chat);
        EXPECT_EQ(chat->sender, L"Server");
        EXPECT_EQ(chat->text, greeting);
        EXPECT_EQ(chat->type, 3);
    }
    const auto cut = bystander->waitFor(kChat, 5s);
    ASSERT_TRUE(cut) << server->log();
    const auto cutChat = readChat(cut->bytes);
    ASSERT_TRUE(cutChat);
    EXPECT_EQ(cutChat->text, std::wstring(254, L'\u00E9'));
    EXPECT_FALSE(driver->waitFor(kChat, 200ms)) << "the long line was for S300 only";
    EXPECT_EQ(server->count("writeString called with"), 0) << server->log();

    // A ban of a driver tells it why and drops it; a spectator is dropped
    // too; the others stay.
    deliver(Bytes{}.u8(lobbytest::kBanPlayer).tqon("S100").tqon("wrecking").tqon("S200").tqon("").v,
            "Banned player S200");
    const auto reason = driver->waitFor(kChat, 5s);
    ASSERT_TRUE(reason) << server->log();
    const auto reasonChat = readChat(reason->bytes);
    ASSERT_TRUE(reasonChat);
    EXPECT_EQ(reasonChat->text, L"wrecking");
    EXPECT_EQ(reasonChat->type, 3);
    EXPECT_TRUE(driver->waitForServerClose(5s)) << server->log();
    EXPECT_TRUE(spectator->waitForServerClose(5s)) << server->log();
    EXPECT_FALSE(spectator->waitFor(kChat, 0ms)) << "an empty reason sends no chat line";
    EXPECT_FALSE(bystander->waitForServerClose(300ms));

    // A banned player is refused at the next handshake.
    ScriptedGameClient again(server->tcpPort(), server->udpPort());
    gamewire::HandshakeRequest request;
    request.password = L"drive";
    request.driver.playerID = L"S100";
    request.car.carModelType = kGt4CarModel;
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(again.sendHandshake(request));
    EXPECT_FALSE(again.waitFor(kAccepted, 1s));

    // The join info carries the monitor token, which lets a monitor in.
    const std::string token = monitorToken();
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(server->log().find(token), std::string::npos) << "the token is never logged";
    registerMonitor(token);
}

TEST_F(BackendLink, RequestsBeforeTheRegistrationIsAcceptedAreIgnored) {
    lobbytest::ScriptedLobbyBackend::Script silent;
    silent.answerRegistration = false;
    start(silent, false);
    std::this_thread::sleep_for(100ms);
    deliver(Bytes{}.u8(lobbytest::kRequestJoinInfo).v, "Ignoring tqon cmd type 246 before");
    deliver(Bytes{}.u8(lobbytest::kBanPlayer).tqon("S100").tqon("").v, "Ignoring tqon cmd type 244 before");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count(lobbytest::kJoinInfo), 0u);
    EXPECT_EQ(server->count("Banned player"), 0);

    // Once accepted, the same request is answered.
    backend.sendFrame(0, Bytes{}.u8(lobbytest::kRegisterResult).u8(0).v);
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, 1, 5s)) << server->log();
    EXPECT_FALSE(monitorToken().empty());
}

TEST_F(BackendLink, CompetitionEventDropsTheClientsAndRestartsTheWeekend) {
    start({}, true, true);
    const std::string token = monitorToken();
    auto monitor = registerMonitor(token);
    int32_t firstCar = -1;
    auto driver = admit(L"S100", L"drive", true, &firstCar);
    EXPECT_EQ(firstCar, 1001);
    auto second = admit(L"S101", L"drive", true);
    // A connection that has not sent its handshake yet.
    ScriptedGameClient waiting(server->tcpPort(), server->udpPort());
    ASSERT_TRUE(waiting.connect());
    std::this_thread::sleep_for(200ms);
    monitor->collect(100ms);

    CpEvent event;
    event.sessions = {{1, 17, 2, "P", 20}, {2, 14, 1, "Q", 15}, {3, 15, 3, "R", 42}};
    event.entries = {{{{"Ren\xC3\xA9", "M\xC3\xBCller", "S100"}}, 3, 50, 0, 77}};
    event.forceEntryList = 1;
    deliver(event.bytes(), "Reconfigured CP Server for track spa");

    const auto notice = driver->waitFor(kChat, 5s);
    ASSERT_TRUE(notice) << server->log();
    const auto chat = readChat(notice->bytes);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->sender, L"Server");
    EXPECT_EQ(chat->text, L"Server is starting the next event, you will be disconnected");
    EXPECT_EQ(chat->type, 4);
    EXPECT_TRUE(driver->waitForServerClose(5s));
    EXPECT_TRUE(second->waitForServerClose(5s));
    EXPECT_TRUE(waiting.waitForServerClose(5s));
    for (const auto& message : waiting.received()) EXPECT_NE(message.id(), kChat);

    // The log writer's last batches may trail the closes: the session list
    // ends the reconfiguration, and each of the three clients has its line.
    ASSERT_TRUE(server->waitForLine("\t10: Start 15:00, Duration: 2520, Multiplier 3", 5s)) << server->log();
    ASSERT_TRUE(server->waitForLine("Disconnecting connectionId", 5s, 3)) << server->log();
    const std::vector<std::string> lines = server->logLines();
    auto at = [&](const std::string& text) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == text) return static_cast<long>(i);
        ADD_FAILURE() << "no line \"" << text << "\" in\n" << server->log();
        return -1L;
    };
    const long received = at("Receiving CP data for Comp Cup @ spa");
    EXPECT_LT(received, at("P duration 20 min"));
    EXPECT_LT(at("R duration 42 min"), at("Entry Ren\xC3\xA9M\xC3\xBCllerS100"));
    const long init = at("CP Server init to Comp Cup @spa");
    EXPECT_LT(at("On car with gridPos 3 carModel 50 raceNumber 77"), init);
    EXPECT_EQ(at("==="), init - 1);
    EXPECT_EQ(server->count("Disconnecting connectionId"), 3) << server->log();
    EXPECT_GT(at("Track spa was set and updated"), init);
    const long reconfigured = at("Reconfigured CP Server for track spa");
    EXPECT_EQ(at("\t0: Start 17:00, Duration: 1200, Multiplier 2"), reconfigured + 1);
    EXPECT_EQ(at("\t4: Start 14:00, Duration: 900, Multiplier 1"), reconfigured + 2);
    EXPECT_EQ(at("\t10: Start 15:00, Duration: 2520, Multiplier 3"), reconfigured + 3);
    EXPECT_EQ(server->count("!eof"), 0);

    // The monitor stays and learns the new configuration and session state.
    const auto found = configurationNamed(*monitor, "Comp Cup");
    ASSERT_TRUE(found) << server->log();
    const ServerMonitorConfigurationState& configuration = *found;
    EXPECT_EQ(configuration.trackname(), "spa");
    EXPECT_EQ(configuration.trackmedals(), 2);
    EXPECT_EQ(configuration.sarequired(), 45);
    EXPECT_TRUE(configuration.islockedentrylist());
    ASSERT_EQ(configuration.sessions_size(), 3);
    EXPECT_EQ(configuration.sessions(2).durationseconds(), 2520);
    ServerMonitorSessionState session;
    ASSERT_TRUE(monitor->waitFor(ScriptedMonitor::kSessionState, session, 5s));
    EXPECT_EQ(session.currentsessionindex(), 0);
    EXPECT_FALSE(monitor->waitForServerClose(200ms));

    // The lobby hears of the new event on a new link.
    const auto again = registrationOn(1);
    ASSERT_TRUE(again) << server->log();
    const lobbytest::Registration& registration = *again;
    EXPECT_EQ(registration.serverName, "Comp Cup");
    EXPECT_EQ(registration.track, "spa");
    EXPECT_EQ(registration.trackMedals, 2);
    EXPECT_EQ(registration.safetyRating, 45);
    ASSERT_EQ(registration.sessions.size(), 3u);
    EXPECT_EQ(registration.sessions[2].durationMinutes, 42);

    // The entry list now holds the backend's entry: its driver comes back
    // on the entry's car, as the first car of the new weekend.
    ASSERT_TRUE(backend.waitForFrames(1, lobbytest::kConnectedDrivers, 1, 10s));
    int32_t car = -1;
    auto back = admit(L"S100", L"drive", false, &car);
    EXPECT_EQ(car, 1001) << server->log();
    EXPECT_TRUE(server->waitForLine("Located entryListId 0", 5s)) << server->log();
}

TEST_F(BackendLink, CutShortEventIsIgnoredAndTrailingBytesAreLogged) {
    start();
    auto driver = admit(L"S100", L"drive");

    // A record that ends past its frame is ignored; the clients stay.
    CpEvent full;
    full.sessions = {{1, 10, 1, "R", 30}};
    Payload truncated = full.bytes();
    ASSERT_GT(truncated.size(), 6u);
    truncated.erase(truncated.end() - 6, truncated.end());
    deliver(truncated, "Ignoring CP data that runs past the end of its message");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server->count("CP Server init"), 0);
    EXPECT_FALSE(driver->waitForServerClose(300ms));

    // Bytes after a complete event are logged and the event applies; the
    // rest, too short for a second event, is ignored.
    Payload trailing = full.bytes();
    trailing.push_back(0x01);
    deliver(trailing, "CP Server init to Comp Cup @spa");
    EXPECT_TRUE(server->waitForLine("!eof (", 5s)) << server->log();
    EXPECT_LT(server->timeOf("!eof ("), server->timeOf("CP Server init") + 1);
    EXPECT_TRUE(server->waitForLine("Ignoring CP data that runs past the end of its message", 5s, 2));
    EXPECT_TRUE(driver->waitForServerClose(5s));
}

TEST_F(BackendLink, UnknownTrackKeepsTheTrackRow) {
    start({}, true, true);
    const int trackSets = server->count("was set and updated");
    CpEvent unknown;
    unknown.track = "moon_base";
    unknown.sessions = {{1, 10, 1, "Q", 10}};
    deliver(unknown.bytes(), "Reconfigured CP Server for track moon_base");
    EXPECT_EQ(server->count("was set and updated"), trackSets) << server->log();
    // The lobby is told the track the server still runs on.
    const auto registration = registrationOn(1);
    ASSERT_TRUE(registration) << server->log();
    EXPECT_EQ(registration->track, "monza");
    EXPECT_EQ(registration->serverName, "Comp Cup");
    ASSERT_EQ(registration->sessions.size(), 1u);
    EXPECT_EQ(registration->sessions[0].sessionType, 4);
}

TEST_F(BackendLink, EventWithoutSessionsKeepsTheWeekend) {
    start({}, true, true);
    CpEvent empty;
    empty.serverName = "Empty Cup";
    deliver(empty.bytes(), "Reconfigured CP Server for track spa");
    EXPECT_TRUE(server->waitForLine("with empty new_session_defs, reset impossible", 5s)) << server->log();
    EXPECT_EQ(server->count(": Start "), 0);
    // The kept practice runs on, and drivers come in.
    int32_t car = -1;
    auto driver = admit(L"S100", L"drive", true, &car);
    EXPECT_EQ(car, 1001);
    const auto registration = registrationOn(1);
    ASSERT_TRUE(registration) << server->log();
    EXPECT_EQ(registration->serverName, "Empty Cup");
    ASSERT_EQ(registration->sessions.size(), 1u);
    EXPECT_EQ(registration->sessions[0].sessionType, 0);
    EXPECT_EQ(registration->sessions[0].durationMinutes, 10);
    EXPECT_TRUE(server->process().running());
}

TEST_F(BackendLink, BanRightBehindAnEventInTheSameWriteKeepsThePlayerOutOfTheNewEvent) {
    start({}, true, true);
    CpEvent event;
    event.sessions = {{1, 17, 2, "P", 20}};
    event.entries = {{{{"Ann", "Ahl", "S100"}}, 1, 50, 0, 12}};
    backend.sendRaw(0, oneWrite({event.bytes(), Bytes{}.u8(lobbytest::kBanPlayer).tqon("S100").tqon("cheating").v,
                                 Bytes{}.u8(lobbytest::kServerMessage).tqon("").tqon("welcome").v}));
    ASSERT_TRUE(server->waitForLine("Reconfigured CP Server for track spa", 10s)) << server->log();
    ASSERT_TRUE(server->waitForLine("Banned player S100 on the lobby's request", 10s)) << server->log();
    EXPECT_LT(server->timeOf("Reconfigured CP Server"), server->timeOf("Banned player S100") + 1);
    EXPECT_EQ(server->count("Ignoring tqon cmd type"), 0) << server->log();

    // The new event takes others but not the banned player.
    const auto registration = registrationOn(1);
    ASSERT_TRUE(registration) << server->log();
    ASSERT_TRUE(backend.waitForFrames(1, lobbytest::kConnectedDrivers, 1, 10s)) << server->log();
    ScriptedGameClient banned(server->tcpPort(), server->udpPort());
    gamewire::HandshakeRequest request;
    request.password = L"drive";
    request.driver.playerID = L"S100";
    request.car.carModelType = kGt4CarModel;
    ASSERT_TRUE(banned.connect());
    ASSERT_TRUE(banned.sendHandshake(request));
    EXPECT_FALSE(banned.waitFor(kAccepted, 2s));
    EXPECT_TRUE(server->waitForLine("rejecting new connection, player was banned", 5s)) << server->log();
    auto other = admit(L"S101", L"drive", false);
}

TEST_F(BackendLink, FloodsOfRecordsLeaveTheStepOnTimeAndTheLogSmall) {
    start();
    auto driver = admit(L"S100", L"drive");
    EchoProbe probe(server->udpPort());
    const std::size_t logBefore = server->log().size();

    // 10,000 acceptances in one frame: every one is acted on (a session
    // update and a drivers list each), over many steps. An unknown command
    // behind them logs a line once they are all done.
    const std::size_t sessions = count(lobbytest::kSessionUpdate);
    constexpr std::size_t kAcceptances = 10000;
    Payload zeros(kAcceptances + 1, 0x00);
    zeros[0] = lobbytest::kRegisterResult;
    backend.sendFrame(0, zeros);
    backend.sendFrame(0, Payload{0x4E});
    // 300 competition events in one frame and 20,000 unknown commands in one write.
    CpEvent event;
    event.sessions = {{1, 17, 2, "P", 20}};
    Payload events{lobbytest::kCpEvent};
    for (int i = 0; i < 300; ++i) {
        event.serverName = "Cup " + std::to_string(i);
        const Payload one = event.bytes();
        events.insert(events.end(), one.begin() + 1, one.end());
    }
    backend.sendFrame(0, events);
    backend.sendRaw(0, oneWrite(std::vector<Payload>(20000, Payload{0x4D})));

    ASSERT_TRUE(server->waitForLine("Received unknown tqon cmd type 78", 60s)) << server->log();
    ASSERT_TRUE(server->waitForLine("Reconfigured CP Server for track spa", 30s)) << server->log();
    // The last few go out on the new link that the event's registration opens.
    const auto updates = [&] { return count(lobbytest::kSessionUpdate, 0) + count(lobbytest::kSessionUpdate, 1); };
    EXPECT_TRUE(waitUntil([&] { return updates() >= sessions + kAcceptances; }, 30s, 500ms))
        << updates() - sessions;
    std::this_thread::sleep_for(1500ms);  // the summing-up lines follow within a second

    // Only the last event was set up.
    EXPECT_EQ(server->count("CP Server init to"), 1) << server->log();
    EXPECT_EQ(server->count("CP Server init to Cup 299 @spa"), 1) << server->log();
    EXPECT_TRUE(server->waitForLine("Skipping 299 competition events that a later one replaces", 5s));
    EXPECT_LE(server->count("Received unknown tqon cmd type 77"), 20) << "a few a second";
    EXPECT_GE(server->count("more lines of \"Received unknown tqon cmd type %d\" were not logged in the last "
                            "second"),
              1);
    EXPECT_LT(server->log().size() - logBefore, std::size_t{1} << 20);
    const double floodLongestMs = probe.longestMs();
    EXPECT_GT(probe.answered(), 10);

    // The control: one competition event on its own. Setting up a weekend
    // is one step's work by design, and under the sanitizers on a busy
    // machine that step alone can take hundreds of milliseconds, so the
    // flood is held to the set-up's own stall, measured here, plus a margin
    // far below the seconds that acting on all of it in one step took.
    // It goes to the link that the flood's event registered on.
    ASSERT_TRUE(registrationOn(1)) << server->log();
    EchoProbe control(server->udpPort());
    event.serverName = "Control";
    backend.sendFrame(1, event.bytes());
    ASSERT_TRUE(server->waitForLine("CP Server init to Control @spa", 30s)) << server->log();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(floodLongestMs, std::max(400.0, control.longestMs() + 300.0))
        << "the set-up of one event alone stalled " << control.longestMs() << " ms";
    EXPECT_TRUE(server->process().running());
}

}  // namespace
