// The monotonic counter behind the server clock, the 32-bit tick count and
// sleeping.
#pragma once

#include <cstdint>

namespace platform {

// A monotonic counter that never goes back, in counts of counterFrequency()
// per second.
int64_t monotonicCounter();
int64_t counterFrequency();

// Milliseconds since the machine started, wrapping modulo 2^32.
uint32_t tickCount32();

void sleepMilliseconds(int32_t milliseconds);

// Makes the timers of threads created afterwards by the calling thread fire
// as close to their deadlines as the system allows (the timer slack), the
// counterpart of raising the system timer resolution to 1 ms.
void raiseTimerResolution();
void restoreTimerResolution();

}  // namespace platform
