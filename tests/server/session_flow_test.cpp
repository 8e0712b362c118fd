// The session flow and the weekend reset of an in-process server on the
// test's clock, with one scripted client whose connection is admitted and
// whose car is driven by setting its state: a whole P-Q-R weekend of
// one-minute sessions, the messages the client receives in order, the result
// files under results/, and the wrap to the first session; tables for the
// weekend clock, the reset with and without a track change, the weather rule
// and the reset of an empty server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/background_writer.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/control/weather_simulation.h"
#include "racing/control/weekend_results.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/weekend_part.h"
#include "tests/support/game_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/result_names.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint8_t kOnTrack = 1;

// Three one-minute sessions, P on day 1 at 10:00, Q on day 2 at 12:00 and R on day 3 at 14:00,
// with 5 s before and over each session, 3 s after qualifying and 4 s after the race. The first
// test expects exactly these 3 and 4 in its "waiting N postQualySeconds" and "waiting N
// postRaceSeconds" log lines, so changing them changes those expectations.
const char* const kWeekendEvent = R"({
  "track": "monza", "preRaceWaitingTimeSeconds": 5, "sessionOverTimeSeconds": 5,
  "postQualySeconds": 3, "postRaceSeconds": 4, "weatherRandomness": 0,
  "sessions": [
    {"hourOfDay": 10, "dayOfWeekend": 1, "timeMultiplier": 1, "sessionType": "P", "sessionDurationMinutes": 1},
    {"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "Q", "sessionDurationMinutes": 1},
    {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R", "sessionDurationMinutes": 1}
  ]})";

// By default leaderboards and the entry list are dumped, so the first test can count files under
// results/. The empty-server test passes its own settings to switch dumps on or off.
InProcessServer::Options weekendOptions(const std::string& settings = R"({"dumpLeaderboards": 1, "dumpEntryList": 1})") {
    InProcessServer::Options options;
    options.cfgFiles["event.json"] = kWeekendEvent;
    options.cfgFiles["settings.json"] = settings;
    return options;
}

// UTF-16LE text of the ASCII range as 8-bit text.
std::string narrowFile(const fs::path& path) {
    TempDir none;
    std::string bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    // A missing file gives an empty string, so every find() a caller makes on it fails.
    if (!f) return {};
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    std::fclose(f);
    std::string text;
    // Keeps each even byte, the low byte of a UTF-16LE unit, and drops a trailing odd byte. For
    // example, the bytes 7B 00 22 00 become the text {". An 8-bit file comes out with every other
    // character missing.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
    return text;
}

