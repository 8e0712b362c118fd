#include "core/server_core.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>

#include "core/numeric.h"
#include "core/platform/log_file.h"
#include "core/platform/process.h"
#include "core/text.h"

namespace {

constexpr auto consoleCycle = std::chrono::milliseconds(50);
// How long an exit or the crash handler waits for a lock that another
// thread holds before it gives up on that part of the flush.
constexpr auto flushWait = std::chrono::milliseconds(200);
constexpr std::size_t consoleLimit = 1023;

// The log's one lock: it keeps each file line whole and guards the handle.
// Recursive, so that the crash handler can still log on a thread that
// crashed while writing a line.
std::recursive_timed_mutex fileMutex;
std::FILE* logFile = nullptr;

std::atomic<ServerCoreImpl*> flushingCore{nullptr};

void flushServerOutput() {
    if (ServerCoreImpl* core = flushingCore.load()) core->flushOutput();
}

// The whole milliseconds of the server time, truncated toward zero.
std::string timeText(double time) {
    return std::to_string(saturatingInt32(time));
}

}  // namespace

ServerCoreImpl::ServerCoreImpl(const char* path, bool flushEachLine) : flushEachLine(flushEachLine) {
    {
        std::lock_guard lock(fileMutex);
        if (!logFile) logFile = platform::openExclusiveLogFile(path);
        if (!logFile) {
            std::fputs("Couldn't open log file path", stdout);
            platform::exitProcess(1);
        }
    }
    flushingCore.store(this);
    platform::setOutputFlusher(&flushServerOutput);
    consoleThread = std::thread(&ServerCoreImpl::consoleWriterLoop, this);
}

ServerCoreImpl::~ServerCoreImpl() {
    {
        std::lock_guard lock(wakeMutex_);
        stopping = true;
    }
    wake_.notify_all();
    if (consoleThread.joinable()) consoleThread.join();
    ServerCoreImpl* self = this;
    if (flushingCore.compare_exchange_strong(self, nullptr)) platform::setOutputFlusher(nullptr);
    if (activeCore() == this) setActiveCore(nullptr);
    std::lock_guard lock(fileMutex);
    if (logFile) std::fclose(logFile);
    logFile = nullptr;
}

void ServerCoreImpl::printChannel(int, const wchar_t* format, va_list args) { add(false, format, args); }
void ServerCoreImpl::print(const wchar_t* format, va_list args) { add(false, format, args); }
void ServerCoreImpl::printErrorChannel(int, const wchar_t* format, va_list args) { add(true, format, args); }
void ServerCoreImpl::printError(const wchar_t* format, va_list args) { add(true, format, args); }

void ServerCoreImpl::add(bool error, const wchar_t* format, va_list args) {
    // Formatted once; the console gets the text cut to its limit, the file
    // gets it whole.
    const std::wstring text = formatWideUnlimited(format, args);
    const wchar_t* prefix = error ? L"==ERR: " : L"";
    consoleLines.push(prefix + text.substr(0, consoleLimit));

    const double now = std::atomic_ref<double>(time).load(std::memory_order_relaxed);
    std::string line = timeText(now);
    line += ": ";
    if (error) line += "==ERR: ";
    line += wideToUtf8(text);
    line += '\n';

    std::lock_guard lock(fileMutex);
    if (!logFile) return;
    std::fwrite(line.data(), 1, line.size(), logFile);
    if (flushEachLine) std::fflush(logFile);
}

void ServerCoreImpl::consoleWriterLoop() {
    std::unique_lock wakeLock(wakeMutex_);
    while (!stopping) {
        wakeLock.unlock();
        {
            std::lock_guard lock(consoleMutex_);
            writeConsoleBatch();
        }
        {
            std::lock_guard lock(fileMutex);
            if (logFile) std::fflush(logFile);
        }
        wakeLock.lock();
        wake_.wait_for(wakeLock, consoleCycle, [this] { return stopping.load(); });
    }
}

void ServerCoreImpl::writeConsoleBatch() {
    const std::deque<std::wstring> lines = consoleLines.takeAll();
    if (lines.empty()) return;
    std::string batch;
    for (const std::wstring& line : lines) {
        batch += wideToUtf8(line);
        batch += '\n';
    }
    std::fwrite(batch.data(), 1, batch.size(), stdout);
    std::fflush(stdout);
}

void ServerCoreImpl::flushOutput() {
    std::unique_lock console(consoleMutex_, std::defer_lock);
    if (console.try_lock_for(flushWait)) writeConsoleBatch();
    std::unique_lock file(fileMutex, std::defer_lock);
    if (file.try_lock_for(flushWait) && logFile) std::fflush(logFile);
}
