/*
 * Maps two 32-bit generator outputs to one normal variate, working in double and narrowing to
 * float only on return.
 */
#include "racing/control/normal_variate.h"

#include <cmath>
#include <numbers>

float drawNormal(std::mt19937& generator, float mean, float deviation) {
    // u1 in (0, 1] keeps the logarithm finite; u2 in [0, 1).
    const double u1 = (static_cast<double>(generator()) + 1.0) / 4294967296.0;
    const double u2 = static_cast<double>(generator()) / 4294967296.0;
    // The smallest u1, 2^-32, gives sqrt(2 · 32 · ln 2) ≈ 6.66, so |z| never exceeds about 6.66.
    const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
    return static_cast<float>(static_cast<double>(mean) + static_cast<double>(deviation) * z);
}