std::vector<std::string> resultFiles(const InProcessServer& srv) {
    // Dumps are written through the background writer, so the test waits for it to go idle before
    // listing, or fresh files could be missing. Sorting gives a stable order.
    backgroundWriter().waitUntilIdle();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(srv.folder() / "results"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A session state body (message 40): index, seven phases, descriptor.
struct SessionStateBody {
    int index = -1;
    int sessionType = -1;
};

// Byte 0 is the message id, so reading starts at byte 1. message.at() throws if the body is
// shorter than the walk.
SessionStateBody readSessionState(const gamewire::Bytes& message) {
    SessionStateBody body;
    size_t at = 1;
    body.index = message.at(at++);
    // A phase with a nonzero first byte takes that byte plus four more, and a zero one takes one
    // byte. With all seven phases zero, the index sits at byte 1, the phases end at byte 9, the
    // fixed fields below add 18, and the session type is byte 27.
    for (int phase = 0; phase < 7; ++phase) at += message.at(at) ? 5 : 1;
    at += 1 + 1 + 1 + 4 + 2 + 4 + 4 + 1;  // hour, minute, day, multiplier, pre, duration, overtime, round
    body.sessionType = message.at(at);
    return body;
}

// A server with one admitted client (connection active, car 1001 driven by it).
class AdmittedClient {
public:
    explicit AdmittedClient(InProcessServer::Options options) : srv(std::move(options)) {}

    void admit(double now) {
        ASSERT_TRUE(client.connect());
        // The connection is accepted at the caller's clock time. The ASSERTs return from admit()
        // early, so a failed connect leaves connection null.
        connection = srv.acceptConnection(now);
        ASSERT_NE(connection, nullptr);
        connection->setStateForTest(ConnectionState::Active);
        connection->passwordAccepted = 1;
        connection->carId = 1001;
        // The car is pushed straight into the server's list and bound to the connection id set
        // above. It also gets a timing entry with the same id 1001, so the official timing knows
        // the car.
        RaceServerTestAccess::cars(srv.server())
            .push_back(std::make_unique<ConnectedCar>(tqRacing::CarInfo{}, 1001, connection->connectionId, 0, 0, -1,
                                                      true, 1500, 0, 0.0f));
        tqRacing::CarEntry entry;
        entry.carId = 1001;
        srv->process.officialTiming->addCar(entry);
    }

    // The car on track, moving, at the position the phase needs to go on.
    void drive(double now) {
        // Tolerates a server whose car list was cleared, for example by a reset.
        if (srv->cars.empty()) return;
        ConnectedCar& car = *srv->cars.front();
        const SessionPhase phase = srv->process.sessionManager->getSessionState().getPhase(now);
        car.location = kOnTrack;
        car.carSystem = 0;
        // Setting lastMovedTime to the current step on every call keeps the car counting as
        // moving.
        car.lastMovedTime = now;
        car.splinePosition = phase == SessionPhase::Formation ? 0.85f : phase == SessionPhase::DoubleFile ? 0.0005f : 0.5f;
    }

    std::vector<ScriptedGameClient::Message> messages(uint8_t id) {
        std::vector<ScriptedGameClient::Message> out;
        // Only messages with the given id are returned; everything else collected in those 50 ms
        // is dropped from the result.
        for (const auto& m : client.collect(50ms))
            if (m.id() == id) out.push_back(m);
        return out;
    }

    InProcessServer srv;
    // This member is declared after srv, so its initialiser reads the ports of a server that is
    // already built. Swapping the two declarations would read an unconstructed server.
    ScriptedGameClient client{srv.tcpPort(), srv.udpPort()};
    Connection* connection = nullptr;
};

TEST(SessionFlow, AShortWeekendRunsPracticeQualifyingAndRaceAndWrapsToItsFirstSession) {
    LogCapture log;
    AdmittedClient c(weekendOptions());
    c.admit(1000);
    log.clear();
    double now = 1000;
    bool wrapped = false;
    // Each step is 100 on the server clock, and 6000 steps bound the run if the weekend never
    // wraps.
    for (int i = 0; i < 6000 && !wrapped; ++i) {
        now += 100;
        c.drive(now);
        c.srv.step(now);
        // The loop stops at the first step whose log shows the race giving way to practice, which
        // marks a new weekend.
        wrapped = log.contains(L"Session changed: Race -> Practice");
        // Every 50 steps the client reads what has arrived while the server keeps sending.
        if (i % 50 == 0) c.client.collect(0ms);
    }
    ASSERT_TRUE(wrapped) << "the weekend did not come back to its first session";
    // Twenty more steps let the first session of the new weekend send its own session state.
    for (int i = 0; i < 20; ++i) {
        now += 100;
        c.drive(now);
        c.srv.step(now);
    }
    const auto& all = c.client.collect(300ms);

    // The session states name the sessions in weekend order, then the first again.
    std::vector<int> sessionOrder;
    for (const auto& m : all) {
        if (m.id() != 40) continue;
        const SessionStateBody body = readSessionState(m.bytes);
        // Repeated states of one session collapse into one entry, so only the changes of session
        // type are kept.
        if (sessionOrder.empty() || sessionOrder.back() != body.sessionType) sessionOrder.push_back(body.sessionType);
    }
    // These are the wire session types the test expects for P, Q and R, then P again after the
    // wrap.
    EXPECT_EQ(sessionOrder, (std::vector<int>{0, 4, 10, 0}));

    // Message 62 after each session with the sessions so far, then the empty one of the new weekend.
    std::vector<int> resultCounts;
    for (const auto& m : all)
        if (m.id() == 62) resultCounts.push_back(m.bytes.at(1));
    // Byte 1 of message 62 counts the stored session results: 1, 2 and 3 as the weekend goes on,
    // then 0 after the reset.
    EXPECT_EQ(resultCounts, (std::vector<int>{1, 2, 3, 0}));

    // One grid, after qualifying, before its results: the qualifying order.
    std::vector<size_t> gridAt, resultsAt, stateAt;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].id() == 63) gridAt.push_back(i);
        if (all[i].id() == 62) resultsAt.push_back(i);
    }
    ASSERT_EQ(gridAt.size(), 1u);
    const auto& grid = all[gridAt[0]].bytes;
    // At least the id byte, the row count and one row of eight bytes. The row starts with the car
    // id, little-endian.
    ASSERT_GE(grid.size(), 2u + 8u);
    EXPECT_EQ(grid[1], 1) << "one row";
    // For car 1001 the bytes are 233 and 3, and 233 | (3 << 8) = 233 + 768 = 1001.
    EXPECT_EQ(grid[2] | (grid[3] << 8), 1001);
    // The grid must fall between the result message after practice and the one after qualifying.
    EXPECT_TRUE(gridAt[0] > resultsAt.at(0) && gridAt[0] < resultsAt.at(1));
    EXPECT_EQ(c.srv->cars.front()->gridPosition, 1);

    // Every session state is followed by a weather status before the next one.
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].id() != 40) continue;
        size_t j = i + 1;
        while (j < all.size() && all[j].id() != 55 && all[j].id() != 40) ++j;
        ASSERT_LT(j, all.size()) << "no weather status after the session state at " << i;
        EXPECT_EQ(all[j].id(), 55) << "session state at " << i << " without its weather status";
    }
    // A leaderboard goes out only when it changed.
    const gamewire::Bytes* previous = nullptr;
    int leaderboards = 0;
    for (const auto& m : all) {
        if (m.id() != 54) continue;
        ++leaderboards;
        if (previous) {
            EXPECT_NE(*previous, m.bytes) << "the same leaderboard twice in a row";
        }
        previous = &m.bytes;
    }
    EXPECT_GE(leaderboards, 1);

    EXPECT_EQ(log.count(L"Session over, waiting 3 postQualySeconds"), 1);
    EXPECT_EQ(log.count(L"Session over, waiting 4 postRaceSeconds"), 1);
    // A client is still connected at the wrap, so the weekend is reset on the same track. No event
    // change and no message 75 are expected.
    EXPECT_TRUE(log.contains(L"Resetting race weekend")) << "a client is on: the track stays";
    EXPECT_FALSE(log.contains(L"Event changed"));
    for (const auto& m : all) EXPECT_NE(m.id(), 75) << "no track change, no welcome refresh";

    // The dumps: one per session, named by date, time and short session
    // type, and the entry list after qualifying.
    const std::vector<std::string> files = resultFiles(c.srv);
    int fp = 0, q = 0, r = 0, entryLists = 0;
    for (const auto& name : files) {
        // A name that resultFileKind cannot read becomes "", which fails the kind check.
        const std::string kind = withoutDumpCounter(resultFileKind(name).value_or(""));
        EXPECT_TRUE(kind == "entrylist" || isSessionKind(kind, "FP") || isSessionKind(kind, "Q") ||
                    isSessionKind(kind, "R"))
            << name;
        const std::string text = narrowFile(c.srv.folder() / "results" / name);
        // Entry lists carry their own keys, so they skip the session-result key checks below.
        if (name.find("entrylist") != std::string::npos) {
            ++entryLists;
            EXPECT_NE(text.find("\"entries\""), std::string::npos);
            EXPECT_NE(text.find("\"forceEntryList\""), std::string::npos);
            continue;
        }
        if (name.find("_FP") != std::string::npos) ++fp;
        if (name.find("_Q") != std::string::npos) ++q;
        if (name.find("_R") != std::string::npos) ++r;
        for (const char* key : {"\"sessionType\"", "\"trackName\": \"monza\"", "\"sessionIndex\"", "\"raceWeekendIndex\"",
                                "\"metaData\"", "\"serverName\"", "\"sessionResult\"", "\"laps\"", "\"penalties\"",
                                "\"post_race_penalties\""})
            EXPECT_NE(text.find(key), std::string::npos) << name << " lacks " << key;
    }
    EXPECT_GE(fp, 1);
    EXPECT_GE(q, 1);
    EXPECT_GE(r, 1);
    EXPECT_GE(entryLists, 1);
}

