// Server monitors on an in-process server with real loopback sockets: a
// scripted monitor (generated classes, its own framing) registers, gets its
// result and the full state in order, its real-time updates at its
// interval, and the fan-outs of the server's events; it times out when it
// never registers and is dropped when it stops reading. The token
// handshake belongs to the admission; here the test moves the accepted
// connection to the monitor list as that handshake does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bvl_server_protocol.pb.h"
#include "core/text.h"
#include "monitor/monitor_messages.h"
#include "monitor/protobuf_log.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "tests/support/game_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/monitor/message_fields.h"
#include "tests/support/monitor/scripted_monitor.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using M = ScriptedMonitor;
using Row = std::pair<const char*, std::string>;

// Long enough for the last of a burst of small frames to arrive: the
// server's sockets coalesce small writes, and the loopback acknowledges
// late, so a frame can trail the one before it by some 40 ms.
constexpr auto kSettle = 250ms;

// Compares each named field of the message, as rendered by monitorField, with its expected text.
// The field name is streamed with each failure, so a failing row can be told apart from the
// others.
void expectFields(const google::protobuf::Message& message, const std::vector<Row>& rows) {
    for (const auto& [name, expected] : rows) EXPECT_EQ(monitorField(message, name), expected) << name;
}

// Builds a registration body. Both leaderboard options default to false. The interval is passed
// through unchanged, so a test can send a negative one, as the second registration does with -5.
ServerMonitorConnectionRequest request(const std::string& name, int32_t interval, bool selfContained = false,
                                       bool extended = false) {
    ServerMonitorConnectionRequest r;
    r.set_displayname(name);
    r.set_realtimecarupdateinterval(interval);
    r.set_sendselfcontainingleaderboards(selfContained);
    r.set_sendextendedleaderboards(extended);
    return r;
}

int countOf(const std::vector<uint8_t>& types, uint8_t type) {
    return static_cast<int>(std::count(types.begin(), types.end(), type));
}

// What a monitor received, split into the answers to its own requests and
// the session flow's fan-outs. The flow runs in every step after the
// requests were handled: it reports the session it starts and each new
// phase (session state) and the leaderboard whenever it changes. A session
// state or leaderboard outside a registration's full state, which ends
// with its leaderboard, is the flow's.
struct Received {
    // Positions in the monitor's full received list, so a test can parse the body of the n-th own
    // message with received()[own[n]].
    std::vector<size_t> own;  // indexes into received()
    std::vector<uint8_t> ownTypes;
    std::vector<uint8_t> flow;
};

// Walks the types once, tracking whether a registration's full state is open. Example:
// {3,7,1,2,3,5,4,7,6}. The first 3 and 7 come before any result, so they go to flow. Type 1 opens
// the full state, so 1,2,3,5,4,7 go to own, and the 7 closes it. Type 6 is neither a session state
// nor a leaderboard, so it is own too. This gives own {1,2,3,5,4,7,6} and flow {3,7}.
Received split(const std::vector<uint8_t>& types) {
    Received r;
    bool fullState = false;
    for (size_t i = 0; i < types.size(); ++i) {
        const uint8_t t = types[i];
        // Set before the test below, so the registration result itself is counted among the own
        // messages.
        if (t == ScriptedMonitor::kRegistrationResult) fullState = true;
        if (fullState || (t != ScriptedMonitor::kSessionState && t != ScriptedMonitor::kLeaderboardUpdate)) {
            r.own.push_back(i);
            r.ownTypes.push_back(t);
        } else {
            r.flow.push_back(t);
        }
        // Cleared only after the push, so the closing leaderboard still counts as own, while a
        // later leaderboard goes to the flow.
        if (t == ScriptedMonitor::kLeaderboardUpdate) fullState = false;
    }
    return r;
}

