// A flood of joins beside a player on a slow line and ten drivers: every
// join changes the leaderboard, which goes to every client, and the
// player's line takes 125 kB a second. By hand, on a Release build (BVL_SERVER_PROGRAM names
// it; another tree's build is the control): the player stays connected.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/server_process.h"
#include "tests/support/session_wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

gamewire::HandshakeRequest request(const std::wstring& playerId) {
    gamewire::HandshakeRequest r;
    r.driver.playerID = playerId;
    return r;
}

// Skipped unless gtest runs disabled tests; it prints one summary line, then fails only if the
// server dropped the player.
TEST(JoinFlood, DISABLED_MeasureTenThousandJoinsBesideAPlayerOnASlowLine) {
    constexpr int kJoins = 10000;
    constexpr int kAddresses = 249;
    // One read per 10 ms tick: 1250 bytes × 100 ticks a second = 125,000 bytes a second.
    constexpr std::size_t kBytesPerTenMs = 1250;  // 125 kB/s
    ServerProcess::Options options;
    options.cfgFiles["event.json"] =
        R"({"track": "monza", "sessions": [{"sessionType": "P", "sessionDurationMinutes": 120}]})";
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    ScriptedGameClient player(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(player.connectFrom("127.0.40.1"));
    ASSERT_TRUE(player.sendHandshake(request(L"S-player")));
    const auto accept = player.waitFor(gamewire::kConnectionAccepted, 5s);
    ASSERT_TRUE(accept) << server.log();
    const auto head = gamewire::parseAcceptHead(accept->bytes);
    ASSERT_TRUE(head);
    // The connection id from the accept head is the one later searched for in the server's "dead
    // connection" log line.
    ASSERT_TRUE(player.associate(head->connectionId));

    // Ten drivers with long names beside him, so that the board is some
    // 30 kB; they read nothing.
    std::vector<std::unique_ptr<ScriptedGameClient>> drivers;
    for (int d = 0; d < 10; ++d) {
        auto driver = std::make_unique<ScriptedGameClient>(server.tcpPort(), server.udpPort());
        gamewire::HandshakeRequest long_names = request(L"S-driver-" + std::to_wstring(d));
        long_names.driver.firstName = std::wstring(250, L'F');
        long_names.driver.lastName = std::wstring(250, L'L');
        long_names.driver.shortName = std::wstring(250, L'S');
        ASSERT_TRUE(driver->connectFrom(("127.0.41." + std::to_string(1 + d)).c_str()));
        ASSERT_TRUE(driver->sendHandshake(long_names));
        ASSERT_TRUE(driver->waitFor(gamewire::kConnectionAccepted, 5s)) << server.log();
        drivers.push_back(std::move(driver));
    }

    std::atomic<bool> stop{false};
    std::size_t playerBytes = 0;
    // Advancing `next` by 10 ms and sleeping until it keeps ticks on a fixed grid, so a late
    // wake-up does not lower the rate; playerBytes is touched only here until join().
    std::thread line([&] {
        auto next = Clock::now();
        while (!stop.load()) {
            next += 10ms;
            std::this_thread::sleep_until(next);
            playerBytes += player.pumpAtMost(kBytesPerTenMs);
        }
    });

    const auto start = Clock::now();
    int accepted = 0;
    for (int i = 0; i < kJoins; ++i) {
        ScriptedGameClient stranger(server.tcpPort(), server.udpPort());
        const std::string from = "127.0.10." + std::to_string(1 + i % kAddresses);
        // A stranger that fails to connect or send its handshake is skipped and not counted as
        // accepted.
        if (!stranger.connectFrom(from.c_str()) || !stranger.sendHandshake(request(L"S-j" + std::to_wstring(i))))
            continue;
        if (stranger.waitFor(gamewire::kConnectionAccepted, 5s)) ++accepted;
        stranger.closeTcp();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Two more seconds of paced reading after the last join, before the line thread is stopped.
    std::this_thread::sleep_for(2s);
    stop = true;
    line.join();

    // Only leaderboards that came over TCP are counted.
    int boards = 0;
    for (const auto& message : player.received())
        if (!message.overUdp && message.id() == gamewire::kLeaderboardUpdate) ++boards;
    // The trailing space keeps connection id 1 from matching a line about connection 12.
    const std::string dropped = "Removing dead connection " + std::to_string(head->connectionId) + " ";
    const bool removed = server.log().find(dropped) != std::string::npos;
    std::printf("%d joins (%d accepted) from %d addresses in %.1f s; the player read %zu bytes, %d leaderboards; "
                "closed by the server: %s; held-back lines: %d\n",
                kJoins, accepted, kAddresses, seconds, playerBytes, boards,
                player.serverClosed() || removed ? "yes" : "no",
                server.count("has not taken its last leaderboard yet"));
    EXPECT_FALSE(player.serverClosed());
    EXPECT_FALSE(removed);
}

}  // namespace
