// A timer queue that runs one periodic timer.
//
// The deadlines are the first one `due` ms after the start, then one every
// `period` ms counted from there (start + due + k * period), so the timer
// does not drift. Each deadline is one expiry, run by a small pool of worker
// threads that grows on demand up to maxWorkers. A callback that is still
// running does not delay the next expiry: another worker runs it, so calls
// can overlap and the callback must guard against that itself. A deadline
// found a whole period late skips the deadlines missed rather than firing
// them in a burst, and an expiry that finds an earlier one not yet taken by
// any worker joins it: one more idle worker is woken for that one, and
// whichever runs first takes it.
//
// No thread wakes another at an ordinary deadline. One idle worker, the
// leader, sleeps until the next deadline and runs that expiry itself; when
// its call returns in time it leads again, so a callback that never overlaps
// runs on one thread, whose core keeps its data warm, and each expiry costs
// one wake of one thread. While no worker leads (the leader's call runs
// past the next deadline), a guard thread, parked on a kernel timer armed
// for that deadline, takes the expiry and hands it to an idle worker.
#pragma once

#include <atomic>
#include <chrono>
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
    // timer runs already, the thread or timer error when either cannot start.
    int start(Routine routine, void* parameter, int dueMs, int periodMs);

private:
    using Clock = std::chrono::steady_clock;

    // A worker thread with a wake of its own, so that an expiry handed over
    // goes to the worker that went idle last.
    struct Worker {
        std::thread thread;
        std::condition_variable wake;
        bool woken = false;  // under mutex_: taken off the idle list for an expiry
    };

    void workerLoop(Worker& self);
    void guardLoop();
    // Under mutex_: the deadline after the one just taken, past the missed
    // ones; the guard is armed for it while no worker leads.
    void takeDeadlineLocked();
    // Hands one expiry over (under mutex_); the idle worker to wake, after
    // unlocking, if any.
    Worker* dispatchLocked();
    void addWorkerLocked();
    // Sets the guard's kernel timer to the deadline, or stops it (at zero).
    void armGuard(Clock::time_point deadline);
    void disarmGuard();
    void shutdown();

    std::mutex mutex_;
    std::atomic<bool> stopping_{false};  // set under mutex_
    Clock::duration period_{};
    Clock::time_point nextDeadline_{};   // under mutex_: the first deadline not yet taken
    Worker* leader_ = nullptr;           // under mutex_: the worker sleeping until nextDeadline_
    int pending_ = 0;  // under mutex_: expiries handed over and not yet taken by a worker
    Routine routine_ = nullptr;
    void* parameter_ = nullptr;
    // Stable in memory: a worker is woken after unlocking.
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;  // waiting for an expiry, the last to go idle at the back
    int guardTimer_ = -1;        // the guard's kernel timer (a descriptor)
    std::thread guard_;
};

}  // namespace platform