// Members are built in declaration order. srv must come before player and monitor, because both
// take its ports in their initialisers.
class MonitorLinkTest : public ::testing::Test {
protected:
    // Builds one game connection with a car and one leaderboard line before the first monitor is
    // added. The log is cleared at the end, so tests count only the lines their own actions
    // produce.
    void SetUp() override {
        // One game client with a driver and a car, and a leaderboard line.
        ASSERT_TRUE(player.connect());
        // Takes the connection that player.connect() left pending on the listening socket. The
        // argument is the acceptance time.
        game = srv.acceptConnection(0);
        ASSERT_NE(game, nullptr);
        game->driverInfo.firstName = L"Ren\u00e9";
        game->driverInfo.lastName = L"Arnoux";
        game->driverInfo.shortName = L"ARN";
        game->driverInfo.playerID = L"S765";
        game->carId = 1001;
        // Admitted and associated, so that the steps keep it and its car.
        game->passwordAccepted = 1;
        game->onUdpConnected(0);
        // Points the connection at the scripted client's own UDP port, so datagrams the server
        // sends to this car go to the test's socket.
        game->udpAddress = loopback(player.udpPort());
        tqRacing::CarInfo info;
        info.carModelType = 25;
        info.raceNumber = 16;
        info.cupCategory = 1;
        // The car's id and connection id match game->carId and game->connectionId. That is why the
        // full state's car entry and the real-time update report the game's connection as the
        // driving one.
        RaceServerTestAccess::cars(srv.server())
            .push_back(std::make_unique<ConnectedCar>(info, 1001, game->connectionId, 0, 0, -1, false, 1500, 0, 0.0f));
        line.car.carId = 1001;
        line.car.carModel = 25;
        line.currentDriver.firstName = L"Ren\u00e9";
        line.currentDriver.lastName = L"Arnoux";
        line.currentDriver.playerId = L"S765";
        line.timing.bestLap = 101000;
        // The best lap appears only in leaderboards sent with the extended option: the extended
        // monitor sees "101000", the plain one does not.
        RaceServerTestAccess::session(srv.server()).currentLeaderboard.leaderBoardLines.push_back(line);
        RaceServerTestAccess::session(srv.server()).currentLeaderboard.bestlap = 101000;
        // Added after the game connection, so `first` is the fixture's only monitor and the game
        // connection stays alone in the game list.
        first = addMonitor(monitor);
        log.clear();
    }

    // Connects the scripted monitor and makes its connection a monitor that
    // has passed the token handshake.
    Connection* addMonitor(ScriptedMonitor& m) {
        EXPECT_TRUE(m.connect());
        // Accepted at the server's current clock. A handshake timeout would be measured from this
        // time.
        Connection* c = srv.acceptConnection(srv.clock);
        // Returns nullptr if no connection was pending; callers check for it.
        if (c == nullptr) return nullptr;
        auto& list = RaceServerTestAccess::connections(srv.server());
        // The connection is found by its raw pointer among the game list's owners. Ownership is
        // moved to the monitor list before erase, because erase would destroy the pointed-to
        // connection and invalidate the iterator.
        auto it = std::find_if(list.begin(), list.end(), [c](const auto& p) { return p.get() == c; });
        RaceServerTestAccess::monitorConnections(srv.server()).push_back(std::move(*it));
        list.erase(it);
        c->isServerMonitor = true;
        // Handshaking, not Active: the connection becomes Active only when a registration is
        // handled, which the tests check after each registration.
        c->setStateForTest(ConnectionState::Handshaking);
        // As the accepted handshake does: an admitted peer's frames may be
        // larger than a handshake.
        c->socket.setFrameLimit(TCPBuffer::kMaxFill);
        return c;
    }

    // Steps at the time until the monitor has a message of the type.
    std::optional<ScriptedGameClient::Message> stepUntil(ScriptedMonitor& m, uint8_t type, double now) {
        // Each try steps at the same time, so the clock does not advance while waiting. It gives
        // up after 1000 tries of about 2 ms each.
        for (int i = 0; i < 1000; ++i) {
            srv.step(now);
            if (auto message = m.waitForRaw(type, 2ms)) return message;
        }
        return std::nullopt;
    }

