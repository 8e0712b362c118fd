// Work that must not hold up the server step: finished file texts on their
// way to the disk. The step hands over a job that owns everything it needs
// (the path and the bytes); the writer's own thread runs the jobs one at a
// time, in the order they were queued. The process-wide writer is made on
// first use, and the exit helper waits for it before the process ends, so
// nothing queued is lost by an orderly exit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class BackgroundWriter {
public:
    using Job = std::function<void()>;

    BackgroundWriter();
    // Runs what is still queued, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // Queues the job behind every job queued before it; never blocks on a job.
    void post(Job job);
    // Returns once every job queued before the call has run. On the writer's
    // own thread it returns at once (a job cannot wait for itself).
    void waitUntilIdle();
    // Jobs queued or running.
    std::size_t pending() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// The process-wide writer; the first call makes it and registers its wait
// with the exit helper.
BackgroundWriter& backgroundWriter();
