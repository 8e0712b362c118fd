// The weekend's weather. `initWeather` draws a small harmonic model from the
// event's start weather and its randomness; `evaluateAt` turns that model
// into the weather at any weekend time (seconds since Friday 00:00): a daily
// sun and temperature cycle, with cloud and rain from a sum of slow
// harmonics on top. `update` moves the weekend clock with the server clock
// and spreads the evaluation of now and of the 10- and 30-minute rain
// forecasts over three calls, so that a server step costs one evaluation.
//
// The model draws its harmonics from a Mersenne Twister of its own and a
// normal-variate routine of ours, so a seed gives the same weather on every
// platform. Everything runs on the timer thread.
#pragma once

#include <cstdint>

#include "racing/records/weather_records.h"

namespace tqRacing {
class SessionDef;
class MultiplayerRaceWeekendThresholdRule;
}  // namespace tqRacing

class WeatherSimulation {
public:
    static constexpr float kDayOmega = 7.2721974e-5f;  // 2 pi / 86400, per second

    WeatherSimulation() = default;

    // Draws the weekend's model from the start weather and a randomness in
    // 0..1; a negative seed takes a fresh one from the clock that differs at
    // every call. The model is kept and copied to `outModel`.
    const tqRacing::WeatherData& initWeather(tqRacing::WeatherData& outModel, const tqRacing::WeatherStatus& start,
                                             float randomness, int32_t seed);
    // Fills the model's coefficients, wind and rain switch from the seed.
    void generateHarmonics(uint32_t seed, bool dry);

    // Evaluates the model at weekend time `time` (origin `origin`) into
    // `status`, which starts as the base weather; true when the harmonic part
    // ran.
    bool computeWeatherStatus(double time, tqRacing::WeatherStatus& status, double origin) const;
    tqRacing::WeatherStatus evaluateAt(double weekendSeconds) const;

    // Sets the weekend clock; the first call after construction also fixes
    // the model's time origin.
    void setTimeOfDay(int32_t hour, int32_t minute, int32_t day);
    // Advances the weekend clock to server time `nowMs` at `timeMultiplier`.
    void update(double nowMs, float timeMultiplier);

    double getTimeOfDaySeconds() const;
    // The time of day as 100 x hours + minutes.
    float getTimeOfDayHHMM() const;
    // The least cloud level that fits a rain level.
    static float cloudLevelForRain(float rain, float cloud);

    // Whether the race window of the weekend's last session keeps the rule's
    // limits; only evaluates the model.
    bool checkThresholdRules(const tqRacing::SessionDef& lastSession,
                             const tqRacing::MultiplayerRaceWeekendThresholdRule& rule) const;

    tqRacing::WeatherStatus baseStatus;
    tqRacing::WeatherStatus currentStatus;
    tqRacing::WeatherData model;
    int32_t updateCycle = 0;  // 0 now, 1 the 10-minute forecast, 2 the 30-minute one
    float rainForecast10Min = 0.0f;
    float rainForecast30Min = 0.0f;
    double startTime = -1.0;    // weekend seconds; negative until the first setTimeOfDay
    double weekendTime = 0.0;   // seconds since Friday 00:00, day 0 Friday
    double lastRealTime = 0.0;  // server ms of the previous update
};
