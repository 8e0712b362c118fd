// The lobby client against the scripted backend on loopback: the hello and
// the registration, acceptance and refusal, keepalives and time-outs with
// short intervals, reconnects, and the reports that wait for the link.
#include "lobby/bv2_lobby_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "core/random.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_lobby_backend.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using lobbytest::Bytes;
using lobbytest::oneWrite;
using lobbytest::Payload;
using lobbytest::ScriptedLobbyBackend;

namespace {

// Intervals of tens to hundreds of milliseconds let retries, handshake time-outs and keepalive
// time-outs happen within a few seconds. connectTimeoutMs stays at 2000 so that a busy machine
// still connects. jitterStepMs is 0 here.
LobbyTimings fastTimings() {
    LobbyTimings t;
    t.retryIntervalMs = 50;
    t.longRetryIntervalMs = 100;
    t.jitterStepMs = 0;
    t.handshakeTimeoutMs = 300;
    t.keepaliveIntervalMs = 200;
    t.keepaliveTimeoutMs = 200;
    t.quietAfterHelloMs = 50;
    t.connectTimeoutMs = 2000;
    return t;
}

// One client with its server's values, stepped by the test thread as the
// server step would, on a clock that starts at 1000 ms.
class LobbyClientHarness {
public:
    // Fills the values the hooks hand the client. Both lobby addresses are loopback on the
    // backend's port. tcpPort 9601 and udpPort 9600 must come back in the registration, and there
    // is one practice session. start_ fixes the clock's origin.
    explicit LobbyClientHarness(uint16_t backendPort, LobbyTimings timings = fastTimings()) : timings_(timings) {
        configuration.tcpPort = 9601;
        configuration.udpPort = 9600;
        configuration.lobbyPrimaryIP_DO_NOT_PUBLISH = L"127.0.0.1";
        configuration.lobbySecondaryIP_DO_NOT_PUBLISH = L"127.0.0.1";
        configuration.lobbyPort_DO_NOT_PUBLISH = backendPort;
        configuration.publicIP = L"";
        settings.serverName = L"Harness";
        settings.adminPassword = L"adminpw";
        settings.spectatorPassword = L"specpw";
        facts.maxCarSlots = 20;
        tqRacing::SessionDef practice;
        facts.sessionDefs = {practice};
        session = {0, 5, 600000};
        // The middle entry, id -1 without a car, is the spectator; it is left out of the drivers
        // report, which therefore counts 2.
        drivers = {{1001, L"S1", uint8_t{7}}, {-1, L"SPEC", std::nullopt}, {1002, L"S2", uint8_t{9}}};
        start_ = std::chrono::steady_clock::now();
    }

    // Each hook captures this and reads the harness fields when called, so a test can change
    // configuration or drivers between steps and the client sees it on its next call. The harness
    // must outlive the client, which it owns.
    LobbyServerHooks hooks() {
        LobbyServerHooks h;
        h.configuration = [this] { return configuration; };
        h.settings = [this] { return settings; };
        h.serverFacts = [this] { return facts; };
        h.connectedDrivers = [this] { return drivers; };
        h.conditions = [] { return LobbyConditions{0.5f, 1430}; };
        h.monitorToken = [] { return std::wstring(L"monitor-token"); };
        // Every ban is recorded twice: as id|reason in bans, and as "ban id" in calls, which keeps
        // the order of bans and events together.
        h.banPlayer = [this](const std::wstring& id, const std::wstring& reason) {
            bans.push_back(id + L"|" + reason);
            calls.push_back(L"ban " + id);
        };
        h.serverMessage = [this](const std::wstring& id, const std::wstring& text) {
            messages.push_back(id + L"|" + text);
        };
        h.competitionEvent = [this](const TqonCpEvent& e) {
            events.push_back(e);
            calls.push_back(L"event " + e.track);
            // As the race server does: the new event registers anew.
            if (reregisterOnEvent && e.complete) client->setRegistrationInfo(L"+", e.track);
        };
        h.sessionStatus = [this](double) {
            ++sessionStatusCalls;
            return session;
        };
        // Stores the code instead of ending the test process. Tests poll exitCode, whose -1 means
        // the hook has not been called.
        h.exitProcess = [this](int code) { exitCode.store(code); };
        return h;
    }

    // Replaces, and thereby destroys, any earlier client, then sets the registration prefix and
    // track. Nothing goes on the wire until a test steps it with update.
    BV2LobbyClient& start(const std::wstring& track = L"monza") {
        client = std::make_unique<BV2LobbyClient>(hooks(), timings_);
        client->setRegistrationInfo(L"+", track);
        return *client;
    }

    // Milliseconds since construction plus 1000, so the first step comes at about 1000 ms, the due
    // time the retry test starts from.
    double now() const {
        return 1000.0 + std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

    // Steps every 3 ms until the condition holds; false after the timeout.
    bool stepUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
        // The condition is checked after each update, so a true result reflects the state the last
        // step left behind.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            client->update(now());
            if (condition()) return true;
            std::this_thread::sleep_for(3ms);
        }
        return false;
    }
    void stepFor(std::chrono::milliseconds duration) {
        // The condition is never true, so it simply steps every 3 ms for the whole duration.
        stepUntil([] { return false; }, duration);
    }
    bool stepUntilState(LobbyState wanted, std::chrono::milliseconds timeout = 5s) {
        return stepUntil([&] { return client->getState() == wanted; }, timeout);
    }

    tqRacing::ServerConfiguration configuration;
    tqRacing::ServerSettings settings;
    LobbyServerFacts facts;
    LobbySessionStatus session;
    std::vector<LobbyDriverEntry> drivers;
    std::vector<std::wstring> bans, messages;
    std::vector<TqonCpEvent> events;
    std::vector<std::wstring> calls;  // bans and events, in order
    bool reregisterOnEvent = false;
    int sessionStatusCalls = 0;  // one per acceptance
    std::atomic<int> exitCode{-1};
    std::unique_ptr<BV2LobbyClient> client;

private:
    LobbyTimings timings_;
    std::chrono::steady_clock::time_point start_;
};

// Casts each wchar_t to char, which is enough for the ASCII ids, names and log lines compared
// here.
std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

}  // namespace

