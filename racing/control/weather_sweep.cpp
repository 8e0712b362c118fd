#include "racing/control/weather_sweep.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "racing/control/weather_simulation.h"
#include "racing/records/weather_records.h"

namespace {

constexpr float kOmega = WeatherSimulation::kDayOmega;

// Angles of the sweep stay below a few hundred radians; the limits keep
// every angle far inside the range that the reduction below takes exactly.
constexpr double kLargestTime = 1.0e6;
constexpr float kLargestPhase = 1.0e3f;
// Harmonics 1..31: their multiples of the first harmonic's angle are exact
// in double (below).
constexpr size_t kMostHarmonics = 32;

constexpr long double kPiLong = 3.14159265358979323846264338327950288L;
// Pi in two parts: a head of 33 bits, so that n * head is exact for every
// n up to 2^20, and the rest.
constexpr double kPiHead =
    std::bit_cast<double>(std::bit_cast<uint64_t>(static_cast<double>(kPiLong)) & ~uint64_t{0xFFFFF});
constexpr double kPiTail = static_cast<double>(kPiLong - static_cast<long double>(kPiHead));
constexpr double kInvPi = static_cast<double>(1.0L / kPiLong);
// Adding and taking away 1.5 * 2^52 rounds a double to the nearest integer.
constexpr double kRoundingShift = 6755399441055744.0;

constexpr double taylor(int k) {
    long double factorial = 1.0L;
    for (int j = 2; j <= k; ++j) factorial *= j;
    return static_cast<double>(((k / 2) % 2 == 0 ? 1.0L : -1.0L) / factorial);
}

// Sine and cosine in double precision, branch-free so that the loops over
// the seconds vectorise: x = n pi + r with |r| <= pi/2, Taylor series to
// the 17th and 18th power (their rest is below 5e-14, far below the float
// rounding that follows), and the sign of n.
template <int k>
constexpr double kTaylor = taylor(k);

inline void sinCos(double x, double& s, double& c) {
    const double n = (x * kInvPi + kRoundingShift) - kRoundingShift;
    const double r = (x - n * kPiHead) - n * kPiTail;
    const double r2 = r * r;
    double ps = kTaylor<17>;
    ps = ps * r2 + kTaylor<15>;
    ps = ps * r2 + kTaylor<13>;
    ps = ps * r2 + kTaylor<11>;
    ps = ps * r2 + kTaylor<9>;
    ps = ps * r2 + kTaylor<7>;
    ps = ps * r2 + kTaylor<5>;
    ps = ps * r2 + kTaylor<3>;
    double pc = kTaylor<18>;
    pc = pc * r2 + kTaylor<16>;
    pc = pc * r2 + kTaylor<14>;
    pc = pc * r2 + kTaylor<12>;
    pc = pc * r2 + kTaylor<10>;
    pc = pc * r2 + kTaylor<8>;
    pc = pc * r2 + kTaylor<6>;
    pc = pc * r2 + kTaylor<4>;
    pc = pc * r2 + kTaylor<2>;
    // (-1)^n: half of an odd n lies half-way between two integers.
    const double half = n * 0.5;
    const double sign = 1.0 - 4.0 * std::fabs(half - ((half + kRoundingShift) - kRoundingShift));
    s = sign * (r + r * r2 * ps);
    c = sign * (1.0 + r2 * pc);
}

inline float sinOf(float x) {
    double s;
    double c;
    sinCos(x, s, c);
    return static_cast<float>(s);
}

inline float cosOf(float x) {
    double s;
    double c;
    sinCos(x, s, c);
    return static_cast<float>(c);
}

// The sweep's lanes: seconds are evaluated in blocks of this many, each
// block's harmonics in registers, as vectors of the compiler's (each
// operation is the scalar one lane by lane).
constexpr size_t kLanes = 8;

typedef double Doubles8 __attribute__((vector_size(8 * sizeof(double))));
typedef float Floats8 __attribute__((vector_size(8 * sizeof(float))));
typedef double Doubles4 __attribute__((vector_size(4 * sizeof(double))));
typedef float Floats4 __attribute__((vector_size(4 * sizeof(float))));

// Lanes of a block on their way through the harmonics: the turn to the
// harmonic's angle, its sine and the sum of the harmonics so far.
template <class Doubles, class Floats>
struct Lanes {
    Doubles turnSine;
    Doubles turnCosine;
    Doubles angle;  // the first harmonic's angle, without the float rounding
    Floats doubleWarp;
    Doubles sine;
    Doubles cosine;
    Doubles multiple;  // i x angle
    Floats harmonic;   // i
    Floats sum;

