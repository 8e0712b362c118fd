// The load generator: how the server's 3 ms step stands with a full grid.
//
// For each client count it starts the server in a temporary folder (the
// measuring build, which is the real server plus a hook that keeps a
// histogram of its step times), admits that many scripted racing clients
// on loopback, lets them race for a warm-up and then for the measured
// window, and reads the step times, the server's CPU and resident memory,
// the relay delays the clients saw, the late-step lines of its log and
// whether every lap, split and chat line arrived. Then the same clients
// send the same car updates to the relay floor (a plain sendto loop, in a
// process of its own) for the same window, so that the server's relay is
// a ratio to the floor in one run. Last, the full grid races again with
// the abuse mix beside it.
//
//   bv_load_generator [--seconds S] [--warmup S] [--counts 10,30,60,110]
//                     [--abuse-seconds S] [--no-abuse] [--server PATH]
//   bv_load_generator --soak [--laps 700] [--lap-ms 2000] [--soak-clients 110]
//                     [--team-cars 10] [--stint-laps 30] [--no-abuse] [--server PATH]
//
// The soak runs a whole weekend instead, the race long enough for the laps
// a car (see runSoak).
//
// It is built in CI and never run there; measure with a Release build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/abuse_mix.h"
#include "bench/load/race_monitor.h"
#include "bench/load/racing_fleet.h"
#include "bench/load/relay_floor.h"
#include "bench/load/socket_events.h"
#include "core/platform/net.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_lobby_backend.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

#ifndef BV_STEP_TIMES_SERVER
#define BV_STEP_TIMES_SERVER "bvlServer"
#endif

