// The server's logging core. Each message becomes one file line,
// "<whole ms of the server time>: [==ERR: ]text", and one console line (the
// text cut to 1023 characters, "==ERR: " in front of errors, no time).
//
// A log call only formats and queues: the file writer thread writes the
// queued file lines in order and flushes the file after every batch, and
// the console writer thread prints the console lines in batches every
// 50 ms. So the calling thread (the 3 ms server step above all) never waits
// on the disk or the console, and a killed process still leaves every line
// the file writer took. Text is written as UTF-8.
//
// The console queue is bounded: when standard output blocks, the oldest
// lines are dropped; the console shows one line saying how many once it
// takes lines again, and the file writer logs the count at most once a
// second, since a console that never drains would never show it. The text
// of printConsole (core/console.h) joins the same queue.
//
// The log file is one process-wide handle: the first core opens it (locked
// against a second server), later ones share it, and a destructor closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/platform/concurrent_queue.h"

class ServerCoreImpl : public CoreImpl {
public:
    // Opens the log file unless one is open; when it cannot be opened, prints
    // "Couldn't open log file path" and ends the process with exit code 1.
    ServerCoreImpl(const char* path, bool flushEachLine);
    // Stops both writers (console lines still queued are not printed),
    // writes the file lines still queued, closes the log file and, if this
    // core is the active one, restores the default.
    ~ServerCoreImpl();
    ServerCoreImpl(const ServerCoreImpl&) = delete;
    ServerCoreImpl& operator=(const ServerCoreImpl&) = delete;

    void printChannel(int channel, const wchar_t* format, va_list args) override;
    void print(const wchar_t* format, va_list args) override;
    void printErrorChannel(int channel, const wchar_t* format, va_list args) override;
    void printError(const wchar_t* format, va_list args) override;

    // Server time in ms in front of every file line; written only by the
    // server tick, and read and written as one value (std::atomic_ref).
    alignas(std::atomic_ref<double>::required_alignment) double time = 0;
    // The file writer wakes for every line instead of once per cycle.
    bool flushEachLine;
    platform::ConcurrentQueue<std::wstring> consoleLines;
    std::thread consoleThread;
    std::atomic<bool> stopping{false};

    // Writes the queued file lines and prints the queued console lines now,
    // and flushes the log file; the exits and the crash handler use it.
    void flushOutput();

    // Queues a console line (without its line end) like a log call does.
    void queueConsoleLine(std::wstring line);

    // Console lines kept while standard output does not take them.
    static constexpr std::size_t consoleQueueLimit = 4096;

private:
    void consoleWriterLoop();
    void writeConsoleBatch();
    void fileWriterLoop();
    void writeFileBatch();
    void noteDroppedConsoleLines(bool finalFlush);
    void add(bool error, const wchar_t* format, va_list args);

    platform::ConcurrentQueue<std::string> fileLines_;
    std::thread fileThread_;
    std::atomic<std::size_t> droppedConsoleLines_{0};
    // The same drops, for the file's note.
    std::atomic<std::size_t> droppedSinceFileNote_{0};
    std::chrono::steady_clock::time_point lastFileNote_{};
    std::recursive_timed_mutex consoleMutex_;
    std::mutex wakeMutex_;
    std::condition_variable consoleWake_;
    std::condition_variable fileWake_;
};

// The room on the log's disk that the log leaves for the files the server
// may still write (its largest result); the log stops short of it. Any
// thread; the log's own floor applies beneath it.
void setFileRoom(int64_t bytes);

// For tests: the file writer waits this long before each write to the file,
// as a very slow disk would; zero turns it off.
void injectLogWriteDelay(std::chrono::milliseconds delay);