    [[gnu::always_inline]] Lanes(const double* s, const double* c, const double* a, const float* w, float base) {
        std::memcpy(&turnSine, s, sizeof turnSine);
        std::memcpy(&turnCosine, c, sizeof turnCosine);
        std::memcpy(&angle, a, sizeof angle);
        std::memcpy(&doubleWarp, w, sizeof doubleWarp);
        sine = Doubles{} + 0.0;
        cosine = Doubles{} + 1.0;
        multiple = Doubles{} + 0.0;
        harmonic = Floats{} + 0.0f;
        sum = Floats{} + base;
    }

    // The next harmonic, with its coefficient.
    [[gnu::always_inline]] void add(float coefficient) {
        // Turn to the angle i x angle.
        const Doubles s = sine * turnCosine + cosine * turnSine;
        const Doubles c = cosine * turnCosine - sine * turnSine;
        sine = s;
        cosine = c;
        // angle is a product of two floats, 48 bits; its multiples up to 31
        // take at most 53 bits, so each of these sums is exact.
        multiple += angle;
        harmonic += 1.0f;
        // The harmonic's float angle lies e away from it.
        const Floats harmonicAngle = doubleWarp * harmonic * kOmega;
        const Doubles e = __builtin_convertvector(harmonicAngle, Doubles) - multiple;
        // sin(angle + e) = s cos e + c sin e; e is below 1e-4, so the terms
        // left out are below 2e-13.
        const Doubles value = s + e * (c - 0.5 * e * s);
        sum += coefficient * __builtin_convertvector(value, Floats);
    }

    [[gnu::always_inline]] void store(float* to) const { std::memcpy(to, &sum, sizeof sum); }
};

// A block as one vector of lanes, where the processor has registers that
// wide and enough of them.
struct WholeBlock {
    static_assert(kLanes == 8);
    Lanes<Doubles8, Floats8> lanes;

    [[gnu::always_inline]] WholeBlock(const double* s, const double* c, const double* a, const float* w, float base)
        : lanes(s, c, a, w, base) {}
    [[gnu::always_inline]] void add(float coefficient) { lanes.add(coefficient); }
    [[gnu::always_inline]] void store(float* to) const { lanes.store(to); }
};

// A block as two halves, whose turns do not wait for each other.
struct HalvedBlock {
    static constexpr size_t kHalf = kLanes / 2;
    Lanes<Doubles4, Floats4> low;
    Lanes<Doubles4, Floats4> high;

    [[gnu::always_inline]] HalvedBlock(const double* s, const double* c, const double* a, const float* w, float base)
        : low(s, c, a, w, base), high(s + kHalf, c + kHalf, a + kHalf, w + kHalf, base) {}
    [[gnu::always_inline]] void add(float coefficient) {
        low.add(coefficient);
        high.add(coefficient);
    }
    [[gnu::always_inline]] void store(float* to) const {
        low.store(to);
        high.store(to + kHalf);
    }
};

// std::clamp(value, 0, 1), its comparisons both made.
inline float clampLevel(float value) {
    const float upper = 1.0f < value ? 1.0f : value;
    return value < 0.0f ? 0.0f : upper;
}

// sin or cos of the float angles a[k] of seconds t0 + k, k < count, from
// the double angles A[k] that differ from them by the float rounding: the
// first kLanes angles by sinCos, then each kLanes seconds on by turning the
// one kLanes seconds back by the angle kLanes seconds take (turnSine,
// turnCosine). A turn rounds by a few parts in 1e16; over a batch that
// stays below 1e-14, and the float angle lies e = a - A away, about 1e-5
// at most for the sweep's angles, so the terms left out of sin(A + e) and
// cos(A + e) are below 2e-16.
template <bool kCosine>
[[gnu::always_inline]] inline void followAngles(const float* a, const double* A, size_t count, double turnSine,
                                               double turnCosine, float* out) {
    double sine[WeatherSweep::kBatch];
    double cosine[WeatherSweep::kBatch];
    for (size_t k = 0; k < kLanes; ++k) sinCos(A[k], sine[k], cosine[k]);
    for (size_t k = kLanes; k < count; ++k) {
        sine[k] = sine[k - kLanes] * turnCosine + cosine[k - kLanes] * turnSine;
        cosine[k] = cosine[k - kLanes] * turnCosine - sine[k - kLanes] * turnSine;
    }
    for (size_t k = 0; k < count; ++k) {
        const double e = static_cast<double>(a[k]) - A[k];
        const double value = kCosine ? cosine[k] - e * (sine[k] + 0.5 * e * cosine[k])
                                     : sine[k] + e * (cosine[k] - 0.5 * e * sine[k]);
        out[k] = static_cast<float>(value);
    }
}

}  // namespace

