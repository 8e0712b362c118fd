// The weather model: the daily cycle against hand-computed temperatures,
// harmonic counts per randomness, the bounds and order of the drawn
// coefficients, reproducible seeds, the dry-weekend rule, the three-phase
// update and the time-of-day helpers.
#include <cmath>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/random.h"
#include "racing/control/normal_variate.h"
#include "racing/control/weather_simulation.h"

using tqRacing::WeatherData;
using tqRacing::WeatherStatus;

namespace {

constexpr float kTolerance = 1e-4f;

WeatherStatus startWeather(float ambient, float cloud, float rain) {
    WeatherStatus s;
    s.ambientTemperature = ambient;
    s.cloudLevel = cloud;
    s.rainLevel = rain;
    return s;
}

// A simulation with its model drawn and its clock at Friday 00:00.
WeatherSimulation simulationAt(const WeatherStatus& start, float randomness, int32_t seed) {
    tqSrand(7);
    WeatherSimulation w;
    WeatherData model;
    w.initWeather(model, start, randomness, seed);
    w.setTimeOfDay(0, 0, 0);
    return w;
}

// Without randomness the weather is the start weather with the daily cycle:
// sun = -0.2 - cos(w t - pi/6), 0.8 at 14:00 and -1.2 at 02:00.
TEST(WeatherModel, DailyCycleTemperatures) {
    struct Case {
        float ambient, cloud, rain;
        int hour;
        float sun, air, road, rainOut;
    };
    const Case cases[] = {
        {26.0f, 0.0f, 0.0f, 14, 0.8f, 30.8f, 40.96f, 0.0f},
        {26.0f, 0.0f, 0.0f, 2, -1.2f, 18.8f, 18.8f, 0.0f},
        {20.0f, 0.5f, 0.0f, 14, 0.8f, 23.2f, 30.112f, 0.0f},
        {20.0f, 0.7f, 0.3f, 14, 0.8f, 21.6f, 26.592f, 0.3f},
        // Cold, dry nights bring dew: clamp(2 (k - 0.3)) clamp((12 - air) / 7) x 0.0002.
        {10.0f, 0.0f, 0.0f, 2, -1.2f, 2.8f, 2.8f, 0.0002f},
        {14.0f, 0.0f, 0.0f, 2, -1.2f, 6.8f, 6.8f, 0.0002f * 5.2f / 7.0f},
        {14.0f, 0.0f, 0.2f, 2, -1.2f, 6.8f - 0.8f * 0.56f, 6.8f - 0.8f * 0.56f, 0.2f},  // raining: no dew
    };
    for (const Case& k : cases) {
        const WeatherSimulation w = simulationAt(startWeather(k.ambient, k.cloud, k.rain), 0.0f, -1);
        for (const int day : {0, 2}) {
            const WeatherStatus s = w.evaluateAt(day * 86400.0 + k.hour * 3600.0);
            EXPECT_NEAR(s.sunLevel, k.sun, kTolerance) << k.ambient << " " << k.hour;
            EXPECT_NEAR(s.ambientTemperature, k.air, kTolerance) << k.ambient << " " << k.hour;
            EXPECT_NEAR(s.roadTemperature, k.road, kTolerance) << k.ambient << " " << k.hour;
            EXPECT_NEAR(s.rainLevel, k.rainOut, 1e-7f) << k.ambient << " " << k.hour;
            EXPECT_EQ(s.cloudLevel, k.cloud);
        }
    }
}

TEST(WeatherModel, RandomnessZeroDrawsNoHarmonics) {
    WeatherSimulation w;
    WeatherData out;
    const WeatherStatus start = startWeather(22.0f, 0.4f, 0.1f);
    w.initWeather(out, start, 0.0f, 5);
    EXPECT_EQ(out.nHarmonics, 0);
    EXPECT_TRUE(out.sineCoefficients.empty());
    EXPECT_EQ(out.isDynamic, 1);
    EXPECT_EQ(out.ambientTemperatureMean, 22.0f);
    WeatherStatus s = start;
    EXPECT_FALSE(w.computeWeatherStatus(50000.0, s, 0.0));
    EXPECT_EQ(s.rainLevel, 0.1f);
    EXPECT_EQ(s.cloudLevel, 0.4f);
}

// The configured randomness r acts as x = clamp(r / 7, 0, 1): 4 + int(10 x)
// harmonics, one sine coefficient each and a single cosine coefficient.
TEST(WeatherModel, HarmonicCountPerRandomness) {
    const int expected[] = {0, 5, 6, 8, 9, 11, 12, 14, 14, 14, 14};
    for (int r = 0; r <= 10; ++r) {
        const float x = std::clamp(static_cast<float>(r) / 7.0f, 0.0f, 1.0f);
        WeatherSimulation w;
        WeatherData out;
        const WeatherStatus start = startWeather(20.0f, 0.2f, 0.0f);
        w.initWeather(out, start, x, 1000 + r);
        EXPECT_EQ(out.nHarmonics, expected[r]) << r;
        if (r == 0) continue;
        EXPECT_EQ(out.sineCoefficients.size(), static_cast<size_t>(expected[r])) << r;
        EXPECT_EQ(out.cosineCoefficients.size(), 1u) << r;
        EXPECT_FLOAT_EQ(out.variabilityDeviation, std::max(x, 0.01f));
        EXPECT_FLOAT_EQ(out.windSpeedMean, 10.0f * x);
        EXPECT_FLOAT_EQ(out.windSpeedDeviation, 3.0f * x);
        // The mean moves at most one degree either way.
        EXPECT_GE(out.ambientTemperatureMean, 19.0f - 1e-5f) << r;
        EXPECT_LE(out.ambientTemperatureMean, 21.0f + 1e-5f) << r;
    }
}

// Over many seeds: every coefficient inside its clamp, the wind on the
// strongest harmonic, a drawn wind direction in 0..360.
TEST(WeatherModel, DrawnCoefficientsKeepTheirBounds) {
    for (int32_t seed = 0; seed < 200; ++seed) {
        WeatherSimulation w;
        WeatherData m;
        w.initWeather(m, startWeather(20.0f, 0.2f, 0.5f), 0.6f, seed);
        const float a = 0.4f * m.variabilityDeviation;
        const size_t n = m.sineCoefficients.size();
        ASSERT_EQ(static_cast<int32_t>(n), m.nHarmonics);
        EXPECT_LE(std::fabs(m.sineCoefficients[0]), 0.2f * 2.0f * a + 1e-7f) << seed;
        for (size_t i = 1; i < n; ++i) {
            EXPECT_LE(std::fabs(m.sineCoefficients[i]), 2.5f / static_cast<float>(n) * 2.0f * a + 1e-7f) << seed;
        }
        EXPECT_GE(m.windSpeed, 0.0f);
        EXPECT_GE(m.windDirection, 0.0f);
        EXPECT_LE(m.windDirection, 360.0f);

        int32_t position = 0;
        float largest = -1.0f;
        for (size_t i = 0; i < n; ++i) {
            if (std::fabs(m.sineCoefficients[i]) > largest) {
                largest = std::fabs(m.sineCoefficients[i]);
                position = static_cast<int32_t>(i) + 1;
            }
        }
        if (std::fabs(m.cosineCoefficients[0]) > largest) position = 1;
        EXPECT_EQ(m.windHarmonic, position) << seed;
    }
}

TEST(WeatherModel, SameSeedSameWeatherOtherSeedOtherWeather) {
    const WeatherStatus start = startWeather(18.0f, 0.5f, 0.3f);
    const WeatherSimulation a = simulationAt(start, 1.0f, 4242);
    const WeatherSimulation b = simulationAt(start, 1.0f, 4242);
    const WeatherSimulation c = simulationAt(start, 1.0f, 4243);
    EXPECT_EQ(a.model.sineCoefficients, b.model.sineCoefficients);
    EXPECT_EQ(a.model.cosineCoefficients, b.model.cosineCoefficients);
    EXPECT_NE(a.model.sineCoefficients, c.model.sineCoefficients);
    EXPECT_EQ(a.model.seed, 4242);
    for (double t = 0.0; t < 345600.0; t += 7200.0) {
        const WeatherStatus sa = a.evaluateAt(t);
        const WeatherStatus sb = b.evaluateAt(t);
        EXPECT_EQ(sa.rainLevel, sb.rainLevel);
        EXPECT_EQ(sa.cloudLevel, sb.cloudLevel);
        EXPECT_EQ(sa.ambientTemperature, sb.ambientTemperature);
        EXPECT_EQ(sa.windDirection, sb.windDirection);
    }
}

// The draws of a seed are ours, not the standard library's normal
// distribution, so they are the same on every platform: these are the
// values of seed 20240607 at randomness 1.
TEST(WeatherModel, SeedDrawsArePinned) {
    const WeatherSimulation w = simulationAt(startWeather(20.0f, 0.3f, 0.2f), 1.0f, 20240607);
    const float sines[] = {-0.017070299f, -0.0343038514f, 0.0118260793f, -0.0475337803f, -0.0221341476f,
                          0.0278620236f, -0.142857149f,  -0.0166628584f, -0.0575459301f, -0.0768863782f,
                          -0.0588200353f, -0.0652862117f, -0.112064593f, 0.0812400505f};
    ASSERT_EQ(w.model.sineCoefficients.size(), std::size(sines));
    for (size_t i = 0; i < std::size(sines); ++i) EXPECT_NEAR(w.model.sineCoefficients[i], sines[i], 1e-6f) << i;
    EXPECT_NEAR(w.model.cosineCoefficients[0], -0.539264441f, 1e-6f);
    EXPECT_NEAR(w.model.windSpeed, 14.234375f, 1e-5f);
    EXPECT_NEAR(w.model.windDirectionChange, 32.0546417f, 1e-4f);
    EXPECT_EQ(w.model.windHarmonic, 1);
}

// Seeds taken from the clock differ from try to try, even when the tries
// of one weather search fall into the same millisecond.
TEST(WeatherModel, ClockSeedsDifferBetweenTries) {
    std::set<std::vector<float>> models;
    for (int i = 0; i < 20; ++i) {
        WeatherSimulation w;
        WeatherData m;
        w.initWeather(m, startWeather(20.0f, 0.3f, 0.2f), 1.0f, -1);
        EXPECT_EQ(m.seed, -1);
        models.insert(m.sineCoefficients);
    }
    EXPECT_EQ(models.size(), 20u);
}

// A dry start (rain below 0.01) with randomness below 0.5 never rains over
// the weekend; only dew of at most 0.0002 on cold nights.
TEST(WeatherModel, DryStartWithLowRandomnessNeverRains) {
    for (int32_t seed = 0; seed < 20; ++seed) {
        const WeatherSimulation w = simulationAt(startWeather(12.0f, 0.6f, 0.005f), 0.45f, seed);
        ASSERT_TRUE(w.model.disableRain);
        for (double t = 0.0; t < 345600.0; t += 600.0) {
            EXPECT_LE(w.evaluateAt(t).rainLevel, 0.0002f) << seed << " " << t;
        }
    }
    for (const auto& [rain, randomness] : {std::pair{0.01f, 0.45f}, std::pair{0.0f, 0.5f}}) {
        const WeatherSimulation w = simulationAt(startWeather(12.0f, 0.6f, rain), randomness, 3);
        EXPECT_FALSE(w.model.disableRain) << rain << " " << randomness;
    }
}

// Rain never exceeds its ceiling (cloud - 0.6) x 1.4875 + 0.15 and only
// falls from clouds above 0.6.
TEST(WeatherModel, RainStaysUnderItsCloudCeiling) {
    for (int32_t seed = 0; seed < 10; ++seed) {
        const WeatherSimulation w = simulationAt(startWeather(20.0f, 0.7f, 0.6f), 1.0f, seed);
        for (double t = 0.0; t < 345600.0; t += 1800.0) {
            const WeatherStatus s = w.evaluateAt(t);
            if (s.cloudLevel <= 0.6f) {
                EXPECT_LE(s.rainLevel, 0.0002f);
                continue;
            }
            EXPECT_LE(s.rainLevel, (s.cloudLevel - 0.6f) * 1.4875001f + 0.15f + 1e-6f);
            EXPECT_GE(s.rainLevel, 0.0f);
        }
    }
}

// A model from outside that names more harmonics than it lists must not
// read past its coefficients.
TEST(WeatherModel, ShortCoefficientListsAreSafe) {
    WeatherSimulation w;
    w.model.nHarmonics = 12;
    w.model.sineCoefficients = {0.01f, 0.2f};
    WeatherStatus s;
    EXPECT_TRUE(w.computeWeatherStatus(3600.0, s, 0.0));
    EXPECT_TRUE(std::isfinite(s.rainLevel));
}

TEST(WeatherClock, FirstSetTimeOfDayFixesTheOrigin) {
    WeatherSimulation w = simulationAt(startWeather(20.0f, 0.3f, 0.2f), 1.0f, 99);
    EXPECT_EQ(w.startTime, 0.0);
    w.rainForecast10Min = 0.25f;
    w.rainForecast30Min = 0.5f;
    w.setTimeOfDay(14, 30, 1);
    EXPECT_EQ(w.startTime, 0.0);
    EXPECT_EQ(w.weekendTime, 86400.0 + 14 * 3600.0 + 1800.0);
    const WeatherStatus expected = w.evaluateAt(w.weekendTime);
    EXPECT_EQ(w.currentStatus.ambientTemperature, expected.ambientTemperature);
    EXPECT_EQ(w.currentStatus.rainLevel, expected.rainLevel);
    EXPECT_EQ(w.currentStatus.rainForecast10Min, 0.25f);
    EXPECT_EQ(w.currentStatus.rainForecast30Min, 0.5f);

    WeatherSimulation fresh;
    fresh.setTimeOfDay(10, 0, 2);
    EXPECT_EQ(fresh.startTime, 2 * 86400.0 + 36000.0);
}

// One evaluation per update, in turn: now, 10 minutes ahead, 30 minutes
// ahead; the weekend clock runs at the time multiplier.
TEST(WeatherClock, UpdateCyclesThroughNowAndTheForecasts) {
    WeatherSimulation w = simulationAt(startWeather(20.0f, 0.8f, 0.5f), 1.0f, 77);
    w.setTimeOfDay(12, 0, 1);
    const double start = w.weekendTime;

    w.update(0.0, 1.0f);  // server time 0: nothing
    EXPECT_EQ(w.lastRealTime, 0.0);
    EXPECT_EQ(w.updateCycle, 0);

    w.update(5000.0, 1.0f);  // first call: no time passes
    EXPECT_EQ(w.weekendTime, start);
    EXPECT_EQ(w.currentStatus.ambientTemperature, w.evaluateAt(start).ambientTemperature);
    EXPECT_EQ(w.updateCycle, 1);

    w.update(6000.0, 60.0f);  // one second at 60x
    EXPECT_EQ(w.weekendTime, start + 60.0);
    EXPECT_EQ(w.rainForecast10Min, w.evaluateAt(start + 660.0).rainLevel);
    EXPECT_EQ(w.currentStatus.rainForecast10Min, w.rainForecast10Min);

    w.update(7000.0, 60.0f);
    EXPECT_EQ(w.rainForecast30Min, w.evaluateAt(start + 1920.0).rainLevel);
    EXPECT_EQ(w.currentStatus.rainForecast30Min, w.rainForecast30Min);

    w.update(8000.0, 60.0f);  // back to now, keeping both forecasts
    const WeatherStatus now = w.evaluateAt(start + 180.0);
    EXPECT_EQ(w.currentStatus.rainLevel, now.rainLevel);
    EXPECT_EQ(w.currentStatus.cloudLevel, now.cloudLevel);
    EXPECT_EQ(w.currentStatus.rainForecast10Min, w.evaluateAt(start + 660.0).rainLevel);
    EXPECT_EQ(w.currentStatus.rainForecast30Min, w.evaluateAt(start + 1920.0).rainLevel);
}

TEST(WeatherClock, UpdateBeforeAnyTimeOfDayOnlyMovesTheClock) {
    WeatherSimulation w;
    const float ambient = w.currentStatus.ambientTemperature;
    w.update(1000.0, 1.0f);
    w.update(3000.0, 2.0f);
    EXPECT_EQ(w.weekendTime, 4.0);
    EXPECT_EQ(w.updateCycle, 0);
    EXPECT_EQ(w.currentStatus.ambientTemperature, ambient);
}

TEST(WeatherClock, TimeOfDayHelpers) {
    struct Case {
        double weekendTime;
        double seconds;
        float hhmm;
    };
    const Case cases[] = {
        {13 * 3600.0 + 45 * 60.0 + 30.0, 49530.0, 1345.0f},
        {0.0, 0.0, 0.0f},
        {2 * 86400.0 + 7 * 3600.0 + 5 * 60.0, 25500.0, 705.0f},
        {86399.0, 86399.0, 2359.0f},
        {-3600.0, 3600.0, 100.0f},
    };
    for (const Case& k : cases) {
        WeatherSimulation w;
        w.weekendTime = k.weekendTime;
        EXPECT_EQ(w.getTimeOfDaySeconds(), k.seconds) << k.weekendTime;
        EXPECT_EQ(w.getTimeOfDayHHMM(), k.hhmm) << k.weekendTime;
    }
}

TEST(WeatherClock, CloudLevelForRain) {
    struct Case {
        float rain, cloud, expected;
    };
    const Case cases[] = {
        {0.0f, 0.3f, 0.3f},  {0.1f, 0.2f, 0.6f},  {0.1f, 0.95f, 0.95f}, {0.25f, 0.0f, 0.6f},
        {0.3f, 0.0f, 0.7f},  {0.5f, 0.75f, 0.75f}, {0.75f, 0.0f, 0.8f}, {0.76f, 0.1f, 0.9f},
        {0.9f, 1.0f, 0.9f},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(WeatherSimulation::cloudLevelForRain(k.rain, k.cloud), k.expected) << k.rain << " " << k.cloud;
    }
}

TEST(NormalVariate, TwoOutputsPerVariateAndStandardMoments) {
    std::mt19937 a(11);
    std::mt19937 b(11);
    drawNormal(a, 0.0f, 1.0f);
    b.discard(2);
    EXPECT_EQ(a(), b());

    std::mt19937 g(5);
    constexpr int kCount = 20000;
    double sum = 0.0;
    double squares = 0.0;
    for (int i = 0; i < kCount; ++i) {
        const double z = drawNormal(g, 3.0f, 2.0f);
        sum += z;
        squares += z * z;
    }
    const double mean = sum / kCount;
    const double deviation = std::sqrt(squares / kCount - mean * mean);
    EXPECT_NEAR(mean, 3.0, 0.05);
    EXPECT_NEAR(deviation, 2.0, 0.05);
}

}  // namespace
