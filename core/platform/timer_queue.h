// A timer queue that runs one periodic timer.
//
// A scheduler thread keeps the deadlines: the first one `due` ms after the
// start, then one every `period` ms counted from there (start + due + k *
// period), so the timer does not drift. At each deadline it hands one expiry
// to a small pool of worker threads, which grows on demand up to
// maxWorkers; the worker that went idle last takes it. A callback that is still running therefore does not delay the
// next expiry: an idle worker runs it, so calls can overlap and the callback
// must guard against that itself. A scheduler that wakes up a whole period
// late skips the deadlines it missed rather than firing them in a burst, and
// an expiry that finds an earlier one not yet taken by any worker joins it:
// one more idle worker is woken for that one, and whichever runs first
// takes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class TimerQueue {
public:
    using Routine = void (*)(void* parameter, bool timerFired);
    static constexpr int maxWorkers = 4;

    TimerQueue() = default;
    // Cancels the timer and waits until every running callback has returned;
    // no callback starts afterwards. Never destroy a queue from one of its
    // own callbacks.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Starts the queue's one timer: routine(parameter, true) runs dueMs after
    // now and then every periodMs. Returns 0, or an errno value: EINVAL for a
    // period below 1 ms, a negative due time or no routine, EBUSY when the
    // timer runs already, the thread error when a thread cannot start.
    int start(Routine routine, void* parameter, int dueMs, int periodMs);

private:
    // A worker thread with a wake of its own, so that an expiry goes to the
    // worker that went idle last: the callback of a timer that never
    // overlaps runs on one thread, whose core keeps its data warm, instead
    // of on whichever worker a shared wake picks.
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool woken = false;  // under mutex_: taken off the idle list for an expiry
    };

    void schedulerLoop(int dueMs, int periodMs);
    void workerLoop(Worker& self);
    // Hands one expiry over (under mutex_); the idle worker to wake, after
    // unlocking, if any.
    Worker* dispatchLocked();
    void addWorkerLocked();
    void shutdown();

    // The workers' lock, never held by the scheduler while it sleeps, so
    // that a woken worker finds it free.
    std::mutex mutex_;
    std::mutex sleepMutex_;  // the scheduler's sleep
    std::condition_variable schedulerWake_;
    std::atomic<bool> stopping_{false};  // set under both locks
    int pending_ = 0;  // expiries handed over and not yet taken by a worker
    Routine routine_ = nullptr;
    void* parameter_ = nullptr;
    // Stable in memory: the scheduler wakes a worker after unlocking.
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;  // waiting for an expiry, the last to go idle at the back
    std::thread scheduler_;
};

}  // namespace platform