TEST(LobbyClientTest, HelloThenRegistrationThenSessionUpdateBeforeDrivers) {
    LogCapture log;
    StdoutCapture out;
    ScriptedLobbyBackend backend;
    LobbyClientHarness h(backend.port());
    BV2LobbyClient& client = h.start(L"spa");
    // The state reaches Registered on the acceptance, but the two reports after it may not have
    // arrived yet, hence the wait for three frames on connection 0.
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    ASSERT_TRUE(h.stepUntil([&] { return backend.frames(0).size() >= 3; }));

    // The hello: the port, its two check bytes, 252 zeros.
    const Payload hello = backend.hello(0);
    ASSERT_EQ(hello.size(), 256u);
    // The first two bytes are pinned literally as well as through expectedHello, which builds the
    // whole 256 bytes from the tcp port 9601.
    EXPECT_EQ(hello[0], 0x81);
    EXPECT_EQ(hello[1], 0x25);
    EXPECT_EQ(hello, lobbytest::expectedHello(9601));

    const std::vector<Payload> frames = backend.frames(0);
    lobbytest::Registration r;
    ASSERT_TRUE(lobbytest::parseRegistration(frames[0], r));
    EXPECT_EQ(r.prefix, "+");
    EXPECT_EQ(r.track, "spa");
    EXPECT_EQ(r.tcpPort, 9601u);
    EXPECT_EQ(r.udpPort, 9600u);
    EXPECT_EQ(r.serverName, "Harness");
    EXPECT_EQ(r.carSlots, 20);
    EXPECT_EQ(r.wine, 0);
    EXPECT_EQ(r.sessions.size(), 1u);
    // The ids in the registration are the client's own: 64 characters long, and 10 characters
    // long.
    EXPECT_EQ(r.longId, narrow(client.longId));
    EXPECT_EQ(r.shortId, narrow(client.shortId));
    EXPECT_EQ(r.longId.size(), 64u);
    EXPECT_EQ(r.shortId.size(), 10u);

    // The acceptance sends the session update first, then the drivers; the
    // spectator is left out and the count is the entries written.
    EXPECT_EQ(frames[1], Bytes{}.header(203).u8(0).u8(5).u16(600).u8(0).v);
    EXPECT_EQ(frames[2], Bytes{}.header(209).u8(2).i32(1001).tqon("S1").u8(7).i32(1002).tqon("S2").u8(9).v);

    // With fastTimings the first attempt logs 0 tries and an interval of 0 s.
    EXPECT_TRUE(log.contains(L"Trying to connect to lobby (0 times, interval 0 s)"));
    EXPECT_TRUE(log.contains(L"RegisterToLobby succeeded"));
    EXPECT_TRUE(log.contains(L"Sent lobby registration request for spa"));
    EXPECT_TRUE(log.contains(L"Updated lobby with 2 drivers"));
    EXPECT_NE(out.finish().find("Lobby accepted connection\n"), std::string::npos);
    EXPECT_EQ(h.exitCode.load(), -1);
}

TEST(LobbyClientTest, RefusalLogsItsReasonAndExitsWithOne) {
    struct Case {
        uint8_t reason;
        std::vector<std::wstring> lines;
    };
    const std::vector<Case> cases = {
        {1, {L"Server is outdated and can't connect to the lobby anymore. Please update this server"}},
        {5,
         {L"This server isn't running on a supported platform AND is configured in a way that causes problems for "
          L"other users.",
          L"You can try to set ignorePrematureDisconnects to 0, but better run the server on supported operating "
          L"systems."}},
        {6, {L"Server did not respond on the public IP."}},
        {9, {L"This server has been rejected by the backend for unknown reasons (unmapped)."}},
    };
    // Each refusal reason must exit with 1, stay Rejected, and log its exact lines as errors.
    // Reason 9 stands for one without a text of its own.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        LogCapture log;
        ScriptedLobbyBackend::Script script;
        script.registrationAnswer = c.reason;
        ScriptedLobbyBackend backend(script);
        LobbyClientHarness h(backend.port());
        h.start();
        // Stepping continues until the exitProcess hook has stored a code, since the harness stops
        // nothing itself.
        ASSERT_TRUE(h.stepUntil([&] { return h.exitCode.load() != -1; }));
        EXPECT_EQ(h.exitCode.load(), 1);
        EXPECT_EQ(h.client->getState(), LobbyState::Rejected);
        for (const std::wstring& line : c.lines) {
            bool found = false;
            // A line counts only when its text matches exactly and it was logged as an error.
            for (const CapturedLine& l : log.lines()) found = found || (l.error && l.text == line);
            EXPECT_TRUE(found) << narrow(line);
        }
        // A refused server sends no reports.
        EXPECT_TRUE(backend.framesWith(0, lobbytest::kSessionUpdate).empty());
    }
}

TEST(LobbyClientTest, LinkDroppedRightAfterTheHelloEndsTheProcess) {
    LogCapture log;
    ScriptedLobbyBackend::Script script;
    // The backend resets the link right after the hello. The client treats that as fatal and exits
    // with 1 instead of retrying.
    script.resetAfterHello = true;
    ScriptedLobbyBackend backend(script);
    LobbyClientHarness h(backend.port());
    h.start();
    ASSERT_TRUE(h.stepUntil([&] { return h.exitCode.load() != -1; }));
    EXPECT_EQ(h.exitCode.load(), 1);
    EXPECT_TRUE(log.contains(
        L"RegisterToLobby TCP connection failed, probably outdated BVL server. Please search for updates"));
}

TEST(LobbyClientTest, KeepaliveAcknowledgedKeepsTheLinkUnansweredEndsIt) {
    LogCapture log;
    ScriptedLobbyBackend backend;
    // Time-outs that an acknowledgement on a busy machine still beats.
    LobbyTimings timings = fastTimings();
    timings.handshakeTimeoutMs = 2000;
    timings.keepaliveTimeoutMs = 2000;
    LobbyClientHarness h(backend.port(), timings);
    h.start();
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    // Acknowledged keepalives, one per interval, with the weather in them.
    ASSERT_TRUE(h.stepUntil([&] { return backend.framesWith(0, lobbytest::kKeepalive).size() >= 3; }));
    // The first keepalive carries the values of the conditions hook, 0.5 and 1430, encoded in its
    // three bytes.
    EXPECT_EQ(backend.framesWith(0, lobbytest::kKeepalive)[0], Bytes{}.header(242).u8(50).u8(0).u8(14).v);
    EXPECT_EQ(h.client->getState(), LobbyState::Registered);
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_FALSE(log.contains(L"connection to lobby timed out"));

    // Without acknowledgement the link times out and the client reconnects.
    ScriptedLobbyBackend::Script silent;
    silent.acknowledgeKeepalives = false;
    backend.setScript(silent);
    // Taken after the backend stops acknowledging, so the elapsed time covers at least one
    // keepalive time-out.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.stepUntil([&] { return log.contains(L"connection to lobby timed out"); }));
    // Not before a whole keepalive time-out after the unanswered keepalive.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2000ms);
    silent.acknowledgeKeepalives = true;
    backend.setScript(silent);
    // The client reconnects by itself; the second connection must register again.
    ASSERT_TRUE(h.stepUntil([&] { return backend.connectionCount() == 2; }));
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    EXPECT_TRUE(backend.waitForClose(0, 2s));  // the new attempt closed the old link
}