WeatherSweep::WeatherSweep(const WeatherSimulation& weather)
    : weather_(weather),
      origin_(weather.startTime),
      harmonic_(false),
      disableRain_(weather.model.disableRain),
      phase_(weather.model.cosineCoefficients.empty() ? 0.0f : weather.model.cosineCoefficients[0]),
      firstSine_(0.0f),
      baseRain_(weather.baseStatus.rainLevel),
      baseCloud_(weather.baseStatus.cloudLevel),
      mean_(weather.model.ambientTemperatureMean) {
    // The angles that kLanes seconds take, in double.
    sinCos(static_cast<double>(kLanes) * static_cast<double>(kOmega), sunTurnSine_, sunTurnCosine_);
    sinCos(static_cast<double>(kLanes) * (0.5 * static_cast<double>(kOmega)), warpTurnSine_, warpTurnCosine_);
    const auto& sines = weather.model.sineCoefficients;
    harmonic_ = weather.model.nHarmonics > 0 && !sines.empty();
    if (!harmonic_) return;
    modelSweepable_ = std::fabs(phase_) <= kLargestPhase &&
                      std::min(static_cast<size_t>(weather.model.nHarmonics), sines.size()) <= kMostHarmonics;
    firstSine_ = sines[0];
    const size_t count = std::min(static_cast<size_t>(weather.model.nHarmonics), sines.size());
    sines_.assign(sines.begin() + 1, sines.begin() + static_cast<std::ptrdiff_t>(count));
}

bool WeatherSweep::inSweepRange(double time) const {
    // Not short-circuit, so that the check of a batch vectorises.
    return (std::fabs(time) <= kLargestTime) & (std::fabs(time - origin_) <= kLargestTime);
}

// Wider vectors where the processor has them; the float and double steps
// are the same in all. This file is built without contraction of multiplies
// and adds (see its CMakeLists), which would round the float steps
// differently from evaluateAt.
void WeatherSweep::evaluate(const double* times, size_t count, SurfaceWeather* out) const {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    static const int vectors = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
    if (vectors == 2) return evaluateAvx512(times, count, out);
    if (vectors == 1) return evaluateAvx2(times, count, out);
#endif
    evaluateWith<HalvedBlock>(times, count, out);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx512f"))) void WeatherSweep::evaluateAvx512(const double* times, size_t count,
                                                                     SurfaceWeather* out) const {
    evaluateWith<WholeBlock>(times, count, out);
}

__attribute__((target("avx2"))) void WeatherSweep::evaluateAvx2(const double* times, size_t count,
                                                                SurfaceWeather* out) const {
    evaluateWith<HalvedBlock>(times, count, out);
}
#endif

