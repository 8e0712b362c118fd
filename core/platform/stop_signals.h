// Stops from outside: SIGTERM, SIGINT and SIGHUP, and the other signals that
// would end the process on the spot (SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGPWR), ask the process to stop in order instead. The signal handler only notes the
// signal and wakes a thread of its own, which runs the stop handler that the
// server sets once it runs (a signal that comes earlier waits for it). A
// second stop signal while that runs ends the process at once, by that
// signal. A stop signal that was ignored when the process started (nohup)
// stays ignored. SIGPIPE and SIGXFSZ are ignored: a console or peer that goes away,
// or a file that reaches the file-size limit, is an error of a write, never
// the end of the process.
#pragma once

namespace platform {

// Given the signal's name ("SIGTERM", ...); runs on the stop thread and is
// expected to end the process.
using StopHandler = void (*)(const wchar_t* signalName);

// Catches the stop signals from now on and ignores SIGPIPE and SIGXFSZ; call once, early
// in main.
void catchStopSignals();

// The handler for a stop signal that came or comes; set once.
void setStopHandler(StopHandler handler);

}  // namespace platform
