#include "core/platform/timer_queue.h"

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/platform/crash_handler.h"
#include "core/platform/thread_name.h"

namespace platform {

namespace {

int threadErrorCode(const std::system_error& e) { return e.code().value() ? e.code().value() : EAGAIN; }

}  // namespace

TimerQueue::~TimerQueue() { shutdown(); }

int TimerQueue::start(Routine routine, void* parameter, int dueMs, int periodMs) {
    if (!routine || dueMs < 0 || periodMs < 1) return EINVAL;
    std::unique_lock lock(mutex_);
    if (scheduler_.joinable() || stopping_) return EBUSY;
    routine_ = routine;
    parameter_ = parameter;
    try {
        workers_.emplace_back(&TimerQueue::workerLoop, this);
        scheduler_ = std::thread(&TimerQueue::schedulerLoop, this, dueMs, periodMs);
        return 0;
    } catch (const std::system_error& e) {
        lock.unlock();
        shutdown();
        return threadErrorCode(e);
    }
}

void TimerQueue::schedulerLoop(int dueMs, int periodMs) {
    nameThisThread("timer");
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(periodMs));
    auto deadline = Clock::now() + std::chrono::milliseconds(dueMs);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (schedulerWake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
        dispatchLocked();
        deadline += period;
        const auto now = Clock::now();
        if (deadline <= now) deadline += period * ((now - deadline) / period + 1);
    }
}

void TimerQueue::dispatchLocked() {
    if (pending_ >= maxWorkers) return;
    ++pending_;
    if (pending_ > idle_ && static_cast<int>(workers_.size()) < maxWorkers) {
        try {
            workers_.emplace_back(&TimerQueue::workerLoop, this);
        } catch (const std::system_error&) {
            // The workers there are take the expiry when they are free.
        }
    }
    workAvailable_.notify_one();
}

void TimerQueue::workerLoop() {
    nameThisThread("timer worker");
    prepareThreadForCrashes();
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        workAvailable_.wait(lock, [this] { return stopping_ || pending_ > 0; });
        --idle_;
        if (stopping_) return;
        --pending_;
        const Routine routine = routine_;
        void* const parameter = parameter_;
        lock.unlock();
        routine(parameter, true);
        lock.lock();
    }
}

void TimerQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        pending_ = 0;
    }
    schedulerWake_.notify_all();
    workAvailable_.notify_all();
    // The scheduler alone adds workers; once it has ended the list is fixed.
    if (scheduler_.joinable()) scheduler_.join();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
    workers_.clear();
}

}  // namespace platform
