// What a session leaves on disk survives what happens around the real
// bvlServer:
// - a stop signal sent the moment the session results go out leaves the
//   session dump and the entry-list dump whole on disk, and exit code 0;
// - a practice whose last driver leaves right after it completed, so that
//   the empty-server reset dumps in the same second, keeps the completed
//   session's dump with its lap beside the reset's;
// - a burst of "/manual entrylist" commands gives every reply a file of its
//   own, and every one of them (the last above all) reaches the disk;
// - a burst far past what the file writer holds is answered "not saved" for
//   what it refuses, and every "saved" reply still names a file on disk;
// - a session's result written while the results folder is full, read-only
//   or out of descriptors reaches the disk within seconds of room coming
//   back, and no try meanwhile makes a file there;
// - SIGKILL at random moments of entry-list bursts, the server restarted
//   each time, leaves every file said saved on disk and whole, and no
//   temporary file past the next start;
// - a result file of an earlier run with the same second in its name is
//   never replaced;
// - the log stops short of filling its disk, and a file-size limit never
//   ends the process; both are said, and the log goes on once it can.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dump_text.h"
#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/joined_player.h"
#include "tests/support/result_names.h"
#include "tests/support/server_process.h"
#include "tests/support/stopped_thread.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using gamewire::Writer;

constexpr uint8_t kSplit = 32, kLap = 33;

constexpr char kAdminSettings[] = R"({"serverName": "Dump Check", "adminPassword": "pitwall", "dumpLeaderboards": 1,
  "dumpEntryList": 1})";

std::string eventWith(const char* sessionType) {
    return std::string(R"({"track": "monza", "sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1,
        "sessionType": ")") +
           sessionType + R"(", "sessionDurationMinutes": 10}]})";
}

// The dumps under results/ by file name, each parsed; a file that does not
// parse fails the test.
std::map<std::string, rapidjson::Document> readDumps(const ServerProcess& server) {
    std::map<std::string, rapidjson::Document> dumps;
    for (const auto& entry : fs::directory_iterator(server.folder().path() / "results")) {
        const std::string name = entry.path().filename().string();
        rapidjson::Document& doc = dumps[name];
        doc.Parse(readDump(entry.path()).c_str());
        EXPECT_FALSE(doc.HasParseError() || !doc.IsObject()) << name << " is not a whole JSON object";
    }
    return dumps;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every name with a counter has the plain name of its second beside it.
void expectCountedNamesFollowThePlainOne(const std::map<std::string, rapidjson::Document>& dumps) {
    for (const auto& [name, doc] : dumps) {
        const std::string kind = resultFileKind(name).value_or("");
        const std::string plainKind = withoutDumpCounter(kind);
        if (kind == plainKind || plainKind.find("CP") != std::string::npos) continue;
        const std::string plain = name.substr(0, 14) + plainKind;
        EXPECT_TRUE(dumps.count(plain + ".json")) << name << " has no plain sibling";
        const int n = std::stoi(kind.substr(plainKind.size() + 1));
        EXPECT_GE(n, 2) << name;
        if (n > 2) {
            EXPECT_TRUE(dumps.count(plain + "_" + std::to_string(n - 1) + ".json")) << name;
        }
    }
}

void sendChat(JoinedPlayer& player, const std::wstring& text) {
    ASSERT_TRUE(player.client->sendFrame(gamewire::chatRequest(text)));
}

// Waits for the next chat line to this client whose text starts with the
// prefix; its text, or empty.
std::wstring waitForReply(JoinedPlayer& player, const std::wstring& prefix, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto message = player.client->waitFor(gamewire::kChatMessage, 100ms);
        if (!message) continue;
        const auto line = gamewire::parseChatLine(message->bytes);
        if (line && line->text.rfind(prefix, 0) == 0) return line->text;
    }
    return {};
}

void becomeAdmin(JoinedPlayer& player) {
    sendChat(player, L"/admin pitwall");
    ASSERT_EQ(waitForReply(player, L"You are now", 5s), L"You are now server admin");
}

// A server of one session of the type with the administrator settings.
ServerProcess::Options adminServerOptions(const char* sessionType) {
    ServerProcess::Options options;
    options.cfgFiles["event.json"] = eventWith(sessionType);
    options.cfgFiles["settings.json"] = kAdminSettings;
    return options;
}

// Starts the server and joins a driver who logs in as its administrator.
void startAndJoinAsAdmin(ServerProcess& server, JoinedPlayer& player) {
    ASSERT_TRUE(server.start()) << server.log();
    joinPlayer(server, player, {});
    if (::testing::Test::HasFatalFailure()) return;
    becomeAdmin(player);
}

// Stops the server with SIGTERM; its exit code, or -1 (a failure) when it
// is still running after the wait.
int stopWithSigterm(ServerProcess& server, std::chrono::milliseconds wait = 10s) {
    server.process().sendSignal(SIGTERM);
    if (server.process().waitForExit(wait)) return server.process().exitCode();
    ADD_FAILURE() << "the server did not stop within " << wait.count() << " ms";
    return -1;
}

