#include "core/server_core.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/log.h"
#include "core/platform/log_file.h"
#include "core/platform/process.h"
#include "core/text.h"
#include "tests/support/child_process.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_lines.h"

namespace {

void setTime(ServerCoreImpl& core, double time) { std::atomic_ref<double>(core.time).store(time); }

class ServerCore : public ::testing::Test {
protected:
    TempDir dir;
    std::string logPath() const { return (dir / "server.log").string(); }
    std::string logText() const { return dir.read("server.log"); }
};

TEST_F(ServerCore, FileLinesCarryWholeMillisecondsAndErrorPrefix) {
    StdoutCapture console;
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
        logMessage(L"first %d", 1);
        setTime(core, 123.9);
        logError(L"bad %s", L"thing");
        setTime(core, -0.5);
        logMessageChannel(3, L"channel message");
        setTime(core, 5.0);
        logErrorChannel(11, L"lost %s", L"peer");
        logMessage(L"ends with a line end\n");
        logMessage(L"after");
        logMessage(L"%s", L"100% sure, %d %s");
        // Console lines are printed by the writer within its 50 ms cycle.
        ASSERT_TRUE(waitUntil([&] { return console.text().find("%d %s") != std::string::npos; },
                              std::chrono::seconds(5)));
    }
    const std::vector<std::string> expected = {
        "0: first 1",
        "123: ==ERR: bad thing",
        "0: channel message",
        "5: ==ERR: lost peer",
        "5: ends with a line end",
        "",
        "5: after",
        "5: 100% sure, %d %s",
    };
    EXPECT_EQ(linesOf(logText()), expected);

    const std::vector<std::string> consoleExpected = {
        "first 1",
        "==ERR: bad thing",
        "channel message",
        "==ERR: lost peer",
        "ends with a line end",
        "",
        "after",
        "100% sure, %d %s",
    };
    EXPECT_EQ(linesOf(console.finish()), consoleExpected);
}

TEST_F(ServerCore, DestructorRestoresTheDefaultCore) {
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
    }
    StdoutCapture console;
    logError(L"before any server core: %d", 7);
    EXPECT_EQ(console.finish(), "before any server core: 7\n");
    EXPECT_EQ(logText(), "");
}

TEST_F(ServerCore, LongMessagesAreCutOnTheConsoleOnly) {
    const std::wstring longText(2000, L'x');
    StdoutCapture console;
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
        logError(L"%s", longText.c_str());
        ASSERT_TRUE(waitUntil([&] { return console.text().find('\n') != std::string::npos; },
                              std::chrono::seconds(5)));
    }
    EXPECT_EQ(logText(), "0: ==ERR: " + std::string(2000, 'x') + "\n");
    EXPECT_EQ(console.finish(), "==ERR: " + std::string(1023, 'x') + "\n");
}

TEST_F(ServerCore, NonAsciiTextIsWrittenAsUtf8) {
    StdoutCapture console;
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
        logMessage(L"driver %s", std::wstring{L'J', wchar_t(0xF6), L'r', wchar_t(0xD83D), wchar_t(0xDE00)}.c_str());
        ASSERT_TRUE(waitUntil([&] { return !console.text().empty(); }, std::chrono::seconds(5)));
    }
    EXPECT_EQ(logText(), "0: driver J\xC3\xB6r\xF0\x9F\x98\x80\n");
    EXPECT_EQ(console.finish(), "driver J\xC3\xB6r\xF0\x9F\x98\x80\n");
}

TEST_F(ServerCore, TruncatesAnOldLogAndTheWriterFlushesWhileRunning) {
    dir.write("server.log", "old content that must go\n");
    StdoutCapture console;
    ServerCoreImpl core(logPath().c_str(), false);
    setActiveCore(&core);
    EXPECT_EQ(logText(), "");
    logMessage(L"visible before the core ends");
    EXPECT_TRUE(waitUntil([&] { return logText() == "0: visible before the core ends\n"; },
                          std::chrono::seconds(5)))
        << logText();
}

