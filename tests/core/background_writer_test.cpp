// The background writer: jobs run in the order queued, the wait returns
// only after what was queued before it, and the exit helper waits for the
// queue before the process ends.
#include "core/background_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(BackgroundWriter, RunsJobsInOrderAndTheWaitCoversEverythingQueuedBefore) {
    BackgroundWriter writer;
    std::mutex mutex;
    std::vector<int> ran;
    for (int i = 0; i < 50; ++i)
        writer.post([&, i] {
            if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard lock(mutex);
            ran.push_back(i);
        });
    writer.waitUntilIdle();
    EXPECT_EQ(writer.pending(), 0u);
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
}

TEST(BackgroundWriter, TheExitHelperWaitsForTheQueuedFiles) {
    TempDir folder;
    const std::filesystem::path file = folder / "late.txt";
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

}  // namespace
