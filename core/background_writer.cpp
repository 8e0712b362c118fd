/*
 * Runs queued jobs and file writes on one dedicated thread. A mutex guards three things: a
 * first-in-first-out queue, a list of failed writes kept for retry, and a path-to-entry map that
 * lets a newer text of a file replace the one still waiting. Callers add work through post or
 * postFile; run takes the queue front, or the earliest due kept write when the queue is empty,
 * releases the lock while the job runs, and signals idle_ once nothing is queued or running. A
 * failed write returns through afterFailedWrite into the kept list with a growing delay. finish
 * moves kept writes back into the queue for one last try, waits a bounded time, then logs what is
 * left as lost.
 */
#include "core/background_writer.h"

#include <algorithm>
#include <vector>

#include "core/log.h"
#include "core/platform/process.h"
#include "core/text.h"
#include "core/platform/thread_name.h"

namespace {

// Doubles the first delay once for each attempt after the first and stops at the cap. With 250 ms
// and 4000 ms, attempts 1, 2 and 3 give 250, 500 and 1000 ms, and attempt 5 or later gives 4000
// ms. Because the loop ends at the cap, a large attempt count cannot overflow the duration.
std::chrono::milliseconds retryDelay(int attempts) {
    auto delay = BackgroundWriter::firstRetryDelay;
    for (int i = 1; i < attempts && delay < BackgroundWriter::lastRetryDelay; ++i) delay *= 2;
    return std::min(delay, BackgroundWriter::lastRetryDelay);
}

// Log name for a file: the caller's label, or else the path itself converted from UTF-8.
std::wstring labelOf(const std::string& path, const std::wstring& label) {
    return label.empty() ? utf8ToWide(path) : label;
}

}  // namespace

// The thread starts inside the constructor. thread_ is the last member declared, so every other
// member is already built when run first locks the mutex.
BackgroundWriter::BackgroundWriter() : thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the lock keeps run from missing it between its check and its
        // wait. run still drains every queued job before it returns, but kept writes are left
        // unwritten.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// A plain job has an empty path, so it stays out of the per-file map and the byte count and is
// never replaced or refused.
void BackgroundWriter::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        Entry entry;
        entry.job = std::move(job);
        jobs_.push_back(std::move(entry));
    }
    wake_.notify_one();
}

bool BackgroundWriter::postFile(const std::string& path, std::size_t bytes, FileJob job, WhenFull whenFull,
                                const std::wstring& label, std::size_t bound) {
    {
        std::lock_guard lock(mutex_);
        // A write of this path still queued, or kept after a failure, is replaced in place. Only
        // its job, bytes and label change, so it keeps its position in whichever list holds it.
        if (const auto waiting = waitingFiles_.find(path); waiting != waitingFiles_.end()) {
            Entry& entry = *waiting->second;
            // Swaps the old entry's share of the count for the new one. For example, with 100
            // bytes pending, 30 of them from this path, a new text of 50 bytes gives 120.
            pendingBytes_ = pendingBytes_ - entry.bytes + bytes;
            entry.bytes = bytes;
            entry.fileJob = std::move(job);
            entry.label = label;
            // A kept write gets its newer text tried at once.
            entry.nextTry = std::chrono::steady_clock::now();
            // The thread may be sleeping until the kept entry's old retry time, so it is woken to
            // see the new one.
            if (entry.kept) wake_.notify_one();
            return true;
        }
        // A lone file is never full, because pendingBytes_ must be nonzero. With a 64 MiB bound
        // and nothing waiting, a 100 MiB file still goes; with 60 MiB waiting, a 5 MiB file is
        // full. Under WhenFull::keep a full write is queued anyway.
        const bool full = pendingBytes_ > 0 && pendingBytes_ + bytes > bound;
        if (full && whenFull == WhenFull::refuse) {
            ++refused_;
            ++refusedSinceLog_;
        } else {
            Entry entry;
            entry.path = path;
            entry.label = label;
            entry.bytes = bytes;
            entry.fileJob = std::move(job);
            jobs_.push_back(std::move(entry));
            // The map stores a list iterator. It stays valid while other elements are added or
            // removed, and also when splice moves the element to the other list.
            waitingFiles_.emplace(path, std::prev(jobs_.end()));
            pendingBytes_ += bytes;
            wake_.notify_one();
            return true;
        }
    }
    // Called after the lock is released, because noteRefusal locks the same non-recursive mutex.
    noteRefusal(path);
    return false;
}

