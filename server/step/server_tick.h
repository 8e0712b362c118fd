// The server's heartbeat: a 3 ms TimerProcess whose every expiry runs
// serverTick on a timer-queue thread. A tick that finds the previous one
// still running skips itself and counts itself late, so steps never overlap
// and all race state is touched by one tick at a time.
#pragma once

#include <cstdint>

class RaceServer;

// Starts the timer and sleeps for the rest of the process's life; when the
// timer cannot start, logs "TimerProcess failed with %d" and ends the
// process with exit code 1.
void runServerTimer(RaceServer& server, int32_t period);

// Sets the handler of the stop signals (core/platform/stop_signals.h) for
// this server: no further step (a running one ends first, waited for at most
// a few seconds), the running session's laps written as an unfinished
// session, every queued file written (waited for a bounded time), the log
// flushed, exit code 0, or kFilesLostExitCode when a file was lost; one
// line names the signal. runServerTimer calls it once the timer runs.
void stopOnSignals(RaceServer& server);

// One expiry: none once a stop has begun; skip and count when busy, otherwise publish the server time,
// run the step and, more than 1000 ms after the last one, the per-second
// update.
void serverTick(RaceServer& server, double timerStartTime, int32_t period);

// For test builds: a function that every tick runs right after the step
// (end-to-end tests slow some steps down with it); nullptr, the normal
// case, runs nothing.
using StepHook = void (*)();
void setStepHook(StepHook hook);
// The same right before the step (a measuring build times the step's CPU
// with both).
void setStepStartHook(StepHook hook);
