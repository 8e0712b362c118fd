// The server clock and the periodic timer.
//
// The clock counts milliseconds, as a double with the fractions kept, since
// tqInitTimer. TimerProcess calls its callback on the worker threads of a
// timer queue of its own, the first time 1 ms after construction and then
// every period; calls can overlap when a callback runs longer than the
// period, so the callback guards against that itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {
class TimerQueue;
}

// Starts the clock; a second call logs an error and keeps the first origin.
void tqInitTimer();
// Milliseconds since tqInitTimer (0 before it).
double tqGetTime();
// The same clock under the name the load measurement uses.
double tqGetPerformanceTime();
void tqShutdownTimer();
void tqSleep(int32_t milliseconds);

class TimerProcess {
public:
    // On success error is 0; otherwise it holds the system error code and
    // "CreateTimerQueue failed (%d)" is printed. The callback must not be empty.
    TimerProcess(int32_t period, std::function<void()> callback, int32_t& error);
    // Stops the timer and waits for a callback that is running; never called
    // from the callback itself.
    ~TimerProcess();
    TimerProcess(const TimerProcess&) = delete;
    TimerProcess& operator=(const TimerProcess&) = delete;

    virtual void onTimer();

    // What the timer queue runs at every expiry; the parameter is the TimerProcess.
    static void TimerRoutine(void* parameter, bool timerFired);

    int32_t period;
    std::function<void()> callback;
    int timer = 0;  // the queue runs one timer; 1 once it runs
    std::unique_ptr<platform::TimerQueue> queue;
};
