#include "core/platform/process.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace platform {

namespace {
std::atomic<OutputFlusher> registeredFlusher{nullptr};
}

void setOutputFlusher(OutputFlusher flusher) { registeredFlusher.store(flusher); }

void flushProcessOutput() {
    if (OutputFlusher flusher = registeredFlusher.load()) flusher();
    std::fflush(nullptr);
}

void exitProcess(int code) {
    flushProcessOutput();
    _exit(code);
}

void abortProcess() {
    flushProcessOutput();
    std::abort();
}

}  // namespace platform
