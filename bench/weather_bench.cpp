// Costs of the weather and track-surface simulation. The forecast is built
// inside a server step at every weekend reset, so it has to stay well under
// the 300 ms bound of the weather search; one evaluation is the per-step
// cost of the live weather.
#include <vector>

#include <benchmark/benchmark.h>

#include "racing/control/race_weekend_forecast.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"

namespace {

// The weather of the default event at weather randomness 7 (x = 1, the
// most harmonics), clock at Friday 00:00.
WeatherSimulation fullRandomnessWeather() {
    tqRacing::WeatherStatus start;
    start.ambientTemperature = 22.0f;
    start.cloudLevel = 0.3f;
    start.rainLevel = 0.1f;
    WeatherSimulation weather;
    tqRacing::WeatherData model;
    weather.initWeather(model, start, 1.0f, 12345);
    weather.setTimeOfDay(0, 0, 0);
    return weather;
}

std::vector<tqRacing::SessionDef> weekendSessions() {
    std::vector<tqRacing::SessionDef> sessions(3);
    const int days[] = {1, 2, 3};
    const int hours[] = {10, 14, 14};
    const uint8_t types[] = {0, 4, 10};
    for (size_t i = 0; i < sessions.size(); ++i) {
        sessions[i].raceDay = days[i];
        sessions[i].dateHour = hours[i];
        sessions[i].sessionType = types[i];
        sessions[i].sessionDuration = 3600;
    }
    return sessions;
}

void BM_EvaluateAt(benchmark::State& state) {
    const WeatherSimulation weather = fullRandomnessWeather();
    double t = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(weather.evaluateAt(t));
        t += 1.0;
    }
}
BENCHMARK(BM_EvaluateAt);

void BM_ForecastFromWeekendStart(benchmark::State& state) {
    const WeatherSimulation weather = fullRandomnessWeather();
    const TrackServices track;
    const std::vector<tqRacing::SessionDef> sessions = weekendSessions();
    for (auto _ : state) {
        tqRacing::RaceWeekendForecast forecast(60, 60, weather, track, sessions);
        benchmark::DoNotOptimize(forecast.slices.data());
    }
}
BENCHMARK(BM_ForecastFromWeekendStart)->Unit(benchmark::kMillisecond);

void BM_ForwardToTimeTwoDays(benchmark::State& state) {
    const WeatherSimulation weather = fullRandomnessWeather();
    for (auto _ : state) {
        TrackServices track;
        track.forwardToTime(0.0, 259200.0, weather);
        benchmark::DoNotOptimize(track.getTrackStatus());
    }
}
BENCHMARK(BM_ForwardToTimeTwoDays)->Unit(benchmark::kMillisecond);

}  // namespace
