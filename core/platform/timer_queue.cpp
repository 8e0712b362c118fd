#include "core/platform/timer_queue.h"

#include <cerrno>
#include <chrono>
#include <functional>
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
    if (scheduler_.joinable() || stopping_.load()) return EBUSY;
    routine_ = routine;
    parameter_ = parameter;
    try {
        addWorkerLocked();
        scheduler_ = std::thread(&TimerQueue::schedulerLoop, this, dueMs, periodMs);
        return 0;
    } catch (const std::system_error& e) {
        lock.unlock();
        shutdown();
        return threadErrorCode(e);
    }
}

void TimerQueue::addWorkerLocked() {
    auto worker = std::make_unique<Worker>();
    Worker& self = *worker;
    workers_.push_back(std::move(worker));
    try {
        self.thread = std::thread(&TimerQueue::workerLoop, this, std::ref(self));
    } catch (...) {
        workers_.pop_back();
        throw;
    }
}

void TimerQueue::schedulerLoop(int dueMs, int periodMs) {
    nameThisThread("timer");
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(periodMs));
    auto deadline = Clock::now() + std::chrono::milliseconds(dueMs);
    for (;;) {
        {
            std::unique_lock sleep(sleepMutex_);
            if (schedulerWake_.wait_until(sleep, deadline, [this] { return stopping_.load(); })) return;
        }
        Worker* worker = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            worker = dispatchLocked();
        }
        // Woken with the lock let go, so that it does not wake only to wait
        // for the lock.
        if (worker) worker->wake.notify_one();
        deadline += period;
        const auto now = Clock::now();
        if (deadline <= now) deadline += period * ((now - deadline) / period + 1);
    }
}

TimerQueue::Worker* TimerQueue::dispatchLocked() {
    // An expiry that no worker has taken yet (the one woken for it waits
    // for a core that another thread holds) is not doubled: a second call
    // would only find the first one running once both start. Another idle
    // worker is woken for it instead, and whichever gets a core first takes
    // it.
    if (pending_ == 0) ++pending_;
    if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->woken = true;
        return worker;
    }
    if (static_cast<int>(workers_.size()) < maxWorkers) {
        try {
            addWorkerLocked();
        } catch (const std::system_error&) {
            // The workers there are take the expiry when they are free.
        }
    }
    return nullptr;
}

void TimerQueue::workerLoop(Worker& self) {
    nameThisThread("timer worker");
    prepareThreadForCrashes();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (pending_ > 0) {
            --pending_;
            const Routine routine = routine_;
            void* const parameter = parameter_;
            lock.unlock();
            routine(parameter, true);
            lock.lock();
            continue;
        }
        self.woken = false;
        idle_.push_back(&self);
        self.wake.wait(lock, [this, &self] { return stopping_ || self.woken; });
    }
}

void TimerQueue::shutdown() {
    {
        std::lock_guard lock(mutex_);
        std::lock_guard sleep(sleepMutex_);
        stopping_ = true;
        pending_ = 0;
    }
    schedulerWake_.notify_all();
    // The scheduler alone adds workers; once it has ended the list is fixed.
    if (scheduler_.joinable()) scheduler_.join();
    for (auto& worker : workers_) worker->wake.notify_all();
    for (auto& worker : workers_)
        if (worker->thread.joinable()) worker->thread.join();
    workers_.clear();
    idle_.clear();
}

}  // namespace platform
