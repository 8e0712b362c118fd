/*
 * Advances one shared state by compare-and-swap, so concurrent callers each take their own step of
 * the sequence.
 */
#include "core/random.h"

#include <atomic>

namespace {

std::atomic<uint32_t> state{1};

constexpr uint32_t advance(uint32_t s) { return s * 214013u + 2531011u; }

}  // namespace

void tqSrand(uint32_t seed) { state.store(seed); }

int tqRand() {
    uint32_t current = state.load(std::memory_order_relaxed);
    uint32_t next = advance(current);
    while (!state.compare_exchange_weak(current, next, std::memory_order_relaxed)) next = advance(current);
    // Bits 16 to 30 of the new state, so 0..32767.
    return static_cast<int>((next >> 16) & 0x7FFF);
}
