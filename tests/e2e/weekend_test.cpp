// A race weekend on the real bvlServer, watched by two scripted drivers
// that drive their cars around the lap the whole time: a practice, a
// qualifying and a race of one minute each, with no overtime and a second
// of aftercare, then the wrap to the first session. Each driver reads the
// session messages from their byte tables and dates them in its own clock.
// A client that has answered no ping has, for the server, a clock that
// started at its handshake, and every time in its messages is in that clock;
// the driver learns it from what it reads (see Driver::clientTime).
// Afterwards the test reads, for both drivers, the phases that the session
// states announced, the weather status after each of them, the
// leaderboards, the session results after each session, the grid after
// qualifying, and the result files under results/.
// A second, short test follows one lap from its relay (59) to the
// leaderboard (54) of both drivers.
// The weekend takes over three minutes: ctest COST 240, so it starts first.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/result_names.h"
#include "tests/support/server_process.h"
#include "tests/support/session_wire.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gamewire::Bytes;
using gamewire::Phase;
using gamewire::Reader;
using gamewire::Writer;

constexpr uint8_t kAccepted = 11, kCarUpdate = 30, kSplit = 32, kLap = 33, kLocation = 50;
constexpr uint8_t kSplitRelay = 58, kLapRelay = 59, kInitDataRefresh = 75;
constexpr uint8_t kPractice = 0, kQualifying = 4, kRace = 10;
constexpr uint8_t kOnTrack = 1;
constexpr uint8_t kGt4CarModel = 50;