std::string signalName(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGALRM: return "SIGALRM";
        default: return "?";
    }
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, SentAsTheResultsGoOutLeavesTheSessionAndEntryListDumpsWholeAndExitsWithZero) {
    const int signal = GetParam();
    ServerProcess server(adminServerOptions("Q"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;

    sendChat(player, L"/next");
    ASSERT_TRUE(waitUntil([&] { return server.count("Send session results to") > 0; }, 10s, 1ms)) << server.log();
    server.process().sendSignal(signal);
    ASSERT_TRUE(server.process().waitForExit(10s));
    ASSERT_TRUE(server.process().exited()) << "ended by signal " << server.process().terminationSignal();
    EXPECT_EQ(server.process().exitCode(), 0);
    EXPECT_EQ(server.count("Stopping on " + signalName(signal) + ":"), 1) << server.log();

    // The start-up reset of the empty server dumps a qualifying without
    // lines; the completed one holds the driver's line.
    const auto dumps = readDumps(server);
    int qualifying = 0, entryLists = 0;
    for (const auto& [name, doc] : dumps) {
        if (name.find("_Q") != std::string::npos) {
            ASSERT_TRUE(doc.HasMember("sessionResult") && doc["sessionResult"].HasMember("leaderBoardLines")) << name;
            const auto& lines = doc["sessionResult"]["leaderBoardLines"];
            ASSERT_TRUE(lines.IsArray()) << name;
            qualifying += lines.Size() == 1u;
        }
        if (endsWith(name, "_entrylist.json")) {
            ++entryLists;
            ASSERT_TRUE(doc.HasMember("entries") && doc["entries"].IsArray()) << name;
            EXPECT_EQ(doc["entries"].Size(), 1u) << name;
        }
    }
    EXPECT_EQ(qualifying, 1) << "the completed session's dump is missing";
    EXPECT_EQ(entryLists, 1) << "the entry-list dump is missing";
}

INSTANTIATE_TEST_SUITE_P(EachStopSignal, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM),
                         [](const ::testing::TestParamInfo<int>& info) { return signalName(info.param); });

TEST(EmptyServerReset, InTheSecondThePracticeCompletedKeepsThatSessionsDumpWithItsLap) {
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;

    // A split opens the lap that the lap message then closes.
    ASSERT_TRUE(player.client->sendFrame(Writer().u8(kSplit).i32(31000).u8(0).i32(60000).u16(0).take()));
    ASSERT_TRUE(player.client->sendFrame(Writer().u8(kLap).i32(93000).i32(93000).u8(30).u16(0).u8(0).take()));
    ASSERT_TRUE(server.waitForLine("lap closed (93000)", 5s)) << server.log();
    sendChat(player, L"/next");
    // The driver leaves as soon as the practice is over.
    ASSERT_TRUE(waitUntil([&] { return server.count("Session aftercare over") > 0; }, 10s, 1ms)) << server.log();
    player.client->closeTcp();
    ASSERT_TRUE(server.waitForLine("No drivers around, resetting session", 10s)) << server.log();
    const long resetAt = server.timeOf("No drivers around, resetting session");
    const long completedAt = server.timeOf("Session completed: ");
    ASSERT_GE(completedAt, 0);
    ASSERT_TRUE(waitUntil([&] { return std::distance(fs::directory_iterator(server.folder().path() / "results"),
                                                     fs::directory_iterator{}) >= 3; },
                          10s))
        << "the start-up dump, the completed practice and the reset";
    server.process().sendSignal(SIGTERM);  // every queued file written
    ASSERT_TRUE(server.process().waitForExit(10s));

    const auto dumps = readDumps(server);
    std::vector<std::string> practices, withTheLap;
    for (const auto& [name, doc] : dumps) {
        if (name.find("_FP") == std::string::npos) continue;
        practices.push_back(name);
        if (!doc.IsObject() || !doc.HasMember("laps") || !doc["laps"].IsArray()) continue;
        for (const auto& lap : doc["laps"].GetArray())
            if (lap.HasMember("laptime") && lap["laptime"].GetInt() == 93000) withTheLap.push_back(name);
    }
    EXPECT_EQ(practices.size(), 3u) << "start-up, completed practice, reset; the reset came "
                                    << resetAt - completedAt << " ms after the completion";
    EXPECT_EQ(withTheLap.size(), 1u) << "the completed practice's dump with its lap is gone\n" << server.log();
    expectCountedNamesFollowThePlainOne(dumps);
    std::printf("the reset came %ld ms after the completion; practice dumps:", resetAt - completedAt);
    for (const std::string& name : practices) std::printf(" %s", name.c_str());
    std::printf("\n");
}

TEST(EntryListBurst, EveryCommandGetsAFileOfItsOwnAndTheLastReachesTheDisk) {
    constexpr int kCommands = 400;
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;

    for (int i = 0; i < kCommands; ++i) sendChat(player, L"/manual entrylist");
    std::vector<std::string> replies;
    for (int i = 0; i < kCommands; ++i) {
        const std::wstring reply = waitForReply(player, L"Saved entry list to ", 10s);
        ASSERT_FALSE(reply.empty()) << "reply " << i << " missing";
        const std::wstring path = reply.substr(std::wcslen(L"Saved entry list to "));
        replies.emplace_back(path.begin(), path.end());  // ASCII
    }
    EXPECT_EQ(std::set<std::string>(replies.begin(), replies.end()).size(), replies.size())
        << "two replies named the same file";
    const fs::path last = server.folder().path() / replies.back();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(last); }, 60s)) << replies.back() << " never reached the disk";

    EXPECT_EQ(stopWithSigterm(server, 60s), 0);
    const auto dumps = readDumps(server);
    for (const std::string& reply : replies) {
        const auto found = dumps.find(fs::path(reply).filename().string());
        ASSERT_NE(found, dumps.end()) << reply << " is not on disk";
        ASSERT_TRUE(found->second.IsObject() && found->second.HasMember("entries")) << reply;
        EXPECT_EQ(found->second["entries"].Size(), 1u) << reply;
    }
    expectCountedNamesFollowThePlainOne(dumps);
}

// The resident memory of a process in KiB (VmRSS), -1 when unreadable.
long residentKiB(int pid) {
    FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!status) return -1;
    long kib = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}

// "/next" ends a practice once it runs: in its pre-session the command is
// overtaken by the session's start.
void nextOnceThePracticeRuns(ServerProcess& server, JoinedPlayer& admin) {
    ASSERT_TRUE(server.waitForLine("-> <session> (Practice)", 20s)) << server.log();
    sendChat(admin, L"/next");
}

