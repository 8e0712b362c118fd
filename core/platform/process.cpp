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

void flushProcessOutput() {
    if (OutputFlusher flusher = registeredFlusher.load()) flusher();
    std::fflush(nullptr);
}

void exitProcess(int code) {
    // First the files, so that a line a failed write logs is flushed too.
    if (PendingWorkWait wait = registeredWait.load()) wait();
    flushProcessOutput();
    _exit(code);
}

void abortProcess() {
    flushProcessOutput();
    std::abort();
}

}  // namespace platform
