/*
 * Builds, evaluates and tests the weekend weather model. initWeather stores the start weather as
 * baseStatus and draws the model; generateHarmonics then fills the model from a Mersenne Twister,
 * whose fixed draw order ties each seed to one weather. computeWeatherStatus reads only the model
 * and the status it is given. evaluateAt starts it from baseStatus, with startTime (fixed by the
 * first setTimeOfDay) as origin. update advances weekendTime and rotates updateCycle so each call
 * costs one evaluateAt, and checkThresholdRules samples evaluateAt across the race window.
 */
#include "racing/control/weather_simulation.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>

#include "core/log.h"
#include "core/random.h"
#include "racing/control/normal_variate.h"
#include "racing/records/session_def.h"
#include "racing/records/threshold_rule.h"

using tqRacing::WeatherData;
using tqRacing::WeatherStatus;

namespace {

constexpr float kOmega = WeatherSimulation::kDayOmega;
constexpr double kDay = 86400.0;

// A seed that differs at every call, also within one millisecond: the
// weather search draws many models in a row.
uint32_t freshSeed() {
    // The counter makes two calls in the same millisecond differ; the unsigned sum wraps instead
    // of overflowing.
    static std::atomic<uint32_t> calls{0};
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return static_cast<uint32_t>(ms) + calls.fetch_add(1);
}

// Whether a rule value switches its test on (-1 switches it off).
bool isSet(int32_t value) { return value != -1; }
bool isSet(float value) { return value != -1.0f; }

}  // namespace

const WeatherData& WeatherSimulation::initWeather(WeatherData& outModel, const WeatherStatus& start, float randomness,
                                                  int32_t seed) {
    baseStatus = start;
    currentStatus = start;
    model = WeatherData{};
    model.isDynamic = 1;
    model.seed = seed;
    model.ambientTemperatureMean = start.ambientTemperature;

    // With randomness 0 the model keeps WeatherData's defaults, and harmonics are drawn only if
    // those defaults name any.
    const float x = std::clamp(randomness, 0.0f, 1.0f);
    if (x > 0.0f) {
        const float u = static_cast<float>(tqRand()) / 32767.0f;
        // b lies between 1 - x and 1, so the mean moves by 2b - 1. For example, x = 0.5 and u =
        // 0.5 give b = 0.75, a mean 0.5 above the start temperature, and 4 + 5 = 9 harmonics.
        const float b = std::clamp((1.0f - x) + u * x, 0.0f, 1.0f);
        model.ambientTemperatureMean = 2.0f * b + start.ambientTemperature - 1.0f;
        model.nHarmonics = 4 + static_cast<int32_t>(10.0f * x);
        model.variabilityDeviation = x;
        model.windSpeedMean = 10.0f * x;
        model.windSpeedDeviation = 3.0f * x;
    }
    if (model.nHarmonics > 0) {
        const uint32_t harmonicSeed = seed >= 0 ? static_cast<uint32_t>(seed) : freshSeed();
        // variabilityDeviation equals the clamped randomness here, so a dry start keeps rain off
        // only below randomness 0.5.
        const bool dry = start.rainLevel < 0.01f && model.variabilityDeviation < 0.5f;
        generateHarmonics(harmonicSeed, dry);
    }
    outModel = model;
    return model;
}

