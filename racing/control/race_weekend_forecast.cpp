/*
 * Builds the weekend forecast. A private surface is restored from the track's saved state. The
 * walk then cuts the weekend into slices from the weather's weekend time, and sessionCovering
 * decides whether each slice is a session slice or an outside one. For each slice the surface is
 * fast-forwarded and the weather evaluated every 600 s, and the slice keeps the values of its last
 * step.
 */
#include "racing/control/race_weekend_forecast.h"

#include <algorithm>

#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"

namespace tqRacing {

namespace {

constexpr double kForecastEnd = 345600.0;  // Tuesday 00:00
// Spacing of the weather and surface samples; a slice shorter than this gets a single sample at
// its start.
constexpr double kStepSeconds = 600.0;

// The definition whose time span covers weekend time t; the definitions
// are in weekend order, so the first one that starts later ends the search.
const SessionDef* sessionCovering(const std::vector<SessionDef>& defs, double t) {
    for (const SessionDef& def : defs) {
        // Weekend seconds of the session start, with raceDay 1 at 0: raceDay 2 at 14:30 gives
        // 86400 + 50400 + 1800 = 138600.
        const float start = 60.0f * static_cast<float>(def.dateMinute) + 3600.0f * static_cast<float>(def.dateHour) +
                            86400.0f * static_cast<float>(def.raceDay - 1);
        const float length = static_cast<float>(def.sessionDuration) * def.timeMultiplier;
        if (start > t) return nullptr;
        // A session without a positive length covers every time from its start onward.
        if (length <= 0.0f) return &def;
        // The end time itself still counts as covered; only times past it move on to the next
        // definition.
        if (start + length < t) continue;
        return &def;
    }
    return nullptr;
}

}  // namespace

RaceWeekendForecast::RaceWeekendForecast(int32_t sessionSliceMinutes, int32_t otherSliceMinutes,
                                         const WeatherSimulation& weather, const TrackServices& track,
                                         const std::vector<SessionDef>& sessionDefs,
                                         ForecastSurfaceWeather surfaceWeather)
    : sessions(sessionDefs) {
    // Going through saveState and restoreState lets the fast-forward run on a copy, so the live
    // track surface is not changed.
    TrackServices surface;
    TrackServicesState state;
    double realTime = 0.0;
    track.saveState(state, realTime);
    surface.restoreState(state, realTime);

    double t = weather.weekendTime;
    // How far the private surface has been forwarded; each forward starts from here.
    double reached = t;
    while (t < kForecastEnd) {
        RaceWeekendForecastSlice slice;
        const SessionDef* session = sessionCovering(sessions, t);
        int32_t minutes = otherSliceMinutes;
        if (session != nullptr) {
            slice.sessionType = session->sessionType;
            slice.round = session->round;
            minutes = sessionSliceMinutes;
        }
        // A slice must move the clock, or the walk would never end.
        minutes = std::max(minutes, 1);
        const double end = t + 60.0 * minutes;

        WeatherStatus status;
        // Steps start at the slice start: a 60-minute slice at t samples t, t+600, …, t+3000, so
        // its values come from 50 minutes in, not from its end.
        for (double step = t; step < end; step += kStepSeconds) {
            if (surfaceWeather == ForecastSurfaceWeather::Sweep) {
                surface.forwardToTime(reached, step, weather);
            } else {
                surface.forwardToTimeByEvaluateAt(reached, step, weather);
            }
            reached = step;
            status = weather.evaluateAt(step);
        }
        const TrackStatus& surfaceNow = surface.getTrackStatus();
        slice.weekendTime = static_cast<int32_t>(t);
        slice.durationMinutes = minutes;
        slice.ambientTemperature = status.ambientTemperature;
        slice.roadTemperature = status.roadTemperature;
        slice.windSpeed = status.windSpeed;
        slice.rainLevel = status.rainLevel;
        slice.cloudLevel = status.cloudLevel;
        slice.sunLevel = status.sunLevel;
        slice.wetLevel = surfaceNow.wetLevel;
        slice.puddlesLevel = surfaceNow.puddlesLevel;
        slice.rubberedGripLevel = surfaceNow.rubberedGripLevel;
        slices.push_back(slice);
        t = end;
    }
}

}  // namespace tqRacing