    // Declared before the server, so the capture is built before it and destroyed after it.
    LogCapture log;
    InProcessServer srv;
    tqRacing::LeaderboardLine line;
    // Initialised from srv's ports; this relies on srv being declared above.
    ScriptedGameClient player{srv.tcpPort(), srv.udpPort()};
    Connection* game = nullptr;
    ScriptedMonitor monitor{srv.tcpPort(), srv.udpPort()};
    Connection* first = nullptr;
};

TEST_F(MonitorLinkTest, RegistrationAnswersWithTheResultThenTheFullStateInOrderThenTheFirstUpdate) {
    // Both leaderboard options are on, so the full state's leaderboard carries the best lap and
    // driver name checked below.
    ASSERT_TRUE(monitor.sendRegistration(request("Race Control", 1000, true, true)));
    // Stepping at time 10 is why the first real-time update reports a server time of 10.0 further
    // down.
    auto result = stepUntil(monitor, M::kRegistrationResult, 10);
    ASSERT_TRUE(result);
    ServerMonitorHandshakeResult handshake;
    ASSERT_TRUE(M::parseBody(result->bytes, handshake));
    expectFields(handshake, {{"success", "true"}, {"errorTxt", "-"}});
    EXPECT_EQ(handshake.connectionid(), first->connectionId);
    monitor.collect(kSettle);
    const Received got = split(monitor.types());
    // Expected order: result, configuration, session state, connection entry, car entry,
    // leaderboard, then the first real-time update. own[3], own[4], own[5] and own[6] are parsed
    // below accordingly.
    EXPECT_EQ(got.ownTypes, (std::vector<uint8_t>{1, 2, 3, 5, 4, 7, 6}));
    ASSERT_EQ(got.own.size(), 7u);
    EXPECT_EQ(got.flow, (std::vector<uint8_t>{3, 7})) << "the session starts with the car, and its leaderboard";

    EXPECT_EQ(first->state(), ConnectionState::Active);
    EXPECT_EQ(first->monitor.monitorDisplayName, L"Race Control");
    EXPECT_EQ(first->monitor.realtimeUpdateInterval, 1000);
    EXPECT_TRUE(first->monitor.sendSelfcontainingLeaderboards);
    EXPECT_TRUE(first->monitor.sendExtendedLeaderboards);
    EXPECT_FALSE(first->monitor.registerToAllEvents);
    EXPECT_TRUE(log.contains(L"Received SMPR connection " + std::to_wstring(first->connectionId) +
                             L" for Race Control"));

    const auto& all = monitor.received();
    ServerMonitorConnectionEntry connection;
    // Index 3 of the own messages is the connection entry (type 5); index 4 is the car entry and
    // index 5 the leaderboard.
    ASSERT_TRUE(M::parseBody(all[got.own[3]].bytes, connection));
    EXPECT_EQ(connection.connectionid(), game->connectionId);
    expectFields(connection, {{"firstName", "Ren\xc3\xa9"},
                              {"playerId", "S765"}});
    ServerMonitorCarEntry car;
    ASSERT_TRUE(M::parseBody(all[got.own[4]].bytes, car));
    expectFields(car, {{"carId", "1001"}, {"carModel", "25"}, {"raceNumber", "16"}});
    ServerMonitorLeaderboard board;
    ASSERT_TRUE(M::parseBody(all[got.own[5]].bytes, board));
    EXPECT_EQ(monitorField(board, "bestLap"), "101000");
    ASSERT_EQ(board.entries_size(), 1);
    EXPECT_EQ(board.entries(0).drivername(), "Ren\xc3\xa9 Arnoux");
    ServerMonitorRealtimeUpdate update;
    ASSERT_TRUE(M::parseBody(all[got.own[6]].bytes, update));
    EXPECT_EQ(update.servernow(), 10.0);
    EXPECT_EQ(update.sessionstate().carsconnected(), 1);
    // The monitor's own connection is not listed, only the game connection.
    ASSERT_EQ(update.connections_size(), 1) << "only game connections, whatever their state";
    EXPECT_EQ(update.connections(0).connectionid(), game->connectionId);
    ASSERT_EQ(update.cars_size(), 1);
    EXPECT_EQ(update.cars(0).drivingconnectionid(), game->connectionId);
}