constexpr char kShortWeekend[] = R"({
  "track": "monza", "metaData": "loop weekend", "preRaceWaitingTimeSeconds": 5, "sessionOverTimeSeconds": 0,
  "postQualySeconds": 1, "postRaceSeconds": 1, "weatherRandomness": 0,
  "sessions": [
    {"hourOfDay": 10, "dayOfWeekend": 1, "timeMultiplier": 1, "sessionType": "P", "sessionDurationMinutes": 1},
    {"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "Q", "sessionDurationMinutes": 1},
    {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R", "sessionDurationMinutes": 1}]})";
// Formation type 3: the green flag falls a second after the leader reaches
// the drawn trigger point.
constexpr char kSettings[] = R"({"serverName": "Loop Weekend", "carGroup": "GT4", "dumpLeaderboards": 1,
  "dumpEntryList": 1, "formationLapType": 3})";

double localMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One TCP message as a driver received it, with the local time it was read.
struct Stamped {
    Bytes bytes;
    double at = 0;
    uint8_t id() const { return bytes.empty() ? 0 : bytes[0]; }
};

// A scripted driver: its client, its admission and the car it drives.
struct Driver {
    Driver(const ServerProcess& server, std::wstring playerId, std::wstring first, std::wstring last,
           int32_t raceNumber)
        : client(server.tcpPort(), server.udpPort()),
          playerId(std::move(playerId)),
          first(std::move(first)),
          last(std::move(last)),
          raceNumber(raceNumber) {}

    // The client's clock as the server sees it. Every message read gives a
    // lower bound: the acceptance (11) comes after the clock's 0, and a
    // session state that starts a session after its start time (its waiting
    // end + 1 ms), however late it was read; the largest bound is the
    // closest. So the clock is never ahead, and behind by the shortest delay
    // with which any of them was read.
    double clientTime(double local) const { return local + ahead; }
    void learnClock(const Bytes& message, double readAt) {
        if (!message.empty() && message[0] == kAccepted) ahead = std::max(ahead, -readAt);
        if (const auto state = gamewire::parseSessionState(message); state && state->phases[0].isSet)
            ahead = std::max(ahead, state->phases[0].endTime + 1.0 - readAt);
    }

    ScriptedGameClient client;
    std::wstring playerId, first, last;
    int32_t raceNumber;
    double ahead = -1e300;
    uint16_t connectionId = 0;
    uint16_t carId = 0;
    // Every TCP message in arrival order.
    std::vector<Stamped> tcp;
    size_t read = 0;
    uint8_t sequence = 0;
    float spline = 0.3f;
};

struct Announced {
    size_t position = 0;  // in the driver's TCP messages
    gamewire::SessionStateMessage state;
    Phase phase = Phase::Undefined;
};

using SessionKey = std::tuple<int, int, Phase>;  // index, type, phase

std::string describe(const std::vector<SessionKey>& keys) {
    std::string text;
    for (const auto& [index, type, phase] : keys)
        text += std::to_string(index) + "/" + std::to_string(type) + "/" + gamewire::phaseName(phase) + " ";
    return text;
}

// UTF-16LE text of the ASCII range as 8-bit text, from the first brace.
std::string narrowFile(const fs::path& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
    const size_t brace = text.find('{');
    return brace == std::string::npos ? std::string() : text.substr(brace);
}

class ShortWeekend : public ::testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Options options;
        options.cfgFiles["event.json"] = event;
        options.cfgFiles["settings.json"] = settings;
        server = std::make_unique<ServerProcess>(options);
        ASSERT_TRUE(server->start()) << server->log();
        a = std::make_unique<Driver>(*server, L"S76561198000000011", L"Ada", L"Arnoux", 11);
        b = std::make_unique<Driver>(*server, L"S76561198000000022", L"Ben", L"Boutsen", 22);
        admit(*a);
        admit(*b);
    }

    void admit(Driver& d) {
        gamewire::HandshakeRequest request;
        request.driver.playerID = d.playerId;
        request.driver.firstName = d.first;
        request.driver.lastName = d.last;
        request.car.raceNumber = d.raceNumber;
        request.car.carModelType = kGt4CarModel;
        ASSERT_TRUE(d.client.connect());
        ASSERT_TRUE(d.client.sendHandshake(request));
        ASSERT_TRUE(waitUntil([&] { return pump(d), !d.tcp.empty(); }, 10s)) << server->log();
        // The head of message 11: udp port, update rate, connection id, car id.
        Reader r(d.tcp.front().bytes);
        ASSERT_EQ(r.u8(), kAccepted) << server->log();
        r.u16();
        r.u8();
        d.connectionId = r.u16();
        const int32_t carId = r.i32();
        ASSERT_TRUE(r.ok());
        ASSERT_GE(carId, 1001);
        d.carId = static_cast<uint16_t>(carId);
        ASSERT_TRUE(d.client.associate(d.connectionId));
        ASSERT_TRUE(server->waitForLine("Associated: connId " + std::to_string(d.connectionId) + ",", 10s))
            << server->log();
        ASSERT_TRUE(d.client.sendFrame(Writer().u8(kLocation).u16(d.carId).u8(kOnTrack).take()));
    }

    // Reads what arrived and keeps the TCP messages with their time.
    void pump(Driver& d) {
        const auto& all = d.client.collect(0ms);
        const double now = localMs();
        for (; d.read < all.size(); ++d.read) {
            if (all[d.read].overUdp) continue;
            d.tcp.push_back({all[d.read].bytes, now});
            d.learnClock(all[d.read].bytes, now);
        }
    }

    // One car update: on track at 180 km/h, a little further round the lap.
    void drive(Driver& d) {
        d.spline += 0.005f;
        if (d.spline >= 1.0f) d.spline -= 1.0f;
        ++d.sequence;
        const auto timestamp = static_cast<uint32_t>(d.clientTime(localMs()));
        Writer w;
        w.u8(kCarUpdate).u16(d.connectionId).u16(d.carId).u8(d.sequence).u32(timestamp);
        for (float v : {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 50.0f, 0.0f, 0.0f}) w.f32(v);  // velocity last
        for (int i = 0; i < 6; ++i) w.u8(0);
        w.u16(0).u8(0).u8(0).u8(0).f32(d.spline);
        for (int i = 0; i < 5; ++i) w.u8(0);
        w.i16(0);
        d.client.sendDatagram(w.take());
    }

    // Both cars drive and both clients are read until the condition holds.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (Driver* d : {a.get(), b.get()}) {
                drive(*d);
                pump(*d);
            }
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(30ms);
        }
    }

    // The phase that a session state announced: the phase when it was read,
    // give or take the few ms by which the driver's clock may be behind. A
    // state read late may name the next phase already; the order below
    // still holds, as every phase lasts far longer than a read is late.
    Phase announcedPhase(const Driver& d, const gamewire::SessionStateMessage& state, double readAt) const {
        return state.phaseAt(d.clientTime(readAt) + 50.0);
    }

    std::vector<Announced> announced(const Driver& d) const {
        std::vector<Announced> out;
        for (size_t i = 0; i < d.tcp.size(); ++i) {
            if (d.tcp[i].id() != gamewire::kSessionStateUpdate) continue;
            const auto state = gamewire::parseSessionState(d.tcp[i].bytes);
            EXPECT_TRUE(state) << "a session state that does not parse at " << i;
            if (state) out.push_back({i, *state, announcedPhase(d, *state, d.tcp[i].at)});
        }
        return out;
    }

    // The last session state's session, and its phase now.
    std::optional<SessionKey> now(const Driver& d) const {
        for (auto it = d.tcp.rbegin(); it != d.tcp.rend(); ++it) {
            if (it->id() != gamewire::kSessionStateUpdate) continue;
            const auto state = gamewire::parseSessionState(it->bytes);
            if (!state) return std::nullopt;
            return SessionKey{state->sessionIndex, state->session.sessionType,
                              state->phaseAt(d.clientTime(localMs()))};
        }
        return std::nullopt;
    }

    bool isIn(const Driver& d, int index, Phase phase) const {
        const auto key = now(d);
        return key && std::get<0>(*key) == index && std::get<2>(*key) == phase;
    }

    size_t countOf(const Driver& d, uint8_t id) const {
        return static_cast<size_t>(std::count_if(d.tcp.begin(), d.tcp.end(), [&](const Stamped& m) { return m.id() == id; }));
    }

    // The driver's car line in the first leaderboard after a position that
    // shows the lap; nothing when none came in time.
    std::optional<gamewire::LeaderboardLine> lineWithLap(Driver& reader, size_t from, uint16_t carId,
                                                         int32_t lapTime) {
        std::optional<gamewire::LeaderboardLine> found;
        runUntil(
            [&] {
                for (size_t i = from; i < reader.tcp.size() && !found; ++i) {
                    if (reader.tcp[i].id() != gamewire::kLeaderboardUpdate) continue;
                    const auto board = gamewire::parseLeaderboard(reader.tcp[i].bytes);
                    if (!board) continue;
                    for (const auto& line : board->lines)
                        if (line.carId == carId && line.lastLap == lapTime) found = line;
                }
                return found.has_value();
            },
            10s);
        return found;
    }

    // A timed lap: its first split opens it (the other driver sees the
    // relay), the lap closes it; the other driver sees 59, and then both see
    // the lap in a leaderboard.
    void lap(Driver& d, Driver& other, int32_t lapTime) {
        const size_t splits = countOf(other, kSplitRelay);
        ASSERT_TRUE(d.client.sendFrame(
            Writer().u8(kSplit).i32(lapTime / 3).u8(0).i32(static_cast<int32_t>(d.clientTime(localMs()))).u16(0).take()));
        ASSERT_TRUE(runUntil([&] { return countOf(other, kSplitRelay) > splits; }, 10s)) << server->log();

        const size_t fromD = d.tcp.size(), fromOther = other.tcp.size();
        ASSERT_TRUE(d.client.sendFrame(
            Writer().u8(kLap).i32(lapTime).i32(static_cast<int32_t>(d.clientTime(localMs()))).u8(30).u16(0).u8(0).take()));
        size_t relayAt = 0;
        ASSERT_TRUE(runUntil(
            [&] {
                for (size_t i = fromOther; i < other.tcp.size(); ++i)
                    if (other.tcp[i].id() == kLapRelay) return relayAt = i, true;
                return false;
            },
            10s))
            << server->log();
        Reader relay(other.tcp[relayAt].bytes);
        relay.u8();
        EXPECT_EQ(relay.u16(), d.carId);
        EXPECT_EQ(relay.i32(), lapTime);
        for (auto [reader, from] : {std::pair{&other, relayAt + 1}, std::pair{&d, fromD}}) {
            const auto line = lineWithLap(*reader, from, d.carId, lapTime);
            ASSERT_TRUE(line) << "no leaderboard with the lap of car " << d.carId << "\n" << server->log();
            EXPECT_GE(line->lapCount, 1);
        }
    }

    // The weekend's files; a fixture of other weekends sets its own in its
    // constructor.
    const char* event = kShortWeekend;
    const char* settings = kSettings;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<Driver> a, b;
};

