#include "core/platform/process.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
std::atomic<OutputFlusher> registeredFlusher{nullptr};
std::atomic<PendingWorkWait> registeredWait{nullptr};
}  // namespace

void setPendingWorkWait(PendingWorkWait wait) { registeredWait.store(wait); }

void setOutputFlusher(OutputFlusher flusher) { registeredFlusher.store(flusher); }

namespace {

// Flushes the stream unless another thread holds it: a console writer that
// blocks on a full pipe holds standard output for good, and an exit must not
// wait on it.
void flushUnlessBusy(std::FILE* stream) {
    if (ftrylockfile(stream) != 0) return;
    fflush_unlocked(stream);
    funlockfile(stream);
}

}  // namespace

void flushProcessOutput() {
    if (OutputFlusher flusher = registeredFlusher.load()) flusher();
    // The log file is the flusher's; the process writes no other stream than
    // these two.
    flushUnlessBusy(stdout);
    flushUnlessBusy(stderr);
}

int waitForPendingWork(int maxWaitMs) {
    const PendingWorkWait wait = registeredWait.load();
    return wait ? wait(maxWaitMs) : 0;
}

void exitProcess(int code) {
    // First the files, so that a line a failed write logs is flushed too.
    if (waitForPendingWork(-1) > 0 && code == 0) code = kFilesLostExitCode;
    flushProcessOutput();
    _exit(code);
}

void abortProcess() {
    flushProcessOutput();
    std::abort();
}

}  // namespace platform