TEST_F(MonitorLinkTest, RealtimeUpdatesFollowStrictlyAfterTheIntervalAndNeverTwiceInOneStep) {
    ASSERT_TRUE(monitor.sendRegistration(request("rt", 1000)));
    ASSERT_TRUE(stepUntil(monitor, M::kRealtimeUpdate, 0));
    // Pairs of step time and expected updates, after the first update at time 0 with interval
    // 1000. 1000 sends nothing because it is not strictly past; 1000.5 sends. 2000.5 is exactly
    // 1000 after that, so it waits, and 2001 sends. 9000 sends one update despite many missed
    // intervals, and a repeat at 9000 sends none.
    const std::vector<std::pair<double, int>> steps{
        {500, 0}, {1000, 0}, {1000.5, 1}, {1001, 0}, {1500, 0}, {2000.5, 0}, {2001, 1}, {9000, 1}, {9000, 0}};
    for (const auto& [now, expected] : steps) {
        const int before = countOf(monitor.types(), M::kRealtimeUpdate);
        srv.step(now);
        monitor.collect(kSettle);
        EXPECT_EQ(countOf(monitor.types(), M::kRealtimeUpdate) - before, expected) << "step at " << now;
    }
}

TEST_F(MonitorLinkTest, RegistrationWithoutBodyTakesTheEmptyRequestAndSendsNoUpdates) {
    // A registration frame with no body. It is logged as an invalid payload, yet the connection is
    // still registered, with every option at its default.
    ASSERT_TRUE(monitor.sendEmptyRegistration());
    ASSERT_TRUE(stepUntil(monitor, M::kRegistrationResult, 0));
    ASSERT_EQ(log.count(L"Invalid payload (0)"), 1);
    EXPECT_EQ(first->state(), ConnectionState::Active);
    // An interval of 0 means no real-time updates, which the steps at widely spaced times below
    // confirm.
    EXPECT_EQ(first->monitor.realtimeUpdateInterval, 0);
    EXPECT_FALSE(first->monitor.sendSelfcontainingLeaderboards);
    EXPECT_FALSE(first->monitor.sendExtendedLeaderboards);
    for (double now : {100.0, 5000.0, 20000.0}) srv.step(now);
    monitor.collect(kSettle);
    const Received got = split(monitor.types());
    EXPECT_EQ(got.ownTypes, (std::vector<uint8_t>{1, 2, 3, 5, 4, 7})) << "no real-time update";
    ASSERT_GE(got.own.size(), 6u);
    ServerMonitorLeaderboard board;
    ASSERT_TRUE(M::parseBody(monitor.received()[got.own[5]].bytes, board));
    // With the options of an empty request, the leaderboard entry is expected to show the car and
    // player id, with "-" for the driver name and best lap.
    expectFields(board.entries(0), {{"carEntry", "1001"}, {"currentConnectionSteamId", "S765"}, {"driverName", "-"}});
    EXPECT_EQ(monitorField(board, "bestLap"), "-");
}

