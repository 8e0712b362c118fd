#include "core/background_writer.h"

#include "core/platform/process.h"

BackgroundWriter::BackgroundWriter() : thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BackgroundWriter::waitUntilIdle() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

std::size_t BackgroundWriter::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size() + running_;
}

void BackgroundWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to write
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++running_;
        lock.unlock();
        job();
        lock.lock();
        --running_;
        if (jobs_.empty()) idle_.notify_all();
    }
}

namespace {
void waitForBackgroundWrites() { backgroundWriter().waitUntilIdle(); }
}  // namespace

BackgroundWriter& backgroundWriter() {
    // Never destroyed: the exit helper ends the process without static
    // destructors, and a late job may still use the writer.
    static BackgroundWriter* writer = [] {
        auto* made = new BackgroundWriter();
        platform::setPendingWorkWait(&waitForBackgroundWrites);
        return made;
    }();
    return *writer;
}