namespace {

using namespace std::chrono_literals;
using load::Clock;
using load::Histogram;

constexpr double kPeriodMicros = 3000.0;
constexpr int kStepBuckets = 20000;

struct Options {
    int seconds = 60;
    int warmup = 5;
    std::vector<int> counts{10, 30, 60, 110};
    int abuseSeconds = -1;  // -1: the same as seconds
    bool abuse = true;
    std::string server = BV_STEP_TIMES_SERVER;
};

// The server's step histogram as the measuring build last wrote it.
struct StepTimes {
    Histogram histogram{kStepBuckets};  // wall-clock
    Histogram cpu{kStepBuckets};        // the step thread's CPU time
    Histogram gaps{kStepBuckets};       // from one step's start to the next's
    uint64_t steps = 0;
    bool ok = false;
};

StepTimes readStepTimes(const std::filesystem::path& file) {
    StepTimes times;
    std::ifstream in(file);
    std::string word;
    uint64_t steps = 0, max = 0, cpuMax = 0, gapMax = 0;
    if (!(in >> word >> steps >> word >> max >> word >> cpuMax >> word >> gapMax)) return times;
    int64_t micros;
    uint64_t wall, cpu, gap;
    while (in >> micros >> wall >> cpu >> gap) {
        if (micros < 0 || micros >= kStepBuckets) continue;
        times.histogram.counts()[static_cast<size_t>(micros)] = wall;
        times.cpu.counts()[static_cast<size_t>(micros)] = cpu;
        times.gaps.counts()[static_cast<size_t>(micros)] = gap;
    }
    times.histogram.recount();
    times.cpu.recount();
    times.gaps.recount();
    times.steps = steps;
    times.ok = true;
    return times;
}

// The steps between two snapshots.
Histogram stepsBetween(const Histogram& before, const Histogram& after) {
    Histogram window(kStepBuckets);
    for (size_t i = 0; i < window.counts().size(); ++i)
        window.counts()[i] = after.counts()[i] - std::min(after.counts()[i], before.counts()[i]);
    window.recount();
    return window;
}

struct Row {
    std::string name;
    int clients = 0;
    int admitted = 0;
    Histogram steps{kStepBuckets};
    Histogram stepCpu{kStepBuckets};
    Histogram stepGaps{kStepBuckets};
    double cpuPercent = 0;
    double rssStart = 0, rssEnd = 0, rssMax = 0;
    load::FleetStats fleet;
    int lateLines = 0;
    int accepted = 0;  // connections the server took in during the window
    int maxOwnLoad = 0;
    double averageOwnLoad = 0;
    std::string extra;
};

struct FloorRow {
    int clients = 0;
    Histogram delay{100000};
    double cpuPercent = 0;
    double rss = 0;
    std::string rounds;
};

const char kEventJson[] =
    R"({"track": "nurburgring_24h", "preRaceWaitingTimeSeconds": 10,
        "sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 600}]})";
const char kSettingsJson[] = R"({"serverName": "Load Bench", "maxCarSlots": 110})";

ServerProcess::Options serverOptions(const Options& options) {
    ServerProcess::Options server;
    server.cfgFiles["event.json"] = kEventJson;
    server.cfgFiles["settings.json"] = kSettingsJson;
    server.configurationMembers = "\"maxConnections\": 255";
    server.program = options.server;
    return server;
}

// Runs the fleet through the window in one-second slices, sampling the
// process's memory after each.
void raceWindow(load::RacingFleet& fleet, int pid, int seconds, Row& row) {
    const load::ProcessUsage first = load::processUsage(pid);
    row.rssStart = row.rssMax = first.residentMiB;
    const auto started = Clock::now();
    for (int s = 0; s < seconds; ++s) {
        fleet.run(1s, true);
        const load::ProcessUsage now = load::processUsage(pid);
        row.rssMax = std::max(row.rssMax, now.residentMiB);
        row.rssEnd = now.residentMiB;
    }
    const load::ProcessUsage last = load::processUsage(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    row.cpuPercent = 100.0 * (last.cpuSeconds - first.cpuSeconds) / wall;
}

std::optional<Row> measureServer(const Options& options, int clients, int seconds, bool abuse) {
    Row row;
    row.clients = clients;
    row.name = abuse ? "abuse" : "race";
    ServerProcess server(serverOptions(options));
    if (!server.start()) {
        std::fprintf(stderr, "server did not start:\n%s\n", server.log().c_str());
        return std::nullopt;
    }
    load::AbuseOptions abuseOptions;
    abuseOptions.tcpPort = server.tcpPort();
    abuseOptions.udpPort = server.udpPort();
    // With the abuse the stalled readers and the storm drivers fill the grid.
    const int racing = abuse ? clients - abuseOptions.stalledReaders - abuseOptions.stormDrivers : clients;
    load::RacingFleet fleet({false, server.tcpPort(), server.udpPort()}, racing, 1234u + clients);
    fleet.admit(30s);
    row.admitted = fleet.admitted();
    std::unique_ptr<load::AbuseMix> mix;
    if (abuse) {
        mix = std::make_unique<load::AbuseMix>(abuseOptions);
        mix->start();
    }
    fleet.run(std::chrono::seconds(options.warmup), true);

    const auto stepsFile = server.folder() / "step_times.txt";
    const StepTimes before = readStepTimes(stepsFile);
    const int lateBefore = server.count("Server was running late");
    const int acceptedBefore = server.count("New connection received");
    fleet.resetStats();
    raceWindow(fleet, server.process().pid(), seconds, row);
    std::this_thread::sleep_for(300ms);  // one more histogram write
    const StepTimes after = readStepTimes(stepsFile);
    row.lateLines = server.count("Server was running late") - lateBefore;
    row.accepted = server.count("New connection received") - acceptedBefore;
    const load::FleetStats window = fleet.stats();
    // Relays of the window's last laps and chat lines still on their way.
    fleet.run(3s, false);
    row.fleet = window;
    row.fleet.lapRelays = fleet.stats().lapRelays;
    row.fleet.splitRelays = fleet.stats().splitRelays;
    row.fleet.chatLines = fleet.stats().chatLines;
    row.maxOwnLoad = window.maxLoadPercent;
    row.averageOwnLoad = window.pings ? window.averageLoadSum / static_cast<double>(window.pings) : 0;
    if (before.ok && after.ok) {
        row.steps = stepsBetween(before.histogram, after.histogram);
        row.stepCpu = stepsBetween(before.cpu, after.cpu);
        row.stepGaps = stepsBetween(before.gaps, after.gaps);
    }
    if (mix) {
        mix->stop();
        const load::AbuseCounts& c = mix->counts();
        std::ostringstream extra;
        extra << "junk connections " << c.junkOpened << " (closed by the server " << c.junkClosedByServer
              << "), junk datagrams " << c.datagrams << " game + " << c.lanDatagrams << " LAN, stalled readers "
              << c.stalledAdmitted << " (dropped by the server: " << server.count("TCP socket error detected")
              << " socket errors logged), storm joins " << c.stormJoins << ", refused " << c.stormRefused
              << ", unanswered " << c.stormFailed;
        row.extra = extra.str();
    }
    if (!after.ok) std::fprintf(stderr, "no step times from %s (not the measuring build?)\n", options.server.c_str());
    return row;
}

std::optional<FloorRow> measureFloor(int clients, int warmup, int seconds, bool batched) {
    FloorRow row;
    row.clients = clients;
    const uint16_t port = freeUdpPort();
    TempDir folder;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    ChildProcess floor(ChildProcess::Options{self,
                                             {batched ? "--serve-batched-floor" : "--serve-floor",
                                              std::to_string(port), std::to_string(warmup + seconds + 2)},
                                             folder.path(),
                                             {},
                                             folder / "floor.out",
                                             folder / "floor.err"});
    std::this_thread::sleep_for(300ms);
    load::RacingFleet fleet({true, 0, port}, clients, 99u + clients);
    fleet.admit(1s);
    fleet.run(std::chrono::seconds(warmup), false);
    fleet.resetStats();
    const load::ProcessUsage first = load::processUsage(floor.pid());
    const auto started = Clock::now();
    fleet.run(std::chrono::seconds(seconds), false);
    const load::ProcessUsage last = load::processUsage(floor.pid());
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    row.cpuPercent = 100.0 * (last.cpuSeconds - first.cpuSeconds) / wall;
    row.rss = last.residentMiB;
    row.delay = fleet.stats().relayDelay;
    floor.waitForExit(10s);
    row.rounds = floor.output();
    while (!row.rounds.empty() && row.rounds.back() == '\n') row.rounds.pop_back();
    return row;
}

double ms(int64_t micros) { return static_cast<double>(micros) / 1000.0; }

void printRow(const Row& row, const FloorRow* floor, const FloorRow* batchedFloor = nullptr) {
    const load::FleetStats& f = row.fleet;
    const Histogram& s = row.steps;
    std::printf("\n== %s, %d clients (%d racing admitted)\n", row.name.c_str(), row.clients, row.admitted);
    std::printf("  step wall time: median %lld us, p99 %lld us (%.1f%% of 3 ms), max %lld us, %llu steps; "
                "server's own load: average %.1f%%, largest 40-step maximum %d%%\n",
                static_cast<long long>(s.quantile(0.5)), static_cast<long long>(s.quantile(0.99)),
                100.0 * static_cast<double>(s.quantile(0.99)) / kPeriodMicros, static_cast<long long>(s.max()),
                static_cast<unsigned long long>(s.count()), row.averageOwnLoad, row.maxOwnLoad);
    const Histogram& c = row.stepCpu;
    std::printf("  step CPU time: median %lld us, p99 %lld us (%.1f%% of 3 ms), max %lld us\n",
                static_cast<long long>(c.quantile(0.5)), static_cast<long long>(c.quantile(0.99)),
                100.0 * static_cast<double>(c.quantile(0.99)) / kPeriodMicros, static_cast<long long>(c.max()));
    const Histogram& g = row.stepGaps;
    std::printf("  step intervals: p1 %lld us, median %lld us, p99 %lld us, max %lld us; connections accepted in "
                "the window: %d\n",
                static_cast<long long>(g.quantile(0.01)), static_cast<long long>(g.quantile(0.5)),
                static_cast<long long>(g.quantile(0.99)), static_cast<long long>(g.max()), row.accepted);
    std::printf("  late-step lines: %d; server CPU %.1f%% of a core; resident memory %.1f MiB at the start, "
                "%.1f at the end, %.1f at most\n",
                row.lateLines, row.cpuPercent, row.rssStart, row.rssEnd, row.rssMax);
    std::printf("  relay delay: p10 %.2f ms, median %.2f ms, p99 %.2f ms, max %.2f ms over %llu records (%llu datagrams, "
                "%llu malformed or of its own car)\n",
                ms(f.relayDelay.quantile(0.1)), ms(f.relayDelay.quantile(0.5)), ms(f.relayDelay.quantile(0.99)),
                ms(f.relayDelay.max()),
                static_cast<unsigned long long>(f.relayDelay.count()),
                static_cast<unsigned long long>(f.relayDatagrams), static_cast<unsigned long long>(f.malformedRelays));
    const uint64_t others = row.admitted > 0 ? static_cast<uint64_t>(row.admitted - 1) : 0;
    std::printf("  laps %llu: relays %llu of %llu; splits %llu: relays %llu of %llu; chat lines %llu: "
                "received %llu of %llu; racing clients closed by the server: %llu\n",
                static_cast<unsigned long long>(f.lapsSent), static_cast<unsigned long long>(f.lapRelays),
                static_cast<unsigned long long>(f.lapsSent * others), static_cast<unsigned long long>(f.splitsSent),
                static_cast<unsigned long long>(f.splitRelays), static_cast<unsigned long long>(f.splitsSent * others),
                static_cast<unsigned long long>(f.chatsSent), static_cast<unsigned long long>(f.chatLines),
                static_cast<unsigned long long>(f.chatsSent * (others + 1)),
                static_cast<unsigned long long>(f.serverClosed));
    std::vector<std::pair<uint64_t, int>> frames;
    for (int id = 0; id < 256; ++id)
        if (f.tcpFrames[static_cast<size_t>(id)]) frames.push_back({f.tcpFrames[static_cast<size_t>(id)], id});
    std::sort(frames.rbegin(), frames.rend());
    std::printf("  TCP messages to the racing clients by id:");
    for (size_t i = 0; i < frames.size() && i < 8; ++i)
        std::printf(" %d: %llu", frames[i].second, static_cast<unsigned long long>(frames[i].first));
    std::printf("\n");
    if (floor) {
        const double ratio = floor->delay.quantile(0.5) > 0 ? static_cast<double>(f.relayDelay.quantile(0.5)) /
                                                                  static_cast<double>(floor->delay.quantile(0.5))
                                                            : 0.0;
        const double ratio99 = floor->delay.quantile(0.99) > 0
                                   ? static_cast<double>(f.relayDelay.quantile(0.99)) /
                                         static_cast<double>(floor->delay.quantile(0.99))
                                   : 0.0;
        std::printf("  floor: relay delay p10 %.2f ms, median %.2f ms, p99 %.2f ms; CPU %.1f%%, resident %.1f MiB; %s\n",
                    ms(floor->delay.quantile(0.1)), ms(floor->delay.quantile(0.5)), ms(floor->delay.quantile(0.99)),
                    floor->cpuPercent, floor->rss,
                    floor->rounds.c_str());
        std::printf("  ratio to the floor: relay delay %.2fx (median), %.2fx (p99); CPU %.1fx\n", ratio, ratio99,
                    floor->cpuPercent > 0 ? row.cpuPercent / floor->cpuPercent : 0.0);
    }
    if (batchedFloor) {
        const FloorRow& b = *batchedFloor;
        std::printf("  batched floor: relay delay p10 %.2f ms, median %.2f ms, p99 %.2f ms; CPU %.1f%%, resident "
                    "%.1f MiB; %s\n",
                    ms(b.delay.quantile(0.1)), ms(b.delay.quantile(0.5)), ms(b.delay.quantile(0.99)), b.cpuPercent,
                    b.rss, b.rounds.c_str());
        std::printf("  ratio to the batched floor: CPU %.2fx\n", b.cpuPercent > 0 ? row.cpuPercent / b.cpuPercent : 0.0);
    }
    if (!row.extra.empty()) std::printf("  abuse: %s\n", row.extra.c_str());
    std::fflush(stdout);
}


// --- The soak: a whole weekend of the full grid, the race at full length ---
//
// A short practice and qualifying, then a race long enough for the given
// laps a car, with laps of a couple of seconds (each car at its own phase),
// a chat line now and then, lap-list requests for the race's laps, and the
// abuse mix through the middle fifth of the race. Per tenth of the race it
// prints the step's CPU time, the late-step lines, the resident memory,
// the leaderboard message and the lap-list answer; at the end, the steps
// around the session's completion and the weekend reset, the dumps' sizes,
// and whether every lap, split and chat line reached every other client.

struct SoakOptions {
    bool on = false;
    int clients = 110;
    int laps = 700;       // a car's laps in the race
    int lapMillis = 2000; // a car's mean lap; each car within +-10 %
    bool abuse = true;
    int teamCars = 10;    // cars of two drivers each, who swap every stintLaps laps
    int stintLaps = 30;
};

// The steps of a window of the step histogram that passed a 3 ms step, and
// the steps the longest one held up.
struct Stall {
    uint64_t lateSteps = 0;
    int64_t longest = 0;
};

Stall stallOf(const Histogram& wall) {
    Stall stall;
    for (size_t i = static_cast<size_t>(kPeriodMicros); i < wall.counts().size(); ++i) stall.lateSteps += wall.counts()[i];
    stall.longest = wall.max();
    return stall;
}

std::string stallText(const Stall& stall) {
    char text[160];
    std::snprintf(text, sizeof text, "%llu steps over 3 ms, the longest %.1f ms (%lld steps of 3 ms)",
                  static_cast<unsigned long long>(stall.lateSteps), static_cast<double>(stall.longest) / 1000.0,
                  static_cast<long long>((stall.longest + 2999) / 3000));
    return text;
}

// The longest stall that the server's late-step lines show from the given
// line of its log on: each step that finds the step before it still running
// logs "running late for N step(s)" with N counting up from 1, so the
// largest N is the number of steps a step held up. Unlike the step
// histogram, it also measures a step of more than 20 ms.
int longestLateRun(const ServerProcess& server, size_t fromLine) {
    const std::string late = "Server was running late for ";
    const std::vector<std::string> lines = server.logLines();
    int longest = 0;
    for (size_t i = fromLine; i < lines.size(); ++i)
        if (const auto at = lines[i].find(late); at != std::string::npos)
            longest = std::max(longest, std::atoi(lines[i].c_str() + at + late.size()));
    return longest;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

// The floods of valid messages beside the abuse mix: ten clients each send
// car-system updates and lap-list requests at about 60 % of what their
// budgets let through, so that none of them is cut off.
constexpr load::Flood kFlood{10, 60, 10};

int runSoak(const Options& options, const SoakOptions& soak) {
    const int raceSeconds = std::max(60, soak.laps * soak.lapMillis / 1000);
    const int raceMinutes = (raceSeconds + 59) / 60;
    std::ostringstream event;
    event << R"({"track": "nurburgring_24h", "preRaceWaitingTimeSeconds": 10, "sessionOverTimeSeconds": 30,
        "postQualySeconds": 5, "postRaceSeconds": 10, "weatherRandomness": 0,
        "sessions": [
        {"hourOfDay": 10, "dayOfWeekend": 1, "timeMultiplier": 1, "sessionType": "P", "sessionDurationMinutes": 1},
        {"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "Q", "sessionDurationMinutes": 1},
        {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R", "sessionDurationMinutes": )"
          << raceMinutes << "}]}";
    // The server registers with a scripted lobby backend, whose join info
    // is the only way to the monitor token; its password keeps it a private
    // server (a public one forces other settings).
    lobbytest::ScriptedLobbyBackend backend;
    ServerProcess::Options serverOpts = serverOptions(options);
    serverOpts.cfgFiles["event.json"] = event.str();
    serverOpts.cfgFiles["settings.json"] =
        R"({"serverName": "Soak Bench", "password": "soak", "maxCarSlots": 110, "dumpLeaderboards": 1,
            "dumpEntryList": 1, "formationLapType": 3})";
    const int teamCars = std::min(soak.teamCars, soak.clients / 2);
    if (teamCars > 0) serverOpts.cfgFiles["entrylist.json"] = load::RacingFleet::entryListJson(teamCars);
    serverOpts.tcpPort = freeTcpAndUdpPort();
    serverOpts.udpPort = freeUdpPort();
    serverOpts.cfgFiles["configuration.json"] =
        "{\"tcpPort\": " + std::to_string(serverOpts.tcpPort) + ", \"udpPort\": " + std::to_string(serverOpts.udpPort) +
        ", " + serverOpts.configurationMembers +
        ", \"registerToLobby\": 1, \"lobbyPrimaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\", "
        "\"lobbySecondaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\", \"lobbyPort_DO_NOT_PUBLISH\": " +
        std::to_string(backend.port()) + "}\n";
    ServerProcess server(serverOpts);
    if (!server.start()) {
        std::fprintf(stderr, "server did not start:\n%s\n", server.log().c_str());
        return 1;
    }
    const int pid = server.process().pid();
    const auto stepsFile = server.folder() / "step_times.txt";
    std::string token;
    if (backend.waitForFrames(0, lobbytest::kConnectedDrivers, 1, 20s)) {
        backend.sendFrame(0, {lobbytest::kRequestJoinInfo});
        if (backend.waitForFrames(0, lobbytest::kJoinInfo, 1, 10s)) {
            const std::vector<lobbytest::Payload> joinInfo = backend.framesWith(0, lobbytest::kJoinInfo);
            lobbytest::FieldReader join(joinInfo.front(), 11);
            token = join.tqon();
        }
    }
    if (token.empty()) std::printf("soak: no monitor token from the lobby backend; no monitor\n");

    load::Pace pace;
    pace.lapMillisMin = soak.lapMillis * 9 / 10;
    pace.lapMillisMax = soak.lapMillis * 11 / 10;
    pace.chatMillisMin = 30000;
    pace.chatMillisMax = 60000;
    pace.lapListsPerSecond = 2;
    pace.teamCars = teamCars;
    pace.stintLaps = soak.stintLaps;
    pace.password = L"soak";
    // The team cars' second drivers are connections of their own, on no car
    // slot of their own.
    const int connections = soak.clients + teamCars;
    load::RacingFleet fleet({false, server.tcpPort(), server.udpPort()}, connections, 4321u, pace);
    fleet.admit(90s);
    std::printf("soak: %d of %d clients admitted (%d cars, %d of them team cars of two drivers who swap every %d "
                "laps); race of %d min (%d laps a car of about %d ms); load average now: %s\n",
                fleet.admitted(), connections, soak.clients, teamCars, soak.stintLaps, raceMinutes, soak.laps,
                soak.lapMillis, loadAverage().c_str());
    std::fflush(stdout);
    std::unique_ptr<load::RaceMonitor> monitor;
    if (!token.empty()) {
        monitor = std::make_unique<load::RaceMonitor>(server.tcpPort(), token, 1000);
        if (!monitor->start()) std::printf("soak: the monitor was not taken in\n");
    }

    // Runs the fleet in one-second slices until the log holds the line (or
    // the time is up); false when it never came.
    const auto raceUntil = [&](const std::string& line, int occurrences, int seconds) {
        for (int s = 0; s < seconds; ++s) {
            if (server.count(line) >= occurrences) return true;
            fleet.run(1s, true);
        }
        return server.count(line) >= occurrences;
    };
    const std::string raceStarts = "-> <session> (Race)";
    if (!raceUntil(raceStarts, 1, 600)) {
        std::fprintf(stderr, "the race never started:\n%s\n", server.log().c_str());
        return 1;
    }
    fleet.setSessionIndex(2);
    fleet.resetStats();
    const double rssStart = load::processUsage(pid).residentMiB;
    std::printf("race started; resident memory %.1f MiB\n\n", rssStart);
    std::printf("| tenth | step CPU p50 / p99 / max us | step wall p99 / max us | late-step lines | memory MiB | "
                "leaderboard bytes | lap-list answer bytes (largest) | laps so far | swaps | monitor leaderboards "
                "(bytes) | load average | abuse and floods |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    std::unique_ptr<load::AbuseMix> mix;
    load::AbuseOptions abuseOptions;
    abuseOptions.tcpPort = server.tcpPort();
    abuseOptions.udpPort = server.udpPort();
    abuseOptions.stalledReaders = 0;  // the grid is full of racing clients
    abuseOptions.stormDrivers = 0;
    const auto raceStart = Clock::now();
    for (int tenth = 1; tenth <= 10; ++tenth) {
        const bool abused = soak.abuse && (tenth == 5 || tenth == 6);
        if (abused && !mix) {
            mix = std::make_unique<load::AbuseMix>(abuseOptions);
            mix->start();
            fleet.setFlood(kFlood);
        } else if (!abused && mix) {
            mix->stop();
            mix.reset();
            fleet.setFlood({});
        }
        const StepTimes before = readStepTimes(stepsFile);
        const int lateBefore = server.count("Server was running late");
        const auto end = raceStart + std::chrono::milliseconds(static_cast<int64_t>(raceSeconds) * 100 * tenth);
        while (Clock::now() < end)
            fleet.run(std::min<std::chrono::milliseconds>(
                          1s, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())),
                      true);
        std::this_thread::sleep_for(300ms);
        const StepTimes after = readStepTimes(stepsFile);
        const Histogram cpu = stepsBetween(before.cpu, after.cpu);
        const Histogram wall = stepsBetween(before.histogram, after.histogram);
        const load::FleetStats& f = fleet.stats();
        const load::MonitorStats m = monitor ? monitor->stats() : load::MonitorStats();
        std::printf("| %d | %lld / %lld / %lld | %lld / %lld | %d | %.1f | %zu | %zu (%zu) | %llu | %llu | %llu (%zu) | "
                    "%s | %s |\n",
                    tenth, static_cast<long long>(cpu.quantile(0.5)), static_cast<long long>(cpu.quantile(0.99)),
                    static_cast<long long>(cpu.max()), static_cast<long long>(wall.quantile(0.99)),
                    static_cast<long long>(wall.max()), server.count("Server was running late") - lateBefore,
                    load::processUsage(pid).residentMiB, f.leaderboardBytes, f.lapListBytes, f.largestLapList,
                    static_cast<unsigned long long>(f.lapsSent), static_cast<unsigned long long>(f.swapsDone),
                    static_cast<unsigned long long>(m.leaderboards), m.leaderboardBytes, loadAverage().c_str(),
                    abused ? "yes" : "");
        std::fflush(stdout);
    }
    if (mix) mix->stop();
    mix.reset();
    fleet.setFlood({});

    // The race's last relays, then the laps that take the cars over the line.
    fleet.run(3s, false);
    const load::FleetStats raced = fleet.stats();
    const StepTimes beforeEnd = readStepTimes(stepsFile);
    const int lateBeforeEnd = server.count("Server was running late");
    const size_t linesBeforeEnd = server.logLines().size();
    const bool completed = raceUntil("Session completed: Race", 1, 300);
    fleet.run(2s, true);
    std::this_thread::sleep_for(300ms);
    const StepTimes afterEnd = readStepTimes(stepsFile);
    const int lateAtEnd = server.count("Server was running late") - lateBeforeEnd;
    const int longestAtEnd = longestLateRun(server, linesBeforeEnd);
    const bool reset = raceUntil("Session aftercare over", 1, 120);
    const StepTimes beforeReset = afterEnd;
    fleet.run(5s, true);
    std::this_thread::sleep_for(300ms);
    const StepTimes afterReset = readStepTimes(stepsFile);

    const uint64_t others = fleet.admitted() > 0 ? static_cast<uint64_t>(fleet.admitted() - 1) : 0;
    std::printf("\nrace: laps %llu: relays %llu of %llu; splits %llu: relays %llu of %llu; chat lines %llu: "
                "received %llu of %llu; lap lists asked %llu, answered %llu; racing clients closed by the server: %llu\n",
                static_cast<unsigned long long>(raced.lapsSent), static_cast<unsigned long long>(raced.lapRelays),
                static_cast<unsigned long long>(raced.lapsSent * others),
                static_cast<unsigned long long>(raced.splitsSent), static_cast<unsigned long long>(raced.splitRelays),
                static_cast<unsigned long long>(raced.splitsSent * others),
                static_cast<unsigned long long>(raced.chatsSent), static_cast<unsigned long long>(raced.chatLines),
                static_cast<unsigned long long>(raced.chatsSent * (others + 1)),
                static_cast<unsigned long long>(raced.lapListsAsked),
                static_cast<unsigned long long>(raced.lapListAnswers),
                static_cast<unsigned long long>(raced.serverClosed));
    std::printf("leaderboard message: %zu bytes at the end, %zu at most; lap-list answer: %zu bytes at most\n",
                raced.leaderboardBytes, raced.largestLeaderboard, raced.largestLapList);
    std::printf("driver swaps: %llu asked, %llu done, %llu failed, %llu taken over by the teammate; flood messages "
                "%llu\n",
                static_cast<unsigned long long>(raced.swapsAsked), static_cast<unsigned long long>(raced.swapsDone),
                static_cast<unsigned long long>(raced.swapsFailed),
                static_cast<unsigned long long>(raced.swapsTakenOver),
                static_cast<unsigned long long>(raced.floodMessages));
    if (monitor) {
        const load::MonitorStats m = monitor->stats();
        std::printf("monitor: %llu messages, %llu leaderboards (%zu bytes at most, %d entries, %lld laps of the "
                    "leading car), %llu real-time updates (%d cars), %llu that did not parse, %s\n",
                    static_cast<unsigned long long>(m.messages), static_cast<unsigned long long>(m.leaderboards),
                    m.largestLeaderboard, m.leaderboardEntries, static_cast<long long>(m.largestLapCount),
                    static_cast<unsigned long long>(m.realtimeUpdates), m.realtimeCars,
                    static_cast<unsigned long long>(m.unparsed),
                    m.closedByServer ? "closed by the server" : "still connected");
    }
    std::printf("memory: %.1f MiB at the race start, %.1f MiB now\n", rssStart, load::processUsage(pid).residentMiB);
    if (!completed) std::printf("the race did not complete in 5 minutes after its time\n");
    std::printf("from the race's end to 2 s after its completion (results, dumps, grid): %s; late-step lines %d, "
                "the longest stall by them %d steps; by the step's CPU time: %s\n",
                stallText(stallOf(stepsBetween(beforeEnd.histogram, afterEnd.histogram))).c_str(), lateAtEnd,
                longestAtEnd, stallText(stallOf(stepsBetween(beforeEnd.cpu, afterEnd.cpu))).c_str());
    if (reset)
        std::printf("aftercare's end and the weekend reset: %s; by the step's CPU time: %s\n",
                    stallText(stallOf(stepsBetween(beforeReset.histogram, afterReset.histogram))).c_str(),
                    stallText(stallOf(stepsBetween(beforeReset.cpu, afterReset.cpu))).c_str());
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(server.folder() / "results", ignored))
        std::printf("dump %s: %llu bytes\n", entry.path().filename().string().c_str(),
                    static_cast<unsigned long long>(entry.file_size(ignored)));
    std::fflush(stdout);
    return 0;
}

bool parse(int argc, char** argv, Options& options, SoakOptions& soak) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            options.seconds = std::atoi(argv[++i]);
        } else if (arg == "--warmup" && hasValue) {
            options.warmup = std::atoi(argv[++i]);
        } else if (arg == "--abuse-seconds" && hasValue) {
            options.abuseSeconds = std::atoi(argv[++i]);
        } else if (arg == "--no-abuse") {
            options.abuse = false;
            soak.abuse = false;
        } else if (arg == "--soak") {
            soak.on = true;
        } else if (arg == "--laps" && hasValue) {
            soak.laps = std::atoi(argv[++i]);
        } else if (arg == "--lap-ms" && hasValue) {
            soak.lapMillis = std::atoi(argv[++i]);
        } else if (arg == "--soak-clients" && hasValue) {
            soak.clients = std::atoi(argv[++i]);
        } else if (arg == "--team-cars" && hasValue) {
            soak.teamCars = std::atoi(argv[++i]);
        } else if (arg == "--stint-laps" && hasValue) {
            soak.stintLaps = std::atoi(argv[++i]);
        } else if (arg == "--server" && hasValue) {
            options.server = argv[++i];
        } else if (arg == "--counts" && hasValue) {
            options.counts.clear();
            std::istringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');) options.counts.push_back(std::atoi(n.c_str()));
        } else {
            return false;
        }
    }
    return options.seconds > 0 && options.warmup >= 0 && soak.laps > 0 && soak.lapMillis >= 500 &&
           soak.clients > 0 && soak.clients <= 110 && soak.teamCars >= 0 && soak.stintLaps > 0;
}

}  // namespace

