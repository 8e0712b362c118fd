#include "core/crash_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/files.h"
#include "core/platform/crash_handler.h"
#include "core/server_core.h"
#include "core/timer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs in the death-test child: the server's log core and the guard in the
// folder, standard output into a file, then the crash.
void startGuardedServerIn(const TempDir& dir) {
    std::filesystem::current_path(dir.path());
    std::fflush(stdout);
    const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    close(out);
    std::filesystem::create_directory("log");
    static ServerCoreImpl* core = new ServerCoreImpl("log/server.log", false);
    setActiveCore(core);
    CrashGuard guard(L"bvlServer.pdb");
}

[[noreturn]] void crashOnTimerThread() {
    int32_t error = 0;
    // A page that can be neither read nor written: a real fault, which the
    // sanitizers leave to the signal handler.
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    [[maybe_unused]] static TimerProcess* timer = new TimerProcess(3, [] {
        *static_cast<volatile int*>(page) = 1;
    }, error);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class CrashGuardTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    TempDir dir;
};

TEST_F(CrashGuardTest, WithoutTheSymbolFileNothingIsInstalled) {
    LogCapture log;
    { CrashGuard guard((dir / "bvlServer.pdb").wstring()); }
    EXPECT_FALSE(log.contains(L"Installing CrashGuard Fault Handler"));
}

TEST_F(CrashGuardTest, WithTheSymbolFileTheHandlerIsAnnounced) {
    dir.write("bvlServer.pdb", "");
    LogCapture log;
    // Installed for the rest of this process; this test program only
    // crashes inside death tests.
    { CrashGuard guard((dir / "bvlServer.pdb").wstring()); }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, L"Installing CrashGuard Fault Handler\n");
}

TEST_F(CrashGuardTest, ReportLinesAreTextNotFormats) {
    LogCapture log;
    CrashGuard::output("frame 100% %s %d %n (x+0x1f)");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_FALSE(log.lines()[0].error);
    EXPECT_EQ(log.lines()[0].text, L"frame 100% %s %d %n (x+0x1f)");
}

TEST_F(CrashGuardTest, FatalStopWritesTheCallStackToTheLog) {
    dir.write("bvlServer.pdb", "");
    EXPECT_EXIT(
        {
            startGuardedServerIn(dir);
            fatalError(L"Fatal error: emtpy session defs");
        },
        ::testing::KilledBySignal(SIGABRT), "");
    const std::string log = dir.read("log/server.log");
    EXPECT_NE(log.find("0: Installing CrashGuard Fault Handler\n\n"), std::string::npos) << log;
    const auto fatal = log.find("0: Fatal error: emtpy session defs\n\n");
    ASSERT_NE(fatal, std::string::npos) << log;
    const auto signal = log.find("0: Caught signal " + std::to_string(SIGABRT), fatal);
    ASSERT_NE(signal, std::string::npos) << log;
    // Frames follow, named where the module exports the name.
    EXPECT_NE(log.find("abort", signal), std::string::npos) << log;
    EXPECT_NE(log.find("[0x", signal), std::string::npos) << log;
    EXPECT_NE(dir.read("stdout.txt").find("\nCRASH in:\n"), std::string::npos);
}

TEST_F(CrashGuardTest, AFaultOnATimerThreadIsReported) {
    dir.write("bvlServer.pdb", "");
    EXPECT_EXIT(
        {
            startGuardedServerIn(dir);
            crashOnTimerThread();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::string log = dir.read("log/server.log");
    const auto signal = log.find("0: Caught signal " + std::to_string(SIGSEGV));
    ASSERT_NE(signal, std::string::npos) << log;
    // The worker's frames down to the thread start in the C library.
    EXPECT_NE(log.find("libc.so", signal), std::string::npos) << log;
    EXPECT_NE(dir.read("stdout.txt").find("\nCRASH in:\n"), std::string::npos);
}

TEST_F(CrashGuardTest, AReportThatHangsStillEndsTheProcess) {
    // A report stuck on a lock the crashed code held: the process must end
    // by itself rather than live on with a dead thread.
    EXPECT_EXIT(
        {
            platform::installCrashHandler([](int, const void*) { sleep(15); });
            raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGALRM), "");
}

TEST_F(CrashGuardTest, WithoutTheGuardACrashPrintsNoHeader) {
    // A fresh process, without the handler an earlier test installed.
    // The re-run child finds the parent's folder through the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!std::getenv("BV_CRASH_TEST_DIR")) setenv("BV_CRASH_TEST_DIR", dir.path().c_str(), 1);
    const std::filesystem::path folder = std::getenv("BV_CRASH_TEST_DIR");
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            const int out = open((folder / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            CrashGuard guard(L"no-such-file.pdb");
            fatalStop();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    unsetenv("BV_CRASH_TEST_DIR");
    ASSERT_TRUE(std::filesystem::exists(dir / "stdout.txt"));
    EXPECT_EQ(dir.read("stdout.txt"), "");
}

}  // namespace
