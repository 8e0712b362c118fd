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
// queued files are written; nullptr removes it.
using PendingWorkWait = void (*)();
void setPendingWorkWait(PendingWorkWait wait);

// Runs the registered flusher, then flushes standard output and standard
// error, each only when no other thread is writing it at that moment.
void flushProcessOutput();

// Waits for the queued files, flushes, then ends the process with the exit
// code.
[[noreturn]] void exitProcess(int code);

// Flushes, then aborts (SIGABRT); the crash handler, when installed, reports it.
[[noreturn]] void abortProcess();

}  // namespace platform
