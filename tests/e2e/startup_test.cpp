// Starts the real bvlServer in an empty temporary folder and watches what it
// creates, logs and prints; every server is killed at the end of its test.
// The late-step checks time the real step: ctest RUN_SERIAL.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/tcp_socket.h"
#include "core/udp_socket.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto startTimeout = 10s;
constexpr char lateLine[] = "Server was running late for ";

class ServerStartup : public ::testing::Test {
protected:
    TempDir work;    // the server's working folder, empty at the start
    TempDir output;  // the servers' standard output and error
    int started = 0;

    // The slow-step build makes every 100th step 10 ms slow, so the three
    // expiries that come meanwhile find it busy.
    std::unique_ptr<ChildProcess> startServer(const std::string& program = BVL_SERVER_PATH) {
        const std::string name = "server" + std::to_string(started++);
        return std::make_unique<ChildProcess>(ChildProcess::Options{
            program, {}, work.path(), {}, output / (name + ".out"), output / (name + ".err")});
    }

    // A server started in the empty folder runs on the default game ports,
    // which a server of another test run on the same machine may hold for a
    // moment; the server then ends with its bind line, and the start is
    // tried again, without what the server made, after a pause of random
    // length. Returns the server once it listens, or the last attempt's.
    std::unique_ptr<ChildProcess> startListeningServer(const std::string& program = BVL_SERVER_PATH) {
        constexpr int kAttempts = 30;
        std::mt19937 random(std::random_device{}());
        for (int attempt = 1;; ++attempt) {
            auto server = startServer(program);
            const bool settled = waitUntil([&] { return !server->running() || logHas("Listening to TCP"); },
                                           startTimeout);
            const bool portTaken = settled && !server->running() &&
                                   (logHas("==ERR: Could not listen on TCP port ") ||
                                    logHas("==ERR: Could not bind UDP port "));
            if (!portTaken || attempt == kAttempts) return server;
            std::fprintf(stderr, "server start, attempt %d of %d: a default game port is taken; trying again\n",
                         attempt, kAttempts);
            server.reset();
            for (const char* made : {"cfg", "log", "results"}) std::filesystem::remove_all(work / made);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(100, 1000)(random)));
        }
    }

    std::string log() const { return work.read("log/server.log"); }

    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
};

struct LateLine {
    int time;
    int count;
};