int main(int argc, char** argv) {
    net::startup();
    if (argc == 4 && (std::string(argv[1]) == "--serve-floor" || std::string(argv[1]) == "--serve-batched-floor"))
        return load::runRelayFloor(static_cast<uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                                   std::string(argv[1]) == "--serve-batched-floor");

    Options options;
    SoakOptions soak;
    if (!parse(argc, argv, options, soak)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--warmup S] [--counts 10,30,60,110] [--abuse-seconds S] "
                     "[--no-abuse] [--server PATH]\n"
                     "       %s --soak [--laps 700] [--lap-ms 2000] [--soak-clients 110] [--team-cars 10] [--stint-laps 30]\n"
                     "          [--no-abuse] [--server PATH]\n",
                     argv[0], argv[0]);
        return 2;
    }
    if (soak.on) return runSoak(options, soak);
    std::printf("server: %s; window %d s after %d s of warm-up; %u cores, load average now: ", options.server.c_str(),
                options.seconds, options.warmup, std::thread::hardware_concurrency());
    std::ifstream loadavg("/proc/loadavg");
    std::string line;
    std::getline(loadavg, line);
    std::printf("%s\n", line.c_str());

    for (const int clients : options.counts) {
        const auto row = measureServer(options, clients, options.seconds, false);
        if (!row) return 1;
        const auto floor = measureFloor(clients, 1, options.seconds, false);
        const auto batchedFloor = measureFloor(clients, 1, options.seconds, true);
        printRow(*row, floor ? &*floor : nullptr, batchedFloor ? &*batchedFloor : nullptr);
    }
    if (options.abuse) {
        const int seconds = options.abuseSeconds > 0 ? options.abuseSeconds : options.seconds;
        const auto row = measureServer(options, 110, seconds, true);
        if (!row) return 1;
        printRow(*row, nullptr);
    }
    std::ifstream after("/proc/loadavg");
    std::getline(after, line);
    std::printf("\nload average at the end: %s\n", line.c_str());
    return 0;
}
