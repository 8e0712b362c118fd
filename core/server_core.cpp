#include "core/server_core.h"

#include <algorithm>
#include <charconv>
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
#include "core/platform/thread_name.h"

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
std::unique_ptr<platform::LogFile> logFile;
std::string logPath;

// The log leaves this much of its disk free, so that the result files still
// fit when the log grows without end: the room the server says its largest
// file needs (setFileRoom), and never less than a tenth of a small disk or
// 1 MiB of a large one. It starts again once a quarter more than that is
// free.
constexpr int64_t kLogReserveFloorCap = int64_t{1} << 20;
std::atomic<int64_t> fileRoom{0};
int64_t logReserve(int64_t diskBytes) {
    return std::max(std::min(kLogReserveFloorCap, diskBytes / 10), fileRoom.load(std::memory_order_relaxed));
}

// "800 KiB" below 1 MiB, "36 MiB" above.
std::string roomText(int64_t bytes) {
    if (bytes < (int64_t{1} << 20)) return std::to_string(std::max<int64_t>(1, bytes >> 10)) + " KiB";
    return std::to_string(bytes >> 20) + " MiB";
}

// What became of the lines the file did not take; guarded by fileMutex.
struct LogTrouble {
    bool paused = false;          // held back for the disk's reserve
    std::string pausedAt;         // server time of the first line held back
    std::size_t linesHeldBack = 0;
    std::string reserve;          // the room kept, as the lines say it
    bool failing = false;         // a write failed (a full disk, the file-size limit)
    std::string failingSince;
    std::string error;
    std::size_t linesLost = 0;
    bool lineCut = false;         // the last failed write stopped within a line
};
LogTrouble trouble;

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
// The server time in whole milliseconds, as a line of the file begins.
void appendTimeText(std::string& out, double time) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, saturatingInt64(time)).ptr);
}

std::string timeText(double time) {
    std::string text;
    appendTimeText(text, time);
    return text;
}

}  // namespace

void injectLogWriteDelay(std::chrono::milliseconds delay) { writeDelayMs.store(delay.count()); }

void setFileRoom(int64_t bytes) { fileRoom.store(std::max<int64_t>(0, bytes), std::memory_order_relaxed); }

ServerCoreImpl::ServerCoreImpl(const char* path, bool flushEachLine) : flushEachLine(flushEachLine) {
    {
        std::lock_guard lock(fileMutex);
        if (!logFile) {
            logFile = platform::LogFile::open(path);
            logPath = path;
        }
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
    logFile.reset();
    trouble = LogTrouble();
}

void ServerCoreImpl::printChannel(int, const wchar_t* format, va_list args) { add(false, format, args); }
void ServerCoreImpl::print(const wchar_t* format, va_list args) { add(false, format, args); }
void ServerCoreImpl::printErrorChannel(int, const wchar_t* format, va_list args) { add(true, format, args); }
void ServerCoreImpl::printError(const wchar_t* format, va_list args) { add(true, format, args); }

void ServerCoreImpl::add(bool error, const wchar_t* format, va_list args) {
    // Formatted once, into memory the thread keeps; the console gets the
    // text cut to its limit, the file gets it whole, each line made in one
    // allocation of its own.
    thread_local FormatBuffer formatted;
    const std::wstring_view text = formatted.format(format, args);
    const std::wstring_view prefix = error ? L"==ERR: " : L"";
    const std::wstring_view shown = text.substr(0, consoleLimit);
    std::wstring consoleLine;
    consoleLine.reserve(prefix.size() + shown.size());
    consoleLine.append(prefix).append(shown);
    queueConsoleLine(std::move(consoleLine));

    const double now = std::atomic_ref<double>(time).load(std::memory_order_relaxed);
    std::string line;
    // Room for the text's UTF-8 as it mostly is (one byte a unit), and the
    // rest of the line.
    line.reserve(32 + text.size() + text.size() / 2);
    appendTimeText(line, now);
    line += ": ";
    if (error) line += "==ERR: ";
    appendWideAsUtf8(line, text);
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
    platform::nameThisThread("log writer");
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

// Called with fileMutex held. A batch that would eat into the disk's
// reserve is held back (dropped and counted), a batch that fails to write
// is counted as lost; each is said once on the console when it begins, and
// in the file once writing works again.
void ServerCoreImpl::writeFileBatch() {
    const std::deque<std::string> lines = fileLines_.takeAll();
    if (lines.empty() || !logFile) return;
    if (const int64_t delay = writeDelayMs.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::string batch;
    for (const std::string& line : lines) batch += line;
    const std::string now = timeText(std::atomic_ref<double>(time).load(std::memory_order_relaxed));

    int64_t freeBytes = 0, diskBytes = 0;
    if (logFile->room(freeBytes, diskBytes)) {
        const int64_t reserve = logReserve(diskBytes);
        const int64_t needed = trouble.paused ? reserve + reserve / 4 : reserve;
        if (freeBytes - static_cast<int64_t>(batch.size()) < needed) {
            if (!trouble.paused) {
                trouble.paused = true;
                trouble.pausedAt = now;
                trouble.reserve = roomText(reserve);
                queueConsoleLine(L"==ERR: The log file stops: its disk has less than " + utf8ToWide(trouble.reserve) +
                                 L" free, which stays for the result files; log lines are dropped until there is room");
            }
            trouble.linesHeldBack += lines.size();
            return;
        }
    }

    std::string notes;
    if (trouble.lineCut) notes += '\n';
    if (trouble.paused)
        notes += now + ": Log file stopped at " + trouble.pausedAt + " ms, its disk had less than " +
                 trouble.reserve + " free: " + std::to_string(trouble.linesHeldBack) +
                 " line(s) dropped; writing again\n";
    if (trouble.failing)
        notes += now + ": ==ERR: Log file writes failed from " + trouble.failingSince + " ms (" + trouble.error +
                 "): " + std::to_string(trouble.linesLost) + " line(s) lost; writing again\n";
    std::size_t written = 0;
    std::string error;
    if (logFile->append(notes + batch, written, error)) {
        if (trouble.failing) queueConsoleLine(L"The log file is written again");
        trouble = LogTrouble();
        return;
    }
    // The lines the write did not finish are lost; the notes are written
    // with the next write that works.
    std::size_t lost = lines.size();
    if (written > notes.size()) {
        std::size_t done = 0;
        for (std::size_t at = notes.size(); at < written; ++at) done += batch[at - notes.size()] == '\n';
        lost -= done;
    }
    trouble.lineCut = written > 0 && (notes + batch)[written - 1] != '\n';
    trouble.linesLost += lost;
    if (!trouble.failing) {
        trouble.failing = true;
        trouble.failingSince = now;
        trouble.error = error;
        queueConsoleLine(L"==ERR: Cannot write " + utf8ToWide(logPath) + L": " + utf8ToWide(error) +
                         L"; its lines are lost and counted until writing works again");
    }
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
    platform::nameThisThread("console writer");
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