TEST(SessionFlow, AnAftercareCutShortAdvancesWithoutCompletingTheSessionAgain) {
    LogCapture log;
    AdmittedClient c(weekendOptions());
    c.admit(1000);
    log.clear();
    double now = 1000;
    // Steps until qualifying is over and its 3 s aftercare has begun.
    for (int i = 0; i < 2000 && !log.contains(L"Session over, waiting 3 postQualySeconds"); ++i) {
        now += 100;
        c.drive(now);
        c.srv.step(now);
    }
    ASSERT_TRUE(log.contains(L"Session over, waiting 3 postQualySeconds"));
    // What the administrator's "next" does during the aftercare.
    c.srv->process.sessionManager->endSessionNow(now + 1000);
    // Clearing the aftercare end time, together with ending the session, makes the next steps
    // leave the aftercare at once.
    RaceServerTestAccess::session(c.srv.server()).aftercareEndTime = -1.0;
    for (int i = 0; i < 30; ++i) {
        now += 100;
        c.drive(now);
        c.srv.step(now);
    }
    // Exactly one completion line shows that cutting the aftercare short did not finish qualifying
    // a second time.
    EXPECT_EQ(log.count(L"Session completed: Qualifying"), 1);
    EXPECT_TRUE(log.contains(L"Session changed: Qualifying -> Race"));
}