// "<ms>: Server was running late for <n> step(s), not enough CPU power"
std::vector<LateLine> lateLines(const std::string& log) {
    std::vector<LateLine> lines;
    // A line the server is still writing is left for the next look.
    std::istringstream in(log.substr(0, log.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(lateLine);
        if (at == std::string::npos) continue;
        EXPECT_EQ(line.substr(line.find(" step(s)")), " step(s), not enough CPU power");
        lines.push_back({std::stoi(line.substr(0, line.find(':'))), std::stoi(line.substr(at + sizeof lateLine - 1))});
    }
    return lines;
}

TEST_F(ServerStartup, CreatesItsFoldersAndLogAndTicksEveryThreeMilliseconds) {
    auto server = startListeningServer(BVL_SLOW_STEP_SERVER_PATH);
    auto roundsToThree = [&] {
        int rounds = 0;
        for (const auto& line : lateLines(log())) rounds += line.count == 3;
        return rounds;
    };
    ASSERT_TRUE(waitUntil([&] { return roundsToThree() >= 3; }, startTimeout)) << log();
    EXPECT_TRUE(server->running());

    for (const char* folder : {"cfg", "cfg/current", "log", "results"})
        EXPECT_TRUE(std::filesystem::is_directory(work / folder)) << folder;
    EXPECT_EQ(log().rfind("0: Server starting with version 256\n", 0), 0u) << log();

    // Each run of skipped ticks counts 1, 2, 3, ... (two skipped expiries
    // may log in either order); no tick runs during a run, so its lines
    // carry one time, and the next tick that runs starts again from 1. An
    // expiry that meets the next tick between its start and its reset of the
    // count still counts on from the run before, under the new tick's time.
    std::vector<std::pair<int, std::vector<int>>> runs;
    for (const auto& line : lateLines(log())) {
        if (runs.empty() || runs.back().first != line.time) runs.push_back({line.time, {}});
        runs.back().second.push_back(line.count);
    }
    int previousLast = 0;
    for (auto& [time, counts] : runs) {
        std::sort(counts.begin(), counts.end());
        EXPECT_TRUE(counts[0] == 1 || counts[0] == previousLast + 1) << "run at " << time << "\n" << log();
        for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], counts[0] + static_cast<int>(i)) << log();
        previousLast = counts.back();
    }
    // 100 steps of 3 ms lie between two slow steps. A busy machine can make
    // other steps late too, so the typical spacing of the runs that reach 3
    // is what tells the period.
    std::vector<int> spacing;
    int previous = -1;
    for (const auto& [time, counts] : runs) {
        if (counts.size() < 3) continue;
        if (previous >= 0) spacing.push_back(time - previous);
        previous = time;
    }
    ASSERT_GE(spacing.size(), 2u);
    std::sort(spacing.begin(), spacing.end());
    const int median = spacing[spacing.size() / 2];
    EXPECT_GE(median, 290) << log();
    EXPECT_LT(median, 1000) << log();
    // The console shows the same lines without the time.
    EXPECT_TRUE(waitUntil(
        [&] { return server->output().find("Server was running late for 3 step(s), not enough CPU power\n") !=
                     std::string::npos; },
        startTimeout));
    EXPECT_EQ(server->output().rfind("Server starting with version 256\n", 0), 0u) << server->output();
    server->kill();
}

TEST_F(ServerStartup, ASecondServerCannotTakeOverTheLog) {
    auto first = startListeningServer();
    ASSERT_TRUE(waitUntil([&] { return logHas("Server starting with version 256"); }, startTimeout));
    auto second = startServer();
    ASSERT_TRUE(second->waitForExit(startTimeout));
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_EQ(second->output(), "Couldn't open log file path");
    EXPECT_TRUE(first->running());
    EXPECT_EQ(log().rfind("0: Server starting with version 256\n", 0), 0u) << "the first server's log stays";
    first->kill();
}

TEST_F(ServerStartup, ALogThatCannotBeOpenedEndsWithCode1) {
    work.write("log", "a plain file where the log folder belongs");
    auto server = startServer();
    ASSERT_TRUE(server->waitForExit(startTimeout));
    EXPECT_EQ(server->exitCode(), 1);
    EXPECT_EQ(server->output(), "Couldn't open log file path");
    EXPECT_TRUE(std::filesystem::is_directory(work / "cfg"));
}

TEST_F(ServerStartup, AnyArgumentGetsTheUsageAndExitCode2BeforeAnythingIsCreated) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"cfg"}, {"--port", "9601"}}) {
        SCOPED_TRACE(arguments.front());
        ChildProcess server(ChildProcess::Options{BVL_SERVER_PATH, arguments, work.path(), {}, output / "usage.out",
                                                  output / "usage.err"});
        ASSERT_TRUE(server.waitForExit(startTimeout));
        EXPECT_EQ(server.exitCode(), 2);
        EXPECT_NE(output.read("usage.err").find("usage: "), std::string::npos) << output.read("usage.err");
        EXPECT_NE(output.read("usage.err").find("takes no arguments"), std::string::npos);
        EXPECT_TRUE(std::filesystem::is_empty(work.path())) << "nothing is created in the working folder";
    }
}