TEST_F(ServerCore, ManyThreadsNeverTearALine) {
    constexpr int threads = 8;
    constexpr int perThread = 1500;
    StdoutCapture console;
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
        std::vector<std::thread> writers;
        std::atomic<bool> go{false};
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([t, &go] {
                while (!go) std::this_thread::yield();
                const std::wstring payload(100 + t * 37, static_cast<wchar_t>(L'a' + t));
                for (int i = 0; i < perThread; ++i) {
                    if (i % 2)
                        logError(L"thread %d line %d %s", t, i, payload.c_str());
                    else
                        logMessage(L"thread %d line %d %s", t, i, payload.c_str());
                }
            });
        }
        go = true;
        for (auto& w : writers) w.join();
    }
    console.finish();
    // The file also notes console lines that a slow console made the core
    // drop; those notes are the core's own, not the writers' lines.
    std::vector<std::string> lines;
    for (const auto& line : linesOf(logText()))
        if (line.find("Console output fell behind") == std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        // "0: [==ERR: ]thread <t> line <i> <payload>"
        const bool error = line.rfind("0: ==ERR: thread ", 0) == 0;
        ASSERT_TRUE(error || line.rfind("0: thread ", 0) == 0) << line.substr(0, 80);
        std::istringstream fields(line.substr(error ? 10 : 3));
        std::string word1, word2, payload, rest;
        int t = -1, i = -1;
        fields >> word1 >> t >> word2 >> i >> payload;
        ASSERT_TRUE(fields) << line.substr(0, 80);
        ASSERT_FALSE(fields >> rest) << line.substr(0, 80);
        ASSERT_EQ(word1, "thread");
        ASSERT_EQ(word2, "line");
        ASSERT_TRUE(t >= 0 && t < threads) << line.substr(0, 80);
        ASSERT_EQ(i, next[t]) << "lines of one thread keep their order";
        ASSERT_EQ(error, i % 2 == 1);
        ASSERT_EQ(payload, std::string(100 + t * 37, static_cast<char>('a' + t)));
        ++next[t];
    }
}

TEST_F(ServerCore, TimesPast24DaysKeepCounting) {
    StdoutCapture console;
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
        setTime(core, 2147483648.0 + 1000.7);
        logMessage(L"past 2^31 ms");
        setTime(core, 30.0 * 24 * 3600 * 1000);
        logError(L"thirty days");
    }
    EXPECT_EQ(logText(), "2147484648: past 2^31 ms\n2592000000: ==ERR: thirty days\n");
}

TEST_F(ServerCore, ALogCallNeverWaitsForASlowFile) {
    constexpr int count = 300;
    constexpr auto writeDelay = std::chrono::milliseconds(500);
    StdoutCapture console;
    ServerCoreImpl core(logPath().c_str(), false);
    setActiveCore(&core);
    // Every write to the file now takes half a second, like a disk that stalls.
    injectLogWriteDelay(writeDelay);
    std::vector<std::chrono::steady_clock::duration> calls;
    for (int i = 0; i < count; ++i) {
        const auto before = std::chrono::steady_clock::now();
        logMessage(L"line %d of the step", i);
        calls.push_back(std::chrono::steady_clock::now() - before);
        // Lets the writer take a batch and sit in its slow write.
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    const bool behind = linesOf(logText()).size() < static_cast<size_t>(count);
    std::sort(calls.begin(), calls.end());
    // The typical call takes microseconds (tens of them under sanitizers); a
    // busy machine may stall one now and then, but never for a whole write.
    EXPECT_LT(calls[calls.size() / 2], std::chrono::milliseconds(1));
    EXPECT_LT(calls.back(), writeDelay / 2);

    // The exit helper's flush waits for the writer and writes the rest.
    platform::flushProcessOutput();
    injectLogWriteDelay(std::chrono::milliseconds(0));
    EXPECT_TRUE(behind) << "the file was still behind when the calls were done";
    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(lines[i], "0: line " + std::to_string(i) + " of the step");
}

// Standard output on a pipe that is full and that nobody reads for a while:
// the console writer blocks, the queue keeps only the newest lines and the
// console then says how many went.
TEST_F(ServerCore, ABlockedConsoleDropsTheOldestLinesAndSaysHowMany) {
    constexpr int count = 20000;
    const std::string filler(200, 'f');
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[1]);
    // Fills the pipe, so the writer's first line blocks.
    ::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK);
    size_t stuffed = 0;
    const std::string block(4096, 'x');
    for (ssize_t n; (n = ::write(STDOUT_FILENO, block.data(), block.size())) > 0;) stuffed += static_cast<size_t>(n);
    ::fcntl(STDOUT_FILENO, F_SETFL, 0);

    std::string console;
    std::thread reader;
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
        logMessage(L"console %d %s", 0, toWide(filler.c_str()).c_str());
        // The writer has taken the first line and sits in its write.
        EXPECT_TRUE(waitUntil([&] { return core.consoleLines.empty(); }, std::chrono::seconds(5)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 1; i < count; ++i) {
            logMessage(L"console %d %s", i, toWide(filler.c_str()).c_str());
            EXPECT_LE(core.consoleLines.size(), ServerCoreImpl::consoleQueueLimit);
        }
        reader = std::thread([&] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n <= 0) return;
                console.append(buffer, static_cast<size_t>(n));
            }
        });
        EXPECT_TRUE(waitUntil([&] { return core.consoleLines.empty(); }, std::chrono::seconds(20)));
        // The last batch reaches the pipe within a cycle or two.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        setActiveCore(nullptr);
    }
    std::fflush(stdout);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    reader.join();
    ::close(pipeFds[0]);

    // The first line, then the note, then the newest lines that the queue
    // kept, to the last one.
    const int kept = static_cast<int>(ServerCoreImpl::consoleQueueLimit);
    const int dropped = count - 1 - kept;

    // The file keeps every line, and its own notes (at most one a second,
    // the rest at the end) count every dropped console line.
    int logged = 0, noted = 0;
    for (const std::string& line : linesOf(logText())) {
        int n = 0;
        if (std::sscanf(line.c_str(), "%*d: Console output fell behind: %d line(s) dropped", &n) == 1)
            noted += n;
        else
            ++logged;
    }
    EXPECT_EQ(logged, count) << "the file keeps every line";
    EXPECT_EQ(noted, dropped) << "the file's notes miss dropped console lines";

    ASSERT_GE(console.size(), stuffed);
    const auto lines = linesOf(console.substr(stuffed));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kept + 2));
    EXPECT_EQ(lines[0], "console 0 " + filler);
    EXPECT_EQ(lines[1], "Console output fell behind: " + std::to_string(dropped) + " line(s) dropped");
    for (int i = 0; i < kept; ++i)
        ASSERT_EQ(lines[2 + i], "console " + std::to_string(1 + dropped + i) + " " + filler);
}