void WeatherSimulation::generateHarmonics(uint32_t seed, bool dry) {
    std::mt19937 generator(seed);
    model.sineCoefficients.clear();
    model.cosineCoefficients.clear();
    // The floors keep the normal draws' deviations positive, even for a model with zero
    // randomness.
    model.windSpeedDeviation = std::max(model.windSpeedDeviation, 0.01f);
    model.variabilityDeviation = std::max(model.variabilityDeviation, 0.01f);
    // For example, variability 0.5 gives a = 0.2: draws clamp to ±0.4, and the first sine, scaled
    // by 0.2, stays within ±0.08.
    const float a = 0.4f * model.variabilityDeviation;

    // The clamped phase is only the mean of cosine coefficient 0, which computeWeatherStatus uses
    // as the phase of its time warp.
    const float phase = std::clamp(drawNormal(generator, 0.0f, 1.2f), -1.6f, 1.6f);
    model.sineCoefficients.push_back(0.2f * std::clamp(drawNormal(generator, 0.0f, a), -2.0f * a, 2.0f * a));
    model.cosineCoefficients.push_back(drawNormal(generator, phase, 1.3f));
    const int32_t count = model.nHarmonics;
    // After this loop the sine list holds nHarmonics entries. Each later one is scaled by 2.5 /
    // count, for example 0.278 for 9 harmonics.
    for (int32_t i = 1; i < count; ++i) {
        const float scale = 2.5f / static_cast<float>(count);
        model.sineCoefficients.push_back(scale * std::clamp(drawNormal(generator, 0.0f, a), -2.0f * a, 2.0f * a));
    }
    model.windSpeed = std::fabs(drawNormal(generator, model.windSpeedMean, model.windSpeedDeviation));
    // A wind direction that is already set, meaning not negative, is kept, and this draw then does
    // not happen.
    if (model.windDirection < 0.0f) model.windDirection = static_cast<float>(tqRand()) * 0.010986663f;
    model.windDirectionChange = drawNormal(generator, 0.0f, 70.0f);

    // The wind follows the strongest harmonic: positions count from 1 over
    // the sine list, then the cosine list from 1 again; the first of equal
    // magnitudes wins.
    int32_t position = 0;
    // Starting below any magnitude makes the first sine coefficient the initial pick.
    float largest = -1.0f;
    for (size_t i = 0; i < model.sineCoefficients.size(); ++i) {
        if (std::fabs(model.sineCoefficients[i]) > largest) {
            largest = std::fabs(model.sineCoefficients[i]);
            position = static_cast<int32_t>(i) + 1;
        }
    }
    for (size_t i = 0; i < model.cosineCoefficients.size(); ++i) {
        if (std::fabs(model.cosineCoefficients[i]) > largest) {
            largest = std::fabs(model.cosineCoefficients[i]);
            position = static_cast<int32_t>(i) + 1;
        }
    }
    // computeWeatherStatus uses this position as the frequency of the wind's daily swing.
    model.windHarmonic = position;
    model.disableRain = dry;
}

bool WeatherSimulation::computeWeatherStatus(double time, WeatherStatus& status, double origin) const {
    // t is absolute weekend time for the sun; delta counts from the origin and drives the
    // harmonics.
    const float t = static_cast<float>(time);
    const float delta = static_cast<float>(time - origin);

    // The sun peaks at 14:00 (k = -1) and is lowest at 02:00 (k = 1).
    const float k = std::cos(kOmega * t - 0.5235984f);
    // For example, at 14:00 the sun level is -0.2 + 1 = 0.8, and at 02:00 it is -1.2.
    status.sunLevel = -0.2f - k;

    // Without the harmonic part, rain and cloud stay at the status's own values for the
    // temperature below.
    float rain = status.rainLevel;
    float cloud = status.cloudLevel;
    const auto& sines = model.sineCoefficients;
    // A model that came from outside may list fewer coefficients than it
    // names harmonics; only those present take part.
    const bool harmonic = model.nHarmonics > 0 && !sines.empty();
    if (harmonic) {
        const float phase = model.cosineCoefficients.empty() ? 0.0f : model.cosineCoefficients[0];
        // delta plus a sine with a two-day period, so the harmonics below run faster and slower by
        // turns.
        const float warped = std::sin(delta * kOmega / 2.0f + phase) * 27502.006f + delta;
        const size_t count = std::min(static_cast<size_t>(model.nHarmonics), sines.size());
        float r = status.rainLevel;
        // Index 0 is not an oscillation: it adds the linear drift below. For example, sines[0] =
        // 0.05 adds 0.1 after two days.
        for (size_t i = 1; i < count; ++i) {
            r += sines[i] * std::sin(warped * 2.0f * static_cast<float>(i) * kOmega);
        }
        r += delta * sines[0] / 86400.0f;

        // Rain needs cloud above 0.6 and rain enabled. The ceiling grows from 0.15, so at cloud
        // 1.0 it is 0.745, and r = 0.9 then gives rain 0.745.
        cloud = std::clamp(r + status.cloudLevel, 0.0f, 1.0f);
        rain = 0.0f;
        if (cloud > 0.6f && !model.disableRain) {
            const float ceiling = (cloud - 0.6f) * 1.4875001f + 0.15f;
            rain = r > ceiling ? ceiling : std::max(r, 0.0f);
        }
        status.cloudLevel = cloud;
        status.rainLevel = rain;

        // swing lies in -1..1, so wind speed ranges over 0 to twice the model speed, and direction
        // over ±3 times the change.
        const float swing = std::cos(static_cast<float>(model.windHarmonic) * kOmega * delta);
        status.windSpeed = model.windSpeed * (1.0f + swing);
        status.windDirection = model.windDirection + 3.0f * model.windDirectionChange * swing;
    }

    const float mean = model.ambientTemperatureMean;
    const float q = 0.04f * mean;
    const float sun = std::clamp(status.sunLevel, 0.0f, 1.0f);
    // For example, with mean 20, no rain or cloud and sun 0.8: q = 0.8, ambient = 20 + 6 × 0.8 =
    // 24.8. At 02:00 it is 20 - 7.2 = 12.8.
    const float ambient = mean - (4.0f * rain + cloud) * q + (6.0f - 3.0f * cloud) * status.sunLevel;
    status.ambientTemperature = ambient;
    // sun is clamped at 0, so at night the road temperature equals the ambient one.
    status.roadTemperature =
        ambient + sun * (0.25f * ambient + 5.0f - (0.125f * ambient * (cloud + rain) + 2.5f * (cloud + rain)) * q);

    // Dew on cold, dry nights.
    if (k >= 0.6f && ambient < 12.0f && rain == 0.0f) {
        status.rainLevel =
            std::clamp(2.0f * (k - 0.3f), 0.0f, 1.0f) * std::clamp((12.0f - ambient) / 7.0f, 0.0f, 1.0f) * 0.0002f;
    }
    return harmonic;
}

