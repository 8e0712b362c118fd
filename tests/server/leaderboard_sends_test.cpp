// The leaderboard updates of an in-process server to two clients while the
// board changes in every step, as in a flood of joins: the client that
// reads gets every update, the one that has stopped reading is not fed
// board after board until its connection breaks, and once it reads again
// the latest board reaches it too.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "racing/control/official_timing.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/session_wire.h"

namespace {

using namespace std::chrono_literals;

bool connectionAlive(RaceServer& server, uint16_t id) {
    for (const auto& connection : RaceServerTestAccess::connections(server))
        if (connection->connectionId == id) return connection->isConnected();
    return false;
}

TEST(LeaderboardSends, ALineThatStoppedReadingGetsTheLatestBoardAndStaysConnected) {
    RaceClients race;
    RaceClient& reader = race.addDriver(L"Reading", L"Client");
    RaceClient& stalled = race.addDriver(L"Stalled", L"Client");
    race.associate(reader);
    race.associate(stalled);
    const uint16_t stalledId = stalled.id();

    // Sixty cars with long names make a board of some 20 kB; each step one
    // car's open lap takes a split, which changes the board.
    OfficialTiming& timing = *race.srv->process.officialTiming;
    constexpr int kCars = 60;
    for (int c = 0; c < kCars; ++c) {
        tqRacing::CarEntry entry;
        entry.carId = 2001 + c;
        entry.teamName = L"A team with a rather long name for its cars, number " + std::to_wstring(c);
        tqRacing::DriverEntry driver;
        driver.firstName = L"Somebody with a long first name";
        driver.lastName = L"And an even longer last name, number " + std::to_wstring(c);
        entry.drivers.push_back(driver);
        timing.addCar(entry);
    }
    race.srv.step(race.now);
    auto drain = [](RaceClient& client) {
        int count = 0;
        while (client.peer->waitFor(gamewire::kLeaderboardUpdate, 0ms)) ++count;
        return count;
    };
    drain(reader);

    // Far more than the stalled line's socket buffers and its outbox bound
    // hold, were every board queued for it.
    constexpr int kChanges = 1200;
    std::vector<int> splits(kCars, 0);
    size_t mostPending = 0;
    for (int i = 0; i < kChanges; ++i) {
        const int c = i % kCars;
        timing.addSplit(2001 + c, 0, 30000 + i, splits[c]++, 1000.0 + i, 0);
        race.now += 3.0;
        race.srv.step(race.now);
        // The reader takes each board before the next change.
        ASSERT_TRUE(reader.peer->waitFor(gamewire::kLeaderboardUpdate, 5s)) << "change " << i;
        ASSERT_TRUE(connectionAlive(race.srv.server(), stalledId)) << "change " << i;
        mostPending = std::max(mostPending, stalled.connection->socket.pendingOutputBytes());
    }
    EXPECT_LT(mostPending, 512u * 1024u);

    // The stalled client reads again; in the steps that follow it gets the
    // latest board, the one the reader has last (the session's clock may
    // change the board meanwhile: both get that one).
    const auto lastOf = [](RaceClient& client) {
        gamewire::Bytes last;
        for (const auto& message : client.peer->received())
            if (!message.overUdp && message.id() == gamewire::kLeaderboardUpdate) last = message.bytes;
        return last;
    };
    // Its socket holds megabytes by now: a generous wait while it reads them.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool gotLatest = false;
    while (!gotLatest && std::chrono::steady_clock::now() < deadline) {
        stalled.peer->collect(10ms);
        reader.peer->collect(0ms);
        race.now += 3.0;
        race.srv.step(race.now);
        const gamewire::Bytes latest = lastOf(reader);
        gotLatest = gamewire::parseLeaderboard(latest) && lastOf(stalled) == latest &&
                    stalled.connection->socket.pendingOutputBytes() == 0;
    }
    EXPECT_TRUE(gotLatest) << "the stalled client did not get the latest board";
    EXPECT_TRUE(connectionAlive(race.srv.server(), stalledId));
}

// The line told for each board sent: every one when the board changes as
// a race changes it, a few a second with a sum when it changes every step.
TEST(LeaderboardSends, TheUpdateLineIsWrittenForARaceAndHeldToAFewASecondInAFlood) {
    struct Case {
        const char* name;
        double spacingMs;
        int changes;
        bool everyBoard;
    };
    for (const Case& c : {Case{"five changes a second", 200.0, 20, true},
                          Case{"a change every step", 3.0, 1000, false}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RaceClients race;
        RaceClient& reader = race.addDriver(L"Reading", L"Client");
        race.associate(reader);
        OfficialTiming& timing = *race.srv->process.officialTiming;
        tqRacing::CarEntry entry;
        entry.carId = 2001;
        timing.addCar(entry);
        race.srv.step(race.now);
        log.clear();
        const double start = race.now;
        for (int i = 0; i < c.changes; ++i) {
            timing.addSplit(2001, 0, 30000 + i, i, 1000.0 + i, 0);
            race.now += c.spacingMs;
            race.srv.step(race.now);
        }
        race.now += 1100.0;
        race.srv.step(race.now);
        const int lines = log.count(L"Updated leaderboard for ");
        const double seconds = (race.now - start) / 1000.0;
        if (c.everyBoard) {
            EXPECT_GE(lines, c.changes);
            EXPECT_FALSE(log.contains(L"\"Updated leaderboard\""));
        } else {
            EXPECT_LE(lines, 10 * (static_cast<int>(seconds) + 2));
            EXPECT_GE(lines, 10);
            EXPECT_TRUE(log.contains(L"more lines of \"Updated leaderboard\" were not logged in the last second"));
        }
    }
}

}  // namespace