TEST(LobbyClientTest, KeepaliveCadenceAndTimeOutAtTheirExactSteps) {
    // Runs once with the keepalive acknowledged and once without. The clock is set by hand, so the
    // 30 s boundaries are hit exactly.
    for (const bool acknowledged : {true, false}) {
        SCOPED_TRACE(acknowledged);
        LogCapture log;
        ScriptedLobbyBackend::Script script;
        script.acknowledgeKeepalives = acknowledged;
        ScriptedLobbyBackend backend(script);
        // Default timings, with 30 s keepalive interval and time-out. Only the quiet pause after
        // the hello is shortened.
        LobbyTimings timings;  // the real 30 s intervals, on a clock the test sets
        timings.quietAfterHelloMs = 20;
        LobbyClientHarness h(backend.port(), timings);
        BV2LobbyClient& client = h.start();
        ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
        const auto keepalives = [&] { return backend.framesWith(0, lobbytest::kKeepalive).size(); };
        // Steps at a fixed server time until the backend has answered.
        const auto stepAt = [&](double now) {
            for (int i = 0; i < 20; ++i) {
                client.update(now);
                std::this_thread::sleep_for(5ms);
            }
        };
        stepAt(40000);  // the first keepalive: more than 30 s since none
        ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kKeepalive, 1, 2s));
        // At 70000, exactly 30000 ms after the keepalive sent at 40000, neither a new keepalive
        // nor a time-out may happen. 70000.5 is just past, so the interval and the time-out count
        // as elapsed only when strictly exceeded.
        stepAt(70000);  // exactly 30 s later: neither a new keepalive nor a time-out
        EXPECT_EQ(keepalives(), 1u);
        EXPECT_EQ(client.getState(), LobbyState::Registered);
        client.update(70000.5);
        if (acknowledged) {
            EXPECT_EQ(client.getState(), LobbyState::Registered);
            EXPECT_TRUE(backend.waitForFrames(0, lobbytest::kKeepalive, 2, 2s));
        } else {
            EXPECT_EQ(client.getState(), LobbyState::WaitingToConnect);
            EXPECT_TRUE(log.contains(L"connection to lobby timed out"));
        }
        // keepalivePending is true in both branches: a new keepalive awaits its answer, or the
        // unanswered one is still marked.
        EXPECT_EQ(client.keepalivePending.load(), true);
    }
}

TEST(LobbyClientTest, UnansweredRegistrationTimesOutAndReconnects) {
    StdoutCapture out;
    ScriptedLobbyBackend::Script script;
    // The registration is never answered, so after handshakeTimeoutMs (300 ms in fastTimings) the
    // client must rebuild the link.
    script.answerRegistration = false;
    ScriptedLobbyBackend backend(script);
    LobbyClientHarness h(backend.port());
    h.start();
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registering));
    const auto registering = std::chrono::steady_clock::now();
    ASSERT_TRUE(h.stepUntil([&] { return backend.connectionCount() == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - registering, 300ms);
    EXPECT_NE(out.finish().find("Lobby handshake timeout, rebuilding connection\n"), std::string::npos);
    // Only one registration goes out on the first link; it is not resent there before the rebuild.
    EXPECT_EQ(backend.framesWith(0, lobbytest::kRegister).size(), 1u);
}

TEST(LobbyClientTest, LostLinkReconnectsAndDeliversTheLapsQueuedMeanwhile) {
    LogCapture log;
    ScriptedLobbyBackend backend;
    LobbyClientHarness h(backend.port());
    BV2LobbyClient& client = h.start();
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    client.sendLaptime(1001, 0, 91000, 5000.0);
    ASSERT_TRUE(h.stepUntil([&] { return !backend.framesWith(0, lobbytest::kLapCompleted).empty(); }));

    // Block the reconnect while the link is down, so the laps wait.
    backend.resetConnection(0);
    h.configuration.lobbyPrimaryIP_DO_NOT_PUBLISH = L"0.0.0.0";
    h.configuration.lobbySecondaryIP_DO_NOT_PUBLISH = L"0.0.0.0";
    ASSERT_TRUE(h.stepUntil([&] { return log.contains(L"\nLost tcp connection to lobby"); }));
    client.sendLaptime(1002, 1, 92000, 6000.0);
    client.sendLaptime(1001, 0, 93000, 7000.0);
    // Laps are logged as sent even while they only wait in the queue.
    h.stepFor(100ms);
    EXPECT_EQ(client.queuedReports(), 2u);
    EXPECT_TRUE(log.contains(L"Sent laptime to tqon: car 1002 lap 92000"));

    h.configuration.lobbyPrimaryIP_DO_NOT_PUBLISH = L"127.0.0.1";
    h.configuration.lobbySecondaryIP_DO_NOT_PUBLISH = L"127.0.0.1";
    // The acceptance's two reports follow the laps; wait until they are in too.
    ASSERT_TRUE(h.stepUntil([&] {
        // Connection 1 must carry both laps and at least the registration plus the acceptance's
        // two reports, so five frames in all.
        return backend.framesWith(1, lobbytest::kLapCompleted).size() == 2 && backend.frames(1).size() >= 5;
    }));
    const std::vector<Payload> frames = backend.frames(1);
    ASSERT_GE(frames.size(), 5u);
    // Registration, then the queue in order: the laps, then the acceptance's reports.
    EXPECT_EQ(lobbytest::commandOf(frames[0]), lobbytest::kRegister);
    // Each queued lap goes out with its car, the lap number and two i32 values, the lap time and
    // the time given to sendLaptime.
    EXPECT_EQ(frames[1], Bytes{}.header(208).u16(1002).u16(1).i32(92000).i32(6000).v);
    EXPECT_EQ(frames[2], Bytes{}.header(208).u16(1001).u16(0).i32(93000).i32(7000).v);
    EXPECT_EQ(lobbytest::commandOf(frames[3]), lobbytest::kSessionUpdate);
    EXPECT_EQ(lobbytest::commandOf(frames[4]), lobbytest::kConnectedDrivers);
    EXPECT_EQ(client.queuedReports(), 0u);
}

TEST(LobbyClientTest, AttemptsAlternatePrimaryAndSecondaryStartingWithPrimary) {
    LogCapture log;
    ScriptedLobbyBackend backend;
    LobbyClientHarness h(backend.port());
    // Only the primary is refused. Attempt 0 fails on it, attempt 1 goes to the secondary and
    // succeeds, which gives one failure line and one connection.
    h.configuration.lobbyPrimaryIP_DO_NOT_PUBLISH = L"0.0.0.0";  // refused at once
    h.start();
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    EXPECT_EQ(log.count(L"RegisterToLobby TCP connection failed, couldn't connect to the lobby server"), 1);
    EXPECT_EQ(backend.connectionCount(), 1);
    EXPECT_TRUE(log.contains(L"Trying to connect to lobby (1 times"));
}

TEST(LobbyClientTest, RetryIntervalGrowsAfterTheThirdAttemptAndCarriesTheJitter) {
    LogCapture log;
    // Backend port 1 and both addresses refused: every attempt fails, so only the retry timing is
    // observed, with default timings.
    LobbyClientHarness h(1, LobbyTimings{});
    h.configuration.lobbyPrimaryIP_DO_NOT_PUBLISH = L"0.0.0.0";
    h.configuration.lobbySecondaryIP_DO_NOT_PUBLISH = L"0.0.0.0";
    // The jitters this seed gives, from the process-wide generator.
    tqSrand(4242);
    std::vector<int> jitter;
    // Computes the expected jitter in whole seconds the same way the client does, from the same
    // seed. Reseeding afterwards makes the client draw the same five values.
    for (int i = 0; i < 5; ++i) jitter.push_back(static_cast<int>(static_cast<float>(tqRand()) / 32767.0f * 7.0f));
    tqSrand(4242);
    BV2LobbyClient& client = h.start();
    // The refused connect ends on the connect thread, at once or after
    // the test looked; an attempt shows in its line, logged by update.
    const auto waitUntilIdle = [&] {
        // Polls every 2 ms for up to 10 s, and passes only when the failed attempt has returned
        // the state to WaitingToConnect.
        return waitUntil([&] { return client.getState() != LobbyState::Connecting; }, 10s, 2ms) &&
               client.getState() == LobbyState::WaitingToConnect;
    };
    const auto attempts = [&] { return log.count(L"Trying to connect to lobby ("); };
    double due = 1000;  // the first attempt starts at the first step
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) {
            client.update(due);  // not a millisecond early
            EXPECT_EQ(attempts(), attempt);
            ASSERT_TRUE(waitUntilIdle());
        }
        // One millisecond after the due time, an attempt must start. Together with the check at
        // due itself, this shows a delay counts as over only once exceeded.
        const double now = due + 1;
        client.update(now);
        EXPECT_EQ(attempts(), attempt + 1);
        ASSERT_TRUE(waitUntilIdle());
        // The logged interval is 10 s plus jitter up to attempt 2 and 30 s after that.
        const int interval = attempt <= 2 ? 10 : 30;
        const int j = jitter[static_cast<std::size_t>(attempt)];
        const std::wstring line = L"Trying to connect to lobby (" + std::to_wstring(attempt) + L" times, interval " +
                                  std::to_wstring(interval + j) + L" s)";
        EXPECT_TRUE(log.contains(line)) << narrow(line);
        // The next due time uses 10 s after attempts 0 and 1 and 30 s from attempt 2 on. So with
        // jitter 3 at attempt 2, the line reads 13 s while the next attempt is due 33 s later.
        due = now + j * 1000.0 + (attempt + 1 <= 2 ? 10000 : 30000);
    }
}

