// The limits of a car's handicap, wherever it comes from (the entry list,
// the balance-of-performance file, the admission's sum of both, or an
// administrator's command): ballast in kg within -40..40, and the restrictor,
// a fraction of the engine's power taken away, within 0..0.2.
#pragma once

#include <algorithm>
#include <cstdint>

inline constexpr int32_t kMaxBallastKg = 40;
inline constexpr float kMaxRestrictor = 0.2f;

inline int32_t clampBallastKg(int32_t kg) { return std::clamp(kg, -kMaxBallastKg, kMaxBallastKg); }
inline float clampRestrictor(float fraction) { return std::clamp(fraction, 0.0f, kMaxRestrictor); }
