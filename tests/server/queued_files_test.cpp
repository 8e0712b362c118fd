// Result dumps queued from the step: the writer renders the copy the step
// handed it, so the file holds the record as it was when queued, byte for
// byte what writing the record in place gives, whatever the step does with
// its own record afterwards; and dumps of one second keep their own names,
// also beside files that were on disk before, which they never replace. An
// entry list asked for while the writer holds too much is refused, and
// says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "core/background_writer.h"
#include "racing/records/lap_log.h"
#include "racing/records/leaderboard_json_dump.h"
#include "server/weekend/queued_files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A race's dump with the given laps, of a grid of 110 cars, with text that
// JSON must escape.
tqRacing::LeaderboardJsonDump raceDump(int laps) {
    tqRacing::LeaderboardJsonDump dump;
    dump.sessionType = L"R";
    dump.trackName = L"nurburgring_24h";
    dump.sessionIndex = 2;
    dump.raceWeekendIndex = 1;
    dump.metaData = L"24h \"night\" \\ stint";
    dump.serverName = L"Endurance L\u00e9ague";
    for (int i = 0; i < laps; ++i) {
        tqRacing::LeaderboardJsonDumpLap lap;
        lap.carId = 1001 + i % 110;
        lap.driverIndex = i % 3;
        lap.laptime = 480000 + i % 9000;
        lap.isValidForBest = i % 7 != 0;
        lap.splits = {160000 + i % 100, 161000, 159000 + i % 50};
        dump.laps.push_back(std::move(lap));
    }
    tqRacing::LeaderboardJsonDumpPenalty penalty;
    penalty.carId = 1005;
    penalty.reason = L"Cutting";
    penalty.penalty = L"DriveThrough";
    dump.penalties.push_back(penalty);
    return dump;
}

// The same dump as the session's end makes it: its laps in the session's
// frozen list (closed laps, not dump laps), the rest as above. The session's
// list is handed back, since it goes on after the freeze.
tqRacing::LeaderboardJsonDump frozenRaceDump(int laps, tqRacing::LapLog& session) {
    tqRacing::LeaderboardJsonDump dump = raceDump(0);
    for (int i = 0; i < laps; ++i) {
        tqRacing::Lap lap;
        lap.carId = 1001 + i % 110;
        lap.driverId = i % 3;
        lap.lapTime = 480000 + i % 9000;
        lap.flags = i % 7 != 0 ? 0 : 0x0001;  // a cut lap counts for no best
        lap.splits = {160000 + i % 100, 161000, 159000 + i % 50};
        lap.timestampMS = 1000.0 * i;
        session.push_back(std::move(lap));
    }
    dump.closedLaps = session.freeze();
    return dump;
}

class QueuedDump : public ::testing::Test {
protected:
    QueuedDump() : here(folder.path()) { fs::create_directories(folder / "results"); }

    // What the dump's file would hold written in place, now.
    std::string inPlace(const tqRacing::LeaderboardJsonDump& dump) {
        EXPECT_TRUE(dump.StructToFile(L"in_place.json", false));
        return fileBytes(folder / "in_place.json");
    }

    TempDir folder;
    ScopedWorkingDirectory here;
};

TEST_F(QueuedDump, HoldsTheRecordAsQueuedByteForByteWhateverTheStepDoesAfterwards) {
    for (const int laps : {0, 1, 77000}) {
        SCOPED_TRACE(std::to_string(laps) + " laps");
        tqRacing::LeaderboardJsonDump dump = raceDump(laps);
        const std::string expected = inPlace(dump);
        const std::wstring name = queueDump(dump, L"results/soak_" + std::to_wstring(laps) + L"_R");

        // The step goes on with its record while the writer renders.
        dump.laps.clear();
        dump.serverName = L"changed";
        dump.laps.push_back(tqRacing::LeaderboardJsonDumpLap());

        backgroundWriter().waitUntilIdle();
        EXPECT_EQ(name, L"results/soak_" + std::to_wstring(laps) + L"_R.json");
        const std::string written = fileBytes(folder / fs::path(name));
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "the dump's bytes differ from the record written in place";
    }
}

TEST_F(QueuedDump, FromTheFrozenLapListTheFileIsTheOneOfDumpLaps) {
    for (const int laps : {0, 1, 77000}) {
        SCOPED_TRACE(std::to_string(laps) + " laps");
        const std::string expected = inPlace(raceDump(laps));
        tqRacing::LapLog session;
        tqRacing::LeaderboardJsonDump dump = frozenRaceDump(laps, session);
        const std::wstring name = queueDump(dump, L"results/frozen_" + std::to_wstring(laps) + L"_R");
        dump = tqRacing::LeaderboardJsonDump();  // the step lets go of its record
        // and its session goes on: laps close after the end, one is changed.
        for (int i = 0; i < 3000; ++i) session.push_back(tqRacing::Lap());
        session.change(0).lapTime = 1;
        session.clear();

        backgroundWriter().waitUntilIdle();
        const std::string written = fileBytes(folder / fs::path(name));
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "the dump's bytes differ from the one of dump laps";
    }
}

