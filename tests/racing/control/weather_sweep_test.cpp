// The weather sweep against one evaluateAt per second, over random weather
// models: the weather of single seconds, the surface fast-forwarded over two
// days and the whole weekend forecast must equal the evaluateAt results
// within float rounding. The sweep's sines are the float sine's results but
// for last-bit differences in a few seconds in a hundred. The model turns
// such a bit into more: the warp multiplies its sine by 27502 seconds, so
// one bit there moves the harmonics' angles, and cloud and rain move by up
// to about 2e-5 (temperature by four times as much). The surface, which
// takes a quarter of a million such seconds, stays within a few units in
// the last place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/random.h"
#include "racing/control/race_weekend_forecast.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "racing/control/weather_sweep.h"

using tqRacing::RaceWeekendForecast;
using tqRacing::SessionDef;
using tqRacing::WeatherData;
using tqRacing::WeatherStatus;

namespace {

// A random weekend weather: start weather, randomness (0 gives no harmonics)
// and the model's seed, with the clock at a random time of Friday.
WeatherSimulation randomWeather(uint32_t seed) {
    std::mt19937 random(seed);
    auto uniform = [&random](float low, float high) { return std::uniform_real_distribution<float>(low, high)(random); };
    tqSrand(seed);
    WeatherStatus start;
    start.ambientTemperature = uniform(4.0f, 35.0f);
    start.cloudLevel = uniform(0.0f, 1.0f);
    start.rainLevel = random() % 3 == 0 ? 0.0f : uniform(0.0f, 1.0f);
    const float randomness = random() % 8 == 0 ? 0.0f : uniform(0.05f, 1.0f);
    WeatherSimulation weather;
    WeatherData model;
    weather.initWeather(model, start, randomness, static_cast<int32_t>(random() % 100000));
    weather.setTimeOfDay(static_cast<int32_t>(random() % 24), static_cast<int32_t>(random() % 60), 0);
    return weather;
}

// Equal within n units in the last place of the larger value, counted as
// at 1 for values below 1 (levels are sums and differences of terms near
// 1), or both NaN.
::testing::AssertionResult closeFloats(float got, float want, float units, const std::string& what) {
    if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
    const float scale = std::max({std::fabs(got), std::fabs(want), 1.0f});
    const float ulp = std::nextafter(scale, INFINITY) - scale;
    if (std::fabs(got - want) <= units * std::max(ulp, 1e-30f)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": " << got << " against " << want << " (" << (got - want) << ")";
}

TEST(WeatherSweepTest, EverySecondIsTheWeatherThatEvaluateAtGives) {
    // Batches of consecutive seconds (as the surface takes them), also
    // shorter than a batch and not a whole number of vector blocks, and
    // batches of other times, which the sweep evaluates each on its own.
    struct Batches {
        double step;
        size_t count;
    };
    const Batches batches[] = {{1.0, WeatherSweep::kBatch}, {1.0, 13}, {1.0, 1}, {7.0, WeatherSweep::kBatch}, {-1.0, 29}};
    size_t seconds = 0;
    size_t differing = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        const WeatherSimulation weather = randomWeather(seed);
        const WeatherSweep sweep(weather);
        double times[WeatherSweep::kBatch];
        SurfaceWeather out[WeatherSweep::kBatch];
        // Whole and fractional seconds from the clock to Tuesday.
        const double fraction = (seed % 4) * 0.3;
        for (const Batches& b : batches) {
            for (double t = weather.weekendTime + fraction; t < 345600.0; t += 37.0 * WeatherSweep::kBatch) {
                for (size_t k = 0; k < b.count; ++k) times[k] = t + b.step * static_cast<double>(k);
                sweep.evaluate(times, b.count, out);
                for (size_t k = 0; k < b.count; ++k) {
                    const WeatherStatus want = weather.evaluateAt(times[k]);
                    const std::string at = "seed " + std::to_string(seed) + " t " + std::to_string(times[k]);
                    ASSERT_TRUE(closeFloats(out[k].sunLevel, want.sunLevel, 2, at + " sun"));
                    ASSERT_NEAR(out[k].cloudLevel, want.cloudLevel, 5e-5) << at;
                    ASSERT_NEAR(out[k].rainLevel, want.rainLevel, 5e-5) << at;
                    ASSERT_NEAR(out[k].ambientTemperature, want.ambientTemperature, 2e-4) << at;
                    ++seconds;
                    if (out[k].cloudLevel != want.cloudLevel || out[k].rainLevel != want.rainLevel ||
                        out[k].ambientTemperature != want.ambientTemperature || out[k].sunLevel != want.sunLevel) {
                        ++differing;
                    }
                }
            }
        }
    }
    // Most seconds are the same to the bit (about 98 in 100).
    EXPECT_LT(differing * 20, seconds) << differing << " of " << seconds;
}

TEST(WeatherSweepTest, TimesOutsideTheSweptRangeComeFromEvaluateAt) {
    const WeatherSimulation weather = randomWeather(7);
    const WeatherSweep sweep(weather);
    const double times[] = {2.0e6, -3.0e6, 86400.0, NAN};
    SurfaceWeather out[4];
    sweep.evaluate(times, 4, out);
    for (size_t k = 0; k < 3; ++k) {
        const WeatherStatus want = weather.evaluateAt(times[k]);
        EXPECT_EQ(out[k].cloudLevel, want.cloudLevel) << k;
        EXPECT_EQ(out[k].rainLevel, want.rainLevel) << k;
        EXPECT_EQ(out[k].ambientTemperature, want.ambientTemperature) << k;
        EXPECT_EQ(out[k].sunLevel, want.sunLevel) << k;
    }
}

// The sweep takes models of up to 32 harmonics (the angles of 31 and
// fewer multiples add up exactly); a model that came from outside with more
// goes through evaluateAt, to the bit.
TEST(WeatherSweepTest, ModelsOfManyHarmonicsAreSweptUpToThirtyTwo) {
    for (const int32_t harmonics : {31, 32, 33, 40}) {
        WeatherSimulation weather = randomWeather(11);
        weather.model.nHarmonics = harmonics;
        weather.generateHarmonics(11, false);
        const WeatherSweep sweep(weather);
        double times[WeatherSweep::kBatch];
        SurfaceWeather out[WeatherSweep::kBatch];
        for (double t = weather.weekendTime; t < 345600.0; t += 97.0 * WeatherSweep::kBatch) {
            for (size_t k = 0; k < WeatherSweep::kBatch; ++k) times[k] = t + static_cast<double>(k);
            sweep.evaluate(times, WeatherSweep::kBatch, out);
            for (size_t k = 0; k < WeatherSweep::kBatch; ++k) {
                const WeatherStatus want = weather.evaluateAt(times[k]);
                const std::string at = std::to_string(harmonics) + " harmonics t " + std::to_string(times[k]);
                if (harmonics > 32) {
                    ASSERT_EQ(out[k].cloudLevel, want.cloudLevel) << at;
                    ASSERT_EQ(out[k].rainLevel, want.rainLevel) << at;
                    ASSERT_EQ(out[k].ambientTemperature, want.ambientTemperature) << at;
                    ASSERT_EQ(out[k].sunLevel, want.sunLevel) << at;
                } else {
                    ASSERT_NEAR(out[k].cloudLevel, want.cloudLevel, 5e-5) << at;
                    ASSERT_NEAR(out[k].rainLevel, want.rainLevel, 5e-5) << at;
                    ASSERT_NEAR(out[k].ambientTemperature, want.ambientTemperature, 2e-4) << at;
                }
            }
        }
    }
}

void expectCloseSurface(const TrackServices& got, const TrackServices& want, float units, const std::string& at) {
    const TrackStatus& a = got.getTrackStatus();
    const TrackStatus& b = want.getTrackStatus();
    EXPECT_TRUE(closeFloats(a.idealLineGrip, b.idealLineGrip, units, at + " ideal line grip"));
    EXPECT_TRUE(closeFloats(a.outsideLineGrip, b.outsideLineGrip, units, at + " outside line grip"));
    EXPECT_TRUE(closeFloats(a.wetLevel, b.wetLevel, units, at + " wet"));
    EXPECT_TRUE(closeFloats(a.puddlesLevel, b.puddlesLevel, units, at + " puddles"));
    EXPECT_TRUE(closeFloats(a.wetDryLineLevel, b.wetDryLineLevel, units, at + " dry line"));
    EXPECT_TRUE(closeFloats(a.marblesLevel, b.marblesLevel, units, at + " marbles"));
    EXPECT_TRUE(closeFloats(a.rubberedGripLevel, b.rubberedGripLevel, units, at + " rubbered grip"));
    EXPECT_TRUE(closeFloats(got.rubberLevel, want.rubberLevel, units, at + " rubber"));
    EXPECT_TRUE(closeFloats(got.dryLineLevel, want.dryLineLevel, units, at + " dry line level"));
}

TEST(WeatherSweepTest, TwoDaysOfSurfaceMatchOneEvaluationPerSecond) {
    for (uint32_t seed = 100; seed < 116; ++seed) {
        const WeatherSimulation weather = randomWeather(seed);
        TrackServices swept;
        TrackServices reference;
        // A surface that starts wet now and then.
        if (seed % 3 == 0) {
            TrackStatus wet;
            wet.wetLevel = 0.6f;
            wet.puddlesLevel = 0.3f;
            swept.setTrackStatus(wet);
            reference.setTrackStatus(wet);
        }
        // A rubber multiplier other than 1 now and then.
        if (seed % 4 == 1) {
            swept.rubberMultiplier = 1.5f;
            reference.rubberMultiplier = 1.5f;
        }
        const double from = weather.weekendTime + (seed % 2) * 0.25;
        swept.forwardToTime(from, from + 172800.0, weather);
        reference.forwardToTimeByEvaluateAt(from, from + 172800.0, weather);
        expectCloseSurface(swept, reference, 64, "seed " + std::to_string(seed));
    }
}

// step fed second by second from `from` to `to` with the sweep's weather,
// asked for batch by batch as forwardToTime asks for it. The activity is
// `activity`, or with `saturday` Saturday's practice: 615 x (1 - clamp(4/3 x
// rubbered grip)), quiet in the last five minutes.
void stepThrough(TrackServices& track, const WeatherSweep& sweep, double from, double to, float activity,
                 bool saturday) {
    double times[WeatherSweep::kBatch];
    SurfaceWeather batch[WeatherSweep::kBatch];
    for (double time = from; time < to;) {
        size_t count = 0;
        while (count < WeatherSweep::kBatch && time < to) {
            time += 1.0;
            times[count++] = time;
        }
        sweep.evaluate(times, count, batch);
        for (size_t k = 0; k < count; ++k) {
            TrackConditions conditions;
            conditions.activity = activity;
            if (saturday && to - times[k] > 300.0) {
                const float share = std::clamp(1.3333334f * track.getTrackStatus().rubberedGripLevel, 0.0f, 1.0f);
                conditions.activity = 615.0f * (1.0f - share);
            }
            conditions.sun = std::clamp(2.0f * (batch[k].sunLevel - 0.5f), 0.0f, 1.0f);
            conditions.rain = batch[k].rainLevel;
            conditions.cloud = batch[k].cloudLevel;
            conditions.ambientTemperature = batch[k].ambientTemperature;
            track.step(conditions, 1.0f);
        }
    }
}

// The fast-forward steps the surface as step does, to the bit, once both
// take the same weather. The spans are nights (activity -10), the quiet
// last minutes before a target in driving hours (activity 0) and a
// Saturday's practice, on wet and dry surfaces, with and without a rubber
// multiplier. The spans but practice are forwarded in pieces of 97 s (whole
// and partial batches) and compared after every piece.
TEST(WeatherSweepTest, FastForwardIsStepOnTheSweptWeather) {
    struct Span {
        double from;
        double seconds;
        float activity;
        float rubberMultiplier;
        bool wet;
        bool saturday = false;
    };
    const Span spans[] = {
        {19 * 3600.0, 8 * 3600.0, -10.0f, 1.0f, true},           // Friday night into Saturday morning
        {86400.0 + 20 * 3600.0, 3 * 3600.0, -10.0f, 1.5f, false},  // Saturday night
        {86400.0 + 21 * 3600.0, 2 * 3600.0, -10.0f, 0.5f, true},
        {86400.0 + 12 * 3600.0 + 0.25, 250.0, 0.0f, 1.0f, true},  // quiet minutes on Saturday
        {2 * 86400.0 + 11 * 3600.0, 0.5, 0.0f, 1.5f, true},        // a single second
        {86400.0 + 10 * 3600.0, 7.5 * 3600.0, 0.0f, 1.0f, true, true},
        {86400.0 + 10 * 3600.0 + 0.5, 3 * 3600.0, 0.0f, 1.5f, false, true},
    };
    for (uint32_t seed = 300; seed < 306; ++seed) {
        const WeatherSimulation weather = randomWeather(seed);
        const WeatherSweep sweep(weather);
        for (const Span& span : spans) {
            TrackServices start;
            start.rubberMultiplier = span.rubberMultiplier;
            TrackStatus status;
            status.idealLineGrip = 0.99f;
            if (span.wet) {
                status.wetLevel = 0.6f;
                status.puddlesLevel = 0.3f;
                status.wetDryLineLevel = 0.2f;
            }
            start.setTrackStatus(status);

            TrackServices forwarded = start;
            TrackServices stepped = start;
            const double to = span.from + span.seconds;
            const double piece = span.saturday ? span.seconds : 97.0;
            for (double from = span.from; from < to; from += piece) {
                const double end = std::min(from + piece, to);
                forwarded.forwardToTime(from, end, weather);
                stepThrough(stepped, sweep, from, end, span.activity, span.saturday);
                const std::string at = "seed " + std::to_string(seed) + " at " + std::to_string(end);
                ASSERT_EQ(forwarded.getTrackStatus(), stepped.getTrackStatus()) << at;
                ASSERT_EQ(forwarded.rubberLevel, stepped.rubberLevel) << at;
                ASSERT_EQ(forwarded.dryLineLevel, stepped.dryLineLevel) << at;
            }
            // The span did move the surface.
            EXPECT_NE(forwarded.getTrackStatus(), start.getTrackStatus()) << "seed " << seed;
        }
    }
}

TEST(WeatherSweepTest, TheWeekendForecastMatchesOneEvaluationPerSecond) {
    std::vector<SessionDef> sessions(3);
    const int days[] = {1, 2, 3};
    const int hours[] = {10, 14, 14};
    const uint8_t types[] = {0, 4, 10};
    for (size_t i = 0; i < sessions.size(); ++i) {
        sessions[i].raceDay = days[i];
        sessions[i].dateHour = hours[i];
        sessions[i].sessionType = types[i];
        sessions[i].sessionDuration = 3600;
    }
    for (uint32_t seed = 200; seed < 208; ++seed) {
        const WeatherSimulation weather = randomWeather(seed);
        const TrackServices track;
        const RaceWeekendForecast swept(60, 60, weather, track, sessions, tqRacing::ForecastSurfaceWeather::Sweep);
        const RaceWeekendForecast reference(60, 60, weather, track, sessions,
                                            tqRacing::ForecastSurfaceWeather::EvaluateAt);
        ASSERT_EQ(swept.slices.size(), reference.slices.size());
        for (size_t i = 0; i < swept.slices.size(); ++i) {
            const auto& a = swept.slices[i];
            const auto& b = reference.slices[i];
            const std::string at = "seed " + std::to_string(seed) + " slice " + std::to_string(i);
            EXPECT_EQ(a.weekendTime, b.weekendTime) << at;
            EXPECT_EQ(a.durationMinutes, b.durationMinutes) << at;
            EXPECT_EQ(a.sessionType, b.sessionType) << at;
            EXPECT_EQ(a.round, b.round) << at;
            // The weather of each slice comes from evaluateAt in both.
            EXPECT_EQ(a.ambientTemperature, b.ambientTemperature) << at;
            EXPECT_EQ(a.roadTemperature, b.roadTemperature) << at;
            EXPECT_EQ(a.windSpeed, b.windSpeed) << at;
            EXPECT_EQ(a.rainLevel, b.rainLevel) << at;
            EXPECT_EQ(a.cloudLevel, b.cloudLevel) << at;
            EXPECT_EQ(a.sunLevel, b.sunLevel) << at;
            EXPECT_TRUE(closeFloats(a.wetLevel, b.wetLevel, 64, at + " wet"));
            EXPECT_TRUE(closeFloats(a.puddlesLevel, b.puddlesLevel, 64, at + " puddles"));
            EXPECT_TRUE(closeFloats(a.rubberedGripLevel, b.rubberedGripLevel, 64, at + " rubbered grip"));
        }
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
