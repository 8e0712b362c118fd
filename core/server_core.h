// The server's logging core. Each message becomes one file line,
// "<whole ms of the server time>: [==ERR: ]text", written whole on the
// calling thread under the log's one lock, and one console line (the text
// cut to 1023 characters, "==ERR: " in front of errors, no time) that the
// console writer thread prints in batches every 50 ms; a caller never waits
// for the console. The writer also flushes the log file every cycle, so a
// killed process leaves a complete log. Text is written as UTF-8.
//
// The log file is one process-wide handle: the first core opens it (locked
// against a second server), later ones share it, and a destructor closes it.
#pragma once

#include <atomic>
#include <condition_variable>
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
    // Stops the console writer (lines still queued are not printed), closes
    // the log file and, if this core is the active one, restores the default.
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
    bool flushEachLine;
    platform::ConcurrentQueue<std::wstring> consoleLines;
    std::thread consoleThread;
    std::atomic<bool> stopping{false};

    // Prints the queued console lines now and flushes the log file; the
    // exits and the crash handler use it.
    void flushOutput();

private:
    void consoleWriterLoop();
    void writeConsoleBatch();
    void add(bool error, const wchar_t* format, va_list args);

    std::recursive_timed_mutex consoleMutex_;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
};