// Console text that is no log line (the statistics) waits in the same queue
// as the log lines, in order, and never reaches the file.
TEST_F(ServerCore, ConsoleTextJoinsTheConsoleQueueInOrderAndStaysOutOfTheFile) {
    StdoutCapture out;
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
        logMessage(L"before");
        printConsole("UPD sent: %d kb/s (%d paks)  (%d clients)\n", 1, 2, 3);
        printConsole("Rain: %d%%\n", 40);
        logMessage(L"after");
        EXPECT_TRUE(waitUntil([&] { return out.text().find("after\n") != std::string::npos; }));
        setActiveCore(nullptr);
    }
    const auto lines = linesOf(out.finish());
    EXPECT_EQ(lines, (std::vector<std::string>{"before", "UPD sent: 1 kb/s (2 paks)  (3 clients)", "Rain: 40%", "after"}));
    EXPECT_EQ(logText(), "0: before\n0: after\n");
}

TEST(LogFile, ASecondOpenCannotTakeOverALockedLog) {
    TempDir dir;
    const std::string path = (dir / "server.log").string();
    auto first = platform::LogFile::open(path);
    ASSERT_NE(first, nullptr);
    std::size_t written = 0;
    std::string error;
    ASSERT_TRUE(first->append("kept\n", written, error)) << error;
    EXPECT_EQ(platform::LogFile::open(path), nullptr);
    EXPECT_EQ(dir.read("server.log"), "kept\n") << "a failed open must not empty the log";
    first.reset();
    auto again = platform::LogFile::open(path);
    ASSERT_NE(again, nullptr) << "the lock ends with the file";
    again.reset();
    EXPECT_EQ(dir.read("server.log"), "");
}

// Rotation by a rename: the folder stays locked, so a second server cannot
// start beside the first. Rotation by a copy and a truncation: the next
// lines go to the start of the emptied file, without a gap of NUL bytes.
TEST(LogFile, AMovedLogKeepsItsFolderLockedAndATruncatedOneIsWrittenFromItsStart) {
    TempDir dir;
    const std::string path = (dir / "server.log").string();
    auto log = platform::LogFile::open(path);
    ASSERT_NE(log, nullptr);
    std::size_t written = 0;
    std::string error;
    ASSERT_TRUE(log->append(std::string(5000, 'a') + "\n", written, error)) << error;

    std::filesystem::rename(dir / "server.log", dir / "server.log.1");
    EXPECT_EQ(platform::LogFile::open(path), nullptr) << "a second server took the folder of a moved log";
    ASSERT_TRUE(log->append("after the move\n", written, error));
    EXPECT_EQ(dir.read("server.log.1"), std::string(5000, 'a') + "\nafter the move\n");

    std::filesystem::resize_file(dir / "server.log.1", 0);  // what copytruncate does after its copy
    ASSERT_TRUE(log->append("after the truncation\n", written, error));
    EXPECT_EQ(dir.read("server.log.1"), "after the truncation\n");

    int64_t freeBytes = -1, diskBytes = -1;
    ASSERT_TRUE(log->room(freeBytes, diskBytes));
    EXPECT_GT(diskBytes, 0);
    EXPECT_GE(freeBytes, 0);
    EXPECT_LE(freeBytes, diskBytes);
}

TEST(LogFile, AnUnopenableLogEndsTheProcessWithCode1) {
    TempDir dir;
    const std::string path = (dir / "missing-folder" / "server.log").string();
    EXPECT_EXIT(ServerCoreImpl(path.c_str(), false), ::testing::ExitedWithCode(1), "");
}

}  // namespace
