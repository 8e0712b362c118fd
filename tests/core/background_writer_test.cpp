// The background writer: jobs run in the order queued, the wait returns
// only after what was queued before it, and the exit helper waits for the
// queue before the process ends. A file has one write waiting at most (the
// newest text), and the bytes waiting are bounded without ever losing the
// last text of a file that holds the current state. A write that fails is
// kept and tried again, less and less often, until it works; it holds up
// no other file, its bytes count against the bound, and what still fails
// when the process stops is named as lost.
#include "core/background_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(BackgroundWriter, RunsJobsInOrderAndTheWaitCoversEverythingQueuedBefore) {
    BackgroundWriter writer;
    std::mutex mutex;
    std::vector<int> ran;
    for (int i = 0; i < 50; ++i)
        writer.post([&, i] {
            // Delaying only the first job gives the other 49 every chance to overtake it if jobs
            // ran in parallel, so the exact sequence 0 to 49 shows they run one at a time in
            // posting order.
            if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard lock(mutex);
            ran.push_back(i);
        });
    // Called after all 50 posts, so it must not return before the last of them has pushed its
    // number; the size check below relies on that.
    writer.waitUntilIdle();
    EXPECT_EQ(writer.pending(), 0u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
}

TEST(BackgroundWriter, TheExitHelperWaitsForTheQueuedFiles) {
    TempDir folder;
    const std::filesystem::path file = folder / "late.txt";
    // The exit runs in a forked child so that it really ends a process; the parent then finds the
    // file only if exitProcess waited for the job that sleeps 200 ms before writing.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        backgroundWriter().post([file] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            std::ofstream(file) << "written";
        });
        platform::exitProcess(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_TRUE(std::filesystem::exists(file)) << "the exit did not wait for the queued write";
}

// Holds the writer's thread in a job until released, so that what is
// posted meanwhile waits.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    // Posts a job that signals once it runs and then waits on opened; block returns only after
    // that signal, so from then on the writer's thread is occupied and every later post stays
    // queued until release.
    void block(BackgroundWriter& writer) {
        std::promise<void> entered;
        auto running = entered.get_future();
        // The job refers to the local entered, which is why block waits on running before it
        // returns.
        writer.post([this, &entered] {
            entered.set_value();
            opened.wait();
        });
        running.wait();
    }
    // Call once: a second set_value on the same promise throws std::future_error.
    void release() { open.set_value(); }
};

TEST(BackgroundWriter, ANewerTextOfAWaitingFileTakesItsPlaceAndOnlyTheNewestIsWritten) {
    BackgroundWriter writer;
    Gate gate;
    // With the thread parked in the gate, the posts below wait together in the queue, so
    // replacement among them can be seen.
    gate.block(writer);
    std::mutex mutex;
    std::vector<std::string> ran;
    auto job = [&](std::string what) {
        // Each job notes its label and returns true, which counts as a write that worked.
        return [&, what](BackgroundWriter::FileAttempt&) {
            std::lock_guard lock(mutex);
            ran.push_back(what);
            return true;
        };
    };
    using WhenFull = BackgroundWriter::WhenFull;
    EXPECT_TRUE(writer.postFile("/r/a", 100, job("a1"), WhenFull::keep));
    EXPECT_TRUE(writer.postFile("/r/b", 10, job("b1"), WhenFull::refuse));
    EXPECT_TRUE(writer.postFile("/r/a", 300, job("a2"), WhenFull::keep));
    // Accepted despite refuse: a is still waiting, so this is a newer text of it, and the queue is
    // far from the bound.
    EXPECT_TRUE(writer.postFile("/r/a", 50, job("a3"), WhenFull::refuse));
    // 60 is a's newest text (50) plus b's (10); the 100 and 300 of the replaced texts are not in
    // the sum.
    EXPECT_EQ(writer.pendingBytes(), 60u) << "the replaced texts still count";
    EXPECT_EQ(writer.pending(), 3u);  // the gate, a and b
    gate.release();
    writer.waitUntilIdle();
    EXPECT_EQ(writer.pendingBytes(), 0u);
    std::lock_guard lock(mutex);
    // a keeps the place of its first text, ahead of b.
    EXPECT_EQ(ran, (std::vector<std::string>{"a3", "b1"}));
}