// Joins the administrator and as many more drivers as make the cars, each
// from an address of its own, as the drivers of a server without password
// come.
void startWithCars(ServerProcess& server, std::vector<JoinedPlayer>& players, int cars) {
    ASSERT_TRUE(server.start()) << server.log();
    players.resize(cars);
    for (int i = 0; i < cars; ++i) {
        gamewire::HandshakeRequest request;
        request.driver.playerID = L"S7656119000000010" + std::to_wstring(i);
        request.driver.firstName = L"Driver";
        request.driver.lastName = L"Number " + std::to_wstring(i);
        request.car.raceNumber = 10 + i;
        joinPlayer(server, players[i], request, ("127.0.30." + std::to_string(i + 1)).c_str());
        if (::testing::Test::HasFatalFailure()) return;
    }
    becomeAdmin(players[0]);
}

// Sends the commands and reads one reply per command; the file names of
// the "saved" replies, and the count of "not saved" ones.
void burstOfEntryListCommands(JoinedPlayer& admin, int commands, std::vector<std::string>& saved, int& notSaved,
                              std::wstring& whyNot, const std::function<void()>& whileWaiting = {}) {
    const std::wstring savedPrefix = L"Saved entry list to ", notSavedPrefix = L"Entry list not saved: ";
    for (int i = 0; i < commands; ++i) sendChat(admin, L"/manual entrylist");
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (static_cast<int>(saved.size()) + notSaved < commands && std::chrono::steady_clock::now() < end) {
        if (whileWaiting) whileWaiting();
        const auto message = admin.client->waitFor(gamewire::kChatMessage, 100ms);
        if (!message) continue;
        const auto line = gamewire::parseChatLine(message->bytes);
        if (!line) continue;
        if (line->text.rfind(savedPrefix, 0) == 0) {
            const std::wstring path = line->text.substr(savedPrefix.size());
            saved.emplace_back(path.begin(), path.end());  // ASCII
        } else if (line->text.rfind(notSavedPrefix, 0) == 0) {
            ++notSaved;
            whyNot = line->text;
        }
    }
    ASSERT_EQ(static_cast<int>(saved.size()) + notSaved, commands) << "replies missing";
}

TEST(EntryListBurst, PastWhatTheWriterHoldsTheRefusedAreSaidNotSavedAndEverySavedReplyIsOnDisk) {
    // Each dump of 9 cars is some 20 KiB; the writer holds 2 MiB of them.
    // How far a running writer falls behind depends on how fast the machine
    // and its disk are, so the server's file writer is held stopped for the
    // burst (the rest of the server runs on) and let go after it.
    constexpr int kCommands = 400, kCars = 9;
    ServerProcess server(adminServerOptions("P"));
    std::vector<JoinedPlayer> players;
    startWithCars(server, players, kCars);
    if (HasFatalFailure()) return;

    StoppedThread writer;
    std::string why;
    if (!writer.stop(server.process().pid(), "file writer", why))
        GTEST_SKIP() << "the server's file writer cannot be held here: " << why;
    std::vector<std::string> saved;
    int notSaved = 0;
    std::wstring whyNot;
    // The refusals are answered at once; a "saved" reply only once its file
    // is on disk, so none comes before the writer goes on.
    const auto burstStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point start{};
    size_t savedWhileHeld = 0;
    burstOfEntryListCommands(players[0], kCommands, saved, notSaved, whyNot, [&] {
        if (start != std::chrono::steady_clock::time_point{} ||
            (notSaved == 0 && std::chrono::steady_clock::now() - burstStart < 30s) ||
            std::chrono::steady_clock::now() - burstStart < 3s)
            return;
        savedWhileHeld = saved.size();
        EXPECT_TRUE(server.waitForLine("File writer is behind with ", 10s))
            << "the log does not say dumps were not written";
        writer.resume();
        start = std::chrono::steady_clock::now();
    });
    if (HasFatalFailure()) return;
    EXPECT_EQ(savedWhileHeld, 0u) << "a \"saved\" reply came before its file could be on disk";
    EXPECT_GT(saved.size(), 0u) << "nothing was taken while the writer had room";
    EXPECT_GT(notSaved, 0) << "all " << kCommands << " dumps of " << kCars << " cars were said saved";
    EXPECT_EQ(whyNot.rfind(L"Entry list not saved: the file writer is behind with ", 0), 0u)
        << std::string(whyNot.begin(), whyNot.end());

    // Every saved reply's file is on disk, and parses.
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(saved.begin(), saved.end(),
                           [&](const std::string& name) { return fs::exists(server.folder().path() / name); });
    }, 15s)) << "saved entry lists never reached the disk";
    std::printf("%d commands: %zu saved, %d not saved; the saved files on disk %.1f s after the writer went on\n",
                static_cast<int>(saved.size()) + notSaved, saved.size(), notSaved,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    for (const std::string& name : saved) {
        rapidjson::Document doc;
        doc.Parse(readDump(server.folder().path() / name).c_str());
        ASSERT_TRUE(!doc.HasParseError() && doc.IsObject() && doc.HasMember("entries")) << name;
        EXPECT_EQ(doc["entries"].Size(), static_cast<unsigned>(kCars)) << name;
    }
    EXPECT_EQ(std::set<std::string>(saved.begin(), saved.end()).size(), saved.size());
    EXPECT_EQ(stopWithSigterm(server, 30s), 0);
}

// A tmpfs mounted by a test, taken away again however the test ends.
struct Unmount {
    fs::path at;
    ~Unmount() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
    // Mounts a tmpfs with the options at the folder; the reason when the
    // system refuses (the test then skips).
    std::string mount(const fs::path& folder, const char* options, unsigned long flags = 0) {
        if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, options) != 0)
            return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
        at = folder;
        return {};
    }
};

// How the results folder is kept from taking a file, and how room comes
// back. A tmpfs needs root; the descriptor limit does not.
struct NoRoom {
    const char* name;
    bool needsMount;
    // Takes the room away; false with the reason when it cannot here.
    bool (*take)(const fs::path& results, int pid, std::string& why);
    void (*giveBack)(const fs::path& results, int pid);
};

constexpr char kFiller[] = "filler";