TEST_F(MonitorLinkTest, OtherRequestsAreLoggedAndTheMonitorStaysRegistered) {
    ASSERT_TRUE(monitor.sendRegistration(request("x", 100)));
    ASSERT_TRUE(stepUntil(monitor, M::kRealtimeUpdate, 0));
    // Type 2 with no body, type 0, and type 7 with two body bytes. None is a registration, so each
    // should get one "Unhandled SMPR" line.
    for (const gamewire::Bytes& frame : {gamewire::Bytes{2}, gamewire::Bytes{0}, gamewire::Bytes{7, 1, 2}}) {
        ASSERT_TRUE(monitor.sendFrame(frame));
    }
    // Steps until all three lines are logged, for at most 200 tries. Step time 50 is not more than
    // 100 past the update at 0, so no extra update is sent meanwhile.
    for (int i = 0; i < 200 && log.count(L"Unhandled SMPR") < 3; ++i) {
        srv.step(50);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(log.count(L"Unhandled SMPR (2)"), 1);
    EXPECT_EQ(log.count(L"Unhandled SMPR (0)"), 1);
    EXPECT_EQ(log.count(L"Unhandled SMPR (7)"), 1);
    EXPECT_EQ(first->state(), ConnectionState::Active);
    EXPECT_EQ(first->monitor.realtimeUpdateInterval, 100);
    const int before = countOf(monitor.types(), M::kRealtimeUpdate);
    // At 1000 the interval of 100 has passed, so exactly one update follows. The session state
    // broadcast after it then has to be the last message received.
    srv.step(1000);
    srv->broadcastMonitorSessionState();
    monitor.collect(kSettle);
    EXPECT_EQ(countOf(monitor.types(), M::kRealtimeUpdate), before + 1);
    EXPECT_EQ(monitor.types().back(), M::kSessionState) << ::testing::PrintToString(monitor.types());
}

TEST_F(MonitorLinkTest, ASecondRegistrationReplacesTheOptionsAndRepeatsTheFullState) {
    ASSERT_TRUE(monitor.sendRegistration(request("one", 1000, true, false)));
    ASSERT_TRUE(stepUntil(monitor, M::kRealtimeUpdate, 0));
    // The session flow has put the server's own leaderboard in place of the
    // fixture's; the fixture's again, to see it in the repeated full state.
    RaceServerTestAccess::session(srv.server()).currentLeaderboard.leaderBoardLines = {line};
    RaceServerTestAccess::session(srv.server()).currentLeaderboard.bestlap = 101000;
    ASSERT_TRUE(monitor.sendRegistration(request("two", -5, false, true)));
    // Consumes the first registration's result, so the wait below returns only once the second one
    // has arrived.
    monitor.waitForRaw(M::kRegistrationResult, 1ms);  // the first one
    ASSERT_TRUE(stepUntil(monitor, M::kRegistrationResult, 10));
    // Far past any interval. No update after the second full state shows that the interval of -5
    // turned updates off.
    srv.step(5000);
    monitor.collect(kSettle);
    const Received got = split(monitor.types());
    EXPECT_EQ(got.ownTypes, (std::vector<uint8_t>{1, 2, 3, 5, 4, 7, 6, 1, 2, 3, 5, 4, 7}))
        << "a negative interval stops the updates";
    ASSERT_EQ(got.own.size(), 13u);
    EXPECT_EQ(first->monitor.monitorDisplayName, L"two");
    ServerMonitorLeaderboard board;
    // Index 12 is the second full state's leaderboard. The second request turned the extended
    // option on, so the car and best lap show.
    ASSERT_TRUE(M::parseBody(monitor.received()[got.own[12]].bytes, board));
    EXPECT_EQ(monitorField(board, "bestLap"), "101000");
    EXPECT_EQ(monitorField(board.entries(0), "carEntry"), "1001");
}

TEST_F(MonitorLinkTest, ABodyThatFailsToParseKeepsWhatWasReadBeforeTheFailure) {
    // displayName "Mon", interval 500, then a tag of field number 0.
    ASSERT_TRUE(monitor.sendFrame({1, 0x0A, 3, 'M', 'o', 'n', 0x10, 0xF4, 0x03, 0x00, 0x01}));
    ASSERT_TRUE(stepUntil(monitor, M::kRegistrationResult, 0));
    EXPECT_EQ(first->monitor.monitorDisplayName, L"Mon");
    EXPECT_EQ(first->monitor.realtimeUpdateInterval, 500);
    EXPECT_EQ(first->state(), ConnectionState::Active);
}

TEST_F(MonitorLinkTest, TheDisplayNameIsLoggedWithItsControlCharactersReplaced) {
    // The name holds a line feed and an escape character. If logged raw, they would start a line
    // of their own and send a terminal control sequence.
    ASSERT_TRUE(monitor.sendRegistration(request("Evil\n0: forged line\x1b[2J", 0)));
    ASSERT_TRUE(stepUntil(monitor, M::kRegistrationResult, 0));
    // U+FFFD, the character each control character is expected to become in the log line.
    const std::wstring r(1, wchar_t(0xFFFD));
    EXPECT_TRUE(log.contains(L"for Evil" + r + L"0: forged line" + r + L"[2J"));
    // No captured line may contain a line feed, so the name cannot split one log entry into two.
    for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(L'\n'), std::wstring::npos);
}