// A game port held by another socket ends the start-up with exit code 1 and
// a line in the log file, with no "Listening" line for a port not held.
TEST_F(ServerStartup, AGamePortThatIsTakenEndsTheStartUp) {
    for (const bool tcpTaken : {true, false}) {
        SCOPED_TRACE(tcpTaken ? "TCP port taken" : "UDP port taken");
        std::filesystem::remove_all(work / "log");
        TCPSocket tcpHolder;
        UDPSocket udpHolder;
        uint16_t tcpPort = freeTcpPort();
        uint16_t udpPort = freeUdpPort();
        if (tcpTaken) {
            ASSERT_TRUE(tcpHolder.listen(0));
            tcpPort = tcpHolder.localPort();
        } else {
            ASSERT_EQ(udpHolder.bindToPort(0), 0);
            udpPort = udpHolder.localPort();
        }
        work.write("cfg/configuration.json", "{\"tcpPort\": " + std::to_string(tcpPort) +
                                                 ", \"udpPort\": " + std::to_string(udpPort) +
                                                 ", \"registerToLobby\": 0}");
        const auto started = std::chrono::steady_clock::now();
        auto server = startServer();
        ASSERT_TRUE(server->waitForExit(startTimeout));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(server->exitCode(), 1);
        const std::string expected =
            tcpTaken ? "==ERR: Could not listen on TCP port " + std::to_string(tcpPort) +
                           ": Address already in use (10048). Server will close"
                     : "==ERR: Could not bind UDP port " + std::to_string(udpPort) +
                           ": Address already in use (10048). Server will close";
        EXPECT_NE(log().find(expected + "\n"), std::string::npos) << log();
        EXPECT_FALSE(logHas("Listening to TCP")) << log();
    }
}

// Whether a stack line names a frame of the server by its demangled C++
// name, as in "/path/bvlServer(RaceServer::step(double, double)+0x1f) [0x...]".
bool hasDemangledServerFrame(const std::string& log) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto open = line.find("/bvlServer(");
        if (open == std::string::npos) continue;
        const auto offset = line.find("+0x", open);
        if (offset == std::string::npos) continue;
        const std::string name = line.substr(open + 11, offset - open - 11);
        if (name.find("::") != std::string::npos || name.find('(') != std::string::npos) return true;
    }
    return false;
}

TEST_F(ServerStartup, WithTheSymbolFileACrashWritesTheCallStackToTheLog) {
    work.write("bvlServer.pdb", "");
    auto server = startListeningServer(BVL_SLOW_STEP_SERVER_PATH);
    // Late steps show that the start-up is over and the timer runs.
    ASSERT_TRUE(waitUntil([&] { return logHas(lateLine); }, startTimeout)) << log();
    EXPECT_TRUE(logHas("0: Installing CrashGuard Fault Handler\n\n")) << log();
    server->sendSignal(SIGSEGV);
    ASSERT_TRUE(server->waitForExit(startTimeout));
    EXPECT_TRUE(server->killedBySignal());
    EXPECT_EQ(server->terminationSignal(), SIGSEGV);
    EXPECT_NE(server->output().find("\nCRASH in:\n"), std::string::npos) << server->output();
    const std::string text = log();
    const auto signal = text.find(": Caught signal " + std::to_string(SIGSEGV));
    ASSERT_NE(signal, std::string::npos) << text;
    // Whichever thread took the signal, its frames carry demangled names.
    EXPECT_TRUE(hasDemangledServerFrame(text.substr(signal))) << text;
}

TEST_F(ServerStartup, WithoutTheSymbolFileNoHandlerIsInstalled) {
    auto server = startServer();
    ASSERT_TRUE(waitUntil([&] { return logHas("Server starting with version 256"); }, startTimeout));
    server->sendSignal(SIGSEGV);
    ASSERT_TRUE(server->waitForExit(startTimeout));
    EXPECT_EQ(log().find("Installing CrashGuard Fault Handler"), std::string::npos) << log();
    EXPECT_EQ(log().find("Caught signal"), std::string::npos) << log();
    EXPECT_EQ(server->output().find("CRASH in:"), std::string::npos) << server->output();
}

}  // namespace
