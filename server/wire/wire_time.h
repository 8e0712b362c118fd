// Times on the wire are 32-bit milliseconds; the server clock is a double
// that passes 2^31 ms after 24.8 days and 2^32 ms after 49.7 days. Every
// time that goes out as a 32-bit number is made by wireTime32 (truncated
// through 64 bits, wrapped modulo 2^32), and every difference of two such
// times is a wrapping difference, so nothing changes when the clock passes
// those marks.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/numeric.h"

// A sum already made in 64 bits, wrapped the same way as wireTime32.
inline int32_t wireTime32(int64_t ms) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms))); }

// later - earlier of two wire times, wrapping: the answer is right while
// the two lie less than 2^31 ms apart.
inline int32_t wireTimeDiff(int32_t later, int32_t earlier) {
    return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// The time in ms, nearest to reference, that has the wire form of value
// modulo 2^32: turns a server time made from a 32-bit sum back into the
// server clock.
inline double unwrapNear(double value, double reference) {
    constexpr double span = 4294967296.0;
    const double turns = std::nearbyint((value - reference) / span);
    return value - turns * span;
}
