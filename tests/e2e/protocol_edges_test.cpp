// Edges of the game protocol on the real bvlServer, as a peer sees them:
// handshake requests that reach a connection after it died (in the same
// segment as the frame that killed it), requests that end after their
// password, a car-info request that names another connection as its
// requester, and a server monitor that registers again with a shorter
// real-time interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bvl_server_protocol.pb.h"
#include "tests/e2e/registered_server.h"
#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/monitor/scripted_monitor.h"
#include "tests/support/scripted_lobby_backend.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;
using gamewire::Writer;

constexpr uint8_t kAccepted = 11, kRejected = 12, kCarInfoRequest = 34, kCarInfo = 35;
constexpr uint8_t kGt4CarModel = 50;

constexpr char kPracticeWeekend[] =
    R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10}]})";

gamewire::HandshakeRequest driverRequest(const std::wstring& playerId, const std::wstring& password) {
    gamewire::HandshakeRequest request;
    request.password = password;
    request.driver.playerID = playerId;
    request.driver.firstName = L"Edge";
    request.driver.lastName = L"Case";
    request.car.carModelType = kGt4CarModel;
    request.car.raceNumber = 7;
    return request;
}

class ProtocolEdges : public ::testing::Test {
protected:
    void start(const std::string& settings) {
        ServerProcess::Options options;
        options.cfgFiles["event.json"] = kPracticeWeekend;
        options.cfgFiles["settings.json"] = settings;
        server = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server->start()) << server->log();
    }

    // A client whose TCP connection the server has taken in.
    std::unique_ptr<ScriptedGameClient> connected() {
        auto client = std::make_unique<ScriptedGameClient>(server->tcpPort(), server->udpPort());
        const int before = server->count("New connection received ");
        EXPECT_TRUE(client->connect());
        EXPECT_TRUE(server->waitForLine("New connection received ", 5s, before + 1)) << server->log();
        return client;
    }

    // A driver admitted through the handshake and associated over UDP.
    gamewire::AcceptHead admit(ScriptedGameClient& client, const std::wstring& playerId, const std::wstring& password) {
        EXPECT_TRUE(client.connect());
        EXPECT_TRUE(client.sendHandshake(driverRequest(playerId, password)));
        const auto accept = client.waitFor(kAccepted, 5s);
        EXPECT_TRUE(accept) << server->log();
        if (!accept) return {};
        const auto head = gamewire::parseAcceptHead(accept->bytes);
        EXPECT_TRUE(head);
        if (!head) return {};
        const int associated = server->count("Associated: connId");
        EXPECT_TRUE(client.associate(head->connectionId));
        EXPECT_TRUE(server->waitForLine("Associated: connId", 5s, associated + 1)) << server->log();
        return *head;
    }

    std::unique_ptr<ServerProcess> server;
};

// What a connection sends in one segment, and how many of its frames are
// handshake requests that arrive after it died.
struct DeadCase {
    const char* name;
    std::vector<Bytes> frames;
    bool rejected;  // whether the first frame earns a refusal (message 12)
};

void PrintTo(const DeadCase& c, std::ostream* out) { *out << c.name; }

class HandshakeAfterDeath : public ProtocolEdges, public ::testing::WithParamInterface<DeadCase> {};

TEST_P(HandshakeAfterDeath, IsLoggedOnceForTheConnection) {
    start(R"({"password": "letmein"})");
    const DeadCase& c = GetParam();
    auto client = connected();
    const int before = server->count("Removing dead connection ");
    Bytes segment;
    for (const Bytes& frame : c.frames) {
        const Bytes framed = gamewire::frame(frame);
        segment.insert(segment.end(), framed.begin(), framed.end());
    }
    ASSERT_TRUE(client->sendRaw(segment));
    ASSERT_TRUE(server->waitForLine("Removing dead connection ", 5s, before + 1)) << server->log();
    EXPECT_TRUE(client->waitForServerClose(5s));

    EXPECT_EQ(server->count("==ERR: Connection 0 received handshake after being dead"), 1) << server->log();
    EXPECT_EQ(server->count("received another handshake"), 0);
    EXPECT_EQ(server->count("New connection request"), 0) << "no request after the death was handled";
    int rejects = 0;
    for (const auto& message : client->received()) {
        if (message.id() == kRejected) ++rejects;
        EXPECT_NE(message.id(), kAccepted);
    }
    EXPECT_EQ(rejects, c.rejected ? 1 : 0) << "only the first request is answered";
}

