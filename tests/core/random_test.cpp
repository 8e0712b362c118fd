/*
 * Tests the shared 15-bit pseudo-random generator. A fixed seed gives a fixed sequence, and
 * reseeding starts it again. Draws from several threads together use up that one sequence, each
 * value exactly once, instead of each thread running its own copy.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(Random, FifteenBitGeneratorFromItsSeed) {
    tqSrand(1);
    // The first eight values drawn after seeding with 1.
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    for (int value : expected) EXPECT_EQ(tqRand(), value);
    tqSrand(1);
    EXPECT_EQ(tqRand(), 41) << "reseeding restarts the sequence";
}

TEST(Random, ThreadsShareOneSequence) {
    // Draws from many threads together take each value of the sequence once.
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    tqSrand(12345);
    std::vector<int> sequence;
    // The reference is 8000 values drawn on one thread before reseeding with the same seed.
    for (int i = 0; i < threads * perThread; ++i) sequence.push_back(tqRand());
    tqSrand(12345);
    std::vector<std::vector<int>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) drawn[t].push_back(tqRand());
        });
    for (auto& w : workers) w.join();
    std::multiset<int> all;
    for (const auto& d : drawn) all.insert(d.begin(), d.end());
    // Compared as multisets, because the threads' draws interleave in no fixed order; only the
    // values and how often each occurs must match.
    EXPECT_EQ(all, std::multiset<int>(sequence.begin(), sequence.end()));
    for (int v : sequence) {
        // Every value must lie in the 15-bit range 0..32767.
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}

}  // namespace
