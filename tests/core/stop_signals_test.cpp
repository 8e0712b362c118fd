// The stop signals, each in a child process of its own: the first one runs
// the stop handler on the stop thread with the signal's name, also when it
// came before the handler was set; a second one ends the process at once,
// by that signal; SIGPIPE and SIGXFSZ end nothing.
#include "core/platform/stop_signals.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>

namespace {

// The exit code a child's handler reports for each name.
int codeFor(const wchar_t* name) {
    // Each signal name maps to its own exit code from 41 to 46, so the parent can tell from the
    // exit status alone which name the handler was given; any other name gives 49.
    if (std::wcscmp(name, L"SIGTERM") == 0) return 41;
    if (std::wcscmp(name, L"SIGINT") == 0) return 42;
    if (std::wcscmp(name, L"SIGHUP") == 0) return 43;
    if (std::wcscmp(name, L"SIGUSR1") == 0) return 44;
    if (std::wcscmp(name, L"SIGUSR2") == 0) return 45;
    if (std::wcscmp(name, L"SIGALRM") == 0) return 46;
    return 49;
}

// _exit ends the forked child at once, without running the copied test framework's teardown.
void exitWithTheName(const wchar_t* name) { _exit(codeFor(name)); }

// The handler never returns, so the stop stays in progress for as long as the child lives.
void hangInTheStop(const wchar_t*) {
    for (;;) pause();
}

// Returns the raw wait status for the parent to check with WIFEXITED or WIFSIGNALED; exit code 99
// marks a body that returned instead of ending the process.
int statusOfChild(void (*body)()) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        _exit(99);  // the body ends the process itself
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST(StopSignals, TheFirstSignalRunsTheHandlerWithItsName) {
    struct Case {
        int signal;
        int code;
    };
    for (const Case c : {Case{SIGTERM, 41}, Case{SIGINT, 42}, Case{SIGHUP, 43}, Case{SIGUSR1, 44}, Case{SIGUSR2, 45},
                         Case{SIGALRM, 46}}) {
        SCOPED_TRACE(strsignal(c.signal));
        // The lambda must capture nothing so that it converts to a plain function pointer, so the
        // signal reaches it through a static; the child's copy of the static holds the value set
        // before the fork.
        static int sent;
        sent = c.signal;
        const int status = statusOfChild([] {
            platform::catchStopSignals();
            platform::setStopHandler(&exitWithTheName);
            kill(getpid(), sent);
            // The child waits here for the handler to end it; if the signal ended it instead, the
            // status shows a signal rather than an exit code.
            for (;;) pause();
        });
        ASSERT_TRUE(WIFEXITED(status)) << "the signal ended the process instead of the handler";
        EXPECT_EQ(WEXITSTATUS(status), c.code);
    }
}

TEST(StopSignals, ASignalBeforeTheHandlerIsSetWaitsForIt) {
    const int status = statusOfChild([] {
        platform::catchStopSignals();
        kill(getpid(), SIGTERM);
        // By the time the handler is set, the signal has already arrived; the test still expects
        // exit code 41.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // start-up still running
        platform::setStopHandler(&exitWithTheName);
        for (;;) pause();
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 41);
}

TEST(StopSignals, ASecondSignalDuringTheStopEndsTheProcessAtOnce) {
    const int status = statusOfChild([] {
        platform::catchStopSignals();
        platform::setStopHandler(&hangInTheStop);
        kill(getpid(), SIGTERM);
        // This gives the first stop time to start and block in the handler before the second
        // signal is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(getpid(), SIGINT);
        // If the second signal ended nothing, the child exits with 98 after this wait, and the
        // test fails showing that code.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        _exit(98);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
}

TEST(StopSignals, AWriteToAPipeThatNobodyReadsAnyMoreEndsNothing) {
    const int status = statusOfChild([] {
        platform::catchStopSignals();
        int ends[2];
        if (pipe(ends) != 0) _exit(97);
        // With the read end closed, the write raises SIGPIPE; if that signal ends nothing, the
        // write fails with EPIPE and the child exits with 40.
        close(ends[0]);
        const ssize_t written = write(ends[1], "x", 1);
        _exit(written < 0 && errno == EPIPE ? 40 : 96);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "SIGPIPE ended the process";
    EXPECT_EQ(WEXITSTATUS(status), 40);
}

TEST(StopSignals, AWritePastTheFileSizeLimitFailsAndEndsNothing) {
    // The path is static so that the capture-free lambda can use it; mkstemp overwrites the XXXXXX
    // in place.
    static char path[] = "/tmp/stop_signals_fsize_XXXXXX";
    const int made = mkstemp(path);
    ASSERT_GE(made, 0);
    close(made);
    const int status = statusOfChild([] {
        platform::catchStopSignals();
        // The soft limit is 100 bytes and the hard limit is unlimited.
        const rlimit limit{100, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(95);
        const int fd = open(path, O_WRONLY | O_TRUNC);
        if (fd < 0) _exit(94);
        char bytes[200] = {};
        const ssize_t first = write(fd, bytes, sizeof bytes);   // cut at the limit
        const ssize_t second = write(fd, bytes, sizeof bytes);  // past it
        // A first write of 200 bytes is cut to 100, and the second raises SIGXFSZ; exit code 40
        // means the write failed with EFBIG and the process lived.
        _exit(first == 100 && second < 0 && errno == EFBIG ? 40 : 96);
    });
    // The file is removed before the assertions, so a failed assertion still leaves no file
    // behind.
    unlink(path);
    ASSERT_TRUE(WIFEXITED(status)) << "SIGXFSZ ended the process";
    EXPECT_EQ(WEXITSTATUS(status), 40);
}

}  // namespace