const Bytes kChat = {42, 'h', 'i'};
const Bytes kWrongPassword = gamewire::handshakeRequest(driverRequest(L"S76561198000000009", L"guess"));

INSTANTIATE_TEST_SUITE_P(
    OneSegment, HandshakeAfterDeath,
    ::testing::Values(DeadCase{"a chat line, then a handshake", {kChat, kWrongPassword}, false},
                      DeadCase{"two wrong passwords", {kWrongPassword, kWrongPassword}, true},
                      // A peer that packs many requests behind its refusal gets one line all the same.
                      DeadCase{"a wrong password, then forty more requests",
                               std::vector<Bytes>(41, kWrongPassword), true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// A request that ends right after its password: the server-monitor token
// is the only password that may stand alone.
struct BareCase {
    const char* name;
    std::string settings;
    std::wstring password;
    bool spectator = false;  // the path that the whole request takes
};

void PrintTo(const BareCase& c, std::ostream* out) { *out << c.name; }

class PasswordOnlyRequest : public ProtocolEdges, public ::testing::WithParamInterface<BareCase> {};

TEST_P(PasswordOnlyRequest, GetsNoReplyAndNoCar) {
    const BareCase& c = GetParam();
    start(c.settings);
    auto client = connected();
    ASSERT_TRUE(client->sendFrame(gamewire::passwordOnlyRequest(256, c.password)));
    EXPECT_TRUE(client->waitForServerClose(5s)) << server->log();
    EXPECT_TRUE(client->received().empty()) << "no acceptance and no refusal";
    EXPECT_TRUE(server->waitForLine("Removing dead connection 0 ", 5s)) << server->log();
    EXPECT_EQ(server->count("New connection request"), 0) << server->log();
    EXPECT_EQ(server->count("Creating new car connection"), 0);
    EXPECT_EQ(server->count("rejecting new connection"), 0);
    const auto lines = server->logLines();
    auto line = std::find_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("New connection received ", 0) == 0; });
    ASSERT_NE(line, lines.end());
    for (; line != lines.end(); ++line)
        EXPECT_EQ(line->find("==ERR: "), std::string::npos) << "nothing read past the end: " << *line;

    // A whole request still gets in.
    ScriptedGameClient whole(server->tcpPort(), server->udpPort());
    const gamewire::AcceptHead head = admit(whole, L"S76561198000000031", c.password);
    if (c.spectator)
        EXPECT_EQ(head.carId, -1);
    else
        EXPECT_GE(head.carId, 1001);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PasswordOnlyRequest,
    ::testing::Values(BareCase{"an empty password on a server without one", "{}", L""},
                      BareCase{"the right driver password", R"({"password": "letmein"})", L"letmein"},
                      BareCase{"the admin password", R"({"adminPassword": "adm1n"})", L"adm1n"},
                      BareCase{"the spectator password", R"({"password": "p", "spectatorPassword": "watch"})",
                               L"watch", true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(ProtocolEdges, ACarInfoRequestForAnotherRequesterLogsBothLinesAndGetsNoAnswer) {
    start(R"({"carGroup": "GT4"})");
    ScriptedGameClient a(server->tcpPort(), server->udpPort());
    ScriptedGameClient b(server->tcpPort(), server->udpPort());
    const gamewire::AcceptHead headA = admit(a, L"S76561198000000041", L"");
    const gamewire::AcceptHead headB = admit(b, L"S76561198000000042", L"");
    ASSERT_GE(headB.carId, 1001);

    const auto request = [](int32_t carId, uint16_t requester) {
        return Writer().u8(kCarInfoRequest).u16(static_cast<uint16_t>(carId)).u16(requester).take();
    };
    // From a's address, in b's name.
    ASSERT_TRUE(a.sendDatagram(request(headB.carId, headB.connectionId)));
    const std::string id = std::to_string(headB.connectionId);
    ASSERT_TRUE(server->waitForLine("No connection for requester_connection_id " + id, 5s)) << server->log();
    EXPECT_EQ(server->count("==ERR: getConnectionByConnectionID couldn't find connection_id " + id), 1);
    EXPECT_EQ(server->count("==ERR: No connection for requester_connection_id " + id), 1);
    const auto lines = server->logLines();
    const auto first = std::find(lines.begin(), lines.end(),
                                 "==ERR: getConnectionByConnectionID couldn't find connection_id " + id);
    const auto second = std::find(lines.begin(), lines.end(), "==ERR: No connection for requester_connection_id " + id);
    EXPECT_LT(first, second) << "the look-up's line comes first";
    EXPECT_FALSE(a.waitFor(kCarInfo, 300ms));
    EXPECT_FALSE(b.waitFor(kCarInfo, 0ms));

    // In its own name the same request is answered.
    ASSERT_TRUE(a.sendDatagram(request(headB.carId, headA.connectionId)));
    EXPECT_TRUE(a.waitFor(kCarInfo, 5s)) << server->log();
}

// A monitor on a server that registers with a scripted lobby backend, the
// only way to the monitor token.
class MonitorSchedule : public ::testing::Test {
protected:
    void SetUp() override {
        server = registered::startServer(backend, {});
        ASSERT_TRUE(server->process().running());
        ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kConnectedDrivers, 1, 15s)) << server->log();
        backend.sendFrame(0, {lobbytest::kRequestJoinInfo});
        ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kJoinInfo, 1, 15s)) << server->log();
        const lobbytest::Payload joinInfo = backend.framesWith(0, lobbytest::kJoinInfo).front();
        lobbytest::FieldReader r(joinInfo, 11);
        token = r.tqon();
        ASSERT_FALSE(token.empty());
    }

    lobbytest::ScriptedLobbyBackend backend;
    std::unique_ptr<ServerProcess> server;
    std::string token;
};

