/*
 * Polls a condition on a steady clock until it holds or the deadline passes.
 */
#include "tests/support/wait.h"

#include <thread>

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds poll) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        // Checks once more at the deadline, so a condition that turned true during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(poll);
    }
}
