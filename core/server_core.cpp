#include "core/server_core.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <system_error>

#include "core/console.h"
#include "core/numeric.h"
#include "core/platform/log_file.h"
#include "core/platform/process.h"
#include "core/text.h"

namespace {

constexpr auto consoleCycle = std::chrono::milliseconds(50);
constexpr auto fileCycle = std::chrono::milliseconds(50);
// How long an exit or the crash handler waits for a writer that is busy
// before it gives up on that part of the flush.
constexpr auto consoleFlushWait = std::chrono::milliseconds(200);
constexpr auto fileFlushWait = std::chrono::seconds(2);
constexpr std::size_t consoleLimit = 1023;

// Guards the handle and the order of file lines: the file writer takes a
// batch from the queue and writes it under this lock, so a flush by an exit
// can never write later lines before earlier ones. Only the writers and
// the flush take it, never a log call. Recursive, so that the crash handler
// can still flush on a writer thread that crashed while writing.
std::recursive_timed_mutex fileMutex;
std::FILE* logFile = nullptr;

std::atomic<int64_t> writeDelayMs{0};

std::atomic<ServerCoreImpl*> flushingCore{nullptr};

void flushServerOutput() {
    if (ServerCoreImpl* core = flushingCore.load()) core->flushOutput();
}

void queueConsoleText(std::string_view text) {
    if (ServerCoreImpl* core = flushingCore.load()) core->queueConsoleLine(utf8ToWide(text.data(), text.size()));
}

// The file shows the dropped console lines at most this often.
constexpr auto droppedNoteInterval = std::chrono::seconds(1);

// The whole milliseconds of the server time, truncated toward zero; 64 bits,
// so the count goes on past 24.8 days.
std::string timeText(double time) { return std::to_string(saturatingInt64(time)); }

}  // namespace

void injectLogWriteDelay(std::chrono::milliseconds delay) { writeDelayMs.store(delay.count()); }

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
    setConsoleSink(&queueConsoleText);
    fileThread_ = std::thread(&ServerCoreImpl::fileWriterLoop, this);
    consoleThread = std::thread(&ServerCoreImpl::consoleWriterLoop, this);
}

ServerCoreImpl::~ServerCoreImpl() {
    {
        std::lock_guard lock(wakeMutex_);
        stopping = true;
    }
    consoleWake_.notify_all();
    fileWake_.notify_all();
    if (consoleThread.joinable()) consoleThread.join();
    if (fileThread_.joinable()) fileThread_.join();
    ServerCoreImpl* self = this;
    if (flushingCore.compare_exchange_strong(self, nullptr)) {
        platform::setOutputFlusher(nullptr);
        setConsoleSink(nullptr);
    }
    if (activeCore() == this) setActiveCore(nullptr);
    std::lock_guard lock(fileMutex);
    noteDroppedConsoleLines(true);
    writeFileBatch();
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
    queueConsoleLine(prefix + text.substr(0, consoleLimit));

    const double now = std::atomic_ref<double>(time).load(std::memory_order_relaxed);
    std::string line = timeText(now);
    line += ": ";
    if (error) line += "==ERR: ";
    line += wideToUtf8(text);
    line += '\n';
    fileLines_.push(std::move(line));
    if (flushEachLine) fileWake_.notify_one();
}

void ServerCoreImpl::queueConsoleLine(std::wstring line) {
    if (const std::size_t dropped = consoleLines.pushDroppingOldest(std::move(line), consoleQueueLimit)) {
        droppedConsoleLines_.fetch_add(dropped, std::memory_order_relaxed);
        droppedSinceFileNote_.fetch_add(dropped, std::memory_order_relaxed);
    }
}

void ServerCoreImpl::fileWriterLoop() {
    std::unique_lock wakeLock(wakeMutex_);
    while (!stopping) {
        wakeLock.unlock();
        noteDroppedConsoleLines(false);
        {
            std::lock_guard lock(fileMutex);
            writeFileBatch();
        }
        wakeLock.lock();
        fileWake_.wait_for(wakeLock, fileCycle, [this] { return stopping.load() || !fileLines_.empty(); });
    }
}

// Called with fileMutex held.
void ServerCoreImpl::writeFileBatch() {
    const std::deque<std::string> lines = fileLines_.takeAll();
    if (lines.empty() || !logFile) return;
    if (const int64_t delay = writeDelayMs.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::string batch;
    for (const std::string& line : lines) batch += line;
    std::fwrite(batch.data(), 1, batch.size(), logFile);
    std::fflush(logFile);
}

// The file writer's cycle, at most once a second; a final flush notes what
// is left whatever the interval (and leaves the writer's clock alone).
void ServerCoreImpl::noteDroppedConsoleLines(bool finalFlush) {
    const auto now = std::chrono::steady_clock::now();
    if (!finalFlush && now - lastFileNote_ < droppedNoteInterval) return;
    const std::size_t dropped = droppedSinceFileNote_.exchange(0, std::memory_order_relaxed);
    if (dropped == 0) return;
    if (!finalFlush) lastFileNote_ = now;
    const double serverTime = std::atomic_ref<double>(time).load(std::memory_order_relaxed);
    fileLines_.push(timeText(serverTime) + ": Console output fell behind: " + std::to_string(dropped) +
                    " line(s) dropped\n");
}

void ServerCoreImpl::consoleWriterLoop() {
    std::unique_lock wakeLock(wakeMutex_);
    while (!stopping) {
        wakeLock.unlock();
        {
            std::lock_guard lock(consoleMutex_);
            writeConsoleBatch();
        }
        wakeLock.lock();
        consoleWake_.wait_for(wakeLock, consoleCycle, [this] { return stopping.load(); });
    }
}

void ServerCoreImpl::writeConsoleBatch() {
    const std::deque<std::wstring> lines = consoleLines.takeAll();
    const std::size_t dropped = droppedConsoleLines_.exchange(0, std::memory_order_relaxed);
    if (lines.empty() && dropped == 0) return;
    std::string batch;
    // The dropped lines were the oldest, so the note comes first.
    if (dropped > 0)
        batch += "Console output fell behind: " + std::to_string(dropped) + " line(s) dropped\n";
    for (const std::wstring& line : lines) {
        batch += wideToUtf8(line);
        batch += '\n';
    }
    std::fwrite(batch.data(), 1, batch.size(), stdout);
    std::fflush(stdout);
}

void ServerCoreImpl::flushOutput() {
    // The file first: a console that blocks must not cost the log its lines.
    {
        std::unique_lock file(fileMutex, std::defer_lock);
        if (file.try_lock_for(fileFlushWait)) {
            noteDroppedConsoleLines(true);
            writeFileBatch();
        }
    }
    // The console writer itself (a crash while it wrote) holds the lock
    // already and writes at once.
    if (std::this_thread::get_id() == consoleThread.get_id()) {
        std::lock_guard console(consoleMutex_);
        writeConsoleBatch();
        return;
    }
    // A console that takes nothing must not hold up an exit either: the last
    // batch is written on a thread of its own, and the exit waits for it only
    // so long (a console write that blocks ends with the process).
    auto written = std::make_shared<std::promise<void>>();
    std::future<void> done = written->get_future();
    try {
        std::thread([this, written] {
            {
                std::unique_lock console(consoleMutex_, std::defer_lock);
                if (console.try_lock_for(consoleFlushWait)) writeConsoleBatch();
            }
            written->set_value();
        }).detach();
    } catch (const std::system_error&) {
        return;  // no thread to spare: the console loses its last lines, the file has them
    }
    done.wait_for(2 * consoleFlushWait);
}