int countOf(const std::vector<ScriptedGameClient::Message>& messages, uint8_t type) {
    int n = 0;
    for (const auto& m : messages)
        if (!m.overUdp && m.id() == type && m.bytes != Bytes{kAccepted}) ++n;
    return n;
}

TEST_F(MonitorSchedule, ASecondRegistrationWithAShorterIntervalIsServedAtTheNewInterval) {
    ScriptedMonitor monitor(server->tcpPort(), server->udpPort());
    ASSERT_TRUE(monitor.connect());
    ASSERT_TRUE(monitor.sendTokenHandshake(std::wstring(token.begin(), token.end())));
    ASSERT_TRUE(monitor.waitForRaw(kAccepted, 15s)) << server->log();

    ServerMonitorConnectionRequest slow;
    slow.set_displayname("slow");
    slow.set_realtimecarupdateinterval(20000);
    ASSERT_TRUE(monitor.sendRegistration(slow));
    ASSERT_TRUE(monitor.waitForRaw(ScriptedMonitor::kRealtimeUpdate, 15s)) << "the first update comes at once";

    ServerMonitorConnectionRequest fast;
    fast.set_displayname("fast");
    fast.set_realtimecarupdateinterval(100);
    ASSERT_TRUE(monitor.sendRegistration(fast));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(monitor.waitForRaw(ScriptedMonitor::kRegistrationResult, 15s));
    ASSERT_TRUE(monitor.waitForRaw(ScriptedMonitor::kRegistrationResult, 15s)) << "the second result";
    // Under the old schedule the next update was due 20 s after the first.
    ASSERT_TRUE(monitor.waitForRaw(ScriptedMonitor::kRealtimeUpdate, 10s)) << server->log();
    const auto waited = std::chrono::steady_clock::now() - sent;
    EXPECT_LT(waited, 10s);
    RecordProperty("msToNextUpdate",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

    // And then they keep coming at the new interval: about twenty in two
    // seconds, where the old one gave none.
    const int before = countOf(monitor.received(), ScriptedMonitor::kRealtimeUpdate);
    monitor.collect(2s);
    EXPECT_GE(countOf(monitor.received(), ScriptedMonitor::kRealtimeUpdate) - before, 5);
}

}  // namespace
