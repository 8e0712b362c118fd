// Conversions of values that can come from outside or grow without bound.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Truncates toward zero, held inside the int32 range; NaN gives 0.
inline int32_t saturatingInt32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Truncates toward zero, held inside the int64 range; NaN gives 0.
inline int64_t saturatingInt64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// Rounds to the nearest integer (halves away from zero), held inside the
// int32 range; NaN gives 0.
inline int32_t saturatingRoundInt32(double value) { return saturatingInt32(std::round(value)); }

// A time in ms as the 32-bit field of a message: truncated toward zero
// through 64 bits, then wrapped modulo 2^32, so that a server running longer
// than 24.8 days sends times that wrap as the peers' 32-bit arithmetic
// expects instead of a value stuck at the int32 limit. NaN gives 0.
inline int32_t wireTime32(double ms) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(saturatingInt64(ms))));
}