TEST(SessionFlow, TheLastCarLeavingResetsTheWeekendInThatStep) {
    LogCapture log;
    AdmittedClient c(weekendOptions());
    c.admit(1000);
    // One step after admission the session is in PreSession, which is the state the car removal
    // must leave.
    c.srv.step(1100);
    ASSERT_EQ(c.srv->process.sessionManager->getSessionState().getPhase(1100), SessionPhase::PreSession);
    // Emptying the car list directly simulates the last car leaving without going through a
    // disconnect.
    RaceServerTestAccess::cars(c.srv.server()).clear();
    c.srv.step(1200);
    EXPECT_TRUE(log.contains(L"No drivers around, resetting session"));
    // The reset happens in the same step that found no cars, so the phase at 1200 is already
    // WaitingForDrivers.
    EXPECT_EQ(c.srv->process.sessionManager->getSessionState().getPhase(1200), SessionPhase::WaitingForDrivers);
}

TEST(WeekendTime, AdvancesOnlyForwardToTheClampedDayAndHour) {
    struct Case {
        int day, hour;
        double start, expected;
        bool skipped;
    } cases[] = {
        {5, 30, 0, 2 * 86400 + 23 * 3600, false},  // day 3, 23:00
        {2, 10, 0, 86400 + 10 * 3600, false},
        {0, -4, 3600, 3600, true},                   // day 1, 00:00 is behind
        {2, 10, 200000, 200000, true},               // the target is already past
        {2, 10, 86400 + 10 * 3600, 86400 + 10 * 3600, true},
    };
    // One server serves every case; each case sets its own starting weekend time before advancing.
    InProcessServer srv;
    for (const Case& k : cases) {
        // The capture is created inside the loop, so each case looks at its own lines.
        LogCapture log;
        srv->process.weatherSimulation->weekendTime = k.start;
        // Day and hour are clamped before the target is computed. For 5/30 that gives day 3 at
        // 23:00, which is 2·86400 + 23·3600 = 255600. For 0/-4 it gives day 1 at 00:00, which is 0
        // and lies behind a start of 3600, so the time stays where it was.
        srv->advanceWeekendTime(k.day, k.hour);
        EXPECT_EQ(srv->process.weatherSimulation->weekendTime, k.expected)
            << k.day << "/" << k.hour << " from " << k.start;
        EXPECT_EQ(log.contains(L"Skipping weekend simulation, next session will just continue"), k.skipped)
            << k.day << "/" << k.hour;
    }
}