TEST(LobbyClientTest, DisabledClientOpensNothingAndQueuesNothing) {
    LogCapture log;
    ScriptedLobbyBackend backend;
    LobbyTimings timings = fastTimings();
    // A cap of 3 with five laps would overflow if anything were queued, so the absence of the
    // full-queue line also shows that nothing was queued.
    timings.maxQueuedReports = 3;
    LobbyClientHarness h(backend.port(), timings);
    // With registerToLobby false, start leaves the client Disabled without any attempt.
    h.configuration.registerToLobby = false;
    BV2LobbyClient& client = h.start();
    EXPECT_EQ(client.getState(), LobbyState::Disabled);
    for (int lap = 0; lap < 5; ++lap) client.sendLaptime(1001, 0, 90000 + lap, 1000.0 * lap);
    tqRacing::Leaderboard board;
    client.sendCPResults(board, L"cpsecret");
    client.sendSessionUpdate(0, 5, 1000);
    client.sendConnectedDrivers();
    h.stepFor(200ms);
    EXPECT_EQ(backend.connectionCount(), 0);
    EXPECT_EQ(client.getState(), LobbyState::Disabled);
    // Nothing would ever send them.
    EXPECT_EQ(client.queuedReports(), 0u);
    EXPECT_FALSE(log.contains(L"Lobby report queue is full"));
    // The laps are logged all the same, as in every other state.
    EXPECT_TRUE(log.contains(L"Sent laptime to tqon: car 1001 lap 90004"));
    // Never connected, so unregister has nothing to send and logs no success.
    client.unregister(L"+", 9601);  // never connected: nothing to send
    EXPECT_FALSE(log.contains(L"Unregistered from Lobby"));
}

TEST(LobbyClientTest, ReportsWaitForTheLinkAsTheirStatesAllow) {
    LogCapture log;
    // Port 1 and refused addresses keep the client waiting to connect, so every report meets that
    // state.
    LobbyClientHarness h(1);
    h.configuration.lobbyPrimaryIP_DO_NOT_PUBLISH = L"0.0.0.0";
    h.configuration.lobbySecondaryIP_DO_NOT_PUBLISH = L"0.0.0.0";
    BV2LobbyClient& client = h.start();
    ASSERT_EQ(client.getState(), LobbyState::WaitingToConnect);
    tqRacing::Leaderboard board;
    board.leaderBoardLines.resize(2);
    client.sendCPResults(board, L"cpsecret");  // kept for the next registration
    client.sendSessionUpdate(0, 5, 1000);      // only while registered
    client.sendWreckerReport(1001, L"S1", L"text", L"S2");
    client.sendConnectedDrivers();
    // Of the four reports only the CP results wait. The session update, the wrecker report and the
    // drivers list are not queued in this state.
    EXPECT_EQ(client.queuedReports(), 1u);
    EXPECT_TRUE(log.contains(L"Sending CP leaderboard with 2 entries"));
    EXPECT_TRUE(log.contains(L"Sent CP race results with 2 entries"));
    // The CP secret passed with the results must not appear in any log line.
    EXPECT_FALSE(log.contains(L"cpsecret"));
}

TEST(LobbyClientTest, TrackChangeWhileRegisteredRegistersAgainOnANewLink) {
    ScriptedLobbyBackend backend;
    LobbyClientHarness h(backend.port());
    BV2LobbyClient& client = h.start(L"monza");
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    // A new track while registered makes the client register again on a second connection,
    // connection 1, and close connection 0.
    client.setRegistrationInfo(L"+", L"nurburgring");
    ASSERT_TRUE(h.stepUntil([&] { return !backend.framesWith(1, lobbytest::kRegister).empty(); }));
    lobbytest::Registration r;
    ASSERT_TRUE(lobbytest::parseRegistration(backend.framesWith(1, lobbytest::kRegister)[0], r));
    EXPECT_EQ(r.track, "nurburgring");
    EXPECT_TRUE(backend.waitForClose(0, 2s));
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
}