void BackgroundWriter::countRefusal(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        ++refused_;
        ++refusedSinceLog_;
    }
    noteRefusal(path);
}

// Limits refusal logging to one line a second. refusedSinceLog_ collects the refusals between
// lines and is reset when a line is written, so the logged count covers all of them, while the
// path named is only the one that triggered the line.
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
    // On the writer's thread, waiting on idle_ would never see running_ drop to zero.
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lock(mutex_);
    // Kept writes are not counted, so this can return while failed writes still wait for their
    // retry.
    idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

std::size_t BackgroundWriter::finish(std::chrono::milliseconds maxWait) {
    // The writer's thread cannot wait for itself to drain the queue.
    if (std::this_thread::get_id() == thread_.get_id()) return 0;
    std::vector<std::pair<std::wstring, std::string>> lost;
    {
        std::unique_lock lock(mutex_);
        // A second call returns the first call's count without waiting again.
        if (finishing_) return lostAtStop_;
        finishing_ = true;  // the writer's thread takes no kept write from here on
        // The kept writes get their last try on the writer's own thread, so
        // that a disk that hangs holds that thread and never this one.
        std::size_t files = running_;
        // With kept cleared, a failure on this last try passes through afterFailedWrite back into
        // kept_, where run no longer looks once finishing_ is set.
        for (Entry& entry : kept_) entry.kept = false;
        jobs_.splice(jobs_.end(), kept_);
        for (const Entry& entry : jobs_) files += !entry.path.empty();
        if (maxWait.count() < 0)
            maxWait = std::min(maxStopWait, stopWaitPerFile * static_cast<int>(std::max<std::size_t>(files, 1)));
        wake_.notify_one();
        // idle_ ignores kept_, so this returns once each file has had its last try, whether it was
        // written or kept again.
        const bool done = idle_.wait_for(lock, maxWait, [this] { return jobs_.empty() && running_ == 0; });
        // Whole seconds by integer division: a 2500 ms wait reads as 2 s.
        const std::string late = "not written within " + std::to_string(maxWait.count() / 1000) + " s of the stop";
        if (!done && !runningFile_.empty()) lost.emplace_back(runningFile_, late + ", still being written");
        for (const Entry& entry : jobs_)
            if (!entry.path.empty()) lost.emplace_back(labelOf(entry.path, entry.label), late);
        // These entries failed their last try. They leave the map and the byte count so that
        // nothing refers to them after kept_ is cleared.
        for (const Entry& entry : kept_) {
            lost.emplace_back(labelOf(entry.path, entry.label), entry.lastError);
            waitingFiles_.erase(entry.path);
            pendingBytes_ -= entry.bytes;
        }
        kept_.clear();
        lostAtStop_ = lost.size();
    }
    for (const auto& [label, why] : lost)
        logError(L"Not written, lost at the stop: %s (%s)", label.c_str(), utf8ToWide(why).c_str());
    return lost.size();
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

std::size_t BackgroundWriter::keptWrites() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

// Calls the file job without the lock. The job reports in heldBytes what it still holds, and that
// value replaces the entry's share of pendingBytes_.
bool BackgroundWriter::tryWrite(Entry& entry) {
    FileAttempt attempt;
    attempt.heldBytes = entry.bytes;
    const bool written = entry.fileJob(attempt);
    ++entry.attempts;
    {
        std::lock_guard lock(mutex_);
        // A written file releases its whole share. A failed one keeps what the job now holds: an
        // entry queued with 0 bytes that renders 2000 bytes and then fails raises the count by
        // 2000.
        pendingBytes_ = pendingBytes_ - entry.bytes + (written ? 0 : attempt.heldBytes);
    }
    entry.bytes = written ? 0 : attempt.heldBytes;
    const std::wstring label = labelOf(entry.path, entry.label);
    if (written) {
        if (entry.attempts > 1)
            logMessage(L"Wrote %s on try %d, after: %s", label.c_str(), entry.attempts,
                       utf8ToWide(entry.lastError).c_str());
        return true;
    }
    // Only the first failure is logged. Later failures just update lastError, which the late
    // success line or the lost-at-stop line reports.
    if (entry.attempts == 1)
        logError(L"Cannot write %s: %s; the file is kept and written again when it can be", label.c_str(),
                 utf8ToWide(attempt.error).c_str());
    entry.lastError = attempt.error;
    return false;
}

// Called without the lock, on the writer's thread.
void BackgroundWriter::afterFailedWrite(Entry&& entry) {
    std::lock_guard lock(mutex_);
    // The path can be in the map here only when postFile queued a newer text after run took this
    // one, so the failed text is dropped together with its bytes.
    if (waitingFiles_.count(entry.path)) {
        // A newer text of the file came while this one was tried: it wins.
        pendingBytes_ -= entry.bytes;
        return;
    }
    entry.kept = true;
    // attempts already counts this try, so a first failure is retried after 250 ms and a third
    // after 1000 ms.
    entry.nextTry = std::chrono::steady_clock::now() + retryDelay(entry.attempts);
    kept_.push_back(std::move(entry));
    waitingFiles_.emplace(kept_.back().path, std::prev(kept_.end()));
}

void BackgroundWriter::run() {
    platform::nameThisThread("file writer");
    std::unique_lock lock(mutex_);
    for (;;) {
        // The kept write that is due first, when the exit has not taken them.
        auto due = kept_.end();
        if (!finishing_)
            for (auto it = kept_.begin(); it != kept_.end(); ++it)
                if (due == kept_.end() || it->nextTry < due->nextTry) due = it;
        // The thread sleeps only when the queue is empty and no stop is asked, so queued jobs
        // always run before any kept write.
        if (jobs_.empty() && !stopping_) {
            if (due == kept_.end()) {
                // Woken by post, postFile, finish or the destructor.
                wake_.wait(lock);
                continue;
            }
            // A copy: the entry may go while the thread waits.
            if (const auto when = due->nextTry; std::chrono::steady_clock::now() < when) {
                // After the wait the loop scans again, since the kept list may have changed or a
                // job may have been queued.
                wake_.wait_until(lock, when);
                continue;
            }
        }
        Entry entry;
        if (!jobs_.empty()) {
            entry = std::move(jobs_.front());
            jobs_.pop_front();
        } else if (stopping_) {
            return;  // stopping, and nothing queued is left to write
        } else {
            entry = std::move(*due);
            kept_.erase(due);
        }
        // Once it runs, a newer text of the same file queues behind it.
        if (!entry.path.empty()) waitingFiles_.erase(entry.path);
        ++running_;
        // Stored so that finish can name the file being written if its wait runs out.
        runningFile_ = entry.path.empty() ? std::wstring() : labelOf(entry.path, entry.label);
        lock.unlock();
        if (entry.path.empty()) {
            entry.job();
        } else if (!tryWrite(entry)) {
            afterFailedWrite(std::move(entry));
        }
        entry = Entry();  // what it owns goes before the count says idle
        lock.lock();
        runningFile_.clear();
        --running_;
        // Wakes waitUntilIdle and finish once the queue is empty and nothing runs.
        if (jobs_.empty() && running_ == 0) idle_.notify_all();
    }
}

namespace {
// Callback for the exit helper: the helper's wait in milliseconds goes to finish, so a negative
// value selects the per-file default.
int finishBackgroundWrites(int maxWaitMs) {
    return static_cast<int>(backgroundWriter().finish(std::chrono::milliseconds(maxWaitMs)));
}
}  // namespace

BackgroundWriter& backgroundWriter() {
    // Never destroyed: the exit helper ends the process without static
    // destructors, and a late job may still use the writer.
    static BackgroundWriter* writer = [] {
        auto* made = new BackgroundWriter();
        // Inside the one-time initializer, so the exit helper gets the callback once, on first
        // use.
        platform::setPendingWorkWait(&finishBackgroundWrites);
        return made;
    }();
    return *writer;
}
