// A timer queue that runs one periodic timer.
//
// A scheduler thread keeps the deadlines: the first one `due` ms after the
// start, then one every `period` ms counted from there (start + due + k *
// period), so the timer does not drift. At each deadline it hands one expiry
// to a small pool of worker threads, which grows on demand up to
// maxWorkers. A callback that is still running therefore does not delay the
// next expiry: an idle worker runs it, so calls can overlap and the callback
// must guard against that itself. A scheduler that wakes up a whole period
// late skips the deadlines it missed rather than firing them in a burst, and
// an expiry finding every worker busy with work already waiting is dropped.
#pragma once

#include <condition_variable>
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
    void schedulerLoop(int dueMs, int periodMs);
    void workerLoop();
    void dispatchLocked();
    void shutdown();

    std::mutex mutex_;
    std::condition_variable schedulerWake_;
    std::condition_variable workAvailable_;
    bool stopping_ = false;
    int pending_ = 0;  // expiries handed over and not yet taken by a worker
    int idle_ = 0;     // workers waiting for an expiry
    Routine routine_ = nullptr;
    void* parameter_ = nullptr;
    std::vector<std::thread> workers_;
    std::thread scheduler_;
};

}  // namespace platform