TEST(LobbyClientTest, ChangeDuringAnAttemptWaitsForItAndUsesTheNewTrack) {
    ScriptedLobbyBackend backend;
    LobbyTimings timings = fastTimings();
    // A 300 ms quiet pause after the hello keeps the attempt in Connecting long enough to change
    // the track during it.
    timings.quietAfterHelloMs = 300;
    LobbyClientHarness h(backend.port(), timings);
    BV2LobbyClient& client = h.start(L"monza");
    ASSERT_TRUE(h.stepUntilState(LobbyState::Connecting));
    // The running attempt is not cut short: the state stays Connecting, and the registration it
    // sends already names spa.
    client.setRegistrationInfo(L"+", L"spa");
    EXPECT_EQ(client.getState(), LobbyState::Connecting);
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    EXPECT_EQ(backend.connectionCount(), 1);
    lobbytest::Registration r;
    ASSERT_TRUE(lobbytest::parseRegistration(backend.framesWith(0, lobbytest::kRegister).at(0), r));
    EXPECT_EQ(r.track, "spa");

    // Switched off during an attempt: idle once the attempt is over.
    client.setRegistrationInfo(L"+", L"monza");
    ASSERT_TRUE(h.stepUntilState(LobbyState::Connecting));
    // With registering switched off and the info set again, the client goes Disabled once the
    // attempt ends, and no registration reaches connection 1.
    h.configuration.registerToLobby = false;
    client.setRegistrationInfo(L"+", L"monza");
    ASSERT_TRUE(h.stepUntilState(LobbyState::Disabled));
    h.stepFor(100ms);
    EXPECT_TRUE(backend.framesWith(1, lobbytest::kRegister).empty());
}