bool fillTheFolder(const fs::path& results, int, std::string& why) {
    std::ofstream filler(results / kFiller, std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
    filler.close();
    // What is left is less than a dump's first block.
    why = "the tmpfs did not fill";
    return fs::file_size(results / kFiller) > 0;
}
void emptyTheFolder(const fs::path& results, int) { fs::remove(results / kFiller); }

bool makeReadOnly(const fs::path& results, int, std::string& why) {
    if (::mount("tmpfs", results.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k") == 0) return true;
    why = std::string("cannot remount read-only: ") + std::strerror(errno);
    return false;
}
void makeWritable(const fs::path& results, int) {
    ::mount("tmpfs", results.c_str(), "tmpfs", MS_REMOUNT, "size=64k");
}

// Under a descriptor limit that is used up, the sanitizers' own check of a
// new thread's object (the step timer's pool grows when steps run late)
// cannot open the pipe it probes memory with and ends the process on a
// fault that is none; the case runs on builds without them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

rlimit savedLimit{};
bool useUpDescriptors(const fs::path&, int pid, std::string& why) {
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &savedLimit) != 0) {
        why = std::string("prlimit: ") + std::strerror(errno);
        return false;
    }
    // Below every descriptor number: those open stay, not one more opens.
    rlimit tight = savedLimit;
    tight.rlim_cur = 0;
    return ::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr) == 0;
}
void freeDescriptors(const fs::path&, int pid) { ::prlimit(pid, RLIMIT_NOFILE, &savedLimit, nullptr); }

class ResultWithoutRoom : public ::testing::TestWithParam<NoRoom> {};

TEST_P(ResultWithoutRoom, IsKeptAndReachesTheDiskWithinSecondsOfRoomComingBack) {
    const NoRoom& noRoom = GetParam();
    if (noRoom.needsMount && ::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (!noRoom.needsMount && kSanitizedBuild)
        GTEST_SKIP() << "the sanitizers cannot run out of descriptors (measured on the Release build)";
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    const fs::path results = server.folder().path() / "results";
    // The start-up's dump first, so that the folder holds what the server
    // wrote before the room goes.
    ASSERT_TRUE(waitUntil([&] { return !fs::is_empty(results); }, 10s));
    Unmount unmount;
    if (noRoom.needsMount)
        if (const std::string refused = unmount.mount(results, "size=64k"); !refused.empty()) GTEST_SKIP() << refused;
    std::string why;
    if (!noRoom.take(results, server.process().pid(), why)) {
        noRoom.giveBack(results, server.process().pid());
        GTEST_SKIP() << why;
    }
    // Every file made in the folder while the room is gone: a try that
    // cannot fit begins no temporary copy.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0) << std::strerror(errno);
    ASSERT_GE(::inotify_add_watch(watch, results.c_str(), IN_CREATE | IN_MOVED_TO), 0) << std::strerror(errno);
    auto namesMade = [&] {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                names.emplace_back(event->len ? event->name : "");
                at += sizeof(inotify_event) + event->len;
            }
        return names;
    };

    auto practices = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(results))
            count += entry.path().filename().string().find("_FP") != std::string::npos;
        return count;
    };
    const int before = practices();
    nextOnceThePracticeRuns(server, player);
    if (HasFatalFailure()) return;
    const bool failed = server.waitForLine("the file is kept and written again", 10s);
    std::vector<std::string> failure;
    for (const std::string& line : server.logLines())
        if (line.find("Cannot write results/") != std::string::npos) failure.push_back(line);
    std::this_thread::sleep_for(2500ms);  // the tries after 0.25, 0.75 and 1.75 s fail meanwhile
    const std::vector<std::string> madeWhileFailing = namesMade();
    noRoom.giveBack(results, server.process().pid());
    const auto roomBack = std::chrono::steady_clock::now();
    ASSERT_TRUE(failed) << "the result was written all the same\n" << server.log();
    ASSERT_FALSE(failure.empty());

    auto practiceOnDisk = [&] { return practices() > before; };
    ASSERT_TRUE(waitUntil(practiceOnDisk, 10s)) << "the kept result never reached the disk\n" << server.log();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - roomBack).count();
    EXPECT_LT(seconds, 5.0) << "the result came long after room came back";
    EXPECT_TRUE(server.waitForLine("Wrote results/", 5s)) << server.log();
    EXPECT_TRUE(madeWhileFailing.empty()) << madeWhileFailing.size() << " file(s) made while the room was gone, the first "
                                          << madeWhileFailing.front();
    EXPECT_FALSE(namesMade().empty()) << "the watch saw no file made, so it proves nothing";
    ::close(watch);
    std::printf("%s: \"%s\"; %zu file(s) made while it failed; on disk %.2f s after room came back\n", noRoom.name,
                failure.front().c_str(), madeWhileFailing.size(), seconds);
    for (const auto& [name, doc] : readDumps(server)) EXPECT_TRUE(doc.IsObject()) << name;

    EXPECT_EQ(stopWithSigterm(server), 0);
    EXPECT_EQ(server.count("lost at the stop"), 0);
}

INSTANTIATE_TEST_SUITE_P(EachWay, ResultWithoutRoom,
                         ::testing::Values(NoRoom{"FullFolder", true, fillTheFolder, emptyTheFolder},
                                           NoRoom{"ReadOnlyFolder", true, makeReadOnly, makeWritable},
                                           NoRoom{"NoDescriptors", false, useUpDescriptors, freeDescriptors}),
                         [](const ::testing::TestParamInfo<NoRoom>& info) { return info.param.name; });