template <class Block>
[[gnu::always_inline]] inline void WeatherSweep::evaluateWith(const double* times, size_t count,
                                                             SurfaceWeather* out) const {
    count = std::min(count, kBatch);
    if (count == 0) return;
    // The checks of the batch vectorise: no early exit, the offsets of
    // consecutive seconds from a table.
    static constexpr auto kOffsets = [] {
        std::array<double, kBatch> offsets{};
        for (size_t k = 0; k < kBatch; ++k) offsets[k] = static_cast<double>(k);
        return offsets;
    }();
    const double first = times[0];
    int outside = modelSweepable_ ? 0 : 1;
    int apart = 0;
    double time[kBatch];
    for (size_t k = 0; k < count; ++k) {
        const double t = times[k];
        outside |= inSweepRange(t) ? 0 : 1;
        apart |= t != first + kOffsets[k] ? 1 : 0;
        time[k] = t;
    }
    if (outside != 0) {
        for (size_t k = 0; k < count; ++k) {
            const tqRacing::WeatherStatus status = weather_.evaluateAt(times[k]);
            out[k].sunLevel = status.sunLevel;
            out[k].rainLevel = status.rainLevel;
            out[k].cloudLevel = status.cloudLevel;
            out[k].ambientTemperature = status.ambientTemperature;
        }
        return;
    }

    // The batch in blocks of whole lanes; the seconds past count only fill
    // the last block and are never written out.
    const size_t padded = (count + kLanes - 1) / kLanes * kLanes;
    // Seconds one after the other (as the surface takes them) follow their
    // sines by turning; other times take sinCos each.
    const bool consecutive = apart == 0;
    for (size_t k = count; k < padded; ++k) time[k] = consecutive ? first + kOffsets[k] : time[count - 1];

    // The float steps of WeatherSimulation::computeWeatherStatus, one loop
    // per stage over the seconds of the batch. A product of two floats is
    // exact in double, so the double angles are the float angles but for
    // the float rounding of their sums and products.
    float sunAngle[kBatch];
    double sunExact[kBatch];
    float delta[kBatch];
    for (size_t k = 0; k < padded; ++k) {
        const float t = static_cast<float>(time[k]);
        delta[k] = static_cast<float>(time[k] - origin_);
        sunAngle[k] = kOmega * t - 0.5235984f;
        sunExact[k] = static_cast<double>(kOmega) * time[k] - static_cast<double>(0.5235984f);
    }
    float sunCos[kBatch];
    if (consecutive) {
        followAngles<true>(sunAngle, sunExact, padded, sunTurnSine_, sunTurnCosine_, sunCos);
    } else {
        for (size_t k = 0; k < padded; ++k) sunCos[k] = cosOf(sunAngle[k]);
    }

    float r[kBatch];
    if (harmonic_) {
        float warpAngle[kBatch];
        double warpExact[kBatch];
        for (size_t k = 0; k < padded; ++k) {
            warpAngle[k] = delta[k] * kOmega / 2.0f + phase_;
            warpExact[k] = (time[k] - origin_) * (0.5 * static_cast<double>(kOmega)) + static_cast<double>(phase_);
        }
        float warpSine[kBatch];
        if (consecutive) {
            followAngles<false>(warpAngle, warpExact, padded, warpTurnSine_, warpTurnCosine_, warpSine);
        } else {
            for (size_t k = 0; k < padded; ++k) warpSine[k] = sinOf(warpAngle[k]);
        }

        float doubleWarp[kBatch];  // the warped time times 2
        double angle[kBatch];      // the first harmonic's angle, without the float rounding
        double turnSine[kBatch];
        double turnCosine[kBatch];
        for (size_t k = 0; k < padded; ++k) {
            const float warped = warpSine[k] * 27502.006f + delta[k];
            doubleWarp[k] = warped * 2.0f;
            angle[k] = static_cast<double>(doubleWarp[k]) * static_cast<double>(kOmega);
            sinCos(angle[k], turnSine[k], turnCosine[k]);
        }
        const size_t harmonics = sines_.size();
        const float* coefficients = sines_.data();
        for (size_t block = 0; block < padded; block += kLanes) {
            // One block's seconds through all harmonics, in registers.
            Block lanes(turnSine + block, turnCosine + block, angle + block, doubleWarp + block, baseRain_);
            for (size_t i = 0; i < harmonics; ++i) lanes.add(coefficients[i]);
            lanes.store(r + block);
        }
        for (size_t k = 0; k < count; ++k) r[k] += delta[k] * firstSine_ / 86400.0f;
    }

    // Both sides of each choice are worked out and one is taken, every
    // comparison made, so that the loops vectorise; the comparisons are
    // those of std::clamp and std::max.
    float rains[kBatch];
    float clouds[kBatch];
    if (harmonic_) {
        const bool mayRain = !disableRain_;
        for (size_t k = 0; k < count; ++k) {
            const float level = r[k];
            const float raw = level + baseCloud_;
            const float cloud = clampLevel(raw);
            const float ceiling = (cloud - 0.6f) * 1.4875001f + 0.15f;
            const float dry = level < 0.0f ? 0.0f : level;
            const float wet = level > ceiling ? ceiling : dry;
            rains[k] = ((cloud > 0.6f) & mayRain) ? wet : 0.0f;
            clouds[k] = cloud;
        }
    } else {
        for (size_t k = 0; k < count; ++k) {
            rains[k] = baseRain_;
            clouds[k] = baseCloud_;
        }
    }
    const float mean = mean_;
    const float q = 0.04f * mean;
    for (size_t k = 0; k < count; ++k) {
        const float kk = sunCos[k];
        const float sunLevel = -0.2f - kk;
        const float rain = rains[k];
        const float cloud = clouds[k];
        const float ambient = mean - (4.0f * rain + cloud) * q + (6.0f - 3.0f * cloud) * sunLevel;
        const float night = 2.0f * (kk - 0.3f);
        const float cold = (12.0f - ambient) / 7.0f;
        const float dew = clampLevel(night) * clampLevel(cold) * 0.0002f;
        const float rainLevel = ((kk >= 0.6f) & (ambient < 12.0f) & (rain == 0.0f)) ? dew : rain;
        out[k].sunLevel = sunLevel;
        out[k].rainLevel = rainLevel;
        out[k].cloudLevel = cloud;
        out[k].ambientTemperature = ambient;
    }
}