TEST_F(MonitorLinkTest, ADisplayNameTooLongForALineIsCutBeforeItIsLogged) {
    // 70000 units: past what one log line formats, the line would show its
    // bare format instead of the name.
    ASSERT_TRUE(monitor.sendRegistration(request(std::string(70000, 'n'), 0)));
    ASSERT_TRUE(stepUntil(monitor, M::kRegistrationResult, 0));
    // The stored display name itself is cut, not only the logged copy.
    EXPECT_EQ(first->monitor.monitorDisplayName, std::wstring(kMonitorNameLogLength, L'n'));
    EXPECT_EQ(log.count(L"Received SMPR connection " + std::to_wstring(first->connectionId) + L" for " +
                        std::wstring(kMonitorNameLogLength, L'n')),
              1);
    // The bare format specifier must not appear, which shows the line was formatted with the name.
    EXPECT_FALSE(log.contains(L"%s"));
}

TEST(MonitorNameForLog, IsCutAtTheLimitButNeverInsideASurrogatePair) {
    // A UTF-16 surrogate pair: two wchar_t units that form one character.
    const std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
    const std::wstring head(kMonitorNameLogLength - 1, L'a');
    // head ends one unit short of the limit, so the pair would straddle the limit. The cut falls
    // before the pair and keeps only head.
    EXPECT_EQ(monitorNameForLog(head + pair + L"tail"), head);
    // One unit shorter, the pair ends exactly at the limit and is kept; only "tail" is dropped.
    EXPECT_EQ(monitorNameForLog(head.substr(1) + pair + L"tail"), head.substr(1) + pair);
    EXPECT_EQ(monitorNameForLog(L"Race Control"), L"Race Control");
}

TEST_F(MonitorLinkTest, ProtobufsOwnComplaintGoesIntoTheLog) {
    // Sends the protobuf library's own diagnostics into the server log, so its complaint about the
    // bad body can be captured.
    routeProtobufMessagesToLog();
    // displayName with a byte that is no UTF-8: the parse fails and the
    // library says why.
    ASSERT_TRUE(monitor.sendFrame({1, 0x0A, 4, 'M', 0xFF, '\n', 'x', 0x10, 0xF4, 0x03}));
    ASSERT_TRUE(stepUntil(monitor, M::kRegistrationResult, 0));
    int complaints = 0;
    for (const CapturedLine& line : log.lines()) {
        // rfind at position 0 serves as a prefix test: only lines that start with "protobuf: " are
        // counted.
        if (line.text.rfind(L"protobuf: ", 0) != 0) continue;
        ++complaints;
        EXPECT_TRUE(line.error);
        EXPECT_NE(line.text.find(L"invalid UTF-8"), std::wstring::npos) << wideToUtf8(line.text);
        EXPECT_EQ(line.text.find(L'\n'), std::wstring::npos);
    }
    EXPECT_EQ(complaints, 1);
}