TEST(ResultWithoutRoom, StillFailingAtTheStopIsNamedAsLost) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    const fs::path results = server.folder().path() / "results";
    ASSERT_TRUE(waitUntil([&] { return !fs::is_empty(results); }, 10s));
    Unmount unmount;
    if (const std::string refused = unmount.mount(results, "size=64k", MS_RDONLY); !refused.empty())
        GTEST_SKIP() << refused;
    nextOnceThePracticeRuns(server, player);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.waitForLine("the file is kept and written again", 10s)) << server.log();
    EXPECT_EQ(stopWithSigterm(server), 3) << "a stop that lost a file looks like a clean one";
    EXPECT_EQ(server.count("Not written, lost at the stop: results/"), 1) << server.log();
    EXPECT_NE(server.consoleOutput().find("Not written, lost at the stop: results/"), std::string::npos)
        << server.consoleOutput();
}

// The local time as the result file names use it.
std::string stampOf(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%y%m%d_%H%M%S", &local);
    return text;
}

TEST(ResultFileOfAnEarlierRun, WithTheSameSecondInItsNameIsNeverReplaced) {
    // As after a restart with the clock set back: the files of every second
    // the test can reach are there already, the plain names before the
    // start, the first counted names only after it.
    ServerProcess server(adminServerOptions("P"));
    const fs::path results = server.folder().path() / "results";
    fs::create_directories(results);
    const std::time_t now = std::time(nullptr);
    const std::string earlier = "an earlier run's result";
    std::vector<fs::path> planted;
    auto plant = [&](const std::string& suffix) {
        for (std::time_t t = now - 2; t < now + 40; ++t) {
            const fs::path file = results / (stampOf(t) + suffix);
            if (fs::exists(file)) continue;  // the server's own
            planted.push_back(file);
            std::ofstream(file, std::ios::binary) << earlier;
        }
    };
    plant("_FP.json");
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    ASSERT_LT(std::time(nullptr), now + 30) << "the start took too long for the planted names";
    for (const char* suffix : {"_FP_2.json", "_FP_3.json", "_FP_4.json", "_FP_5.json"}) plant(suffix);

    nextOnceThePracticeRuns(server, player);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.waitForLine("Session completed: ", 10s)) << server.log();
    ASSERT_TRUE(server.waitForLine("was taken on disk; the dump is written as results/", 10s)) << server.log();
    server.process().sendSignal(SIGTERM);
    ASSERT_TRUE(server.process().waitForExit(10s));

    for (const fs::path& file : planted) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_EQ(bytes, earlier) << file.filename() << " was replaced";
    }
    int dumps = 0;
    for (const auto& entry : fs::directory_iterator(results)) {
        if (std::find(planted.begin(), planted.end(), entry.path()) != planted.end()) continue;
        rapidjson::Document doc;
        doc.Parse(readDump(entry.path()).c_str());
        EXPECT_TRUE(!doc.HasParseError() && doc.IsObject() && doc.HasMember("sessionResult")) << entry.path();
        ++dumps;
    }
    EXPECT_EQ(dumps, 2) << "the start-up's dump and the completed practice, each under a free name";
}

// An administrator's chat lines, each one a log line.
void chatLines(JoinedPlayer& admin, const std::string& tag, int count) {
    for (int i = 0; i < count; ++i)
        sendChat(admin, std::wstring(tag.begin(), tag.end()) + L" " + std::to_wstring(i) + L" " + std::wstring(100, L'x'));
}

TEST(LogDisk, TheLogStopsShortOfFillingItsDiskAndSaysSoOnceItGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ServerProcess server(adminServerOptions("P"));
    const fs::path logFolder = server.folder().path() / "log";
    fs::create_directories(logFolder);
    Unmount unmount;
    if (const std::string refused = unmount.mount(logFolder, "size=4m"); !refused.empty())
        GTEST_SKIP() << refused;
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;

    // Leaves less free than the tenth of the disk that the log keeps free.
    const auto space = fs::space(logFolder);
    {
        std::ofstream filler(logFolder / kFiller, std::ios::binary);
        const std::string block(4096, 'x');
        for (uintmax_t written = 0; written + 200 * 1024 < space.available; written += block.size())
            filler.write(block.data(), block.size());
    }
    chatLines(player, "held", 50);
    ASSERT_TRUE(waitUntil([&] { return server.consoleOutput().find("held 49 ") != std::string::npos; }, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.count("held "), 0) << "the log went on into the disk's last room";
    EXPECT_NE(server.consoleOutput().find("The log file stops: its disk has less than "), std::string::npos)
        << server.consoleOutput();

    fs::remove(logFolder / kFiller);
    chatLines(player, "after", 1);
    ASSERT_TRUE(server.waitForLine("after 0 ", 10s)) << "the log never went on";
    EXPECT_EQ(server.count("Log file stopped at "), 1) << server.log();
    const auto lines = server.logLines();
    const auto note = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.find("Log file stopped at ") != std::string::npos; });
    ASSERT_NE(note, lines.end());
    EXPECT_NE(note->find("line(s) dropped; writing again"), std::string::npos) << *note;
    EXPECT_EQ(stopWithSigterm(server), 0);
}

TEST(LogDisk, AFileSizeLimitNeverEndsTheProcessAndTheLostLinesAreCounted) {
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    const int pid = server.process().pid();
    rlimit given{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, nullptr, &given), 0);
    rlimit tight = given;
    tight.rlim_cur = static_cast<rlim_t>(fs::file_size(server.folder().path() / "log" / "server.log") + 2000);
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &tight, nullptr), 0);
    chatLines(player, "past", 100);
    // The console's file is held to the same limit, so only time tells when
    // the lines were handled.
    std::this_thread::sleep_for(1500ms);
    const bool alive = server.process().running();
    ::prlimit(pid, RLIMIT_FSIZE, &given, nullptr);
    ASSERT_TRUE(alive) << "the file-size limit ended the process (signal " << server.process().terminationSignal()
                       << ")";
    EXPECT_EQ(server.count("past 99 "), 0) << "the limit did not hold the log, so this test proves nothing";

    chatLines(player, "again", 1);
    ASSERT_TRUE(server.waitForLine("again 0 ", 10s)) << "the log never went on";
    EXPECT_EQ(server.count("Log file writes failed from "), 1) << server.log();
    EXPECT_EQ(server.count("(File too large): "), 1) << server.log();
    EXPECT_EQ(server.count("line(s) lost; writing again"), 1);
    EXPECT_EQ(stopWithSigterm(server), 0);
}

