// The one way out of the process. Every exit and the fatal stop first flush
// what the process still holds (the log file, the console queue, standard
// output); an exit then ends the process at once, without running static
// destructors, since other threads may still be using those objects.
#pragma once

namespace platform {

// The logging core registers the function that flushes its file and console
// queue; nullptr removes it.
using OutputFlusher = void (*)();
void setOutputFlusher(OutputFlusher flusher);

// The background file writer registers the function that waits until its
// queued files are written, at most maxWaitMs (a negative value: the
// writer's own bound for what it holds), and returns how many files it
// named as lost; nullptr removes it.
using PendingWorkWait = int (*)(int maxWaitMs);
void setPendingWorkWait(PendingWorkWait wait);

// The exit code of an orderly stop that lost a file it had accepted (the
// log names each one): told apart from a clean stop (0) and from a
// configuration that cannot work (1).
inline constexpr int kFilesLostExitCode = 3;

// Gives the registered writer at most maxWaitMs to write what it holds
// (the crash handler, within its own time limit); the files it named lost.
int waitForPendingWork(int maxWaitMs);

// Runs the registered flusher, then flushes standard output and standard
// error, each only when no other thread is writing it at that moment.
void flushProcessOutput();

// Waits for the queued files (a bounded time), flushes, then ends the
// process with the exit code; an exit code 0 becomes kFilesLostExitCode
// when a file was lost.
[[noreturn]] void exitProcess(int code);

// Flushes, then aborts (SIGABRT); the crash handler, when installed, reports it.
[[noreturn]] void abortProcess();

}  // namespace platform
