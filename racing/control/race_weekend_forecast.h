// The forecast of a whole race weekend, built at every weekend reset: from
// the weather simulation's current weekend time up to Tuesday 00:00 it
// walks the weekend in slices (one per session hour, one per hour outside
// sessions at the reset's settings), fast-forwarding a private copy of the
// track surface and evaluating the weather every 600 s, and keeps the
// weather and surface at the last step of each slice.
#pragma once

#include <cstdint>
#include <vector>

#include "racing/records/session_def.h"

class WeatherSimulation;
class TrackServices;

namespace tqRacing {

struct RaceWeekendForecastSlice {
    int32_t weekendTime = 0;  // start of the slice, whole weekend seconds
    int32_t durationMinutes = 0;
    uint8_t sessionType = 11;  // the covering session's type, 11 outside sessions
    int32_t round = -1;        // the covering session's round, -1 outside sessions
    float ambientTemperature = 0.0f;
    float roadTemperature = 0.0f;
    float windSpeed = 0.0f;
    float rainLevel = 0.0f;
    float cloudLevel = 0.0f;
    float sunLevel = 0.0f;
    float wetLevel = 0.0f;
    float puddlesLevel = 0.0f;
    float rubberedGripLevel = 0.0f;
};

// How the forecast's surface takes the weather of each second: from the
// weather sweep, or from one evaluateAt per second (the reference that the
// sweep is tested and benchmarked against).
enum class ForecastSurfaceWeather { Sweep, EvaluateAt };

class RaceWeekendForecast {
public:
    RaceWeekendForecast() = default;
    // Slice lengths in minutes; a length below one minute counts as one.
    // Reads the weather and the surface, changes neither.
    RaceWeekendForecast(int32_t sessionSliceMinutes, int32_t otherSliceMinutes, const WeatherSimulation& weather,
                        const TrackServices& track, const std::vector<SessionDef>& sessionDefs,
                        ForecastSurfaceWeather surfaceWeather = ForecastSurfaceWeather::Sweep);

    float factor = 1.0f;
    std::vector<SessionDef> sessions;
    std::vector<RaceWeekendForecastSlice> slices;
};

}  // namespace tqRacing