WeatherStatus WeatherSimulation::evaluateAt(double weekendSeconds) const {
    // Each call starts again from baseStatus, so results never depend on earlier evaluations.
    // Before the first setTimeOfDay the origin is -1.
    WeatherStatus status = baseStatus;
    computeWeatherStatus(weekendSeconds, status, startTime);
    return status;
}

void WeatherSimulation::setTimeOfDay(int32_t hour, int32_t minute, int32_t day) {
    // For example, day 1 at 14:30 gives 52200 + 86400 = 138600 s.
    const float t = 60.0f * static_cast<float>(minute) + 3600.0f * static_cast<float>(hour) +
                    86400.0f * static_cast<float>(day);
    // Only the first call fixes the origin, so later clock moves keep the harmonics' time base.
    if (startTime < 0.0) startTime = t;
    weekendTime = t;
    currentStatus = evaluateAt(t);
    currentStatus.rainForecast10Min = rainForecast10Min;
    currentStatus.rainForecast30Min = rainForecast30Min;
}

void WeatherSimulation::update(double nowMs, float timeMultiplier) {
    // A zero server time is ignored. The first real call sets lastRealTime to now, so it adds no
    // time.
    if (nowMs == 0.0) return;
    if (lastRealTime == 0.0) lastRealTime = nowMs;
    // For example, 50 ms at multiplier 4 adds 0.2 weekend seconds.
    weekendTime += (nowMs - lastRealTime) * static_cast<double>(timeMultiplier) / 1000.0;
    if (startTime >= 0.0) {
        switch (updateCycle) {
        case 0:
            // Each branch runs one evaluateAt. Now takes the forecasts from earlier calls, so they
            // lag by up to two calls.
            currentStatus = evaluateAt(weekendTime);
            currentStatus.rainForecast10Min = rainForecast10Min;
            currentStatus.rainForecast30Min = rainForecast30Min;
            updateCycle = 1;
            break;
        case 1:
            rainForecast10Min = evaluateAt(weekendTime + 600.0).rainLevel;
            currentStatus.rainForecast10Min = rainForecast10Min;
            updateCycle = 2;
            break;
        default:
            rainForecast30Min = evaluateAt(weekendTime + 1800.0).rainLevel;
            currentStatus.rainForecast30Min = rainForecast30Min;
            updateCycle = 0;
            break;
        }
    }
    lastRealTime = nowMs;
}

// fabs turns the negative remainder of a negative weekendTime positive.
double WeatherSimulation::getTimeOfDaySeconds() const { return std::fabs(std::fmod(weekendTime, kDay)); }

float WeatherSimulation::getTimeOfDayHHMM() const {
    const float seconds = static_cast<float>(getTimeOfDaySeconds());
    // minutes + 40 × hours equals 100 × hours + minutes; for example, 870 minutes at 14:30 gives
    // 870 + 560 = 1430.
    const int32_t minutes = static_cast<int32_t>(std::floor(seconds / 60.0f));
    return static_cast<float>(minutes + 40 * (minutes / 60));
}

float WeatherSimulation::cloudLevelForRain(float rain, float cloud) {
    // For example, rain 0.3 with cloud 0.5 gives 0.7. Rain above 0.75 always gives 0.9, even if
    // cloud is higher.
    if (rain <= 0.0f) return cloud;
    if (rain <= 0.25f) return std::max(cloud, 0.6f);
    if (rain <= 0.5f) return std::max(cloud, 0.7f);
    if (rain <= 0.75f) return std::max(cloud, 0.8f);
    return 0.9f;
}