// A measurement, run by hand on a Release build
// (BVL_SERVER_PROGRAM=build/release/server/bvlServer ... --gtest_also_run_disabled_tests):
// the commands of a burst from an administrator with the cars, the growth of
// the resident memory while they are handled and written, and how long the
// last saved file takes to reach the disk. It prints its figures and checks
// the replies as the test above does.
void measureEntryListBurst(int commands, int cars) {
    ServerProcess server(adminServerOptions("P"));
    std::vector<JoinedPlayer> players;
    startWithCars(server, players, cars);
    if (::testing::Test::HasFatalFailure()) return;
    std::this_thread::sleep_for(2s);
    const int pid = server.process().pid();
    const long before = residentKiB(pid);
    long peak = before;
    int polls = 0;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> saved;
    int notSaved = 0;
    std::wstring whyNot;
    burstOfEntryListCommands(players[0], commands, saved, notSaved, whyNot, [&] {
        if (++polls % 20 == 0) peak = std::max(peak, residentKiB(pid));
    });
    if (::testing::Test::HasFatalFailure()) return;
    const double handledMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_FALSE(saved.empty());
    const fs::path last = server.folder().path() / saved.back();
    ASSERT_TRUE(waitUntil([&] {
        peak = std::max(peak, residentKiB(pid));
        return fs::exists(last);
    }, 120s, 20ms));
    const double writtenMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    int missing = 0;
    for (const std::string& name : saved) missing += !fs::exists(server.folder().path() / name);
    std::printf("%d commands with %d cars: %zu saved, %d not saved, %d saved but missing; handled in %.0f ms, the "
                "last saved file on disk after %.0f ms; resident %ld KiB before, %ld KiB at the peak (+%ld KiB), "
                "%ld KiB after\n",
                commands, cars, saved.size(), notSaved, missing, handledMs, writtenMs, before, peak, peak - before,
                residentKiB(pid));
    EXPECT_EQ(missing, 0);
}

TEST(EntryListBurst, DISABLED_MeasureTheMemoryOfTwentyThousandCommandsWithNineCars) { measureEntryListBurst(20000, 9); }

TEST(EntryListBurst, DISABLED_MeasureTheMemoryOfTwoThousandCommandsWithOneCar) { measureEntryListBurst(2000, 1); }

// Kills the server (SIGKILL) at a random moment of bursts of "/manual
// entrylist", restarting it in the same working folder each time: every
// file named by a "saved" reply that came before the kill is on disk and
// parses, and no temporary file of an interrupted write outlives the next
// start.
void killDuringEntryListBursts(int kills) {
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    ServerProcess server(adminServerOptions("P"));
    const fs::path results = server.folder().path() / "results";
    auto temporaries = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(results))
            count += entry.path().filename().string().find(".tmp") != std::string::npos;
        return count;
    };
    int acknowledged = 0, refused = 0, missing = 0, unparsable = 0, leftByKills = 0, leftAfterStart = 0;
    const std::wstring savedPrefix = L"Saved entry list to ", notSavedPrefix = L"Entry list not saved: ";
    for (int kill = 0; kill < kills; ++kill) {
        // The log of the run before says nothing about this one.
        fs::remove(server.folder().path() / "log" / "server.log");
        JoinedPlayer admin;
        startAndJoinAsAdmin(server, admin);
        if (::testing::Test::HasFatalFailure()) return;
        leftAfterStart += temporaries();
        std::vector<std::string> saved;
        const auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(50 + random() % 1500);
        while (std::chrono::steady_clock::now() < killAt) {
            for (int i = 0; i < 20; ++i) sendChat(admin, L"/manual entrylist");
            const auto burstEnd = std::min(killAt, std::chrono::steady_clock::now() + 20ms);
            while (std::chrono::steady_clock::now() < burstEnd) {
                const auto message = admin.client->waitFor(gamewire::kChatMessage, 2ms);
                if (!message) continue;
                const auto line = gamewire::parseChatLine(message->bytes);
                if (!line) continue;
                if (line->text.rfind(savedPrefix, 0) == 0) {
                    const std::wstring path = line->text.substr(savedPrefix.size());
                    saved.emplace_back(path.begin(), path.end());  // ASCII
                }
                refused += line->text.rfind(notSavedPrefix, 0) == 0;
            }
        }
        server.process().sendSignal(SIGKILL);
        ASSERT_TRUE(server.process().waitForExit(10s));
        leftByKills += temporaries();
        acknowledged += static_cast<int>(saved.size());
        for (const std::string& name : saved) {
            if (!fs::exists(server.folder().path() / name)) {
                ++missing;
                ADD_FAILURE() << name << " was said saved before kill " << kill + 1 << " and is not on disk";
                continue;
            }
            rapidjson::Document doc;
            doc.Parse(readDump(server.folder().path() / name).c_str());
            const bool whole = !doc.HasParseError() && doc.IsObject() && doc.HasMember("entries");
            unparsable += !whole;
            EXPECT_TRUE(whole) << name << " does not parse after kill " << kill + 1;
        }
    }
    // The last kill's temporaries go with the next start too.
    fs::remove(server.folder().path() / "log" / "server.log");
    ASSERT_TRUE(server.start()) << server.log();
    leftAfterStart += temporaries();
    std::printf("%d kills (seed %u): %d files said saved, %d missing, %d unparsable; %d refused; %d temporary "
                "file(s) left by the kills, %d after the next start\n",
                kills, seed, acknowledged, missing, unparsable, refused, leftByKills, leftAfterStart);
    EXPECT_GT(acknowledged, 0) << "no reply came before the kills";
    EXPECT_EQ(leftAfterStart, 0) << "a temporary file of a killed write outlived the next start";
}