TEST(LobbyClientTest, DestroyingTheClientDuringItsQuietSecondReturnsAtOnce) {
    ScriptedLobbyBackend backend;
    LobbyTimings timings = fastTimings();
    // A 10 s quiet pause; destroying the client must not wait it out.
    timings.quietAfterHelloMs = 10000;
    LobbyClientHarness h(backend.port(), timings);
    h.start();
    ASSERT_TRUE(h.stepUntilState(LobbyState::Connecting));
    ASSERT_TRUE(backend.waitForConnections(1, 2s));
    const auto before = std::chrono::steady_clock::now();
    h.client.reset();
    // Destruction must return well within 2 s, so the quiet pause is not slept through.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

TEST(LobbyClientTest, UnregisterGoesOutAtOnce) {
    LogCapture log;
    ScriptedLobbyBackend backend;
    LobbyClientHarness h(backend.port());
    BV2LobbyClient& client = h.start();
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    client.unregister(L"+", 9601);
    ASSERT_TRUE(backend.waitForFrames(0, lobbytest::kUnregister, 1, 2s));
    // The unregister frame carries the prefix and port given to unregister, "+" and 9601.
    EXPECT_EQ(backend.framesWith(0, lobbytest::kUnregister)[0], Bytes{}.header(201).str8("+").u32(9601).v);
    EXPECT_TRUE(log.contains(L"Unregistered from Lobby"));
}

TEST(LobbyClientTest, DriversReportWithAMissingCarIsNotSent) {
    LogCapture log;
    ScriptedLobbyBackend backend;
    LobbyClientHarness h(backend.port());
    BV2LobbyClient& client = h.start();
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    const std::size_t before = client.queuedReports();
    // A driver without a car that is not the spectator makes the whole drivers report unsendable.
    // The queue length stays as before, and the reason is logged.
    h.drivers.push_back({1005, L"S5", std::nullopt});
    client.sendConnectedDrivers();
    EXPECT_EQ(client.queuedReports(), before);
    EXPECT_TRUE(log.contains(L"Couldn't send connected drivers to tqon; no connectedCar for carId 1005"));
}

// ------------------------------------------------------- backend requests

namespace {

// A registered client and its backend, for frames from the backend.
// Time-outs long enough that a busy machine never drops the link: these
// tests are about what comes on it.
LobbyTimings steadyLinkTimings() {
    LobbyTimings t = fastTimings();
    t.handshakeTimeoutMs = 5000;
    t.keepaliveTimeoutMs = 5000;
    return t;
}

// Members are built in declaration order, so log and backend exist before h uses backend.port().
// The constructor waits for the acceptance's drivers report, so every count in these tests starts
// at one of each.
struct RegisteredLink {
    LogCapture log;
    ScriptedLobbyBackend backend;
    LobbyClientHarness h{backend.port(), steadyLinkTimings()};

    RegisteredLink() {
        h.start();
        EXPECT_TRUE(h.stepUntilState(LobbyState::Registered));
        EXPECT_TRUE(h.stepUntil([&] { return backend.framesWith(0, lobbytest::kConnectedDrivers).size() == 1; }));
    }
    // Sends the frame and steps a while, so the client handles it.
    void deliver(const Payload& payload) {
        // The 100 ms of steps let the client read the frame and act on it before the test checks.
        backend.sendFrame(0, payload);
        h.stepFor(100ms);
    }
    std::size_t count(uint8_t command) { return backend.framesWith(0, command).size(); }
    // Steps until the backend holds n messages with the command, then a
    // little longer to see that no more come.
    std::size_t settle(uint8_t command, std::size_t n) {
        // Waits up to 3 s for n messages, then steps 50 ms more, so a surplus message would show
        // in the returned count.
        h.stepUntil([&] { return count(command) >= n; }, 3s);
        h.stepFor(50ms);
        return count(command);
    }
};

}  // namespace

TEST(LobbyRequestsTest, TwoResultRecordsInOneFrameAreTwoAcceptances) {
    RegisteredLink link;
    // One command byte followed by two result bytes of 0 counts as two acceptances. With the
    // registration's own, that makes three session updates and three drivers reports.
    link.deliver(Bytes{}.u8(239).u8(0).u8(0).v);
    EXPECT_EQ(link.settle(lobbytest::kSessionUpdate, 3), 3u);
    EXPECT_EQ(link.settle(lobbytest::kConnectedDrivers, 3), 3u);
}

TEST(LobbyRequestsTest, LoneResultByteIsAnAcceptance) {
    RegisteredLink link;
    // A result command without its reason byte is logged as a read out of range, yet still counts
    // as an acceptance, and the link stays registered.
    link.deliver(Bytes{}.u8(239).v);
    EXPECT_EQ(link.settle(lobbytest::kSessionUpdate, 2), 2u);
    EXPECT_TRUE(link.log.contains(L"UDPPacket over TCP data read out of range"));
    EXPECT_EQ(link.h.client->getState(), LobbyState::Registered);
}

TEST(LobbyRequestsTest, DriversRequestIgnoresStrayBytes) {
    RegisteredLink link;
    // Bytes after the drivers request are ignored: the request is answered once, giving two
    // drivers reports with the acceptance's.
    link.deliver(Bytes{}.u8(241).u8(1).u8(2).u8(3).v);
    EXPECT_EQ(link.settle(lobbytest::kConnectedDrivers, 2), 2u);
}

TEST(LobbyRequestsTest, UnknownCommandIsLoggedAndTheLinkStays) {
    RegisteredLink link;
    // Command 77 is unknown to the client; it is logged and the link stays up.
    link.deliver(Bytes{}.u8(77).u8(1).v);
    // A loaded machine may take longer than the delivery's own steps.
    EXPECT_TRUE(link.h.stepUntil([&] { return link.log.contains(L"Received unknown tqon cmd type 77"); }, 3s));
    EXPECT_EQ(link.h.client->getState(), LobbyState::Registered);
}

TEST(LobbyRequestsTest, JoinInfoRequestIsAnsweredAndNoSecretIsLogged) {
    RegisteredLink link;
    link.deliver(Bytes{}.u8(246).v);
    ASSERT_EQ(link.settle(lobbytest::kJoinInfo, 1), 1u);
    // The answer carries the monitor token and both passwords from the hooks, and the loop below
    // checks that none of the three reaches any log line.
    EXPECT_EQ(link.backend.framesWith(0, lobbytest::kJoinInfo)[0],
              Bytes{}.header(215).tqon("monitor-token").tqon("adminpw").tqon("specpw").v);
    for (const CapturedLine& line : link.log.lines()) {
        EXPECT_EQ(line.text.find(L"monitor-token"), std::wstring::npos);
        EXPECT_EQ(line.text.find(L"adminpw"), std::wstring::npos);
        EXPECT_EQ(line.text.find(L"specpw"), std::wstring::npos);
    }
}

TEST(LobbyRequestsTest, BansMessagesAndEventsReachTheServer) {
    RegisteredLink link;
    // One ban frame holding two name and reason pairs becomes two hook calls, the second with an
    // empty reason.
    link.deliver(Bytes{}.u8(244).tqon("S1").tqon("wrecking").tqon("S2").tqon("").v);
    // The message text arrives as UTF-8 bytes and reaches the hook as wide text with é.
    link.deliver(Bytes{}.u8(245).tqon("").tqon("Caf\xC3\xA9 opens").v);
    Bytes event;
    // A complete event record built field by field, the same layout as cpEventRecord.
    event.u8(243).tqon("Event").u8(1).u8(2).tqon("spa").u8(20).u8(30).u8(0).u8(1);
    event.u16(1).u16(2).u16(3).u16(4).u8(0);
    event.u8(0).i32(0).i32(0).u8(0).u8(0).u8(1).u8(0).i32(0).u8(0).u8(0).u8(0).u8(0).u8(0);
    link.deliver(event.v);
    EXPECT_EQ(link.h.bans, (std::vector<std::wstring>{L"S1|wrecking", L"S2|"}));
    EXPECT_EQ(link.h.messages, (std::vector<std::wstring>{L"|Caf\u00E9 opens"}));
    ASSERT_EQ(link.h.events.size(), 1u);
    EXPECT_TRUE(link.h.events[0].complete);
    EXPECT_EQ(link.h.events[0].track, L"spa");
}

TEST(LobbyRequestsTest, LaterRefusalEndsARegisteredServer) {
    RegisteredLink link;
    // A refusal that comes after registration still ends the process with 1.
    link.deliver(Bytes{}.u8(239).u8(3).v);
    EXPECT_EQ(link.h.exitCode.load(), 1);
    EXPECT_TRUE(link.log.contains(L"This server has been blocked by the backend"));
}

// ------------------------------------------------ the backlog and its budget

namespace {

// One competition event record without its command byte: no sessions, no
// entries, the track given.
Payload cpEventRecord(const std::string& track) {
    Bytes b;
    // The same layout as the event in the requests test. With only the track varying, a test can
    // tell records apart by the track the hook receives.
    b.tqon("Event").u8(1).u8(2).tqon(track).u8(20).u8(30).u8(0).u8(1);
    b.u16(1).u16(2).u16(3).u16(4).u8(0);
    b.u8(0).i32(0).i32(0).u8(0).u8(0).u8(1).u8(0).i32(0).u8(0).u8(0).u8(0).u8(0).u8(0);
    return b.v;
}

Payload frameOf(uint8_t command, const std::vector<Payload>& records) {
    // A command byte followed by the records back to back, as one frame that carries several
    // records.
    Payload frame{command};
    for (const Payload& record : records) frame.insert(frame.end(), record.begin(), record.end());
    return frame;
}

}  // namespace

TEST(LobbyBacklogTest, ManyRecordsInOneFrameAreActedOnAFewHundredPerStepAndAllOfThemInTheEnd) {
    LogCapture log;
    ScriptedLobbyBackend backend;
    LobbyTimings timings = fastTimings();
    // At most 100 records per step, and a 1000 ms slice that a step never uses up. The 50 ms
    // keepalive interval checks that keepalives go on while the backlog drains.
    timings.maxRecordsPerStep = 100;
    timings.recordTimeSliceMs = 1000;  // only the count limits here
    timings.keepaliveIntervalMs = 50;
    LobbyClientHarness h(backend.port(), timings);
    h.start();
    // Waits for the registration's own acceptance, so the count starts at 1.
    ASSERT_TRUE(h.stepUntil([&] { return h.sessionStatusCalls == 1; }));

    // One frame of 3000 acceptances, all in the socket before the next step.
    constexpr int kRecords = 3000;
    // 3000 zero bytes after the command, each one a result record that counts as an acceptance, as
    // in the two-records test.
    Payload frame(kRecords + 1, 0x00);
    frame[0] = lobbytest::kRegisterResult;
    backend.sendFrame(0, frame);
    // The pause lets the whole frame reach the client's socket before the steps are counted.
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    int steps = 0, largestStep = 0;
    // At most 100 acceptances per step means at least 30 steps for 3000. The cap of 1000 steps
    // keeps a stuck client from looping forever.
    while (h.sessionStatusCalls < 1 + kRecords && steps < 1000) {
        const int before = h.sessionStatusCalls;
        h.client->update(h.now());
        largestStep = std::max(largestStep, h.sessionStatusCalls - before);
        ++steps;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(h.sessionStatusCalls, 1 + kRecords) << "every record is acted on";
    EXPECT_EQ(largestStep, 100);
    EXPECT_GE(steps, kRecords / 100);
    // Every acceptance queued its session update and its drivers list.
    EXPECT_TRUE(h.stepUntil([&] { return backend.framesWith(0, lobbytest::kSessionUpdate).size() >= 1 + kRecords; }));
    EXPECT_TRUE(h.stepUntil([&] { return backend.framesWith(0, lobbytest::kConnectedDrivers).size() >= 1 + kRecords; }));
    // The keepalive went on meanwhile, and the log got a few lines, not thousands.
    EXPECT_FALSE(backend.framesWith(0, lobbytest::kKeepalive).empty());
    const int seconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    // Over s whole seconds, at most (s + 2) times kLinesPerSecond lines may appear. The 2 covers
    // the partial seconds at either end of the flood.
    EXPECT_LE(log.count(L"Sent session update to lobby"), (seconds + 2) * LineLimiter::kLinesPerSecond);
    EXPECT_LE(log.count(L"Updated lobby with"), (seconds + 2) * LineLimiter::kLinesPerSecond);
    EXPECT_TRUE(h.stepUntil(
        [&] {
            return log.contains(
                L"more lines of \"Sent session update to lobby\" were not logged in the last second");
        },
        3s));
    EXPECT_EQ(h.client->getState(), LobbyState::Registered);
}

TEST(LobbyBacklogTest, TimeSliceEndsAStepEarly) {
    ScriptedLobbyBackend backend;
    LobbyTimings timings = fastTimings();
    timings.maxRecordsPerStep = 100000;
    // A 0 ms slice means each step handles one record and then stops, whatever maxRecordsPerStep
    // allows.
    timings.recordTimeSliceMs = 0;  // one record per step, then the slice is used up
    LobbyClientHarness h(backend.port(), timings);
    h.start();
    ASSERT_TRUE(h.stepUntil([&] { return h.sessionStatusCalls == 1; }));
    // Three acceptances in one frame.
    backend.sendFrame(0, Bytes{}.u8(lobbytest::kRegisterResult).u8(0).u8(0).u8(0).v);
    ASSERT_TRUE(h.stepUntil([&] { return h.sessionStatusCalls > 1; }));
    // The step that reads the frame acts on one record, and each later update acts on one more: 2,
    // 3 and then 4.
    EXPECT_EQ(h.sessionStatusCalls, 2);
    h.client->update(h.now());
    EXPECT_EQ(h.sessionStatusCalls, 3);
    h.client->update(h.now());
    EXPECT_EQ(h.sessionStatusCalls, 4);
}

TEST(LobbyBacklogTest, OfSeveralWaitingEventsOnlyTheLastIsSetUpAndRequestsBetweenThemAreActedOn) {
    RegisteredLink link;
    link.h.reregisterOnEvent = true;
    // Three events in one frame, a ban, two more event frames (the last cut
    // short, so the one before it counts), then a server message: all in
    // one write, so that they wait in the backlog together.
    Payload cut = frameOf(lobbytest::kCpEvent, {cpEventRecord("zolder")});
    // Dropping the last 5 bytes leaves the zolder event incomplete.
    cut.resize(cut.size() - 5);
    // oneWrite joins the frames into a single write, so they all wait in the backlog together.
    link.backend.sendRaw(0, oneWrite({
                                frameOf(lobbytest::kCpEvent, {cpEventRecord("spa"), cpEventRecord("monza"),
                                                              cpEventRecord("imola")}),
                                Bytes{}.u8(lobbytest::kBanPlayer).tqon("S7").tqon("").v,
                                frameOf(lobbytest::kCpEvent, {cpEventRecord("misano")}),
                                frameOf(lobbytest::kCpEvent, {cpEventRecord("paul_ricard")}),
                                cut,
                                Bytes{}.u8(lobbytest::kServerMessage).tqon("").tqon("after").v,
                            }));
    // The server message comes last, so once it has reached the hook, everything before it has
    // been handled.
    ASSERT_TRUE(link.h.stepUntil([&] { return !link.h.messages.empty(); }, 3s));
    // The cut event is read and ignored by the server (incomplete); the
    // complete ones before it but the last are skipped.
    EXPECT_EQ(link.h.calls, (std::vector<std::wstring>{L"ban S7", L"event paul_ricard", L"event zolder"}));
    ASSERT_EQ(link.h.events.size(), 2u);
    EXPECT_TRUE(link.h.events[0].complete);
    EXPECT_FALSE(link.h.events[1].complete);
    EXPECT_EQ(link.h.messages, std::vector<std::wstring>{L"|after"});
    EXPECT_FALSE(link.log.contains(L"Ignoring tqon cmd type"));
    // The three events of the first frame are skipped across the ban behind them, and misano is
    // skipped for paul_ricard. The ban still acts, in order.
    EXPECT_TRUE(link.log.contains(L"Skipping 3 competition events that a later one replaces"));
    EXPECT_TRUE(link.log.contains(L"Skipping 1 competition events that a later one replaces"));
    // Then the client registers the new event on a new link.
    ASSERT_TRUE(link.h.stepUntil([&] { return !link.backend.framesWith(1, lobbytest::kRegister).empty(); }));
    lobbytest::Registration r;
    ASSERT_TRUE(lobbytest::parseRegistration(link.backend.framesWith(1, lobbytest::kRegister)[0], r));
    // The incomplete zolder event does not register again, so the new registration names
    // paul_ricard.
    EXPECT_EQ(r.track, "paul_ricard");
}

TEST(LobbyBacklogTest, BanBehindAnEventIsActedOnBeforeTheClientRegistersAgain) {
    RegisteredLink link;
    link.h.reregisterOnEvent = true;
    // An event, a ban and a join-info request in one write. The event makes the client register
    // again, yet the ban behind it must still act first.
    link.backend.sendRaw(0, oneWrite({frameOf(lobbytest::kCpEvent, {cpEventRecord("spa")}),
                                      Bytes{}.u8(lobbytest::kBanPlayer).tqon("S9").tqon("wrecking").v,
                                      Bytes{}.u8(lobbytest::kRequestJoinInfo).v}));
    ASSERT_TRUE(link.h.stepUntil([&] { return !link.h.bans.empty(); }, 3s));
    EXPECT_EQ(link.h.calls, (std::vector<std::wstring>{L"event spa", L"ban S9"}));
    EXPECT_FALSE(link.log.contains(L"Ignoring tqon cmd type"));
    // The join info is queued for the next registration, which follows.
    ASSERT_TRUE(link.h.stepUntil([&] { return !link.backend.framesWith(1, lobbytest::kJoinInfo).empty(); }));
}

TEST(LobbyBacklogTest, AcceptanceBehindAnEventDoesNotCutTheNewRegistrationShort) {
    // The event makes the client register anew; an acceptance that came
    // behind it on the old link is no answer to that.
    RegisteredLink link;
    link.h.reregisterOnEvent = true;
    link.backend.sendRaw(0, oneWrite({frameOf(lobbytest::kCpEvent, {cpEventRecord("spa")}),
                                      Bytes{}.u8(lobbytest::kRegisterResult).u8(0).v}));
    // backlogFrames of 0 means every frame of the write has been handled.
    ASSERT_TRUE(link.h.stepUntil([&] { return !link.h.events.empty() && link.h.client->backlogFrames() == 0; }));
    EXPECT_EQ(link.h.sessionStatusCalls, 1) << "the stale acceptance changed nothing";
    EXPECT_NE(link.h.client->getState(), LobbyState::Registered);
    // Only the real acceptance on the new link queues the reports, which raises sessionStatusCalls
    // to 2.
    ASSERT_TRUE(link.h.stepUntil([&] { return !link.backend.framesWith(1, lobbytest::kConnectedDrivers).empty(); }));
    EXPECT_EQ(link.h.sessionStatusCalls, 2);
}

TEST(LobbyBacklogTest, TheFirstRefusalIsTheReasonTheProcessEndsWith) {
    RegisteredLink link;
    // A refusal with reason 3 followed by a 0 record. The reason stays 3, and the later record is
    // not logged as an unexpected refusal.
    link.deliver(Bytes{}.u8(239).u8(3).u8(0).v);
    EXPECT_EQ(link.h.exitCode.load(), 1);
    EXPECT_TRUE(link.log.contains(L"This server has been blocked by the backend"));
    EXPECT_FALSE(link.log.contains(L"Unexpected: Rejected with reason NotRejected"));
    EXPECT_EQ(link.h.client->rejectReason, 3);
}

TEST(LobbyBacklogTest, LinesAboutRecordsAreWrittenAFewTimesASecondThenSummedUp) {
    RegisteredLink link;
    // 2000 frames of an unknown command and 2000 lone result bytes (each
    // read past its end) in one go.
    std::vector<Payload> frames;
    // 4000 frames in all, each of which would log a line if nothing held the lines back.
    for (int i = 0; i < 2000; ++i) frames.push_back(Bytes{}.u8(77).v);
    for (int i = 0; i < 2000; ++i) frames.push_back(Bytes{}.u8(239).v);
    const auto start = std::chrono::steady_clock::now();
    link.backend.sendRaw(0, oneWrite(frames));
    // 2001 is the registration's acceptance plus one for each of the 2000 lone result bytes.
    ASSERT_TRUE(link.h.stepUntil([&] { return link.h.sessionStatusCalls == 2001; }, 10s));
    // A few in each second that the flood lasted.
    const int seconds = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    const int allowed = (seconds + 2) * LineLimiter::kLinesPerSecond;
    EXPECT_LE(link.log.count(L"Received unknown tqon cmd type 77"), allowed);
    EXPECT_LE(link.log.count(L"data read out of range"), allowed);
    EXPECT_GE(link.log.count(L"data read out of range"), 1);
    ASSERT_TRUE(link.h.stepUntil(
        [&] {
            return link.log.contains(
                       L"more lines of \"Received unknown tqon cmd type %d\" were not logged in the last second") &&
                   link.log.contains(L"more lines of \"ERROR: UDPPacket over TCP data read out of range\"");
        },
        3s));
    // Of the 4000 lines about records, more than 3900 must have been held back and only summed up.
    EXPECT_GT(link.h.client->requestLines.leftOut(), 3900);
}

TEST(LobbyBacklogTest, FullQueueDropsSupersededSnapshotsFirstAndLapsLast) {
    RegisteredLink link;
    BV2LobbyClient& client = *link.h.client;
    // No step runs between these calls, so nothing is sent meanwhile; the
    // queue bound is 10000, so fill it with snapshots around a few laps.
    const std::size_t before = client.queuedReports();
    client.sendLaptime(1001, 0, 90001, 1000);
    client.sendLaptime(1001, 0, 90002, 2000);
    for (int i = 0; i < 6000; ++i) client.sendSessionUpdate(0, 5, 1000.0 * i);
    for (int i = 0; i < 6000; ++i) client.sendConnectedDrivers();
    // 12002 reports plus before are offered, and the queue holds at its bound of 10000.
    EXPECT_EQ(client.queuedReports(), 10000u);
    EXPECT_GT(client.droppedReports(), 0);
    for (int i = 0; i < 10000; ++i) client.sendLaptime(1002, 1, 80000 + i, 3000.0 + i);
    // The laps pushed out every snapshot, then the oldest laps only.
    EXPECT_EQ(client.queuedReports(), 10000u);
    // Every report offered, before plus 2 + 6000 + 6000 + 10000, minus the 10000 left: all 12000
    // snapshots, both early laps, the earlier reports and the oldest of the new laps are dropped.
    EXPECT_EQ(client.droppedReports(), static_cast<long long>(before + 2 + 6000 + 6000 + 10000 - 10000));
    EXPECT_TRUE(link.log.contains(L"Lobby report queue is full (10000 reports), dropping superseded reports first"));
    ASSERT_TRUE(link.h.stepUntil([&] { return link.count(lobbytest::kLapCompleted) >= 10000; }, 10s));
    const auto laps = link.backend.framesWith(0, lobbytest::kLapCompleted);
    ASSERT_EQ(laps.size(), 10000u);
    // The 10000 laps kept are the newest: laps 80000 to 89999, with times 3000 to 12999.
    EXPECT_EQ(laps.front(), Bytes{}.header(208).u16(1002).u16(1).i32(80000).i32(3000).v);
    EXPECT_EQ(laps.back(), Bytes{}.header(208).u16(1002).u16(1).i32(89999).i32(12999).v);
}

TEST(LobbyBacklogTest, FullQueueKeepsTheNewestSnapshotsOverOtherReportsAndLaps) {
    LogCapture log;
    ScriptedLobbyBackend backend;
    LobbyTimings timings = fastTimings();
    // A queue bound of 5 makes the drop order visible report by report.
    timings.maxQueuedReports = 5;
    LobbyClientHarness h(backend.port(), timings);
    BV2LobbyClient& client = h.start();
    ASSERT_TRUE(h.stepUntilState(LobbyState::Registered));
    ASSERT_TRUE(h.stepUntil([&] { return backend.framesWith(0, lobbytest::kConnectedDrivers).size() == 1; }));
    // No step between the calls: the queue only fills.
    client.sendLaptime(1001, 0, 1, 0);
    client.sendLaptime(1001, 0, 2, 0);
    for (int i = 0; i < 10; ++i) client.sendSessionUpdate(0, 5, 1000.0 * (i + 1));
    client.sendWreckerReport(1001, L"S1", L"text", L"S2");
    for (int i = 0; i < 10; ++i) client.sendConnectedDrivers();
    // The older snapshots went first, then the wrecker report: laps 1 and 2
    // and the newest session update and drivers lists are left. A third lap
    // pushes out the older of those drivers lists, a fourth and a fifth the
    // newest session update and drivers list.
    client.sendLaptime(1001, 0, 3, 0);
    client.sendLaptime(1001, 0, 4, 0);
    client.sendLaptime(1001, 0, 5, 0);
    ASSERT_EQ(client.queuedReports(), 5u);
    std::vector<int> kinds;
    // Byte 1 of each queued packet holds the report's command; 208 is the lap report.
    for (const QueuedLobbyReport& report : client.sendQueue) kinds.push_back(report.packet.bytes[1]);
    EXPECT_EQ(kinds, (std::vector<int>{208, 208, 208, 208, 208}));
    // One more lap: now the oldest lap goes.
    client.sendLaptime(1001, 0, 6, 0);
    ASSERT_TRUE(h.stepUntil([&] { return backend.framesWith(0, lobbytest::kLapCompleted).size() == 5; }));
    const auto laps = backend.framesWith(0, lobbytest::kLapCompleted);
    EXPECT_EQ(laps.front(), Bytes{}.header(208).u16(1001).u16(0).i32(2).i32(0).v);
    EXPECT_EQ(laps.back(), Bytes{}.header(208).u16(1001).u16(0).i32(6).i32(0).v);
    // The wrecker report was dropped before it could be sent.
    EXPECT_TRUE(backend.framesWith(0, lobbytest::kWreckerReport).empty());
    EXPECT_EQ(backend.framesWith(0, lobbytest::kSessionUpdate).size(), 1u) << "only the acceptance's";
}