TEST_F(QueuedDump, DumpsOfOneSecondKeepTheirOwnNamesAndTexts) {
    const tqRacing::LeaderboardJsonDump first = raceDump(2000);
    tqRacing::LeaderboardJsonDump second = raceDump(10);
    second.sessionType = L"Q";
    const std::string firstBytes = inPlace(first);
    const std::string secondBytes = inPlace(second);

    EXPECT_EQ(queueDump(first, L"results/same_second"), L"results/same_second.json");
    EXPECT_EQ(queueDump(second, L"results/same_second"), L"results/same_second_2.json");
    backgroundWriter().waitUntilIdle();

    EXPECT_TRUE(fileBytes(folder / "results/same_second.json") == firstBytes);
    EXPECT_TRUE(fileBytes(folder / "results/same_second_2.json") == secondBytes);
}

TEST_F(QueuedDump, ANameTakenOnDiskIsNeverReplacedWhetherNotedAtTheStartOrTakenLater) {
    fs::create_directories(folder / "results");
    std::ofstream(folder / "results/earlier_FP.json", std::ios::binary) << "an earlier run";
    noteFilesOnDisk(L"results");
    const tqRacing::LeaderboardJsonDump dump = raceDump(3);
    const std::string bytes = inPlace(dump);

    // Noted at the start: the name given is the next free one.
    EXPECT_EQ(queueDump(dump, L"results/earlier_FP"), L"results/earlier_FP_2.json");
    // Taken after the start, before the writer came to it: the writer moves
    // on to the next free name.
    backgroundWriter().waitUntilIdle();
    std::ofstream(folder / "results/later_FP.json", std::ios::binary) << "another process";
    std::ofstream(folder / "results/later_FP_2.json", std::ios::binary) << "another process";
    EXPECT_EQ(queueDump(dump, L"results/later_FP"), L"results/later_FP.json");
    backgroundWriter().waitUntilIdle();

    EXPECT_EQ(fileBytes(folder / "results/earlier_FP.json"), "an earlier run");
    EXPECT_TRUE(fileBytes(folder / "results/earlier_FP_2.json") == bytes);
    EXPECT_EQ(fileBytes(folder / "results/later_FP.json"), "another process");
    EXPECT_EQ(fileBytes(folder / "results/later_FP_2.json"), "another process");
    EXPECT_TRUE(fileBytes(folder / "results/later_FP_3.json") == bytes) << "the dump is not under the next free name";
}

TEST_F(QueuedDump, AnEntryListAskedForWhileTheWriterHoldsTooMuchIsRefusedWithItsReason) {
    fs::create_directories(folder / "results");
    // A writer busy with a job, and files waiting behind it that hold the
    // bound of the entry lists.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    backgroundWriter().post([&] {
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();
    tqRacing::LeaderboardJsonDump big = raceDump(30000);
    std::vector<std::wstring> queued;
    for (int i = 0; backgroundWriter().pendingBytes() < kRequestedDumpBound && i < 100; ++i)
        queued.push_back(queueRenderedDump(big, L"results/big_" + std::to_wstring(i), true).fileName);
    ASSERT_GE(backgroundWriter().pendingBytes(), kRequestedDumpBound);

    const std::size_t refusedBefore = backgroundWriter().refusedWrites();
    const ::QueuedDump refused = queueRenderedDump(raceDump(1), L"results/refused_entrylist", true);
    EXPECT_FALSE(refused.queued());
    EXPECT_EQ(backgroundWriter().refusedWrites(), refusedBefore + 1) << "the refusal is not counted for the log";
    EXPECT_EQ(refused.whyNot.rfind(L"the file writer is behind with ", 0), 0u);
    // A result dump still goes: its bound is far larger.
    const std::wstring result = queueDump(raceDump(1), L"results/result_R");
    EXPECT_EQ(result, L"results/result_R.json");
    release.set_value();
    backgroundWriter().waitUntilIdle();

    EXPECT_FALSE(fs::exists(folder / "results/refused_entrylist.json"));
    EXPECT_TRUE(fs::exists(folder / "results/result_R.json"));
    for (const std::wstring& name : queued) EXPECT_TRUE(fs::exists(folder / fs::path(name))) << fs::path(name);
    // Once the writer has caught up, the same dump goes.
    EXPECT_TRUE(queueRenderedDump(raceDump(1), L"results/refused_entrylist", true).queued());
    backgroundWriter().waitUntilIdle();
    EXPECT_TRUE(fs::exists(folder / "results/refused_entrylist.json"));
}

}  // namespace
