// Work that must not hold up the server step: finished file texts on their
// way to the disk. The step hands over a job that owns everything it needs
// (the path and the bytes); the writer's own thread runs the jobs one at a
// time, in the order they were queued. The process-wide writer is made on
// first use, and the exit helper waits for it before the process ends, so
// nothing queued is lost by an orderly exit.
//
// A file has at most one write waiting: a newer text of the same path takes
// the place of the one still waiting, so a file rewritten faster than the
// disk takes it costs one text, and its last text is the one written. The
// bytes waiting in all are bounded: a write of a path with nothing waiting
// that would pass the bound is refused when the caller allows it (a new dump
// can be refused; a file that holds the current state never is, and there
// are few such files), counted, and logged at most once a second.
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
    enum class WhenFull { refuse, keep };

    // Far above what a session end, a weekend reset and an administrator
    // who works at human speed ever leave waiting.
    static constexpr std::size_t maxPendingBytes = std::size_t{64} << 20;

    BackgroundWriter();
    // Runs what is still queued, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the job behind every job queued before it; never blocks on a job.
    void post(Job job);
    // Queues the write of a file of the given size: it replaces the write of
    // that path still waiting, which keeps its place in the queue; false when
    // it is refused (see above). Never blocks on a job.
    bool postFile(const std::string& path, std::size_t bytes, Job job, WhenFull whenFull);
    // Returns once every job queued before the call has run. On the writer's
    // own thread it returns at once (a job cannot wait for itself).
    void waitUntilIdle();
    // Jobs queued or running.
    std::size_t pending() const;
    // Bytes of the file writes queued and not yet started.
    std::size_t pendingBytes() const;
    // File writes refused since the writer was made.
    std::size_t refusedWrites() const;

private:
    struct Entry {
        std::string path;  // empty: a job that is no file write
        std::size_t bytes = 0;
        Job job;
    };

    void run();
    void noteRefusal(const std::string& path);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::list<Entry> jobs_;
    std::unordered_map<std::string, std::list<Entry>::iterator> waitingFiles_;
    std::size_t pendingBytes_ = 0;
    std::size_t running_ = 0;
    std::size_t refused_ = 0;
    std::size_t refusedSinceLog_ = 0;
    std::chrono::steady_clock::time_point lastRefusalLog_{};
    bool stopping_ = false;
    std::thread thread_;
};

// The process-wide writer; the first call makes it and registers its wait
// with the exit helper.
BackgroundWriter& backgroundWriter();