TEST_F(MonitorLinkTest, AnUnregisteredMonitorGetsTheFanOutsWithDefaultOptionsAndTimesOutAfterAMinute) {
    // Each broadcast reaches a monitor that has not registered. The order of the expected types,
    // 7, 2, 3, 5, 4, follows the order of these calls; admission sends both the connection entry
    // and the car entry.
    srv->broadcastMonitorLeaderboard();
    srv->broadcastMonitorConfiguration(17);
    srv->broadcastMonitorSessionState();
    srv->notifyMonitorsOfAdmission(*game);
    monitor.collect(kSettle);
    ASSERT_EQ(monitor.types(), (std::vector<uint8_t>{7, 2, 3, 5, 4}));
    ServerMonitorLeaderboard board;
    ASSERT_TRUE(M::parseBody(monitor.received()[0].bytes, board));
    expectFields(board.entries(0), {{"driverName", "Ren\xc3\xa9 Arnoux"}, {"carEntry", "-"}, {"carModel", "25"}});
    EXPECT_EQ(monitorField(board, "bestLap"), "-");
    ServerMonitorConfigurationState configuration;
    ASSERT_TRUE(M::parseBody(monitor.received()[1].bytes, configuration));
    EXPECT_EQ(configuration.maxslots(), 17);

    // At 60000 the monitor is still listed and has had no real-time update. At 60001 it is gone,
    // with one timeout line and one removal line, and its socket is closed by the server.
    srv.step(60000);
    EXPECT_EQ(srv->monitorConnections.size(), 1u);
    EXPECT_EQ(countOf(monitor.types(), M::kRealtimeUpdate), 0);
    srv.step(60001);
    EXPECT_TRUE(srv->monitorConnections.empty());
    EXPECT_EQ(log.count(L"timed out during handshake"), 1);
    EXPECT_EQ(log.count(L"Removing dead server monitor connection"), 1);
    EXPECT_TRUE(monitor.waitForServerClose(2s));
}

TEST_F(MonitorLinkTest, AdmissionSendsTheCarEntryOnlyForAnExistingCarAboveZero) {
    ScriptedMonitor second(srv.tcpPort(), srv.udpPort());
    ASSERT_NE(addMonitor(second), nullptr);
    // Only 1001 has a car in the server's list. -1 and 0 are not above zero, and 1005 has no car.
    // So each admission yields a connection entry (5), and only the first also yields a car entry
    // (4).
    for (int32_t carId : {1001, -1, 0, 1005}) {
        game->carId = carId;
        srv->notifyMonitorsOfAdmission(*game);
    }
    for (ScriptedMonitor* m : {&monitor, &second}) {
        m->collect(kSettle);
        EXPECT_EQ(m->types(), (std::vector<uint8_t>{5, 4, 5, 5, 5}));
    }
}

TEST_F(MonitorLinkTest, EachMonitorGetsTheLeaderboardWithItsOwnOptions) {
    ScriptedMonitor second(srv.tcpPort(), srv.udpPort());
    Connection* other = addMonitor(second);
    ASSERT_NE(other, nullptr);
    // The first monitor keeps the defaults from addMonitor. This one asks for extended
    // leaderboards, so the same broadcast has to carry different content for each monitor.
    other->monitor.sendSelfcontainingLeaderboards = false;
    other->monitor.sendExtendedLeaderboards = true;
    srv->broadcastMonitorLeaderboard();
    ServerMonitorLeaderboard plain, extended;
    ASSERT_TRUE(monitor.waitFor(M::kLeaderboardUpdate, plain, 1s));
    ASSERT_TRUE(second.waitFor(M::kLeaderboardUpdate, extended, 1s));
    EXPECT_EQ(monitorField(plain.entries(0), "carEntry"), "-");
    EXPECT_EQ(monitorField(plain, "bestLap"), "-");
    EXPECT_EQ(monitorField(extended.entries(0), "carEntry"), "1001");
    EXPECT_EQ(monitorField(extended, "bestLap"), "101000");
}

