// Linked into a test build of bvlServer: every 100th step takes 10 ms more,
// so that the end-to-end tests can watch the late-step lines of the real
// server. Installed before main by a static object of this file.
#include <chrono>
#include <thread>

#include "server/step/server_tick.h"

namespace {

constexpr int slowStepEvery = 100;
constexpr auto slowStepExtra = std::chrono::milliseconds(10);

int stepCount = 0;  // touched only inside a running tick

void slowEveryHundredthStep() {
    if (++stepCount % slowStepEvery == 0) std::this_thread::sleep_for(slowStepExtra);
}

const bool installed = [] {
    setStepHook(&slowEveryHundredthStep);
    return true;
}();

}  // namespace