TEST(KilledDuringEntryListBursts, EveryFileSaidSavedIsOnDiskAndParses) { killDuringEntryListBursts(3); }

// The measurement of fifty kills, run by hand on a Release build as above.
TEST(KilledDuringEntryListBursts, DISABLED_MeasureFiftyKills) { killDuringEntryListBursts(50); }

TEST(StuckFileWriter, HoldsTheStopABoundedTimeAndTheStopNamesTheQueuedResultAsLostWithItsOwnExitCode) {
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(waitUntil([&] { return !fs::is_empty(server.folder().path() / "results"); }, 10s));
    StoppedThread writer;
    std::string why;
    if (!writer.stop(server.process().pid(), "file writer", why))
        GTEST_SKIP() << "the server's file writer cannot be held here: " << why;
    nextOnceThePracticeRuns(server, player);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.waitForLine("Session completed: ", 10s)) << server.log();
    server.process().sendSignal(SIGTERM);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.waitForLine("Not written, lost at the stop: results/", 25s))
        << "the stop waits for ever on the file writer\n" << server.log();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    EXPECT_LT(seconds, 20.0);
    // A thread that this test traces ends only once the test lets it go.
    writer.resume();
    ASSERT_TRUE(server.process().waitForExit(10s)) << server.log();
    ASSERT_TRUE(server.process().exited()) << "ended by signal " << server.process().terminationSignal();
    EXPECT_EQ(server.process().exitCode(), 3);
    EXPECT_EQ(server.count("Not written, lost at the stop: results/"), 1) << server.log();
    std::printf("the stop with the file writer held ended after %.1f s\n", seconds);
}

TEST(StopSignalIgnoredAtTheStart, StaysIgnoredAndTheServerGoesOn) {
    // As nohup, or a shell's background job, starts it.
    const int ignored[] = {SIGHUP, SIGINT};
    ServerProcess server(adminServerOptions("P"));
    struct sigaction ignore {}, saved[2];
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < 2; ++i) sigaction(ignored[i], &ignore, &saved[i]);
    const bool started = server.start();
    for (int i = 0; i < 2; ++i) sigaction(ignored[i], &saved[i], nullptr);
    ASSERT_TRUE(started) << server.log();

    for (int signal : ignored) server.process().sendSignal(signal);
    EXPECT_FALSE(server.process().waitForExit(2s)) << "an ignored signal stopped the server";
    EXPECT_EQ(server.count("Stopping on "), 0) << server.log();
    EXPECT_EQ(stopWithSigterm(server), 0);
    EXPECT_EQ(server.count("Stopping on SIGTERM:"), 1) << server.log();
}

// A PID that no process has any more: a child's that has ended.
pid_t goneProcessId() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

TEST(TemporaryFilesOfAnEarlierRun, AreRemovedAtTheStartWithALineAndNoOtherFileIsTouched) {
    ServerProcess server(adminServerOptions("P"));
    const fs::path results = server.folder().path() / "results";
    const fs::path current = server.folder().path() / "cfg" / "current";
    fs::create_directories(results);
    fs::create_directories(current);
    const std::string gone = std::to_string(goneProcessId());
    const std::vector<fs::path> stale = {results / (".260101_120000_R.json.tmp" + gone + "-0"),
                                         results / (".260101_120001_FP.json.tmp" + gone + "-17"),
                                         current / (".settings.json.tmp" + gone + "-3")};
    const std::vector<fs::path> kept = {results / (".260101_120002_Q.json.tmp" + std::to_string(getpid()) + "-1"),
                                        results / "260101_120000_R.json", results / ".notes.tmp",
                                        results / (".x.json.tmp" + gone + "-")};
    for (const auto& file : stale) std::ofstream(file) << std::string(15000, 'x');
    for (const auto& file : kept) std::ofstream(file) << "kept";
    ASSERT_TRUE(server.start()) << server.log();
    for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(server.count("Removed 2 temporary file(s) that an earlier run left in results: "), 1) << server.log();
    EXPECT_EQ(server.count("Removed 1 temporary file(s) that an earlier run left in cfg/current: "), 1);
}

TEST(ResultsFolderRemoved, WhileTheServerRunsIsMadeAgainAndTheNextResultIsOnDiskWithinSeconds) {
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    const fs::path results = server.folder().path() / "results";
    ASSERT_TRUE(waitUntil([&] { return !fs::is_empty(results); }, 10s));
    fs::remove_all(results);
    nextOnceThePracticeRuns(server, player);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.waitForLine("Session completed: ", 10s)) << server.log();
    const auto completed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return fs::is_directory(results) && !fs::is_empty(results); }, 5s))
        << "the result never reached the disk\n" << server.log();
    std::printf("the result was on disk %.2f s after the session completed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - completed).count());
    EXPECT_EQ(server.count("was gone, made it again for results/"), 1) << server.log();
    for (const auto& [name, doc] : readDumps(server)) EXPECT_TRUE(doc.IsObject()) << name;
    EXPECT_EQ(stopWithSigterm(server), 0);
}

TEST(EntryListOnAReadOnlyDisk, IsNeverSaidSavedAndTheNextOneIsRefusedWithTheReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    const fs::path results = server.folder().path() / "results";
    ASSERT_TRUE(waitUntil([&] { return !fs::is_empty(results); }, 10s));
    Unmount unmount;
    if (const std::string refused = unmount.mount(results, "size=64k", MS_RDONLY); !refused.empty())
        GTEST_SKIP() << refused;

    std::vector<std::string> saved;
    int notSaved = 0;
    std::wstring whyNot;
    burstOfEntryListCommands(player, 1, saved, notSaved, whyNot);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(saved.empty()) << saved.front();
    EXPECT_EQ(whyNot.rfind(L"Entry list not saved: cannot write results/", 0), 0u) << std::string(whyNot.begin(), whyNot.end());
    EXPECT_NE(whyNot.find(L"(Read-only file system); it is kept and tried again"), std::wstring::npos)
        << std::string(whyNot.begin(), whyNot.end());

    burstOfEntryListCommands(player, 3, saved, notSaved, whyNot);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(whyNot, L"Entry list not saved: files cannot be written to the disk now (see the log)");
    EXPECT_EQ(stopWithSigterm(server), 3);
    EXPECT_EQ(server.count("Not written, lost at the stop: results/"), 1) << server.log();
}