TEST(BackgroundWriter, AFileThatIsBeingWrittenGetsItsNewerTextWrittenAfterwards) {
    BackgroundWriter writer;
    std::promise<void> entered, leave;
    std::atomic<int> writes{0};
    auto running = entered.get_future();
    writer.postFile("/r/state", 10, [&](BackgroundWriter::FileAttempt&) {
        entered.set_value();
        leave.get_future().wait();
        ++writes;
        return true;
    }, BackgroundWriter::WhenFull::keep);
    // The first job is now running, so it is no longer waiting; the second post cannot replace it
    // and is queued as a write of its own.
    running.wait();
    writer.postFile("/r/state", 10, [&](BackgroundWriter::FileAttempt&) { return ++writes > 0; },
                    BackgroundWriter::WhenFull::keep);
    leave.set_value();
    writer.waitUntilIdle();
    EXPECT_EQ(writes.load(), 2) << "the text that came while the file was written was lost";
}

TEST(BackgroundWriter, PastTheBoundNewDumpsAreRefusedButStateFilesAndNewerTextsStillGo) {
    constexpr std::size_t bound = BackgroundWriter::maxPendingBytes;
    using WhenFull = BackgroundWriter::WhenFull;
    BackgroundWriter writer;
    Gate gate;
    gate.block(writer);
    std::atomic<int> ran{0};
    auto count = [&](BackgroundWriter::FileAttempt&) { return ++ran > 0; };
    // Two dumps that fill the bound between them.
    ASSERT_TRUE(writer.postFile("/r/dump1", bound / 2, count, WhenFull::refuse));
    ASSERT_TRUE(writer.postFile("/r/dump2", bound / 2, count, WhenFull::refuse));
    struct Case {
        const char* path;
        std::size_t bytes;
        WhenFull whenFull;
        bool accepted;
    };
    const Case cases[] = {
        {"/r/dump3", 1, WhenFull::refuse, false},        // a new dump past the bound
        {"/r/state", 1000, WhenFull::keep, true},         // a file of the current state
        {"/r/dump1", bound / 2 + 1, WhenFull::refuse, true},  // a newer text of a waiting file
        {"/r/dump4", 1, WhenFull::refuse, false},
    };
    // The cases run in order against a queue that only grows: once state is accepted the waiting
    // bytes are well above the bound, and dump4 is refused as dump3 was.
    for (const Case& c : cases)
        EXPECT_EQ(writer.postFile(c.path, c.bytes, count, c.whenFull), c.accepted) << c.path;
    EXPECT_EQ(writer.refusedWrites(), 2u);
    // Sum of dump1's newer text (bound/2+1), dump2 (bound/2) and state (1000); the refused posts
    // and dump1's first text add nothing.
    EXPECT_EQ(writer.pendingBytes(), bound + 1 + 1000);
    gate.release();
    writer.waitUntilIdle();
    EXPECT_EQ(ran.load(), 3);  // dump1 (its newer text), dump2, state

    // With nothing waiting, a file larger than the bound still goes.
    EXPECT_TRUE(writer.postFile("/r/huge", bound * 2, count, WhenFull::refuse));
    writer.waitUntilIdle();
    EXPECT_EQ(ran.load(), 4);
}

// A disk that is full until the test makes room: every try is noted.
struct FullDisk {
    // Atomic because the test clears it while the writer's thread reads it.
    std::atomic<bool> full{true};
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> tries;