TEST(WeekendReset, OnlyATrackChangeRebuildsTheEventAndRefreshesTheConnectedClients) {
    struct Case {
        const wchar_t* track;
        bool changed;
        const wchar_t* line;
    } cases[] = {
        {L"", false, L"Resetting race weekend"},
        {L"nosuchtrack", false, L"Couldn't set track 'nosuchtrack', will keep 'monza'"},
        {L"spa", true, L"Event changed"},
    };
    for (const Case& k : cases) {
        LogCapture log;
        AdmittedClient c(weekendOptions());
        c.admit(1000);
        // A refused connection and one that has sent nothing yet.
        ScriptedGameClient refused(c.srv.tcpPort(), c.srv.udpPort()), silent(c.srv.tcpPort(), c.srv.udpPort());
        ASSERT_TRUE(refused.connect());
        Connection* dead = c.srv.acceptConnection(1000);
        ASSERT_NE(dead, nullptr);
        dead->markDead();
        ASSERT_TRUE(silent.connect());
        Connection* fresh = c.srv.acceptConnection(1000);
        ASSERT_NE(fresh, nullptr);
        log.clear();
        // The reset stamps this clock on each connection it sends back to the handshake, and the
        // check below compares against it.
        c.srv.clock = 2000;
        c.srv->setTrackAndResetWeekend(k.track);

        EXPECT_TRUE(log.contains(k.line)) << "track '" << std::string(k.track, k.track + wcslen(k.track)) << "'";
        EXPECT_EQ(log.contains(L"Event changed"), k.changed);
        EXPECT_EQ(c.srv->weekend.trackInfo.track, k.changed ? std::wstring(k.track) : std::wstring(L"monza"));
        EXPECT_EQ(c.messages(75).size(), k.changed ? 1u : 0u);
        // Only after a track change does the admitted client get message 75 and go back to
        // Handshaking.
        EXPECT_EQ(c.connection->state(), k.changed ? ConnectionState::Handshaking : ConnectionState::Active);
        if (k.changed) {
            EXPECT_EQ(c.connection->connectTime, 2000);
        }
        EXPECT_EQ(dead->state(), ConnectionState::Dead) << "a refused client is never revived";
        EXPECT_EQ(fresh->state(), ConnectionState::Uninitialized);
        for (const auto& m : refused.collect(50ms)) EXPECT_NE(m.id(), 75);
        for (const auto& m : silent.collect(50ms)) EXPECT_NE(m.id(), 75);
        // The stored weekend results are empty after every kind of reset.
        EXPECT_TRUE(c.srv->weekend.weekendResults->results.empty());
    }
}

