// Linked into a measuring build of bvlServer for the load generator: every
// step's duration goes into a histogram, and a thread of its own writes the
// histogram to "step_times.txt" in the working folder four times a second.
// The server code is the same as in the real program; only the step hook
// (which the real program leaves empty) is installed, before main, by a
// static object of this file.
//
// A step's duration is the clock now minus the tick's start time, which the
// tick publishes in the logging core right before it runs the step; the
// hook runs right after the step, so that is the step and nothing else.
//
// File form: "steps <count> max_us <largest>" and then one line
// "<microseconds> <count>" per non-empty 1 µs bucket; durations of 20 ms or
// more share the last bucket.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/log.h"
#include "core/server_core.h"
#include "core/timer.h"
#include "server/server_tick.h"

namespace {

constexpr int kBuckets = 20000;  // 1 µs each
constexpr auto kWriteEvery = std::chrono::milliseconds(250);

std::array<std::atomic<uint32_t>, kBuckets> buckets{};
std::atomic<uint64_t> steps{0};
std::atomic<uint32_t> maxMicroseconds{0};
std::atomic<bool> writerStarted{false};

void writeHistogram() {
    const char* tmp = "step_times.txt.tmp";
    FILE* out = std::fopen(tmp, "w");
    if (!out) return;
    std::fprintf(out, "steps %llu max_us %u\n", static_cast<unsigned long long>(steps.load()),
                 maxMicroseconds.load());
    for (int i = 0; i < kBuckets; ++i)
        if (const uint32_t n = buckets[i].load(std::memory_order_relaxed)) std::fprintf(out, "%d %u\n", i, n);
    std::fclose(out);
    std::error_code ignored;
    std::filesystem::rename(tmp, "step_times.txt", ignored);
}

void writerLoop() {
    for (;;) {
        std::this_thread::sleep_for(kWriteEvery);
        writeHistogram();
    }
}

void recordStep() {
    static ServerCoreImpl* core = dynamic_cast<ServerCoreImpl*>(activeCore());
    if (!core) return;
    const double started = std::atomic_ref<double>(core->time).load(std::memory_order_relaxed);
    const double micros = (tqGetTime() - started) * 1000.0;
    const uint32_t us = micros <= 0 ? 0 : micros >= kBuckets - 1 ? kBuckets - 1 : static_cast<uint32_t>(micros);
    buckets[us].fetch_add(1, std::memory_order_relaxed);
    steps.fetch_add(1, std::memory_order_relaxed);
    if (us > maxMicroseconds.load(std::memory_order_relaxed)) maxMicroseconds.store(us, std::memory_order_relaxed);
    if (!writerStarted.exchange(true)) std::thread(writerLoop).detach();
}

const bool installed = [] {
    setStepHook(&recordStep);
    return true;
}();

}  // namespace
