// The process-wide pseudo-random generator: a 15-bit linear congruential
// generator with one shared state, seeded once at start-up. Every formula
// that draws from it assumes the range 0..32767.
#pragma once

#include <cstdint>

void tqSrand(uint32_t seed);
// 0..32767; safe to call from any thread.
int tqRand();