TEST_F(ShortWeekend, RunsPracticeQualifyingAndRaceWithTheirMessagesAndDumpsAndWrapsToItsFirstSession) {
    ASSERT_TRUE(runUntil([&] { return isIn(*a, 0, Phase::Session); }, 30s)) << server->log();
    lap(*a, *b, 110000);

    // Qualifying: Ben is the faster, so he starts from the front.
    ASSERT_TRUE(runUntil([&] { return isIn(*a, 1, Phase::Session); }, 100s)) << server->log();
    lap(*a, *b, 100000);
    lap(*b, *a, 95000);

    // The race: the leader's laps bring the formation and the green flag.
    ASSERT_TRUE(runUntil([&] { return isIn(*a, 2, Phase::Session); }, 120s)) << server->log();
    lap(*b, *a, 120000);

    // The weekend wraps to practice, which starts again with the cars on.
    ASSERT_TRUE(runUntil([&] { return isIn(*a, 0, Phase::PreSession) && isIn(*b, 0, Phase::PreSession); }, 100s))
        << server->log();
    runUntil([] { return false; }, 1500ms);

    const std::vector<SessionKey> weekend = {
        {0, kPractice, Phase::PreSession},      {0, kPractice, Phase::Session},
        {0, kPractice, Phase::SessionCompleted}, {1, kQualifying, Phase::WaitingForDrivers},
        {1, kQualifying, Phase::PreSession},    {1, kQualifying, Phase::Session},
        {1, kQualifying, Phase::SessionCompleted}, {2, kRace, Phase::WaitingForDrivers},
        {2, kRace, Phase::PreSession},          {2, kRace, Phase::Formation},
        {2, kRace, Phase::DoubleFile},          {2, kRace, Phase::Session},
        {2, kRace, Phase::SessionCompleted},    {0, kPractice, Phase::WaitingForDrivers},
        {0, kPractice, Phase::PreSession}};

    for (Driver* d : {a.get(), b.get()}) {
        SCOPED_TRACE("car " + std::to_string(d->carId));
        const std::vector<Announced> states = announced(*d);

        // The phases in weekend order. Ben came in during the first
        // pre-session, after its session state had gone out.
        std::vector<SessionKey> order;
        for (const Announced& s : states) {
            const SessionKey key{s.state.sessionIndex, s.state.session.sessionType, s.phase};
            if (order.empty() || order.back() != key) order.push_back(key);
        }
        const std::vector<SessionKey> expected(weekend.begin() + (d == b.get() ? 1 : 0), weekend.end());
        EXPECT_EQ(describe(order), describe(expected));

        // A session state only for a change: a new session, new phase
        // times, or the next phase, so a state that repeats the one before
        // comes when one of its phase ends has passed since (give or take
        // how late either was read).
        std::string timeline;
        for (size_t i = 0; i < states.size(); ++i) {
            timeline += std::to_string(i) + ": at " + std::to_string(d->clientTime(d->tcp[states[i].position].at)) + " " +
                        std::to_string(states[i].state.sessionIndex) + " " + gamewire::phaseName(states[i].phase) +
                        " ends";
            for (const auto& end : states[i].state.phases)
                timeline += end.isSet ? " " + std::to_string(end.endTime) : std::string(" -");
            timeline += "\n";
        }
        for (size_t i = 1; i < states.size(); ++i) {
            if (d->tcp[states[i].position].bytes != d->tcp[states[i - 1].position].bytes) continue;
            const double from = d->clientTime(d->tcp[states[i - 1].position].at) - 300.0;
            const double to = d->clientTime(d->tcp[states[i].position].at) + 300.0;
            const bool phaseEnded = std::any_of(states[i].state.phases.begin(), states[i].state.phases.end(),
                                                [&](const gamewire::PhaseEnd& end) {
                                                    return end.isSet && end.endTime > from && end.endTime <= to;
                                                });
            EXPECT_TRUE(phaseEnded) << "session state " << i << " repeats the one before\n" << timeline;
        }

        // Every session state is followed by a weather status before the next one.
        for (size_t i = 0; i < states.size(); ++i) {
            const size_t end = i + 1 < states.size() ? states[i + 1].position : d->tcp.size();
            bool weather = false;
            for (size_t j = states[i].position + 1; j < end && !weather; ++j)
                weather = d->tcp[j].id() == gamewire::kWeatherStatusUpdate;
            EXPECT_TRUE(weather) << "no weather status after session state " << i << " ("
                                 << gamewire::phaseName(states[i].phase) << ")";
        }

        // Leaderboards parse whole, and none repeats the one before.
        const Bytes* previous = nullptr;
        for (const Stamped& m : d->tcp) {
            if (m.id() != gamewire::kLeaderboardUpdate) continue;
            EXPECT_TRUE(gamewire::parseLeaderboard(m.bytes)) << "a leaderboard that does not parse";
            if (previous) {
                EXPECT_NE(*previous, m.bytes) << "a leaderboard sent without a change";
            }
            previous = &m.bytes;
        }

        // Where a session's phases were announced.
        const auto firstOf = [&](int index, Phase phase, size_t from = 0) {
            for (const Announced& s : states)
                if (s.position >= from && s.state.sessionIndex == index && s.phase == phase) return s.position;
            return d->tcp.size();
        };
        const size_t practiceRuns = firstOf(0, Phase::Session);
        const size_t qualifyingWaits = firstOf(1, Phase::WaitingForDrivers);
        const size_t qualifyingRuns = firstOf(1, Phase::Session);
        const size_t raceWaits = firstOf(2, Phase::WaitingForDrivers);
        const size_t raceRuns = firstOf(2, Phase::Session);
        const size_t practiceAgain = firstOf(0, Phase::WaitingForDrivers, raceRuns);
        ASSERT_LT(practiceAgain, d->tcp.size());

        // Session results after each session, with the sessions so far, and
        // the empty ones of the new weekend before it starts.
        std::vector<size_t> resultsAt;
        std::vector<std::vector<gamewire::SessionResult>> results;
        for (size_t i = 0; i < d->tcp.size(); ++i) {
            if (d->tcp[i].id() != gamewire::kSessionResults) continue;
            const auto parsed = gamewire::parseSessionResults(d->tcp[i].bytes);
            ASSERT_TRUE(parsed) << "session results that do not parse";
            resultsAt.push_back(i);
            results.push_back(*parsed);
        }
        ASSERT_EQ(results.size(), 4u);
        const std::vector<std::pair<size_t, size_t>> windows = {
            {practiceRuns, qualifyingWaits}, {qualifyingRuns, raceWaits}, {raceRuns, practiceAgain}, {raceRuns, practiceAgain}};
        const std::vector<uint8_t> types = {kPractice, kQualifying, kRace};
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_GT(resultsAt[k], windows[k].first) << "results " << k;
            EXPECT_LT(resultsAt[k], windows[k].second) << "results " << k;
            const size_t count = k < 3 ? k + 1 : 0;
            ASSERT_EQ(results[k].size(), count);
            for (size_t s = 0; s < count; ++s) EXPECT_EQ(results[k][s].session.sessionType, types[s]);
        }
        const gamewire::Leaderboard& practice = results[2][0].leaderboard;
        const gamewire::Leaderboard& qualifying = results[2][1].leaderboard;
        const gamewire::Leaderboard& race = results[2][2].leaderboard;
        EXPECT_EQ(practice.bestLap, 110000);
        EXPECT_EQ(qualifying.carOrder(), (std::vector<uint16_t>{b->carId, a->carId}));
        ASSERT_EQ(qualifying.lines.size(), 2u);
        EXPECT_EQ(qualifying.lines[0].bestLap, 95000);
        EXPECT_EQ(qualifying.lines[1].bestLap, 100000);
        EXPECT_EQ(qualifying.type, 0) << "qualifying is ordered by best lap";
        EXPECT_EQ(race.type, 1) << "the race is in race order";
        EXPECT_EQ(race.carOrder(), (std::vector<uint16_t>{b->carId, a->carId})) << "Ben has the race's only lap";
        for (const auto& line : qualifying.lines) {
            ASSERT_EQ(line.drivers.size(), 1u);
            const Driver& owner = line.carId == a->carId ? *a : *b;
            EXPECT_EQ(line.drivers[0].playerId, owner.playerId);
            EXPECT_EQ(line.drivers[0].firstName, owner.first);
            EXPECT_EQ(line.raceNumber, owner.raceNumber);
        }

        // One grid, after qualifying and before its results: the
        // qualifying order with the best laps.
        std::vector<size_t> gridAt;
        for (size_t i = 0; i < d->tcp.size(); ++i)
            if (d->tcp[i].id() == gamewire::kGridPositions) gridAt.push_back(i);
        ASSERT_EQ(gridAt.size(), 1u);
        EXPECT_GT(gridAt[0], qualifyingRuns);
        EXPECT_LT(gridAt[0], resultsAt[1]);
        const auto grid = gamewire::parseGridPositions(d->tcp[gridAt[0]].bytes);
        ASSERT_TRUE(grid);
        ASSERT_EQ(grid->size(), 2u);
        EXPECT_EQ((*grid)[0].carId, b->carId);
        EXPECT_EQ((*grid)[0].bestLap, 95000);
        EXPECT_EQ((*grid)[1].carId, a->carId);
        EXPECT_EQ((*grid)[1].bestLap, 100000);

        // The clients stay on, so the track stays: no welcome refresh.
        EXPECT_EQ(countOf(*d, kInitDataRefresh), 0u);
    }
    EXPECT_EQ(server->count("Session changed: Race -> Practice"), 1);
    EXPECT_GE(server->count("Resetting race weekend"), 1);
    EXPECT_EQ(server->count("Session over, waiting 1 postQualySeconds"), 1);
    EXPECT_EQ(server->count("Session over, waiting 1 postRaceSeconds"), 1);

    // The result files: one per session, named by date, time and short
    // session type, and the entry list after qualifying. (The start-up reset
    // of the empty server dumps an empty practice too.)
    const fs::path folder = server->folder().path() / "results";
    int sessions[3] = {0, 0, 0}, entryLists = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const std::string kind = resultFileKind(name).value_or("");
        EXPECT_TRUE(kind == "FP" || kind == "Q" || kind == "R" || kind == "entrylist");
        rapidjson::Document doc;
        doc.Parse(narrowFile(entry.path()).c_str());
        ASSERT_FALSE(doc.HasParseError());
        ASSERT_TRUE(doc.IsObject());
        if (name.find("_entrylist") != std::string::npos) {
            ++entryLists;
            ASSERT_TRUE(doc.HasMember("entries") && doc["entries"].IsArray());
            const auto& entries = doc["entries"];
            ASSERT_EQ(entries.Size(), 2u);
            std::vector<std::pair<int, std::string>> byGrid;
            for (const auto& item : entries.GetArray()) {
                ASSERT_TRUE(item["drivers"].IsArray() && item["drivers"].Size() == 1u);
                byGrid.emplace_back(item["defaultGridPosition"].GetInt(), item["drivers"][0]["playerID"].GetString());
                EXPECT_TRUE(item["raceNumber"].GetInt() == 11 || item["raceNumber"].GetInt() == 22);
            }
            std::sort(byGrid.begin(), byGrid.end());
            EXPECT_EQ(byGrid[0].second, "S76561198000000022") << "Ben is first on the grid";
            EXPECT_EQ(byGrid[1].second, "S76561198000000011");
            // As an entry list's slots, counted from 1: read back, pole is pole again.
            EXPECT_EQ(byGrid[0].first, 1);
            EXPECT_EQ(byGrid[1].first, 2);
            EXPECT_EQ(doc["forceEntryList"].GetInt(), 0);
            continue;
        }
        for (const char* key : {"sessionType", "trackName", "sessionIndex", "raceWeekendIndex", "metaData",
                                "serverName", "sessionResult", "laps", "penalties", "post_race_penalties"})
            ASSERT_TRUE(doc.HasMember(key)) << key;
        const std::string type = doc["sessionType"].GetString();
        const auto& laps = doc["laps"];
        ASSERT_TRUE(laps.IsArray());
        if (type == "FP" && laps.Empty()) continue;  // the start-up dump
        EXPECT_STREQ(doc["trackName"].GetString(), "monza");
        EXPECT_STREQ(doc["serverName"].GetString(), "Loop Weekend");
        EXPECT_STREQ(doc["metaData"].GetString(), "loop weekend");
        EXPECT_EQ(doc["raceWeekendIndex"].GetInt(), 0);
        const auto& lines = doc["sessionResult"]["leaderBoardLines"];
        ASSERT_TRUE(lines.IsArray());
        ASSERT_EQ(lines.Size(), 2u);
        std::vector<std::pair<int, int>> lapList;
        for (const auto& lap : laps.GetArray()) {
            lapList.emplace_back(lap["carId"].GetInt(), lap["laptime"].GetInt());
            EXPECT_TRUE(lap["isValidForBest"].GetBool());
        }
        const int carA = a->carId, carB = b->carId;
        if (type == "FP") {
            ++sessions[0];
            EXPECT_EQ(doc["sessionIndex"].GetInt(), 0);
            EXPECT_EQ(lapList, (std::vector<std::pair<int, int>>{{carA, 110000}}));
        } else if (type == "Q") {
            ++sessions[1];
            EXPECT_EQ(doc["sessionIndex"].GetInt(), 1);
            EXPECT_EQ(lapList, (std::vector<std::pair<int, int>>{{carA, 100000}, {carB, 95000}}));
            EXPECT_EQ(lines[0]["car"]["carId"].GetInt(), carB);
            EXPECT_EQ(lines[0]["timing"]["bestLap"].GetInt(), 95000);
            EXPECT_EQ(lines[1]["car"]["carId"].GetInt(), carA);
            EXPECT_STREQ(lines[0]["currentDriver"]["playerId"].GetString(), "S76561198000000022");
        } else if (type == "R") {
            ++sessions[2];
            EXPECT_EQ(doc["sessionIndex"].GetInt(), 2);
            EXPECT_EQ(lapList, (std::vector<std::pair<int, int>>{{carB, 120000}}));
            EXPECT_EQ(doc["sessionResult"]["type"].GetInt(), 1);
            EXPECT_EQ(lines[0]["car"]["carId"].GetInt(), carB);
        } else {
            ADD_FAILURE() << "unexpected session type " << type;
        }
    }
    EXPECT_EQ(sessions[0], 1);
    EXPECT_EQ(sessions[1], 1);
    EXPECT_EQ(sessions[2], 1);
    EXPECT_EQ(entryLists, 1);
}