TEST_F(MonitorLinkTest, AMonitorThatStopsReadingIsDroppedWithoutHoldingTheStep) {
    ASSERT_TRUE(monitor.sendRegistration(request("sleepy", 0)));
    ASSERT_TRUE(stepUntil(monitor, M::kRegistrationResult, 0));
    // A large leaderboard; the monitor reads nothing from now on. Every
    // step's session flow puts the server's own leaderboard back, so the
    // large one is set again before each broadcast.
    tqRacing::LeaderboardLine large = line;
    large.currentDriver.firstName = std::wstring(200, L'x');
    // Kept before the loop: once the monitor is removed, `first` no longer points to a live
    // connection, but the id is still needed for the log check.
    const uint16_t id = first->connectionId;
    bool gone = false;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 5000 && !gone; ++i) {
        const auto start = std::chrono::steady_clock::now();
        // 100 lines with a 200-character first name make each broadcast large, so the unread
        // socket's buffers fill within a few iterations.
        RaceServerTestAccess::session(srv.server()).currentLeaderboard.leaderBoardLines.assign(100, large);
        srv->broadcastMonitorLeaderboard();
        srv.step(1000 + i);
        // The slowest single iteration is tracked. It stays below 2 s only if no send blocked
        // while waiting for the monitor to read.
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        gone = srv->monitorConnections.empty();
    }
    ASSERT_TRUE(gone) << "the monitor was never dropped";
    EXPECT_TRUE(log.contains(L"Client " + std::to_wstring(id) + L" closed the connection"));
    EXPECT_EQ(log.count(L"Removing dead server monitor connection"), 1);
    EXPECT_LT(slowest, 2s) << "a send waited for the monitor";
    EXPECT_EQ(srv->connections.size(), 1u) << "the game client stays";
}

TEST_F(MonitorLinkTest, ConnectionAndCarMappingTables) {
    Connection& c = *game;
    // Every slot is -1 with index 4, and lastPing comes out as "-". After slot 4 is set to 61 it
    // reads "61", so lastPing is taken from the slot at pingIndex.
    c.clock.pingHistory.fill(-1);
    c.clock.pingIndex = 4;
    c.clock.currentAveragePing = 45;
    c.clock.legacyLatencyOffset = -120;
    c.clock.lockstepReferencePing = 38;
    c.clock.lockstepAccumulatedLatencyError = 2.5;
    c.lastUdpPaketReceived = 12345.5;
    ServerMonitorRealtimeConnectionState state;
    c.toMonitorRealtimeState(state);
    EXPECT_EQ(state.connectionid(), c.connectionId);
    expectFields(state, {{"lastPing", "-"},
                         {"currentAveragePing", "45"},
                         {"legacyLatencyOffset", "-120"},
                         {"lockstepReferencePing", "38"},
                         {"lockstepLatencyOffset", "40.5"},
                         {"lockstepAccumulatedLatencyError", "2.5"},
                         {"lastUdpPaketReceived", "12345.5"},
                         {"accumulatedLatencyErrorHistory", ""}});
    c.clock.pingHistory[4] = 61;
    ServerMonitorRealtimeConnectionState pinged;
    c.toMonitorRealtimeState(pinged);
    EXPECT_EQ(monitorField(pinged, "lastPing"), "61");

    ServerMonitorConnectionEntry entry;
    c.isAdmin = true;
    c.toMonitorConnectionEntry(entry);
    EXPECT_EQ(entry.connectionid(), c.connectionId);
    expectFields(entry, {{"firstName", "Ren\xc3\xa9"},
                         {"lastName", "Arnoux"},
                         {"shortName", "ARN"},
                         {"playerId", "S765"},
                         {"isAdmin", "-"},
                         {"isSpecator", "-"}});

    tqRacing::CarInfo info;
    info.carModelType = 255;
    info.raceNumber = 911;
    info.cupCategory = 2;
    // kNoConnectionId as the driving connection: the entries below expect it as 65535.
    ConnectedCar car(info, 1042, kNoConnectionId, 3, 4, -1, false, 0, 0, 0.0f);
    ServerMonitorCarEntry carEntry;
    car.toMonitorCarEntry(carEntry);
    expectFields(carEntry, {{"carId", "1042"},
                            {"carModel", "255"},
                            {"drivingConnectionId", "65535"},
                            {"raceNumber", "911"},
                            {"cupCategory", "2"}});
    ServerMonitorRealtimeCarState carState;
    car.toMonitorRealtimeCarState(carState);
    expectFields(carState, {{"carId", "1042"}, {"drivingConnectionId", "65535"}, {"teamConnections", ""}});
}

}  // namespace
