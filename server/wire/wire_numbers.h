// Narrowing for the message bodies. A count field is followed by exactly as
// many items, so a list longer than its count can express is cut to what the
// count holds. A value that comes from a client or grows without bound is
// clamped into its field before it is narrowed; NaN gives 0.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

inline uint8_t countByte(std::size_t count) { return count > 255 ? uint8_t{255} : static_cast<uint8_t>(count); }
inline uint16_t countWord(std::size_t count) {
    return count > 65535 ? uint16_t{65535} : static_cast<uint16_t>(count);
}

// Truncated toward zero and held in 0..255.
inline uint8_t clampedByte(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 255.0) return 255;
    return static_cast<uint8_t>(value);
}

// Held in 0..65535.
inline uint16_t clampedWord(int64_t value) {
    if (value <= 0) return 0;
    if (value >= 65535) return 65535;
    return static_cast<uint16_t>(value);
}
