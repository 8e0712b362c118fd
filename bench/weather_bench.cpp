// Costs of the weather and track-surface simulation. The weekend reset runs
// inside a server step and builds the forecast (four days of surface, one
// second at a time) and fast-forwards the surface up to two days, so both
// stall the 3 ms step; the weather sweep gives them the weather of each
// second. Each comes beside the same work with one evaluateAt per second,
// the reference the sweep is tested against. One evaluation is the per-step
// cost of the live weather.
#include <vector>

#include <benchmark/benchmark.h>

#include "racing/control/race_weekend_forecast.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "racing/control/weather_sweep.h"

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

void BM_SweepSecond(benchmark::State& state) {
    const WeatherSimulation weather = fullRandomnessWeather();
    const WeatherSweep sweep(weather);
    double times[WeatherSweep::kBatch];
    SurfaceWeather out[WeatherSweep::kBatch];
    // The seconds of the weekend over and over: beyond a few days the sweep
    // would hand its seconds to evaluateAt.
    double t = 0.0;
    for (auto _ : state) {
        if (t >= 345600.0) t = 0.0;
        for (double& time : times) time = (t += 1.0);
        sweep.evaluate(times, WeatherSweep::kBatch, out);
        benchmark::DoNotOptimize(out[0].rainLevel);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(WeatherSweep::kBatch));
}
BENCHMARK(BM_SweepSecond);

void BM_ForecastFromWeekendStart(benchmark::State& state) {
    const WeatherSimulation weather = fullRandomnessWeather();
    const TrackServices track;
    const std::vector<tqRacing::SessionDef> sessions = weekendSessions();
    const auto by = static_cast<tqRacing::ForecastSurfaceWeather>(state.range(0));
    for (auto _ : state) {
        tqRacing::RaceWeekendForecast forecast(60, 60, weather, track, sessions, by);
        benchmark::DoNotOptimize(forecast.slices.data());
    }
    state.SetLabel(by == tqRacing::ForecastSurfaceWeather::Sweep ? "sweep" : "evaluateAt per second");
}
BENCHMARK(BM_ForecastFromWeekendStart)
    ->Arg(static_cast<int>(tqRacing::ForecastSurfaceWeather::Sweep))
    ->Arg(static_cast<int>(tqRacing::ForecastSurfaceWeather::EvaluateAt))
    ->Unit(benchmark::kMillisecond);

void BM_ForwardToTimeTwoDays(benchmark::State& state) {
    const WeatherSimulation weather = fullRandomnessWeather();
    for (auto _ : state) {
        TrackServices track;
        track.forwardToTime(0.0, 259200.0, weather);
        benchmark::DoNotOptimize(track.getTrackStatus());
    }
}
BENCHMARK(BM_ForwardToTimeTwoDays)->Unit(benchmark::kMillisecond);

void BM_ForwardToTimeTwoDaysByEvaluateAt(benchmark::State& state) {
    const WeatherSimulation weather = fullRandomnessWeather();
    for (auto _ : state) {
        TrackServices track;
        track.forwardToTimeByEvaluateAt(0.0, 259200.0, weather);
        benchmark::DoNotOptimize(track.getTrackStatus());
    }
}
BENCHMARK(BM_ForwardToTimeTwoDaysByEvaluateAt)->Unit(benchmark::kMillisecond);

// The surface work of a weekend reset, worst case: the forecast from Friday
// 00:00, then the surface fast-forwarded to a first session on Sunday at
// 23:00. stall_steps is that time in 3 ms server steps.
void BM_WeekendResetStall(benchmark::State& state) {
    const WeatherSimulation weather = fullRandomnessWeather();
    const TrackServices start;
    const std::vector<tqRacing::SessionDef> sessions = weekendSessions();
    const auto by = static_cast<tqRacing::ForecastSurfaceWeather>(state.range(0));
    constexpr double kLatestFirstSession = 2 * 86400.0 + 23 * 3600.0;
    for (auto _ : state) {
        tqRacing::RaceWeekendForecast forecast(60, 60, weather, start, sessions, by);
        TrackServices track;
        if (by == tqRacing::ForecastSurfaceWeather::Sweep) {
            track.forwardToTime(0.0, kLatestFirstSession, weather);
        } else {
            track.forwardToTimeByEvaluateAt(0.0, kLatestFirstSession, weather);
        }
        benchmark::DoNotOptimize(forecast.slices.data());
        benchmark::DoNotOptimize(track.getTrackStatus());
    }
    state.counters["stall_steps"] =
        benchmark::Counter(0.003, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetLabel(by == tqRacing::ForecastSurfaceWeather::Sweep ? "sweep" : "evaluateAt per second");
}
BENCHMARK(BM_WeekendResetStall)
    ->Arg(static_cast<int>(tqRacing::ForecastSurfaceWeather::Sweep))
    ->Arg(static_cast<int>(tqRacing::ForecastSurfaceWeather::EvaluateAt))
    ->Unit(benchmark::kMillisecond);

}  // namespace