TEST_F(ShortWeekend, ALapIsRelayedAndThenShownInTheLeaderboardOfBothClients) {
    ASSERT_TRUE(runUntil([&] { return isIn(*a, 0, Phase::Session); }, 30s)) << server->log();
    const size_t fromA = a->tcp.size(), fromB = b->tcp.size();
    lap(*a, *b, 104321);

    // Ben: the relay (car, lap time, fuel, time, flags), and only after it a
    // leaderboard with the lap: Ada's line, one lap, her best.
    size_t relayAt = b->tcp.size();
    for (size_t i = fromB; i < b->tcp.size() && relayAt == b->tcp.size(); ++i)
        if (b->tcp[i].id() == kLapRelay) relayAt = i;
    ASSERT_LT(relayAt, b->tcp.size());
    Reader relay(b->tcp[relayAt].bytes);
    relay.u8();
    EXPECT_EQ(relay.u16(), a->carId);
    EXPECT_EQ(relay.i32(), 104321);
    EXPECT_EQ(relay.u8(), 30);
    relay.i32();
    EXPECT_EQ(relay.u16(), 0);
    EXPECT_TRUE(relay.ok());
    EXPECT_EQ(relay.remaining(), 0u);
    const auto showsLap = [&](const Stamped& m) {
        const auto board = gamewire::parseLeaderboard(m.bytes);
        if (!board) return false;
        for (const auto& line : board->lines)
            if (line.carId == a->carId && line.lapCount == 1 && line.bestLap == 104321 && line.lastLap == 104321)
                return board->bestLap == 104321 && board->lines.front().carId == a->carId;
        return false;
    };
    for (size_t i = fromB; i < relayAt; ++i)
        EXPECT_FALSE(b->tcp[i].id() == gamewire::kLeaderboardUpdate && showsLap(b->tcp[i]))
            << "the leaderboard showed the lap before its relay";
    for (auto [d, from] : {std::pair{b.get(), relayAt + 1}, std::pair{a.get(), fromA}}) {
        const auto it = std::find_if(d->tcp.begin() + static_cast<std::ptrdiff_t>(from), d->tcp.end(),
                                     [&](const Stamped& m) { return m.id() == gamewire::kLeaderboardUpdate && showsLap(m); });
        EXPECT_NE(it, d->tcp.end()) << "car " << d->carId << " saw no leaderboard with the lap";
    }
    EXPECT_EQ(countOf(*a, kLapRelay), 0u) << "the driver gets no relay of his own lap";
}

