#include "core/platform/timer_queue.h"

#include <cerrno>
#include <functional>
#include <system_error>

#include <sys/timerfd.h>
#include <unistd.h>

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
    if (guard_.joinable() || stopping_.load()) return EBUSY;
    // The steady clock is the kernel's monotonic one, which the guard's
    // timer counts in too.
    guardTimer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (guardTimer_ < 0) return errno;
    routine_ = routine;
    parameter_ = parameter;
    period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(periodMs));
    nextDeadline_ = Clock::now() + std::chrono::milliseconds(dueMs);
    // No worker leads until the first one runs.
    armGuard(nextDeadline_);
    try {
        addWorkerLocked();
        guard_ = std::thread(&TimerQueue::guardLoop, this);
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

void TimerQueue::takeDeadlineLocked() {
    nextDeadline_ += period_;
    const auto now = Clock::now();
    if (nextDeadline_ <= now) nextDeadline_ += period_ * ((now - nextDeadline_) / period_ + 1);
    if (!leader_) armGuard(nextDeadline_);
}

void TimerQueue::armGuard(Clock::time_point deadline) {
    const auto sinceBoot = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(sinceBoot.count() / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(sinceBoot.count() % 1'000'000'000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;  // zero would stop it
    ::timerfd_settime(guardTimer_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TimerQueue::disarmGuard() {
    const itimerspec stopped{};
    ::timerfd_settime(guardTimer_, 0, &stopped, nullptr);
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

void TimerQueue::guardLoop() {
    nameThisThread("timer");
    for (;;) {
        uint64_t expirations = 0;
        if (::read(guardTimer_, &expirations, sizeof expirations) < 0) {
            if (errno == EINTR) continue;
            return;  // the timer is gone; the leaders still keep the deadlines
        }
        Worker* worker = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Late news: a worker has begun to lead since the timer went off,
            // or the deadline was taken already.
            if (leader_ || Clock::now() < nextDeadline_) continue;
            takeDeadlineLocked();
            worker = dispatchLocked();
        }
        // Woken with the lock let go, so that it does not wake only to wait
        // for the lock.
        if (worker) worker->wake.notify_one();
    }
}

void TimerQueue::workerLoop(Worker& self) {
    nameThisThread("timer worker");
    prepareThreadForCrashes();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (pending_ > 0) {
            --pending_;
        } else if (!leader_) {
            leader_ = &self;
            disarmGuard();
            while (!stopping_ && Clock::now() < nextDeadline_) self.wake.wait_until(lock, nextDeadline_);
            if (stopping_) return;
            leader_ = nullptr;
            takeDeadlineLocked();
        } else {
            self.woken = false;
            idle_.push_back(&self);
            self.wake.wait(lock, [this, &self] { return stopping_ || self.woken; });
            continue;
        }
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
        // Goes off at once, so that the guard sees the stop.
        if (guardTimer_ >= 0) armGuard(Clock::now());
    }
    // The guard alone adds workers once started; when it has ended the list
    // is fixed.
    if (guard_.joinable()) guard_.join();
    for (auto& worker : workers_) worker->wake.notify_all();
    for (auto& worker : workers_)
        if (worker->thread.joinable()) worker->thread.join();
    workers_.clear();
    idle_.clear();
    leader_ = nullptr;
    if (guardTimer_ >= 0) ::close(guardTimer_);
    guardTimer_ = -1;
}

}  // namespace platform
