// The track-surface simulation: rubber laid on the racing line, water on the
// surface and in puddles, the line that cars dry, and the grips that follow.
//
// `step` advances the state over a span of seconds from one set of
// conditions. `update` feeds it in real time from the server step;
// `forwardToTime` fast-forwards it through simulated weekend time one second
// at a time, with the weather of each second (from the weather sweep, which
// evaluates a batch of seconds at once) and inventing the driving that
// practice days would bring. The weekend forecast runs a private copy made
// through saveState/restoreState.
#pragma once

#include <cstddef>

#include "racing/vocab/track_status.h"

namespace tqRacing {
class WeatherStatus;
}
class WeatherSimulation;
struct SurfaceWeather;

// What drives one step of the surface.
struct TrackConditions {
    float rain = 0.0f;      // the weather's rain level
    float activity = 0.0f;  // driving on the track; negative lets the line recover
    float ambientTemperature = 0.0f;
    float sun = 0.0f;  // 0..1
    float cloud = 0.0f;
};

// Everything of a TrackServices but its real-time clock.
struct TrackServicesState {
    float baseGrip = 0.96f;
    float rubberMultiplier = 1.0f;
    TrackStatus trackStatus;
    float wettingRate = 0.002f;
    float dryingRate = 0.0003f;
    float puddleRate = 0.001f;
    float puddleDryingRate = 0.0002f;
    float rubberLevel = 0.0f;
    float dryLineLevel = 0.0f;
};

class TrackServices {
public:
    TrackServices();

    void setDefaults();
    const TrackStatus& getTrackStatus() const { return trackStatus; }

    void saveState(TrackServicesState& state, double& time) const;
    void restoreState(const TrackServicesState& state, double time);

    // Takes the base grip, the rubber multiplier and the ideal-line grip of
    // another instance.
    void copyBaseValues(const TrackServices& other);
    // Clears the levels, takes the seven values and derives rubber and dry
    // line from the ideal-line grip and the water left on the line.
    void setTrackStatus(const TrackStatus& status);
    // A grip below the base grip logs an error and leaves no rubber.
    void setIdealLineGrip(float grip, float dryLine);
    void resetLevels();

    // Real-time advance from the server step; activity is the cars' summed
    // speed in km/h. The first call (and any call at time 0) only starts the
    // clock.
    void update(double nowMs, float activityKmh, const tqRacing::WeatherStatus& weather);
    // Simulates weekend time from `from` to `to` (seconds) one second per
    // step; refuses, with an error log and no change, to go backwards or
    // more than 259200 s at once.
    void forwardToTime(double from, double to, const WeatherSimulation& weather);
    // The same with one WeatherSimulation::evaluateAt per second: the
    // reference that forwardToTime is tested and benchmarked against.
    void forwardToTimeByEvaluateAt(double from, double to, const WeatherSimulation& weather);
    void step(const TrackConditions& conditions, float seconds);

    float baseGrip;
    float rubberMultiplier;
    TrackStatus trackStatus;
    float wettingRate;
    float dryingRate;
    float puddleRate;
    float puddleDryingRate;
    float rubberLevel;
    float dryLineLevel;
    double lastRealTime = 0.0;

private:
    // The levels that one second of step hands to the next.
    struct SurfaceLevels {
        float rubber = 0.0f;
        float dryLine = 0.0f;
        float wet = 0.0f;
        float wetLine = 0.0f;
        float puddles = 0.0f;
        float rubberedGrip = 0.0f;
    };
    // What step makes of the weather of each second of a batch, before the
    // levels.
    static constexpr size_t kForwardBatch = 64;
    struct ForwardTerms {
        float rain[kForwardBatch];
        float lineRain[kForwardBatch];
        float wetting[kForwardBatch];
        float drying[kForwardBatch];
        float puddleFilling[kForwardBatch];
        float puddleDrying[kForwardBatch];
    };

    // False, with the error line, for a span that forwardToTime refuses.
    bool mayForward(double from, double to) const;
    SurfaceLevels surfaceLevels() const;
    void setSurfaceLevels(const SurfaceLevels& levels);
    void forwardTerms(const SurfaceWeather* weather, size_t count, ForwardTerms& terms) const;
    [[gnu::always_inline]] inline void forwardSecond(SurfaceLevels& levels, const ForwardTerms& terms, size_t k,
                                                     float activity) const;

    // The last power that step took of the line's wetness, pow(0, 0.08) = 0 first.
    float blendBase_ = 0.0f;
    float blend_ = 0.0f;
};
