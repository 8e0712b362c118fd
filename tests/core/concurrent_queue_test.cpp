/*
 * Four threads push 20000 numbered pairs each into one ConcurrentQueue while a single consumer
 * drains it by alternating tryPop and takeAll, checking that each producer's numbers arrive as 0,
 * 1, 2 and so on without a gap or a repeat.
 */
#include "core/platform/concurrent_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ConcurrentQueue, KeepsEachProducersOrderAndLosesNothing) {
    platform::ConcurrentQueue<std::pair<int, int>> queue;
    constexpr int producers = 4;
    constexpr int perProducer = 20000;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) queue.push({p, i});
        });
    std::vector<int> next(producers, 0);
    int taken = 0;
    auto consume = [&](const std::pair<int, int>& item) {
        ASSERT_EQ(item.second, next[item.first]);
        ++next[item.first];
        ++taken;
    };
    // One consumer mixes both ways of taking, as the step and the console
    // writer do.
    while (taken < producers * perProducer) {
        std::pair<int, int> item;
        if (queue.tryPop(item)) consume(item);
        // takeAll hands over everything queued at once, so mixing it with tryPop checks that the
        // two ways of taking keep order together.
        for (const auto& i : queue.takeAll()) consume(i);
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
