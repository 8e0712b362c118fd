// The weather that drives the track surface, second after second, when the
// surface is fast-forwarded through the weekend (at every weekend reset,
// twice: the forecast walks four days, the surface two).
//
// WeatherSimulation::evaluateAt builds a whole WeatherStatus and calls the
// float sine once per harmonic; over a quarter of a million seconds that is
// most of a reset's stall. The sweep holds the model's constants, keeps to
// the four values the surface reads, and evaluates a batch of seconds at a
// time in loops over the seconds. Every float operation of evaluateAt is
// done as it is there, in the same order; only the sines and cosines are
// computed differently: in double precision and rounded to float, which is
// the float sine's own result but for rare last-bit differences. The
// harmonics of one second come from one sine and cosine of the base angle,
// turned harmonic by harmonic and corrected for the float rounding of each
// harmonic's own angle. Consecutive seconds (as the surface asks for them)
// take the sun's and the warp's sines the same way, turned from a block of
// seconds to the next. A block of seconds runs through the harmonics in
// vector registers, of AVX-512 or AVX2 where the processor has them.
#pragma once

#include <cstddef>
#include <vector>

class WeatherSimulation;

// What the track surface reads of the weather at one second.
struct SurfaceWeather {
    float sunLevel = 0.0f;
    float rainLevel = 0.0f;
    float cloudLevel = 0.0f;
    float ambientTemperature = 0.0f;
};

class WeatherSweep {
public:
    // The most seconds that one evaluate call takes.
    static constexpr size_t kBatch = 64;

    // The weather must stay as it is while the sweep is used.
    explicit WeatherSweep(const WeatherSimulation& weather);

    // The weather at times[0..count) (weekend seconds), count <= kBatch,
    // as evaluateAt gives it.
    void evaluate(const double* times, size_t count, SurfaceWeather* out) const;

private:
    // evaluate on the vectors of the processor.
    void evaluateAvx512(const double* times, size_t count, SurfaceWeather* out) const;
    void evaluateAvx2(const double* times, size_t count, SurfaceWeather* out) const;
    template <class Block>
    [[gnu::always_inline]] inline void evaluateWith(const double* times, size_t count, SurfaceWeather* out) const;

    // Weekend times whose angles the double sines reduce exactly; beyond
    // them a second goes through evaluateAt.
    bool inSweepRange(double time) const;

    const WeatherSimulation& weather_;
    double origin_;
    bool harmonic_;
    bool modelSweepable_ = true;  // the model's angles are in the sweep's range
    bool disableRain_;
    float phase_;
    float firstSine_;
    std::vector<float> sines_;  // the harmonics 1.. that take part
    float baseRain_;
    float baseCloud_;
    float mean_;
    // sin and cos of the sun's and the warp's angle over a block of seconds.
    double sunTurnSine_ = 0.0;
    double sunTurnCosine_ = 1.0;
    double warpTurnSine_ = 0.0;
    double warpTurnCosine_ = 1.0;
};
