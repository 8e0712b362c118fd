// Linked into a measuring build of bvlServer for the load generator: every
// step's duration goes into a histogram, wall-clock time and the CPU time
// of the thread that ran it, and a thread of its own writes the histograms
// to "step_times.txt" in the working folder four times a second. The
// server code is the same as in the real program; only the two step hooks
// (which the real program leaves empty) are installed, before main, by a
// static object of this file. On a shared machine the wall-clock time
// includes the waits for a CPU; the CPU time is the step's own work.
//
// It also keeps the intervals from one step's start to the next one's, which
// show whether the steps come every 3 ms.
//
// File form: "steps <count> max_us <largest> cpu_max_us <largest>
// gap_max_us <largest>" and then one line "<microseconds> <wall count>
// <cpu count> <interval count>" per non-empty 1 µs bucket; durations of
// 20 ms or more share the last bucket.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <time.h>

#include "server/step/server_tick.h"

namespace {

constexpr int kBuckets = 20000;  // 1 µs each
constexpr auto kWriteEvery = std::chrono::milliseconds(250);

std::array<std::atomic<uint32_t>, kBuckets> wallBuckets{};
std::array<std::atomic<uint32_t>, kBuckets> cpuBuckets{};
std::array<std::atomic<uint32_t>, kBuckets> gapBuckets{};  // from one step's start to the next's
std::atomic<uint64_t> steps{0};
std::atomic<uint32_t> wallMax{0};
std::atomic<uint32_t> cpuMax{0};
std::atomic<uint32_t> gapMax{0};
std::atomic<bool> writerStarted{false};

// Set by the start hook; steps never overlap, and both hooks of a step run
// on the thread of that step.
double wallStart = 0;
double cpuStart = 0;

double microsOf(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void writeHistograms() {
    const char* tmp = "step_times.txt.tmp";
    FILE* out = std::fopen(tmp, "w");
    if (!out) return;
    std::fprintf(out, "steps %llu max_us %u cpu_max_us %u gap_max_us %u\n",
                 static_cast<unsigned long long>(steps.load()), wallMax.load(), cpuMax.load(), gapMax.load());
    for (int i = 0; i < kBuckets; ++i) {
        const uint32_t wall = wallBuckets[i].load(std::memory_order_relaxed);
        const uint32_t cpu = cpuBuckets[i].load(std::memory_order_relaxed);
        const uint32_t gap = gapBuckets[i].load(std::memory_order_relaxed);
        if (wall || cpu || gap) std::fprintf(out, "%d %u %u %u\n", i, wall, cpu, gap);
    }
    std::fclose(out);
    std::error_code ignored;
    std::filesystem::rename(tmp, "step_times.txt", ignored);
}

void writerLoop() {
    for (;;) {
        std::this_thread::sleep_for(kWriteEvery);
        writeHistograms();
    }
}

void record(std::array<std::atomic<uint32_t>, kBuckets>& buckets, std::atomic<uint32_t>& largest, double micros) {
    const uint32_t us = micros <= 0 ? 0 : micros >= kBuckets - 1 ? kBuckets - 1 : static_cast<uint32_t>(micros);
    buckets[us].fetch_add(1, std::memory_order_relaxed);
    if (us > largest.load(std::memory_order_relaxed)) largest.store(us, std::memory_order_relaxed);
}

void stepStarts() {
    const double previous = wallStart;
    wallStart = microsOf(CLOCK_MONOTONIC);
    if (previous > 0) record(gapBuckets, gapMax, wallStart - previous);
    cpuStart = microsOf(CLOCK_THREAD_CPUTIME_ID);
}

void stepEnded() {
    record(wallBuckets, wallMax, microsOf(CLOCK_MONOTONIC) - wallStart);
    record(cpuBuckets, cpuMax, microsOf(CLOCK_THREAD_CPUTIME_ID) - cpuStart);
    steps.fetch_add(1, std::memory_order_relaxed);
    if (!writerStarted.exchange(true)) std::thread(writerLoop).detach();
}

const bool installed = [] {
    setStepStartHook(&stepStarts);
    setStepHook(&stepEnded);
    return true;
}();

}  // namespace
