// The weekend forecast: slices from the weekend time to Tuesday 00:00,
// sessions found by their day and hour, the weather of each slice's last
// step, and the surface simulated on a private copy.
#include <gtest/gtest.h>

#include "racing/control/race_weekend_forecast.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"

using tqRacing::RaceWeekendForecast;
using tqRacing::SessionDef;
using tqRacing::WeatherData;
using tqRacing::WeatherStatus;

namespace {

WeatherSimulation weatherAt(double weekendTime, float rain, float randomness, int32_t seed) {
    WeatherStatus start;
    start.ambientTemperature = 22.0f;
    start.cloudLevel = rain > 0.0f ? 0.8f : 0.2f;
    start.rainLevel = rain;
    WeatherSimulation w;
    WeatherData model;
    w.initWeather(model, start, randomness, seed);
    w.setTimeOfDay(0, 0, 0);
    w.weekendTime = weekendTime;
    return w;
}

SessionDef session(int day, int hour, int durationSeconds, uint8_t type, int round) {
    SessionDef def;
    def.raceDay = day;
    def.dateHour = hour;
    def.sessionDuration = durationSeconds;
    def.sessionType = type;
    def.round = round;
    return def;
}

TEST(WeatherForecast, WholeWeekendFromFridayNightHas96HourSlices) {
    const WeatherSimulation w = weatherAt(0.0, 0.0f, 0.45f, 31);  // dry, with harmonics
    const TrackServices track;
    const RaceWeekendForecast forecast(60, 60, w, track, {});
    EXPECT_EQ(forecast.factor, 1.0f);
    ASSERT_EQ(forecast.slices.size(), 96u);
    for (size_t i = 0; i < forecast.slices.size(); ++i) {
        const auto& slice = forecast.slices[i];
        EXPECT_EQ(slice.weekendTime, static_cast<int32_t>(i) * 3600);
        EXPECT_EQ(slice.durationMinutes, 60);
        EXPECT_EQ(slice.sessionType, 11);
        EXPECT_EQ(slice.round, -1);
        // The weather of the slice's last 600 s step.
        const WeatherStatus last = w.evaluateAt(slice.weekendTime + 3000.0);
        EXPECT_EQ(slice.ambientTemperature, last.ambientTemperature);
        EXPECT_EQ(slice.roadTemperature, last.roadTemperature);
        EXPECT_EQ(slice.windSpeed, last.windSpeed);
        EXPECT_EQ(slice.rainLevel, last.rainLevel);
        EXPECT_EQ(slice.cloudLevel, last.cloudLevel);
        EXPECT_EQ(slice.sunLevel, last.sunLevel);
    }
    // Friday's simulated practice rubbers the line by the evening.
    EXPECT_EQ(forecast.slices[9].rubberedGripLevel, 0.0f);
    EXPECT_GT(forecast.slices[17].rubberedGripLevel, 0.2f);
}

// Session slices take the session's type and round and the in-session
// length; a session also covers the instant it ends; a definition of no
// length covers every time from its start.
TEST(WeatherForecast, SessionsAreFoundByDayAndHour) {
    const std::vector<SessionDef> defs = {
        session(2, 10, 7200, 4, 2),  // Saturday 10:00-12:00, weekend 122400..129600
        session(3, 14, 0, 10, 3),    // Sunday 14:00 (223200) onwards
    };
    const WeatherSimulation w = weatherAt(86400.0, 0.0f, 0.0f, 1);
    const TrackServices track;
    const RaceWeekendForecast forecast(30, 60, w, track, defs);
    ASSERT_EQ(forecast.sessions.size(), 2u);

    std::vector<int32_t> qualifying;
    int32_t firstRace = -1;
    for (const auto& slice : forecast.slices) {
        if (slice.sessionType == 4) {
            EXPECT_EQ(slice.round, 2);
            EXPECT_EQ(slice.durationMinutes, 30);
            qualifying.push_back(slice.weekendTime);
        } else if (slice.sessionType == 10) {
            EXPECT_EQ(slice.round, 3);
            EXPECT_EQ(slice.durationMinutes, 30);
            if (firstRace < 0) firstRace = slice.weekendTime;
        } else {
            EXPECT_EQ(slice.sessionType, 11);
            EXPECT_EQ(slice.durationMinutes, 60);
            EXPECT_TRUE(firstRace < 0) << "no free slice after an open-ended session";
        }
    }
    EXPECT_EQ(qualifying, (std::vector<int32_t>{122400, 124200, 126000, 127800, 129600}));
    // Hour slices resume at 131400 and reach Sunday 14:00 at 225000.
    EXPECT_EQ(firstRace, 225000);
    EXPECT_EQ(forecast.slices.back().weekendTime, 345600 - 1800);
}

TEST(WeatherForecast, SurfaceRunsOnAPrivateCopyFromTheGivenState) {
    const WeatherSimulation w = weatherAt(3 * 86400.0, 0.5f, 0.0f, 1);
    TrackServices track;
    track.trackStatus.wetLevel = 0.1f;
    track.trackStatus.puddlesLevel = 0.1f;
    // One-minute slices: one step each, 60 s after the one before.
    const RaceWeekendForecast forecast(1, 1, w, track, {});
    ASSERT_EQ(forecast.slices.size(), 1440u);
    EXPECT_EQ(forecast.slices[0].wetLevel, 0.1f);
    // Steady rain of 0.5 wets by 0.00135 and fills puddles by 0.000675 a second.
    EXPECT_NEAR(forecast.slices[1].wetLevel, 0.1f + 0.00135f * 60.0f, 1e-5f);
    EXPECT_NEAR(forecast.slices[1].puddlesLevel, 0.1f + 0.000675f * 60.0f, 1e-5f);
    EXPECT_NEAR(forecast.slices[100].wetLevel, 0.5f, 1e-6f);
    EXPECT_EQ(track.getTrackStatus().wetLevel, 0.1f);
}

TEST(WeatherForecast, SliceLengthBelowOneMinuteStillEnds) {
    const WeatherSimulation w = weatherAt(345600.0 - 600.0, 0.0f, 0.0f, 1);
    const TrackServices track;
    const RaceWeekendForecast forecast(0, -5, w, track, {});
    ASSERT_EQ(forecast.slices.size(), 10u);
    EXPECT_EQ(forecast.slices[1].weekendTime - forecast.slices[0].weekendTime, 60);
    EXPECT_EQ(forecast.slices[0].durationMinutes, 1);

    const RaceWeekendForecast empty(60, 60, weatherAt(345600.0, 0.0f, 0.0f, 1), track, {});
    EXPECT_TRUE(empty.slices.empty());
}

}  // namespace
