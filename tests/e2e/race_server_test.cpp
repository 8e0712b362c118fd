// The real bvlServer in a temporary folder on free ports: its start-up
// lines and sockets, and what it does with game clients that connect and
// then stay silent, send something other than a handshake, or close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/platform/net.h"
#include "tests/support/game_client.h"
#include "tests/support/loopback.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;

// The UDP ports that the process has bound, from its socket inodes and the
// system's UDP table, so no datagram has to go to them.
std::set<int> udpPortsOf(int pid) {
    std::set<std::string> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<int> ports;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (inodes.count(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
    return ports;
}

class RaceServerProcess : public ::testing::Test {
protected:
    std::string lineAfter(const std::string& prefix) const {
        for (const auto& line : server.logLines())
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
        return {};
    }

    ServerProcess server;
};

TEST_F(RaceServerProcess, StartsWithItsVersionAndListensLastOnTheConfiguredPorts) {
    ASSERT_TRUE(server.start()) << server.log();
    EXPECT_EQ(server.log().rfind("0: Server starting with version 256\n", 0), 0u) << server.log();
    std::this_thread::sleep_for(200ms);
    // The constructor's last line; an idle server adds none after it but the
    // tick's late-step lines of a busy machine, the first report of the
    // session flow, and the answer to a LAN discovery query that another
    // test's client sent to port 8999, which every server here binds.
    const auto lines = server.logLines();
    const std::string listening =
        "Listening to TCP " + std::to_string(server.tcpPort()) + " | UDP " + std::to_string(server.udpPort());
    const auto at = std::find(lines.begin(), lines.end(), listening);
    ASSERT_NE(at, lines.end()) << server.log();
    for (auto later = at + 1; later != lines.end(); ++later)
        EXPECT_TRUE(later->rfind("Server was running late for ", 0) == 0 ||
                    *later == "Session changed: Practice -> Practice 0" ||
                    *later == "Detected sessionPhase <waiting for drivers> -> <waiting for drivers> (Practice)" ||
                    *later == "Replied to network discovery request")
            << *later;

    const auto ports = udpPortsOf(server.process().pid());
    EXPECT_TRUE(ports.count(server.udpPort())) << "the game UDP port";
    EXPECT_TRUE(ports.count(8999)) << "the LAN discovery port";
    ScriptedGameClient client(server.tcpPort(), server.udpPort());
    EXPECT_TRUE(client.connect());
    EXPECT_TRUE(server.waitForLine("New connection received ", 2s));
}

// A server that cannot hold its game UDP port would take TCP clients whose
// cars never get a datagram through: it logs the port and the reason and
// ends with exit code 1, and no client is ever accepted.
TEST_F(RaceServerProcess, ATakenUdpPortEndsTheStartUpWithItsReason) {
    const SocketHandle holder = net::openUdp();
    ASSERT_EQ(net::bindAnyAddress(holder, 0), 0);
    const uint16_t taken = net::localPort(holder);
    ServerProcess::Options options;
    options.udpPort = taken;
    ServerProcess blocked(options);
    EXPECT_FALSE(blocked.start(5s)) << blocked.log();
    EXPECT_TRUE(blocked.process().waitForExit(5s));
    EXPECT_EQ(blocked.process().exitCode(), 1);
    EXPECT_NE(blocked.log().find("==ERR: UDPSocket::bindToPort failed for port " + std::to_string(taken) + " (-1)\n"),
              std::string::npos)
        << blocked.log();
    EXPECT_NE(blocked.log().find("==ERR: Could not bind UDP port " + std::to_string(taken) +
                                 ": Address already in use (10048). Server will close\n"),
              std::string::npos)
        << blocked.log();
    EXPECT_EQ(blocked.count("Listening to TCP"), 0) << blocked.log();
    ScriptedGameClient client(blocked.tcpPort(), taken);
    EXPECT_FALSE(client.connect()) << "nobody listens on the TCP port of a server that ended";
    net::closeSocket(holder);
}

TEST_F(RaceServerProcess, AnIdleClientTimesOutAfterTwoSecondsAndIsClosed) {
    ASSERT_TRUE(server.start()) << server.log();
    ScriptedGameClient client(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(server.waitForLine("1 client(s) online", 2s)) << server.log();
    const long accepted = server.timeOf("New connection received ");
    EXPECT_LE(server.timeOf("1 client(s) online") - accepted, 50) << "in the same step";

    ASSERT_TRUE(server.waitForLine("0 client(s) online", 5s)) << server.log();
    const std::string timedOut = "==ERR: Uninitialized Connection 0 timed out (";
    EXPECT_EQ(server.count(timedOut), 1) << server.log();
    const long removedAt = server.timeOf(timedOut);
    EXPECT_GE(removedAt - accepted, 2000) << server.log();  // log times are whole ms
    EXPECT_LT(removedAt - accepted, 2600) << server.log();
    // "(<now> - <connect> = <difference>)", with the difference over 2000 ms.
    const std::string numbers = lineAfter(timedOut);
    long now = 0, connect = 0, difference = 0;
    ASSERT_EQ(std::sscanf(numbers.c_str(), "%ld - %ld = %ld)", &now, &connect, &difference), 3) << numbers;
    EXPECT_LE(std::abs(now - connect - difference), 1) << "each number is truncated on its own";
    EXPECT_GE(difference, 2000);  // both times truncated
    EXPECT_EQ(server.count("Removing dead connection 0  (last lastUdpPaketReceived "), 1) << server.log();
    EXPECT_EQ(server.count("Alive connections: 0"), 1);
    EXPECT_GE(server.timeOf("0 client(s) online"), removedAt);
    EXPECT_TRUE(client.waitForServerClose(2s));
    EXPECT_TRUE(client.received().empty()) << "nothing was sent to it";
}

TEST_F(RaceServerProcess, AFirstFrameThatIsNoHandshakeGetsNoReplyAndGoesInTheNextStep) {
    ASSERT_TRUE(server.start()) << server.log();
    ScriptedGameClient client(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(server.waitForLine("1 client(s) online", 2s));
    ASSERT_TRUE(client.sendFrame({42, 'h', 'i'}));
    EXPECT_TRUE(client.waitForServerClose(1s)) << server.log();
    EXPECT_TRUE(client.received().empty());
    ASSERT_TRUE(server.waitForLine("Alive connections: 0", 1s));
    EXPECT_LT(server.timeOf("Removing dead connection 0 ") - server.timeOf("New connection received "), 1500)
        << "well before the time-out";
    EXPECT_EQ(server.count("timed out"), 0) << server.log();
}

TEST_F(RaceServerProcess, AClientThatClosesIsRemovedWithItsLine) {
    ASSERT_TRUE(server.start()) << server.log();
    ScriptedGameClient first(server.tcpPort(), server.udpPort());
    ScriptedGameClient second(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(server.waitForLine("New connection received ", 2s, 2));
    first.closeTcp();
    ASSERT_TRUE(server.waitForLine("Alive connections: 1", 1s)) << server.log();
    EXPECT_EQ(server.count("Client 0 closed the connection (0)"), 1) << server.log();
    EXPECT_EQ(server.count("Removing dead connection 0 "), 1);
    std::string lastCount;
    for (const auto& line : server.logLines())
        if (line.find("client(s) online") != std::string::npos) lastCount = line;
    EXPECT_EQ(lastCount, "1 client(s) online") << server.log();
    EXPECT_FALSE(second.waitForServerClose(100ms)) << "the other client stays";
}

}  // namespace
