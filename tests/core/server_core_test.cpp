#include "core/server_core.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/platform/log_file.h"
#include "core/platform/process.h"
#include "core/text.h"
#include "tests/support/child_process.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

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
    const auto lines = linesOf(logText());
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
    StdoutCapture console;
    ServerCoreImpl core(logPath().c_str(), false);
    setActiveCore(&core);
    // Every write to the file now takes 300 ms, like a disk that stalls.
    injectLogWriteDelay(std::chrono::milliseconds(300));
    auto slowest = std::chrono::steady_clock::duration::zero();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const auto before = std::chrono::steady_clock::now();
        logMessage(L"line %d of the step", i);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
        if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    const auto total = std::chrono::steady_clock::now() - start;
    // Sanitizers make a call some tens of microseconds; a wait on the file
    // would be 300 ms.
    EXPECT_LT(slowest, std::chrono::milliseconds(30));
    EXPECT_LT(total, std::chrono::milliseconds(600));
    EXPECT_LT(linesOf(logText()).size(), static_cast<size_t>(count)) << "the file is still behind";

    // The exit helper's flush waits for the writer and writes the rest.
    platform::flushProcessOutput();
    injectLogWriteDelay(std::chrono::milliseconds(0));
    const auto lines = linesOf(logText());
    ASSERT_EQ(lines.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) EXPECT_EQ(lines[i], "0: line " + std::to_string(i) + " of the step");
}

// Standard output on a pipe that nobody reads until the end: the console
// writer blocks, the queue keeps only the newest lines and the console then
// says how many went.
TEST_F(ServerCore, ABlockedConsoleDropsTheOldestLinesAndSaysHowMany) {
    constexpr int count = 20000;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::fflush(stdout);
    const int savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[1]);
    std::string console;
    {
        ServerCoreImpl core(logPath().c_str(), false);
        setActiveCore(&core);
        const std::string filler(200, 'f');
        for (int i = 0; i < count; ++i) {
            logMessage(L"console %d %s", i, toWide(filler.c_str()).c_str());
            ASSERT_LE(core.consoleLines.size(), ServerCoreImpl::consoleQueueLimit);
        }
        std::thread reader([&] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
                if (n <= 0) return;
                console.append(buffer, static_cast<size_t>(n));
            }
        });
        // The writer prints the rest once the pipe drains.
        EXPECT_TRUE(waitUntil([&] { return core.consoleLines.empty(); }, std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        setActiveCore(nullptr);
        std::fflush(stdout);
        ::dup2(savedStdout, STDOUT_FILENO);
        ::close(savedStdout);
        reader.join();
        ::close(pipeFds[0]);
    }
    EXPECT_EQ(linesOf(logText()).size(), static_cast<size_t>(count)) << "the file keeps every line";
    const auto lines = linesOf(console);
    ASSERT_FALSE(lines.empty());
    // Lines before the note came out whole and in order from the start; the
    // note counts the gap; after it the newest lines follow to the last.
    size_t note = 0;
    while (note < lines.size() && lines[note].rfind("Console output fell behind: ", 0) != 0) ++note;
    ASSERT_LT(note, lines.size()) << "no line says how many were dropped";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Console output fell behind", 0) == 0; }),
              1);
    const int dropped = std::stoi(lines[note].substr(28));
    EXPECT_EQ(lines[note], "Console output fell behind: " + std::to_string(dropped) + " line(s) dropped");
    const int after = static_cast<int>(lines.size() - note - 1);
    EXPECT_EQ(static_cast<int>(note) + dropped + after, count);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == note) continue;
        const int expected = i < note ? static_cast<int>(i) : static_cast<int>(i) - 1 + dropped;
        ASSERT_EQ(lines[i], "console " + std::to_string(expected) + " " + std::string(200, 'f'));
    }
}

TEST(LogFile, ASecondOpenCannotTakeOverALockedLog) {
    TempDir dir;
    const std::string path = (dir / "server.log").string();
    std::FILE* first = platform::openExclusiveLogFile(path);
    ASSERT_NE(first, nullptr);
    std::fputs("kept\n", first);
    std::fflush(first);
    EXPECT_EQ(platform::openExclusiveLogFile(path), nullptr);
    EXPECT_EQ(dir.read("server.log"), "kept\n") << "a failed open must not empty the log";
    std::fclose(first);
    std::FILE* again = platform::openExclusiveLogFile(path);
    ASSERT_NE(again, nullptr) << "the lock ends with the stream";
    std::fclose(again);
    EXPECT_EQ(dir.read("server.log"), "");
}

TEST(LogFile, AnUnopenableLogEndsTheProcessWithCode1) {
    TempDir dir;
    const std::string path = (dir / "missing-folder" / "server.log").string();
    EXPECT_EXIT(ServerCoreImpl(path.c_str(), false), ::testing::ExitedWithCode(1), "");
}

}  // namespace
