#include "core/background_writer.h"

#include "core/log.h"
#include "core/platform/process.h"
#include "core/text.h"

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
        jobs_.push_back(Entry{{}, 0, std::move(job)});
    }
    wake_.notify_one();
}

bool BackgroundWriter::postFile(const std::string& path, std::size_t bytes, Job job, WhenFull whenFull) {
    bool accepted = true;
    {
        std::lock_guard lock(mutex_);
        if (const auto waiting = waitingFiles_.find(path); waiting != waitingFiles_.end()) {
            Entry& entry = *waiting->second;
            pendingBytes_ = pendingBytes_ - entry.bytes + bytes;
            entry.bytes = bytes;
            entry.job = std::move(job);
            return true;
        }
        // A single file larger than the bound still goes when nothing waits.
        const bool full = pendingBytes_ > 0 && pendingBytes_ + bytes > maxPendingBytes;
        accepted = !full || whenFull == WhenFull::keep;
        if (accepted) {
            jobs_.push_back(Entry{path, bytes, std::move(job)});
            waitingFiles_.emplace(path, std::prev(jobs_.end()));
            pendingBytes_ += bytes;
        } else {
            ++refused_;
            ++refusedSinceLog_;
        }
    }
    if (!accepted) {
        noteRefusal(path);
        return false;
    }
    wake_.notify_one();
    return true;
}

void BackgroundWriter::noteRefusal(const std::string& path) {
    std::size_t count = 0;
    std::size_t waitingBytes = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        if (now - lastRefusalLog_ < std::chrono::seconds(1)) return;
        lastRefusalLog_ = now;
        count = refusedSinceLog_;
        refusedSinceLog_ = 0;
        waitingBytes = pendingBytes_;
    }
    logError(L"File writer is behind with %d bytes waiting: %d file(s) not written, the last %s",
             static_cast<int>(waitingBytes), static_cast<int>(count), utf8ToWide(path).c_str());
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

std::size_t BackgroundWriter::pendingBytes() const {
    std::lock_guard lock(mutex_);
    return pendingBytes_;
}

std::size_t BackgroundWriter::refusedWrites() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void BackgroundWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to write
        Entry entry = std::move(jobs_.front());
        jobs_.pop_front();
        // Once it runs, a newer text of the same file queues behind it.
        if (!entry.path.empty()) waitingFiles_.erase(entry.path);
        pendingBytes_ -= entry.bytes;
        ++running_;
        lock.unlock();
        entry.job();
        entry.job = nullptr;  // what it owns goes before the count says idle
        lock.lock();
        --running_;
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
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
