// What a session leaves on disk survives what happens around the real
// bvlServer:
// - a stop signal sent the moment the session results go out leaves the
//   session dump and the entry-list dump whole on disk, and exit code 0;
// - a practice whose last driver leaves right after it completed, so that
//   the empty-server reset dumps in the same second, keeps the completed
//   session's dump with its lap beside the reset's;
// - a burst of "/manual entrylist" commands gives every reply a file of its
//   own, and every one of them (the last above all) reaches the disk.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/joined_player.h"
#include "tests/support/result_names.h"
#include "tests/support/server_process.h"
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

// A dump file (UTF-16LE JSON) as 8-bit text; empty when it cannot be read.
std::string readDump(const fs::path& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
        std::fclose(f);
    }
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i]);
    const size_t brace = text.find('{');
    return brace == std::string::npos ? std::string() : text.substr(brace);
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

std::string signalName(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : signal == SIGHUP ? "SIGHUP" : "?";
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

INSTANTIATE_TEST_SUITE_P(EachStopSignal, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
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

    server.process().sendSignal(SIGTERM);
    ASSERT_TRUE(server.process().waitForExit(60s));
    EXPECT_EQ(server.process().exitCode(), 0);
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

// A measurement, run by hand on a Release build
// (BVL_SERVER_PROGRAM=build/rel/server/bvlServer ... --gtest_also_run_disabled_tests):
// 2000 entry-list commands within a second, the growth of the resident
// memory while they are handled and written, and how long the last file
// takes to reach the disk. It prints its figures and checks only that the
// last file arrives.
TEST(EntryListBurst, DISABLED_MeasureTheMemoryOfTwoThousandCommandsInASecond) {
    constexpr int kCommands = 2000;
    ServerProcess server(adminServerOptions("P"));
    JoinedPlayer player;
    startAndJoinAsAdmin(server, player);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(2s);
    const int pid = server.process().pid();
    const long before = residentKiB(pid);

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) sendChat(player, L"/manual entrylist");
    std::wstring lastReply;
    long peak = before;
    for (int i = 0; i < kCommands; ++i) {
        const std::wstring reply = waitForReply(player, L"Saved entry list to ", 10s);
        ASSERT_FALSE(reply.empty()) << "reply " << i << " missing";
        lastReply = reply;
        if (i % 50 == 0) peak = std::max(peak, residentKiB(pid));
    }
    const double handledMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::wstring path = lastReply.substr(std::wcslen(L"Saved entry list to "));
    const fs::path last = server.folder().path() / std::string(path.begin(), path.end());
    ASSERT_TRUE(waitUntil([&] {
        peak = std::max(peak, residentKiB(pid));
        return fs::exists(last);
    }, 120s, 20ms));
    const double writtenMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d commands handled in %.0f ms, the last file on disk after %.0f ms; resident %ld KiB before, "
                "%ld KiB at the peak (+%ld KiB), %ld KiB after\n",
                kCommands, handledMs, writtenMs, before, peak, peak - before, residentKiB(pid));
}

}  // namespace