TEST(WeekendReset, TheWeatherRuleIsSearchedAndWrittenBackOnlyWhileActive) {
    struct Case {
        const char* rule;  // nullptr: no file
        bool found, aborted, rewritten;
        bool eachTryLogged = false;
    } cases[] = {
        {nullptr, false, false, false},
        {R"({"isActive": false, "withLogging": false})", false, false, false},
        {R"({"isActive": true, "withLogging": false})", true, false, true},
        {R"({"isActive": true, "withLogging": false, "abortSimulationsAfterMs": 30, "raceTempMin": 90})", false, true,
         true},
        {R"({"isActive": true, "abortSimulationsAfterMs": 30, "raceTempMin": 90})", false, true, true},
        {R"({"isActive": true, "withLogging": true, "abortSimulationsAfterMs": 30, "raceTempMin": 90})", false, true,
         true, true},
    };
    for (const Case& k : cases) {
        InProcessServer::Options options = weekendOptions();
        // With no rule the file is not written at all, and the checks below expect the server not
        // to create one.
        if (k.rule) options.cfgFiles["weatherRules.json"] = k.rule;
        LogCapture log;
        InProcessServer srv(options);
        // Wait for the background writer so both the log and a rewritten rule file are complete
        // before they are checked.
        backgroundWriter().waitUntilIdle();
        const std::string label = k.rule ? k.rule : "no file";
        EXPECT_EQ(log.contains(L"Found weather obeying the rules in"), k.found) << label;
        EXPECT_EQ(log.contains(L"Tried to apply weather rules for"), k.aborted) << label;
        // One line for the search, however many tries it took, unless the
        // rules ask for the tries to be logged.
        if (k.eachTryLogged) {
            EXPECT_GT(log.count(L"Reset time to friday night"), 1) << label;
        } else {
            EXPECT_EQ(log.count(L"Reset time to friday night"), 1) << label;
        }
        if (k.aborted) {
            EXPECT_TRUE(log.contains(L"tries. Consider increasing")) << label;
        }
        if (!k.rule) {
            EXPECT_FALSE(fs::exists(srv.folder() / "cfg" / "weatherRules.json"));
            continue;
        }
        const std::string text = narrowFile(srv.folder() / "cfg" / "weatherRules.json");
        // The record writes every key back; the file the test wrote is 8-bit.
        EXPECT_EQ(text.find("\"raceRainChanges\"") != std::string::npos, k.rewritten) << label;
    }
}

TEST(WeekendReset, AnEmptyServerWithDumpsStoresAndDumpsOneResultAndStartsTheCarIdsOver) {
    struct Case {
        bool dumps;
        size_t stored, newFiles;
    } cases[] = {{true, 1, 1}, {false, 0, 0}};
    for (const Case& k : cases) {
        // Only the dumpLeaderboards setting differs between the two cases; the dump count below
        // follows it.
        InProcessServer srv(weekendOptions(k.dumps ? R"({"dumpLeaderboards": 1})" : R"({"dumpLeaderboards": 0})"));
        const size_t before = resultFiles(srv).size();
        // A next car id and a reservation that the reset must both put back.
        RaceServerTestAccess::weekend(srv.server()).nextCarId = 1005;
        RaceServerTestAccess::weekend(srv.server()).carReservations.push_back({L"123", 1003, 7, 1, false});
        // Past the second, so that the new dump gets a name of its own.
        std::this_thread::sleep_for(1100ms);
        srv->setTrackAndResetWeekend(L"");
        EXPECT_EQ(srv->weekend.weekendResults->results.size(), k.stored);
        EXPECT_EQ(resultFiles(srv).size() - before, k.newFiles);
        // Whatever the next car id was before the reset, it starts over at 1000.
        EXPECT_EQ(srv->weekend.nextCarId, 1000);
        EXPECT_TRUE(srv->weekend.carReservations.empty());
    }
}