TEST(CrashWithAQueuedResult, TheCrashReportGivesTheFileWriterTimeToWriteIt) {
    ServerProcess server(adminServerOptions("P"));
    server.folder().write("bvlServer.pdb", "");  // the crash report on
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    const fs::path results = server.folder().path() / "results";
    ASSERT_TRUE(waitUntil([&] { return !fs::is_empty(results); }, 10s));
    const auto before = std::distance(fs::directory_iterator(results), fs::directory_iterator{});
    // The result waits in the writer's queue when the crash comes, and the
    // writer goes on a moment after it.
    StoppedThread writer;
    std::string why;
    if (!writer.stop(server.process().pid(), "file writer", why))
        GTEST_SKIP() << "the server's file writer cannot be held here: " << why;
    nextOnceThePracticeRuns(server, player);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.waitForLine("Session completed: ", 10s)) << server.log();
    server.process().sendSignal(SIGSEGV);
    ASSERT_TRUE(server.waitForLine("Caught signal ", 10s)) << server.log();
    writer.resume();
    ASSERT_TRUE(server.process().waitForExit(10s));
    EXPECT_EQ(server.process().terminationSignal(), SIGSEGV) << "the report ran past its time limit";
    EXPECT_EQ(std::distance(fs::directory_iterator(results), fs::directory_iterator{}), before + 1)
        << "the queued result was lost in the crash";
    for (const auto& [name, doc] : readDumps(server)) EXPECT_TRUE(doc.IsObject()) << name;
}

TEST(LogDisk, TheRoomTheLogLeavesIsTheWeekendsLargestResultAndThatResultIsWrittenAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // The log and the results on one small disk, as in a working folder of
    // its own.
    ServerProcess server(adminServerOptions("P"));
    const fs::path logFolder = server.folder().path() / "log";
    fs::create_directories(logFolder);
    Unmount unmount;
    if (const std::string refused = unmount.mount(logFolder, "size=1m"); !refused.empty())
        GTEST_SKIP() << refused;
    fs::create_directories(logFolder / "results");
    fs::create_directory_symlink(logFolder / "results", server.folder().path() / "results");
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server.waitForLine("-> <session> (Practice)", 20s)) << server.log();
    constexpr int kLaps = 45;  // within what a client's timing messages may burst to
    for (int i = 0; i < kLaps; ++i) {
        ASSERT_TRUE(player.client->sendFrame(Writer().u8(kSplit).i32(31000).u8(0).i32(60000 + i).u16(0).take()));
        ASSERT_TRUE(player.client->sendFrame(Writer().u8(kLap).i32(90000 + i).i32(90000 + i).u8(30).u16(0).u8(0).take()));
    }
    // The lap lines are a client's and not all logged; the room is counted
    // once a second. The result shows afterwards that every lap was in.
    std::this_thread::sleep_for(3s);

    // Less free than the weekend's result needs with room to spare, more
    // than the tenth of the disk the log kept before.
    const auto space = fs::space(logFolder);
    {
        std::ofstream filler(logFolder / kFiller, std::ios::binary);
        const std::string block(4096, 'x');
        for (uintmax_t written = 0; written + 300 * 1024 < space.available; written += block.size())
            filler.write(block.data(), block.size());
    }
    chatLines(player, "held", 5);
    const std::string stops = "The log file stops: its disk has less than ";
    ASSERT_TRUE(waitUntil([&] { return server.consoleOutput().find(stops) != std::string::npos; }, 10s))
        << "the log went on into the room the result needs\n" << server.consoleOutput();
    EXPECT_EQ(server.count("held "), 0) << "the log went on into the room the result needs";
    const std::string console = server.consoleOutput();
    const size_t at = console.find(stops);
    const std::string kept = console.substr(at + stops.size(), console.find(' ', at + stops.size() + 1) - at - stops.size() + 4);
    EXPECT_EQ(kept.substr(kept.size() - 3), "KiB") << kept;
    const long keptKiB = std::atol(kept.c_str());
    EXPECT_GT(keptKiB, 200) << "the room kept is not the weekend's: " << kept;

    const auto before = std::distance(fs::directory_iterator(logFolder / "results"), fs::directory_iterator{});
    sendChat(player, L"/next");
    // The log file is held back now: the console shows the lines.
    ASSERT_TRUE(waitUntil([&] { return server.consoleOutput().find("Session completed: ") != std::string::npos; },
                          10s));
    ASSERT_TRUE(waitUntil([&] {
        return std::distance(fs::directory_iterator(logFolder / "results"), fs::directory_iterator{}) > before;
    }, 5s)) << "the practice result was not written";
    uintmax_t largest = 0;
    for (const auto& entry : fs::directory_iterator(logFolder / "results")) largest = std::max(largest, entry.file_size());
    bool withTheLaps = false;
    for (const auto& [name, doc] : readDumps(server))
        withTheLaps |= doc.IsObject() && doc.HasMember("laps") && doc["laps"].Size() == static_cast<unsigned>(kLaps);
    EXPECT_TRUE(withTheLaps) << "no result holds the " << kLaps << " laps";
    EXPECT_LT(largest, static_cast<uintmax_t>(keptKiB) << 10) << "the room kept is smaller than the result";
    std::printf("the log kept %s free; the largest result is %ju bytes\n", kept.c_str(), largest);
    fs::remove(logFolder / kFiller);
    EXPECT_EQ(stopWithSigterm(server), 0);
    EXPECT_EQ(server.consoleOutput().find("Cannot write results/"), std::string::npos);
}

}  // namespace
