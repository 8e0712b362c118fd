#include "racing/control/weather_sweep.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "racing/control/weather_simulation.h"
#include "racing/records/weather_records.h"

namespace {

constexpr float kOmega = WeatherSimulation::kDayOmega;

// Angles of the sweep stay below a few hundred radians; the limits keep
// every angle far inside the range that the reduction below takes exactly.
constexpr double kLargestTime = 1.0e6;
constexpr float kLargestPhase = 1.0e3f;
constexpr size_t kMostHarmonics = 64;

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
    const auto& sines = weather.model.sineCoefficients;
    harmonic_ = weather.model.nHarmonics > 0 && !sines.empty();
    if (!harmonic_) return;
    firstSine_ = sines[0];
    const size_t count = std::min(static_cast<size_t>(weather.model.nHarmonics), sines.size());
    sines_.assign(sines.begin() + 1, sines.begin() + static_cast<std::ptrdiff_t>(count));
}

bool WeatherSweep::inSweepRange(double time) const {
    if (!(std::fabs(time) <= kLargestTime) || !(std::fabs(time - origin_) <= kLargestTime)) return false;
    return !harmonic_ || (std::fabs(phase_) <= kLargestPhase && sines_.size() < kMostHarmonics);
}

// Wider vectors where the processor has them; the float and double steps
// are the same in both. Not AVX-512: with it the compiler fuses multiplies
// and adds, which rounds the float steps differently from evaluateAt.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void WeatherSweep::evaluate(const double* times, size_t count, SurfaceWeather* out) const {
    count = std::min(count, kBatch);
    bool sweepable = true;
    for (size_t k = 0; k < count; ++k) sweepable = sweepable && inSweepRange(times[k]);
    if (!sweepable) {
        for (size_t k = 0; k < count; ++k) {
            const tqRacing::WeatherStatus status = weather_.evaluateAt(times[k]);
            out[k].sunLevel = status.sunLevel;
            out[k].rainLevel = status.rainLevel;
            out[k].cloudLevel = status.cloudLevel;
            out[k].ambientTemperature = status.ambientTemperature;
        }
        return;
    }

    // The float steps of WeatherSimulation::computeWeatherStatus, one loop
    // per stage over the seconds of the batch.
    float sunCos[kBatch];
    float delta[kBatch];
    for (size_t k = 0; k < count; ++k) {
        const float t = static_cast<float>(times[k]);
        delta[k] = static_cast<float>(times[k] - origin_);
        sunCos[k] = cosOf(kOmega * t - 0.5235984f);
    }

    float r[kBatch];
    if (harmonic_) {
        float doubleWarp[kBatch];  // the warped time times 2
        double angle[kBatch];      // the first harmonic's angle, without the float rounding
        double sine[kBatch];
        double cosine[kBatch];
        double turnSine[kBatch];
        double turnCosine[kBatch];
        for (size_t k = 0; k < count; ++k) {
            const float warped = sinOf(delta[k] * kOmega / 2.0f + phase_) * 27502.006f + delta[k];
            doubleWarp[k] = warped * 2.0f;
            // A product of two floats is exact in double.
            angle[k] = static_cast<double>(doubleWarp[k]) * static_cast<double>(kOmega);
            sinCos(angle[k], turnSine[k], turnCosine[k]);
            sine[k] = 0.0;
            cosine[k] = 1.0;
            r[k] = baseRain_;
        }
        for (size_t i = 1; i <= sines_.size(); ++i) {
            const float fi = static_cast<float>(i);
            const double di = static_cast<double>(i);
            const float coefficient = sines_[i - 1];
            for (size_t k = 0; k < count; ++k) {
                // Turn to the angle i x angle (exact in double for these i).
                const double s = sine[k] * turnCosine[k] + cosine[k] * turnSine[k];
                const double c = cosine[k] * turnCosine[k] - sine[k] * turnSine[k];
                sine[k] = s;
                cosine[k] = c;
                // The harmonic's float angle lies e away from it.
                const float harmonicAngle = doubleWarp[k] * fi * kOmega;
                const double e = static_cast<double>(harmonicAngle) - di * angle[k];
                // sin(angle + e) = s cos e + c sin e; e is below 1e-4, so the
                // terms left out are below 2e-13.
                const double value = s + e * (c - 0.5 * e * s);
                r[k] += coefficient * static_cast<float>(value);
            }
        }
        for (size_t k = 0; k < count; ++k) r[k] += delta[k] * firstSine_ / 86400.0f;
    }

    const float mean = mean_;
    const float q = 0.04f * mean;
    for (size_t k = 0; k < count; ++k) {
        const float kk = sunCos[k];
        const float sunLevel = -0.2f - kk;
        float rain = baseRain_;
        float cloud = baseCloud_;
        if (harmonic_) {
            cloud = std::clamp(r[k] + baseCloud_, 0.0f, 1.0f);
            rain = 0.0f;
            if (cloud > 0.6f && !disableRain_) {
                const float ceiling = (cloud - 0.6f) * 1.4875001f + 0.15f;
                rain = r[k] > ceiling ? ceiling : std::max(r[k], 0.0f);
            }
        }
        const float ambient = mean - (4.0f * rain + cloud) * q + (6.0f - 3.0f * cloud) * sunLevel;
        float rainLevel = rain;
        if (kk >= 0.6f && ambient < 12.0f && rain == 0.0f) {
            rainLevel =
                std::clamp(2.0f * (kk - 0.3f), 0.0f, 1.0f) * std::clamp((12.0f - ambient) / 7.0f, 0.0f, 1.0f) * 0.0002f;
        }
        out[k].sunLevel = sunLevel;
        out[k].rainLevel = rainLevel;
        out[k].cloudLevel = cloud;
        out[k].ambientTemperature = ambient;
    }
}