TEST(WeekendReset, TheCurrentCopiesHideTheSecretsAndAreForTheOwnerOnly) {
    InProcessServer::Options options = weekendOptions(
        R"({"password": "drivers-secret", "spectatorPassword": "", "adminPassword": "admin-secret"})");
    // A member with a secret value in the configuration, next to the two passwords in the
    // settings.
    options.configurationMembers = R"("cpSecret": "cp-secret")";
    InProcessServer srv(options);
    backgroundWriter().waitUntilIdle();
    for (const char* name : {"configuration.txt", "event.txt", "settings.txt", "entrylist.txt", "eventRules.txt"}) {
        const fs::path path = srv.folder() / "cfg" / "current" / name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << name;
        // Each copy may be read and written only by its owner.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
        const std::string text = narrowFile(path);
        // Every secret in this test contains "secret", so any value left unmasked in any copy
        // would match.
        EXPECT_EQ(text.find("secret"), std::string::npos) << name;
    }
    const std::string settings = narrowFile(srv.folder() / "cfg" / "current" / "settings.txt");
    // A non-empty password is written as eight asterisks, while the empty spectator password stays
    // empty.
    EXPECT_NE(settings.find("\"password\": \"********\""), std::string::npos);
    EXPECT_NE(settings.find("\"spectatorPassword\": \"\""), std::string::npos);
    EXPECT_NE(narrowFile(srv.folder() / "cfg" / "current" / "configuration.txt").find("\"cpSecret\": \"********\""),
              std::string::npos);
}

}  // namespace

// A rule file that a host breaks while the server runs: the next weekend
// keeps what the file said before, with a line, and the broken file is left
// as the host wrote it (never written back over).
TEST(WeekendReset, ARuleFileThatWentBadKeepsTheLastGoodRules) {
    InProcessServer::Options options = weekendOptions();
    options.cfgFiles["eventRules.json"] = R"({"mandatoryPitstopCount": 2})";
    options.cfgFiles["assistRules.json"] = R"({"disableIdealLine": 1})";
    options.cfgFiles["weatherRules.json"] =
        R"({"isActive": true, "abortSimulationsAfterMs": 30, "raceTempMin": 90})";
    InProcessServer srv(options);
    backgroundWriter().waitUntilIdle();
    ASSERT_EQ(srv->weekend.season.events.front().race.eventRules.mandatoryPitstopCount, 2);
    // Setting disableIdealLine to 1 in the file shows up as showIdealLine 0.
    ASSERT_EQ(srv->weekend.season.assistRules.showIdealLine, 0);

    // A trailing comma makes this JSON invalid, and the same text is written into all three rule
    // files.
    const std::string broken = R"({"mandatoryPitstopCount": 0,})";
    for (const char* name : {"eventRules.json", "assistRules.json", "weatherRules.json"}) {
        std::FILE* f = std::fopen((srv.folder() / "cfg" / name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(broken.data(), 1, broken.size(), f);
        std::fclose(f);
    }
    LogCapture log;
    // The reset changes the track, which means the rule files are read again.
    srv->setTrackAndResetWeekend(L"spa");
    backgroundWriter().waitUntilIdle();

    EXPECT_EQ(srv->weekend.trackInfo.track, L"spa");
    // The values loaded at start-up are still there even though the files were unreadable.
    EXPECT_EQ(srv->weekend.season.events.front().race.eventRules.mandatoryPitstopCount, 2);
    EXPECT_EQ(srv->weekend.season.assistRules.showIdealLine, 0);
    EXPECT_TRUE(log.contains(L"Tried to apply weather rules for")) << "the weather rules still apply";
    for (const wchar_t* line : {L"cfg/eventRules.json could not be read, the event rules of the last weekend are kept",
                                L"cfg/assistRules.json could not be read, the assist rules of the last weekend are kept",
                                L"cfg/weatherRules.json could not be read, the weather rules of the last weekend are "
                                L"kept"})
        EXPECT_EQ(log.count(line), 1) << std::string(line, line + wcslen(line)).c_str();
    for (const char* name : {"eventRules.json", "assistRules.json", "weatherRules.json"}) {
        std::ifstream in(srv.folder() / "cfg" / name, std::ios::binary);
        // The files are compared byte for byte as written, with no narrowing, so any rewrite by
        // the server would show.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, broken) << name;
    }
}
