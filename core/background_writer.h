// Work that must not hold up the server step: files on their way to the
// disk. The step hands over a job that owns everything it needs (the path
// and the bytes, or a record the job renders); the writer's own thread runs
// the jobs one at a time, in the order they were queued. The process-wide
// writer is made on first use, and the exit helper waits for it before the
// process ends, so nothing queued is lost by an orderly exit.
//
// A file has at most one write waiting: a newer text of the same path takes
// the place of the one still waiting, so a file rewritten faster than the
// disk takes it costs one text, and its last text is the one written.
//
// The bytes the queued files hold are counted from the moment they are
// queued until they are on disk, and bounded: a write of a path with
// nothing waiting that would pass its bound is refused when the caller
// allows it (a new dump can be refused, and the caller says so; a file that
// holds the current state never is, and there are few such files), counted,
// and logged at most once a second.
//
// A write that fails (a full or read-only disk, no descriptor to spare) is
// kept, with its bytes, and tried again after a back-off that grows from a
// quarter of a second to a few seconds, until it is on disk; the first
// failure and the late success are logged. What is still failing when the
// process stops is tried once more and then named in the log as lost.
//
// The stop waits for the writer a bounded time, a few seconds for each file
// it holds and never more than kMaxStopWait, so that a disk that hangs (a
// network mount gone) cannot hold the stop for ever: what is not on disk by
// then is named in the log as lost too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

class BackgroundWriter {
public:
    using Job = std::function<void()>;
    // One try of a file write. heldBytes comes in as what the job held so
    // far and goes out as what it holds now (a job that renders its record
    // holds the text afterwards); error says why a write failed.
    struct FileAttempt {
        std::size_t heldBytes = 0;
        std::string error;
    };
    // True once the file is on disk (or there is nothing to write); false,
    // with the reason, when it should be tried again.
    using FileJob = std::function<bool(FileAttempt&)>;
    enum class WhenFull { refuse, keep };

    // Far above what a session end, a weekend reset and an administrator
    // who works at human speed ever leave waiting.
    static constexpr std::size_t maxPendingBytes = std::size_t{64} << 20;
    static constexpr std::chrono::milliseconds firstRetryDelay{250};
    static constexpr std::chrono::milliseconds lastRetryDelay{4000};

    BackgroundWriter();
    // Runs what is still queued, then ends the thread; kept writes are lost.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the job behind every job queued before it; never blocks on a job.
    void post(Job job);
    // Queues the write of a file whose job holds the given bytes: it
    // replaces the write of that path still waiting (or kept after a
    // failure), which keeps its place in the queue. With WhenFull::refuse it
    // is refused, false, when bytes already waiting plus its own would pass
    // the bound (a single file larger than the bound still goes when nothing
    // waits). The label names the file in log lines (the path when empty).
    // Never blocks on a job.
    bool postFile(const std::string& path, std::size_t bytes, FileJob job, WhenFull whenFull,
                  const std::wstring& label = {}, std::size_t bound = maxPendingBytes);
    // Counts and logs (at most once a second) a file write that the caller
    // refused itself, seeing that postFile would refuse it.
    void countRefusal(const std::string& path);
    // Returns once every job queued before the call has run (a write that
    // failed has had its first try and is kept). On the writer's own thread
    // it returns at once (a job cannot wait for itself).
    void waitUntilIdle();
    static constexpr std::chrono::milliseconds stopWaitPerFile{3000};
    static constexpr std::chrono::milliseconds maxStopWait{15000};

    // For the exit: tries every kept write once more behind the queue and
    // waits until all is done, at most maxWait (negative: stopWaitPerFile
    // for each file held, up to maxStopWait); then logs each file that is
    // not on disk as lost and returns their count. Nothing is tried
    // afterwards; a later call returns the same count at once.
    std::size_t finish(std::chrono::milliseconds maxWait = std::chrono::milliseconds(-1));
    // Jobs queued or running (kept writes not counted).
    std::size_t pending() const;
    // Bytes that queued, running and kept file writes hold.
    std::size_t pendingBytes() const;
    // File writes refused since the writer was made.
    std::size_t refusedWrites() const;
    // File writes that failed and wait for their next try.
    std::size_t keptWrites() const;

private:
    struct Entry {
        std::string path;  // empty: a job that is no file write
        std::wstring label;
        std::size_t bytes = 0;
        Job job;
        FileJob fileJob;
        int attempts = 0;
        bool kept = false;
        std::chrono::steady_clock::time_point nextTry{};
        std::string lastError;
    };
    using Entries = std::list<Entry>;

    void run();
    // Runs one try of a file write without the lock; true when it is done.
    bool tryWrite(Entry& entry);
    void afterFailedWrite(Entry&& entry);
    void noteRefusal(const std::string& path);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Entries jobs_;
    Entries kept_;
    std::unordered_map<std::string, Entries::iterator> waitingFiles_;
    std::size_t pendingBytes_ = 0;
    std::size_t running_ = 0;
    std::size_t refused_ = 0;
    std::size_t refusedSinceLog_ = 0;
    std::chrono::steady_clock::time_point lastRefusalLog_{};
    bool stopping_ = false;
    bool finishing_ = false;
    std::size_t lostAtStop_ = 0;
    // The file the writer's thread writes now; empty when none.
    std::wstring runningFile_;
    std::thread thread_;
};

// The process-wide writer; the first call makes it and registers its
// finish with the exit helper.
BackgroundWriter& backgroundWriter();
