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