bool WeatherSimulation::checkThresholdRules(const tqRacing::SessionDef& lastSession,
                                            const tqRacing::MultiplayerRaceWeekendThresholdRule& rule) const {
    // An inactive rule accepts any weather.
    if (!rule.isActive) return true;
    const bool log = rule.withLogging;

    // The race window in weekend seconds. Race days count from 1 (Friday),
    // as everywhere the weekend clock is moved to a session, so the window
    // starts at day raceDay - 1: the day the forecast shows for the race and
    // the day its clock runs on. Starting it a day later would test the
    // weather of a day after the race, so the rules would keep a race
    // weather that nobody drives in.
    const float start = 60.0f * static_cast<float>(lastSession.dateMinute) +
                        3600.0f * static_cast<float>(lastSession.dateHour) +
                        86400.0f * static_cast<float>(lastSession.raceDay - 1);
    const float end = start + static_cast<float>(lastSession.sessionDuration) * lastSession.timeMultiplier;

    float minTemp = 99.0f;
    float maxTemp = 0.0f;
    float maxRain = 0.0f;
    float minRain = 1.0f;
    // Samples every 600 s from four hours before the start. For example, a 3600 s race at 14:00 on
    // day 2 with multiplier 1 runs from 122400 to 139800, which is 30 samples, and every test sees
    // the lead-in.
    for (float t = start - 14400.0f; t < end; t += 600.0f) {
        const WeatherStatus status = evaluateAt(t);
        const float temp = status.ambientTemperature;
        const float rain = status.rainLevel;
        const float cloud = status.cloudLevel;
        minTemp = std::min(minTemp, temp);
        maxTemp = std::max(maxTemp, temp);
        maxRain = std::max(maxRain, rain);
        minRain = std::min(minRain, rain);

        // Min and max accumulate, so a difference test fails at the first sample that widens the
        // spread past the limit.
        if (isSet(rule.maxTempDifference) && maxTemp - minTemp > static_cast<float>(rule.maxTempDifference)) {
            if (log)
                logMessage(L"Temp difference %d - %d > rule %d", static_cast<int>(maxTemp), static_cast<int>(minTemp),
                           rule.maxTempDifference);
            return false;
        }
        if (isSet(rule.maxRainDifference) && maxRain - minRain > rule.maxRainDifference) {
            if (log)
                logMessage(L"Rain difference %f - %f > rule %f", static_cast<double>(maxRain),
                           static_cast<double>(minRain), static_cast<double>(rule.maxRainDifference));
            return false;
        }
        if (isSet(rule.raceRainMax) && rain > rule.raceRainMax) {
            if (log) logMessage(L"Rain %f > rule %f", static_cast<double>(rain), static_cast<double>(rule.raceRainMax));
            return false;
        }
        if (isSet(rule.raceRainMin) && rain < rule.raceRainMin) {
            if (log) logMessage(L"Rain %f < rule %f", static_cast<double>(rain), static_cast<double>(rule.raceRainMin));
            return false;
        }
        if (isSet(rule.raceTempMax) && temp > static_cast<float>(rule.raceTempMax)) {
            if (log) logMessage(L"Temp %f > rule %d", static_cast<double>(temp), rule.raceTempMax);
            return false;
        }
        if (isSet(rule.raceTempMin) && temp < static_cast<float>(rule.raceTempMin)) {
            if (log) logMessage(L"Temp %f < rule %d", static_cast<double>(temp), rule.raceTempMin);
            return false;
        }
        if (isSet(rule.maxCloudLevel) && cloud > rule.maxCloudLevel) {
            if (log)
                logMessage(L"Cloud %f > rule %f", static_cast<double>(cloud), static_cast<double>(rule.maxCloudLevel));
            return false;
        }
        if (isSet(rule.minCloudLevel) && cloud < rule.minCloudLevel) {
            if (log)
                logMessage(L"Cloud %f < rule %f", static_cast<double>(cloud), static_cast<double>(rule.minCloudLevel));
            return false;
        }
    }

    // This needs the whole window's spread, so it runs only after all samples.
    if (isSet(rule.minRainDifference) && maxRain - minRain < rule.minRainDifference) {
        if (log)
            logMessage(L"Rain difference %f - %f < rule %f", static_cast<double>(maxRain), static_cast<double>(minRain),
                       static_cast<double>(rule.minRainDifference));
        return false;
    }
    // Any positive count asks only that the window hold both a near-dry sample (≤ 0.05) and one
    // with rain of at least 0.25.
    if (rule.raceRainChanges > 0 && !(minRain <= 0.05f && maxRain >= 0.25f)) {
        if (log)
            logMessage(L"Rain changes %f %f != rule %d", static_cast<double>(maxRain), static_cast<double>(minRain),
                       rule.raceRainChanges);
        return false;
    }
    return true;
}