    // Each try is timestamped before the full check, so tries counts failures and the final
    // success alike; while full, the job puts the reason in attempt.error and returns false.
    BackgroundWriter::FileJob job(std::atomic<int>* written = nullptr) {
        return [this, written](BackgroundWriter::FileAttempt& attempt) {
            {
                std::lock_guard lock(mutex);
                tries.push_back(std::chrono::steady_clock::now());
            }
            if (full) {
                attempt.error = "No space left on device";
                return false;
            }
            if (written) ++*written;
            return true;
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return tries.size();
    }
};

TEST(BackgroundWriter, AFailedWriteIsKeptAndTriedAgainLessOftenUntilItIsOnDisk) {
    using namespace std::chrono_literals;
    using WhenFull = BackgroundWriter::WhenFull;
    LogCapture log;
    BackgroundWriter writer;
    FullDisk disk;
    std::atomic<int> written{0};
    ASSERT_TRUE(writer.postFile("/r/result", 5000, disk.job(&written), WhenFull::refuse, L"results/R.json"));
    writer.waitUntilIdle();
    EXPECT_EQ(writer.keptWrites(), 1u);
    // 5000 is still counted: the kept write's bytes stay in pendingBytes until it reaches the
    // disk.
    EXPECT_EQ(writer.pendingBytes(), 5000u) << "a kept write's bytes no longer count against the bound";
    // The failure is logged with the display name passed to postFile and the text the job put in
    // attempt.error.
    EXPECT_EQ(log.count(L"Cannot write results/R.json: No space left on device"), 1);

    // Another file goes meanwhile.
    std::atomic<int> other{0};
    ASSERT_TRUE(writer.postFile("/r/other", 10, [&](BackgroundWriter::FileAttempt&) { return ++other > 0; },
                                WhenFull::refuse));
    writer.waitUntilIdle();
    EXPECT_EQ(other.load(), 1) << "a failing file held up the others";

    // In 1.9 s with a growing back-off, the checks below expect three to six tries in all.
    std::this_thread::sleep_for(1900ms);
    {
        std::lock_guard lock(disk.mutex);
        ASSERT_GE(disk.tries.size(), 3u) << "the failed write was not tried again";
        ASSERT_LE(disk.tries.size(), 6u) << "tried again without a back-off";
        // Only the first two gaps are compared: the second wait must be longer than the first.
        EXPECT_GT(disk.tries[2] - disk.tries[1], disk.tries[1] - disk.tries[0]) << "the back-off does not grow";
    }
    // Still one line after several failed tries: the retries are not logged again.
    EXPECT_EQ(log.count(L"Cannot write results/R.json"), 1) << "every try logged";
    EXPECT_EQ(written.load(), 0);

    disk.full = false;  // room again
    const auto madeRoom = std::chrono::steady_clock::now();
    while (written.load() == 0 && std::chrono::steady_clock::now() - madeRoom < 10s)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(written.load(), 1) << "the kept write never reached the disk";
    // The write must land within lastRetryDelay plus 500 ms of making room, so the test expects no
    // wait between tries to run much past lastRetryDelay.
    EXPECT_LE(std::chrono::steady_clock::now() - madeRoom, BackgroundWriter::lastRetryDelay + 500ms);
    EXPECT_EQ(writer.keptWrites(), 0u);
    EXPECT_EQ(writer.pendingBytes(), 0u);
    EXPECT_TRUE(log.contains(L"Wrote results/R.json on try "));
}

TEST(BackgroundWriter, ANewerTextOfAKeptFileReplacesItAndIsTriedAtOnce) {
    using namespace std::chrono_literals;
    BackgroundWriter writer;
    FullDisk disk;
    ASSERT_TRUE(writer.postFile("/r/state", 100, disk.job(), BackgroundWriter::WhenFull::keep));
    writer.waitUntilIdle();
    ASSERT_EQ(writer.keptWrites(), 1u);
    std::this_thread::sleep_for(1000ms);  // the back-off is past its first steps
    const std::size_t before = disk.count();
    std::atomic<int> newest{0};
    writer.postFile("/r/state", 40, [&](BackgroundWriter::FileAttempt&) { return ++newest > 0; },
                    BackgroundWriter::WhenFull::keep);
    const auto posted = std::chrono::steady_clock::now();
    while (newest.load() == 0 && std::chrono::steady_clock::now() - posted < 5s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(newest.load(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 200ms) << "the newer text waited for the back-off";
    // The try count is unchanged, so the replaced job from disk was dropped and never run again.
    EXPECT_EQ(disk.count(), before) << "the replaced text was tried again";
    EXPECT_EQ(writer.keptWrites(), 0u);
    EXPECT_EQ(writer.pendingBytes(), 0u);
}

TEST(BackgroundWriter, AtTheStopAKeptWriteIsTriedOnceMoreAndWhatStillFailsIsNamedAsLost) {
    LogCapture log;
    BackgroundWriter writer;
    FullDisk stillFull, roomNow;
    std::atomic<int> written{0};
    writer.postFile("/r/lost", 100, stillFull.job(), BackgroundWriter::WhenFull::refuse, L"results/lost.json");
    writer.postFile("/r/saved", 100, roomNow.job(&written), BackgroundWriter::WhenFull::refuse, L"results/saved.json");
    // Both disks start full, so both first tries fail and both writes are kept.
    writer.waitUntilIdle();
    ASSERT_EQ(writer.keptWrites(), 2u);
    roomNow.full = false;
    // finish tries each kept write once more: saved now works and is not named, while lost still
    // fails and is logged with its last error.
    writer.finish();
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(log.count(L"Not written, lost at the stop: results/lost.json (No space left on device)"), 1);
    EXPECT_FALSE(log.contains(L"lost at the stop: results/saved.json"));
    EXPECT_EQ(writer.keptWrites(), 0u);
}

}  // namespace

namespace {

// A file write that hangs (a network mount gone) until released.
struct HangingDisk {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    BackgroundWriter::FileJob job() {
        return [this](BackgroundWriter::FileAttempt&) {
            entered.set_value();
            released.wait();
            return true;
        };
    }
};

TEST(BackgroundWriter, AHangingWriteHoldsTheStopABoundedTimeAndTheFilesNotOnDiskAreNamedAsLost) {
    using namespace std::chrono_literals;
    LogCapture log;
    HangingDisk disk;  // outlives the writer, whose thread is in its job
    BackgroundWriter writer;
    writer.postFile("/r/hangs", 10, disk.job(), BackgroundWriter::WhenFull::keep, L"cfg/current/hangs.json");
    // Waits until the writer's thread is inside the hanging job, so the next post queues behind
    // it.
    disk.entered.get_future().wait();
    writer.postFile("/r/queued", 10, [](BackgroundWriter::FileAttempt&) { return true; },
                    BackgroundWriter::WhenFull::refuse, L"results/queued.json");
    const auto start = std::chrono::steady_clock::now();
    // With a 300 ms wait, finish returns the number of files not on disk: the hanging one and the
    // one queued behind it, which never ran.
    EXPECT_EQ(writer.finish(300ms), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(log.count(L"Not written, lost at the stop: cfg/current/hangs.json ("), 1);
    EXPECT_EQ(log.count(L"Not written, lost at the stop: results/queued.json ("), 1);
    EXPECT_EQ(writer.finish(), 2u) << "a second call tells the same";
    // Lets the writer's thread leave the job; disk is declared before writer, so it is destroyed
    // after the writer.
    disk.release.set_value();
}

TEST(BackgroundWriter, AnExitThatLostAFileEndsWithItsOwnCodeWithinTheStopsBound) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Static so the disk stays alive while the exit waits on its job.
        static HangingDisk disk;
        backgroundWriter().postFile("/r/hangs", 10, disk.job(), BackgroundWriter::WhenFull::keep);
        platform::exitProcess(0);
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(WIFEXITED(status));
    // The requested 0 is replaced by kFilesLostExitCode, since the hanging file never reached the
    // disk.
    EXPECT_EQ(WEXITSTATUS(status), platform::kFilesLostExitCode);
    // One hung file holds the exit for about stopWaitPerFile; the 200 ms below and 3 s above allow
    // for timing.
    EXPECT_GE(waited, BackgroundWriter::stopWaitPerFile - std::chrono::milliseconds(200));
    EXPECT_LT(waited, BackgroundWriter::stopWaitPerFile + std::chrono::seconds(3));
}

}  // namespace
