// Waiting in tests for something that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>

// Polls the condition until it holds or the timeout passes; true once it
// holds. Every poll interval by default 10 ms; socket tests that spin over
// many short waits pass 1 ms.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
               std::chrono::milliseconds poll = std::chrono::milliseconds(10));
