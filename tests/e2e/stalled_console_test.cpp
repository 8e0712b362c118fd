// The real bvlServer with its standard output on a pipe that nobody reads,
// as under a supervisor that reads late or a terminal paused with Ctrl-S:
// a burst of chat lines (each one a console line) fills the pipe at once,
// the per-second statistics are switched on, and for half a minute the
// server must still answer every echo datagram (message 23). The log tells
// how many console lines were dropped, and a SIGTERM still stops it in
// order. A server whose step waited on standard output stops answering
// within the first second. And a crash with the console stalled still
// leaves its report in the log, well within the crash report's time limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <string>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/joined_player.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Writer;

constexpr uint8_t kEcho = 23;
constexpr int kChatLines = 5000;
constexpr auto kWatched = 30s;

// A pipe for the server's standard output whose read end stays open and is
// never read, so the server's writes block once the pipe is full.
struct NeverReadPipe {
    NeverReadPipe() {
        if (mkfifo(path.c_str(), 0600) == 0) reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~NeverReadPipe() {
        if (reader >= 0) close(reader);
    }
    TempDir folder;
    const std::string path = (folder / "console").string();
    int reader = -1;
};

// A driver who logs in as the administrator ("pitwall"), whose chat lines
// draw from no budget and so all reach the console.
void joinAsAdministrator(ServerProcess& server, JoinedPlayer& player) {
    joinPlayer(server, player, {});
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(player.client->sendFrame(gamewire::chatRequest(L"/admin pitwall")));
    ASSERT_TRUE(server.waitForLine("/admin ***", 10s)) << server.log();
}

TEST(StalledConsole, TheServerKeepsAnsweringEchoesAndCountsTheDroppedConsoleLines) {
    NeverReadPipe console;
    ASSERT_GE(console.reader, 0);

    ServerProcess::Options options;
    options.stdoutPath = console.path;
    options.configurationMembers = "\"printBandwidthStatistics\": 1, \"printSessionTime\": 1, \"printConditions\": 1";
    // The burst comes from an administrator: a driver's chat lines past its
    // budget would be dropped before they reach the console.
    options.cfgFiles["settings.json"] = R"({"serverName": "Console Check", "adminPassword": "pitwall"})";
    options.cfgFiles["event.json"] =
        R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                          "sessionDurationMinutes": 10}]})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();
    JoinedPlayer player;
    joinAsAdministrator(server, player);
    if (HasFatalFailure()) return;

    // Lines long enough that the pipe takes only a few hundred of them, so
    // that more are waiting than the console queue keeps.
    const std::wstring padding(150, L'x');
    for (int i = 0; i < kChatLines; ++i) {
        ASSERT_TRUE(player.client->sendFrame(gamewire::chatRequest(L"burst line " + std::to_wstring(i) + L" " + padding)));
        if (i % 500 == 0) player.client->collect(0ms);
    }
    ASSERT_TRUE(server.waitForLine("burst line " + std::to_string(kChatLines - 1) + " ", 20s))
        << "the chat burst was not handled";
    int waiting = 0;
    ASSERT_EQ(ioctl(console.reader, FIONREAD, &waiting), 0);
    EXPECT_GE(waiting, 32768) << "the console pipe never filled up, so this test proves nothing";

    ScriptedGameClient stranger(server.tcpPort(), server.udpPort());
    const auto end = std::chrono::steady_clock::now() + kWatched;
    int asked = 0, answered = 0;
    for (uint16_t tag = 1; std::chrono::steady_clock::now() < end; ++tag) {
        const gamewire::Bytes echo = Writer().u8(kEcho).f32(1.0f).u16(tag).take();
        ASSERT_TRUE(stranger.sendDatagram(echo));
        ++asked;
        // Earlier answers that came late do not count for this one.
        for (auto reply = stranger.waitFor(kEcho, 2s); reply; reply = stranger.waitFor(kEcho, 2s)) {
            if (reply->bytes == echo) {
                ++answered;
                break;
            }
        }
        player.client->collect(200ms);  // the driver keeps reading what it is sent
    }
    EXPECT_EQ(answered, asked) << "the server stopped answering while its console was stalled";

    // The file says how many console lines were dropped.
    ASSERT_TRUE(server.waitForLine("Console output fell behind: ", 5s)) << "no note of the dropped console lines";
    long dropped = 0;
    const std::string note = "Console output fell behind: ";
    for (const std::string& line : server.logLines()) {
        const size_t at = line.find(note);
        if (at == std::string::npos) continue;
        size_t digits = 0;
        const long count = std::stol(line.substr(at + note.size()), &digits);
        if (line.compare(at + note.size() + digits, 17, " line(s) dropped") == 0) dropped += count;
    }
    EXPECT_GT(dropped, 0);
    std::printf("%d of %d echoes answered; %d bytes waiting in the console pipe; %ld console lines dropped\n", answered,
                asked, waiting, dropped);

    // A stop from outside is still orderly with the console stalled.
    server.process().sendSignal(SIGTERM);
    ASSERT_TRUE(server.process().waitForExit(10s)) << "the stop hung on the stalled console";
    ASSERT_TRUE(server.process().exited());
    EXPECT_EQ(server.process().exitCode(), 0);
    EXPECT_EQ(server.count("Stopping on SIGTERM"), 1);
}

TEST(StalledConsole, ACrashStillLeavesItsReportInTheLog) {
    NeverReadPipe console;
    ASSERT_GE(console.reader, 0);

    ServerProcess::Options options;
    options.stdoutPath = console.path;
    options.cfgFiles["settings.json"] = R"({"serverName": "Crash Check", "adminPassword": "pitwall"})";
    ServerProcess server(options);
    server.folder().write("bvlServer.pdb", "");  // the crash report on
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(server.waitForLine("Installing CrashGuard Fault Handler", 5s));
    // More lines than the pipe takes: an administrator's chat lines, and the
    // console writer blocks on the full pipe.
    JoinedPlayer player;
    joinAsAdministrator(server, player);
    if (HasFatalFailure()) return;
    const std::wstring padding(150, L'x');
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(player.client->sendFrame(gamewire::chatRequest(L"crash line " + std::to_wstring(i) + L" " + padding)));
        if (i % 200 == 0) player.client->collect(0ms);
    }
    ASSERT_TRUE(server.waitForLine("crash line 999 ", 20s));
    std::this_thread::sleep_for(300ms);
    int waiting = 0;
    ASSERT_EQ(ioctl(console.reader, FIONREAD, &waiting), 0);
    ASSERT_GE(waiting, 32768) << "the console pipe never filled up, so this test proves nothing";

    const auto crashed = std::chrono::steady_clock::now();
    server.process().sendSignal(SIGSEGV);
    ASSERT_TRUE(server.process().waitForExit(10s));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - crashed).count();
    EXPECT_EQ(server.process().terminationSignal(), SIGSEGV) << "the report was cut short by its time limit";
    EXPECT_LT(seconds, 5.0);
    const std::string log = server.log();
    const auto caught = log.find(": Caught signal " + std::to_string(SIGSEGV));
    ASSERT_NE(caught, std::string::npos) << log;
    EXPECT_NE(log.find("[0x", caught), std::string::npos) << "no stack after the signal line\n" << log.substr(caught);
    std::printf("the crashed server ended %.2f s after the signal\n", seconds);
}

}  // namespace