// A practice and a long race that never ends by itself: the administrator
// skips the practice, the race goes green and three laps are driven; then
// the race is cut short, by a stop signal or by both drivers leaving.
constexpr char kPracticeAndLongRace[] = R"({
  "track": "monza", "preRaceWaitingTimeSeconds": 5, "sessionOverTimeSeconds": 0, "postRaceSeconds": 1,
  "weatherRandomness": 0,
  "sessions": [
    {"hourOfDay": 10, "dayOfWeekend": 1, "timeMultiplier": 1, "sessionType": "P", "sessionDurationMinutes": 10},
    {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R", "sessionDurationMinutes": 30}]})";
constexpr char kAdminSettings[] = R"({"serverName": "Cut Short", "carGroup": "GT4", "dumpLeaderboards": 1,
  "formationLapType": 3, "adminPassword": "pitwall"})";

enum class CutShort { StopSignal, DriversLeave };

class RaceCutShort : public ShortWeekend, public ::testing::WithParamInterface<CutShort> {
protected:
    RaceCutShort() {
        event = kPracticeAndLongRace;
        settings = kAdminSettings;
    }
};

TEST_P(RaceCutShort, LeavesTheRaceWithItsLapsAndDriversInAFileMarkedUnfinished) {
    ASSERT_TRUE(runUntil([&] { return isIn(*a, 0, Phase::Session); }, 30s)) << server->log();
    for (const wchar_t* line : {L"/admin pitwall", L"/next"}) ASSERT_TRUE(a->client.sendFrame(gamewire::chatRequest(line)));
    ASSERT_TRUE(runUntil([&] { return isIn(*a, 1, Phase::Session); }, 60s)) << server->log();
    lap(*a, *b, 101000);
    lap(*b, *a, 102000);
    lap(*a, *b, 103000);
    if (HasFatalFailure()) return;

    if (GetParam() == CutShort::StopSignal) {
        server->process().sendSignal(SIGTERM);
        ASSERT_TRUE(server->process().waitForExit(20s));
        ASSERT_TRUE(server->process().exited());
        EXPECT_EQ(server->process().exitCode(), 0);
    } else {
        a->client.closeTcp();
        b->client.closeTcp();
        ASSERT_TRUE(server->waitForLine("No drivers around, resetting session", 10s)) << server->log();
        ASSERT_TRUE(server->waitForLine("Session changed: Race -> Practice", 10s)) << server->log();
        server->process().sendSignal(SIGTERM);
        ASSERT_TRUE(server->process().waitForExit(20s));
    }

    // Named in the log (and so on the console) before the weekend resets.
    const auto lines = server->logLines();
    const auto named = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Unfinished session (") != std::string::npos;
    });
    ASSERT_NE(named, lines.end()) << server->log();
    const auto reset = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Resetting race weekend") != std::string::npos;
    });
    if (GetParam() == CutShort::DriversLeave) {
        ASSERT_NE(reset, lines.end()) << server->log();
        EXPECT_LT(named - lines.begin(), reset - lines.begin()) << "the file came after the reset";
    } else {
        EXPECT_EQ(reset, lines.end()) << "a stop resets nothing";
    }

    std::vector<std::string> unfinished;
    for (const auto& entry : fs::directory_iterator(server->folder().path() / "results")) {
        const std::string name = entry.path().filename().string();
        const std::string kind = resultFileKind(name).value_or("");
        EXPECT_NE(withoutDumpCounter(kind), "FP_unfinished") << "the practice had no laps";
        if (kind != "R_unfinished") continue;
        unfinished.push_back(name);
        EXPECT_NE(named->find("results/" + name), std::string::npos) << *named;
        rapidjson::Document doc;
        doc.Parse(narrowFile(entry.path()).c_str());
        ASSERT_TRUE(!doc.HasParseError() && doc.IsObject()) << name;
        EXPECT_STREQ(doc["sessionType"].GetString(), "R");
        EXPECT_EQ(doc["sessionIndex"].GetInt(), 1);
        std::vector<std::pair<int, int>> lapList;
        for (const auto& lap : doc["laps"].GetArray()) lapList.emplace_back(lap["carId"].GetInt(), lap["laptime"].GetInt());
        const int carA = a->carId, carB = b->carId;
        EXPECT_EQ(lapList, (std::vector<std::pair<int, int>>{{carA, 101000}, {carB, 102000}, {carA, 103000}}));
        const auto& board = doc["sessionResult"]["leaderBoardLines"];
        ASSERT_TRUE(board.IsArray());
        std::vector<std::string> names;
        for (const auto& line : board.GetArray())
            for (const auto& driver : line["car"]["drivers"].GetArray()) names.push_back(driver["lastName"].GetString());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"Arnoux", "Boutsen"}));
    }
    EXPECT_EQ(unfinished.size(), 1u) << server->log();
}

INSTANTIATE_TEST_SUITE_P(EachWay, RaceCutShort, ::testing::Values(CutShort::StopSignal, CutShort::DriversLeave),
                         [](const ::testing::TestParamInfo<CutShort>& info) {
                             return info.param == CutShort::StopSignal ? "StopSignal" : "DriversLeave";
                         });

}  // namespace
