#include "racing/control/track_services.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "core/log.h"
#include "core/numeric.h"
#include "racing/control/weather_simulation.h"
#include "racing/control/weather_sweep.h"
#include "racing/records/weather_records.h"

namespace {

constexpr double kMaxForwardSeconds = 259200.0;

float clamp01(float value) { return std::clamp(value, 0.0f, 1.0f); }

// fmod(seconds, 86400) of a whole number of seconds, without the division
// loop of fmod where the quotient is exact.
double secondOfDay(double seconds) {
    if (!(std::fabs(seconds) < 1.0e12)) return std::fmod(seconds, 86400.0);
    return seconds - 86400.0 * std::trunc(seconds / 86400.0);
}

// Simulated driving while the weekend time is fast-forwarded: practice
// days lay rubber until the line is rubbered, nights take the line back,
// and the last minutes before the target are quiet. The plan is what the
// time decides; the rubber already laid decides the rest.
struct DrivingPlan {
    int32_t hour = 0;
    double day = 0.0;
    bool quiet = false;
    bool operator==(const DrivingPlan&) const = default;
};

DrivingPlan drivingPlanAt(double time, double target) {
    DrivingPlan plan;
    // A time before the weekend began gives a negative hour: night.
    plan.hour = saturatingInt32(secondOfDay(std::trunc(time)) / 3600.0);
    plan.quiet = target - time <= 300.0;
    plan.day = std::trunc(time / 86400.0);
    return plan;
}

// Whether the planned activity follows the rubber laid (practice hours).
bool drivenBy(const DrivingPlan& plan) { return plan.hour >= 10 && plan.hour < 18 && !plan.quiet; }

float plannedActivity(const DrivingPlan& plan, float rubberedGripLevel) {
    if (plan.hour < 10 || plan.hour >= 18) return -10.0f;
    if (plan.quiet) return 0.0f;
    float base = 615.0f;
    float factor = 1.0309278f;
    if (plan.day == 0.0) {
        base = 410.0f;
        factor = 2.5f;
    } else if (plan.day == 1.0) {
        factor = 1.3333334f;
    }
    return base * (1.0f - clamp01(factor * rubberedGripLevel));
}

float simulatedActivity(double time, double target, float rubberedGripLevel) {
    return plannedActivity(drivingPlanAt(time, target), rubberedGripLevel);
}

}  // namespace

TrackServices::TrackServices() { setDefaults(); }

void TrackServices::setDefaults() {
    baseGrip = 0.96f;
    rubberMultiplier = 1.0f;
    trackStatus = TrackStatus{};
    wettingRate = 0.002f;
    dryingRate = 0.0003f;
    puddleRate = 0.001f;
    puddleDryingRate = 0.0002f;
    rubberLevel = 0.0f;
    dryLineLevel = 0.0f;
}

void TrackServices::saveState(TrackServicesState& state, double& time) const {
    state.baseGrip = baseGrip;
    state.rubberMultiplier = rubberMultiplier;
    state.trackStatus = trackStatus;
    state.wettingRate = wettingRate;
    state.dryingRate = dryingRate;
    state.puddleRate = puddleRate;
    state.puddleDryingRate = puddleDryingRate;
    state.rubberLevel = rubberLevel;
    state.dryLineLevel = dryLineLevel;
    time = lastRealTime;
}

void TrackServices::restoreState(const TrackServicesState& state, double time) {
    baseGrip = state.baseGrip;
    rubberMultiplier = state.rubberMultiplier;
    trackStatus = state.trackStatus;
    wettingRate = state.wettingRate;
    dryingRate = state.dryingRate;
    puddleRate = state.puddleRate;
    puddleDryingRate = state.puddleDryingRate;
    rubberLevel = state.rubberLevel;
    dryLineLevel = state.dryLineLevel;
    lastRealTime = time;
}

void TrackServices::copyBaseValues(const TrackServices& other) {
    baseGrip = other.baseGrip;
    rubberMultiplier = other.rubberMultiplier;
    trackStatus.idealLineGrip = other.trackStatus.idealLineGrip;
}

void TrackServices::resetLevels() {
    rubberLevel = 0.0f;
    dryLineLevel = 0.0f;
    trackStatus.wetLevel = 0.0f;
    trackStatus.puddlesLevel = 0.0f;
}

void TrackServices::setTrackStatus(const TrackStatus& status) {
    resetLevels();
    trackStatus = status;
    setIdealLineGrip(status.idealLineGrip, clamp01(status.wetLevel - status.wetDryLineLevel));
}

void TrackServices::setIdealLineGrip(float grip, float dryLine) {
    dryLineLevel = dryLine;
    if (grip >= baseGrip) {
        rubberLevel = (grip - baseGrip) * 20.0f;
        return;
    }
    rubberLevel = 0.0f;
    logError(L"Trying to set an ideal line with grip %f that is less than base grip %f", static_cast<double>(grip),
             static_cast<double>(baseGrip));
}

void TrackServices::update(double nowMs, float activityKmh, const tqRacing::WeatherStatus& weather) {
    if (nowMs == 0.0) return;
    if (lastRealTime == 0.0) {
        lastRealTime = nowMs;
        return;
    }
    TrackConditions conditions;
    conditions.rain = weather.rainLevel;
    conditions.activity = activityKmh / 3.6f;
    conditions.ambientTemperature = weather.ambientTemperature;
    conditions.sun = clamp01(weather.sunLevel);
    conditions.cloud = weather.cloudLevel;
    step(conditions, static_cast<float>((nowMs - lastRealTime) / 1000.0));
    lastRealTime = nowMs;
}

bool TrackServices::mayForward(double from, double to) const {
    if (from > to) {
        logError(L"Track services can't forward to weekend time %d, is %d", saturatingInt32(to), saturatingInt32(from));
        return false;
    }
    if (to - from > kMaxForwardSeconds) {
        logError(L"Track services ERROR target time is more than 2 days %d, is %d", saturatingInt32(to),
                 saturatingInt32(from));
        return false;
    }
    return true;
}

void TrackServices::forwardToTime(double from, double to, const WeatherSimulation& weather) {
    if (!mayForward(from, to)) return;
    // The weather of a batch of seconds first, then the surface steps
    // through them one second at a time.
    const WeatherSweep sweep(weather);
    double times[WeatherSweep::kBatch];
    SurfaceWeather batch[WeatherSweep::kBatch];
    static_assert(kForwardBatch == WeatherSweep::kBatch);
    ForwardTerms terms;
    SurfaceLevels levels = surfaceLevels();
    for (double time = from; time < to;) {
        size_t count = 0;
        while (count < WeatherSweep::kBatch && time < to) {
            time += 1.0;
            times[count++] = time;
        }
        sweep.evaluate(times, count, batch);
        forwardTerms(batch, count, terms);
        // Hour, day and quiet minutes only grow within a day: a batch shorter
        // than an hour whose ends have the same plan has it all through.
        const DrivingPlan first = drivingPlanAt(times[0], to);
        const bool onePlan = times[count - 1] - times[0] < 3600.0 && drivingPlanAt(times[count - 1], to) == first;
        // The last second of all is a whole step, which also sets the grips
        // that only report; the seconds before it leave them to that step.
        const bool last = !(time < to);
        const size_t inner = last ? count - 1 : count;
        if (onePlan && !drivenBy(first)) {
            // Nights and quiet minutes: the same activity all through.
            const float activity = plannedActivity(first, 0.0f);
            for (size_t k = 0; k < inner; ++k) forwardSecond(levels, terms, k, activity);
        } else {
            for (size_t k = 0; k < inner; ++k) {
                const DrivingPlan plan = onePlan ? first : drivingPlanAt(times[k], to);
                forwardSecond(levels, terms, k, plannedActivity(plan, levels.rubberedGrip));
            }
        }
        if (last) {
            setSurfaceLevels(levels);
            const SurfaceWeather& status = batch[count - 1];
            const DrivingPlan plan = onePlan ? first : drivingPlanAt(times[count - 1], to);
            TrackConditions conditions;
            conditions.activity = plannedActivity(plan, trackStatus.rubberedGripLevel);
            conditions.sun = clamp01(2.0f * (status.sunLevel - 0.5f));
            conditions.rain = status.rainLevel;
            conditions.cloud = status.cloudLevel;
            conditions.ambientTemperature = status.ambientTemperature;
            step(conditions, 1.0f);
        }
    }
}

TrackServices::SurfaceLevels TrackServices::surfaceLevels() const {
    SurfaceLevels levels;
    levels.rubber = rubberLevel;
    levels.dryLine = dryLineLevel;
    levels.wet = trackStatus.wetLevel;
    levels.wetLine = trackStatus.wetDryLineLevel;
    levels.puddles = trackStatus.puddlesLevel;
    levels.rubberedGrip = trackStatus.rubberedGripLevel;
    return levels;
}

void TrackServices::setSurfaceLevels(const SurfaceLevels& levels) {
    rubberLevel = levels.rubber;
    dryLineLevel = levels.dryLine;
    trackStatus.wetLevel = levels.wet;
    trackStatus.wetDryLineLevel = levels.wetLine;
    trackStatus.puddlesLevel = levels.puddles;
    trackStatus.rubberedGripLevel = levels.rubberedGrip;
}

// The terms of step that the weather alone decides, for x = 1 (a product
// with 1 is exact, so leaving it out rounds nothing differently). The
// comparisons are those of std::clamp and std::max, written on values so
// that the loop vectorises.
void TrackServices::forwardTerms(const SurfaceWeather* weather, size_t count, ForwardTerms& terms) const {
    const float wetting = wettingRate;
    const float drying = dryingRate;
    const float puddleFilling = puddleRate;
    const float puddleDrying = puddleDryingRate;
    // The cloud's divisor in a loop of its own: in one loop the compiler
    // divides only where the divisor is not 1, and no longer vectorises.
    float cloudFactor[kForwardBatch];
    for (size_t k = 0; k < count; ++k) {
        const float factor = (weather[k].cloudLevel - 0.4f) * 18.5f + 1.0f;
        cloudFactor[k] = factor < 1.0f ? 1.0f : factor;
    }
    for (size_t k = 0; k < count; ++k) {
        const SurfaceWeather w = weather[k];
        const float rawSun = 2.0f * (w.sunLevel - 0.5f);
        const float sun = rawSun < 0.0f ? 0.0f : (1.0f < rawSun ? 1.0f : rawSun);
        const float drive = (sun / cloudFactor[k] + 0.4f) * w.ambientTemperature / 26.0f;
        const float evaporation = (drive < 0.0f ? 0.0f : drive) * (1.0f - w.rainLevel);
        terms.rain[k] = w.rainLevel;
        terms.lineRain[k] = 0.005f * w.rainLevel;
        terms.wetting[k] = 1.35f * w.rainLevel * wetting;
        terms.drying[k] = evaporation * drying;
        terms.puddleFilling[k] = 1.35f * w.rainLevel * puddleFilling;
        terms.puddleDrying[k] = evaporation * puddleDrying;
    }
}

// One second of step (x = 1) on the levels that feed the next second, the
// same float operations in the same order.
void TrackServices::forwardSecond(SurfaceLevels& s, const ForwardTerms& t, size_t k, float activity) const {
    const float wet = s.wet;
    const float wetLine = s.wetLine;

    float laid = (1.0f - 2.5f * std::min(wet, 0.4f)) * activity * 2e-7f;
    if (rubberMultiplier != 1.0f) laid *= rubberMultiplier;
    s.rubber = clamp01(s.rubber + laid);

    float lineEffect = 0.0f;
    if (activity > 0.0f) lineEffect = std::min(wetLine, 0.25f);
    if (activity < 0.0f) lineEffect = -std::min(wetLine, 0.25f);
    s.dryLine = clamp01(s.dryLine + (std::sqrt(std::fabs(activity) * 6e-7f) * lineEffect - t.lineRain[k] -
                                     0.02f * (wet - wetLine)) *
                                        0.25f);

    float newWet;
    if (t.rain[k] > wet) {
        newWet = std::min(wet + t.wetting[k], t.rain[k]);
    } else {
        newWet = std::max(wet - t.drying[k], t.rain[k]);
    }
    s.wet = newWet;

    const float puddles = s.puddles;
    if (newWet > puddles) {
        s.puddles = std::min(puddles + t.puddleFilling[k], newWet);
    } else {
        s.puddles = std::max(puddles - t.puddleDrying[k], newWet);
    }

    if (newWet > 0.0f) s.rubber = std::max(s.rubber - 0.000875f * newWet, 0.0f);

    const float base = baseGrip;
    const float rubberedGrip = std::max(clamp01(base + 0.05f * s.rubber), 0.85f);
    s.wetLine = clamp01(newWet - s.dryLine);
    s.rubberedGrip = base >= 1.0f ? 0.0f : clamp01((rubberedGrip - base) / (1.0f - base));
}

void TrackServices::forwardToTimeByEvaluateAt(double from, double to, const WeatherSimulation& weather) {
    if (!mayForward(from, to)) return;
    TrackConditions conditions;
    for (double time = from; time < to;) {
        time += 1.0;
        const tqRacing::WeatherStatus status = weather.evaluateAt(time);
        conditions.activity = simulatedActivity(time, to, trackStatus.rubberedGripLevel);
        conditions.sun = clamp01(2.0f * (status.sunLevel - 0.5f));
        conditions.rain = status.rainLevel;
        conditions.cloud = status.cloudLevel;
        conditions.ambientTemperature = status.ambientTemperature;
        step(conditions, 1.0f);
    }
}

void TrackServices::step(const TrackConditions& c, float x) {
    const float wet = trackStatus.wetLevel;
    const float wetLine = trackStatus.wetDryLineLevel;

    // Rubber is laid by driving, less of it on a wet surface.
    rubberLevel = clamp01(rubberLevel + (1.0f - 2.5f * std::min(wet, 0.4f)) * c.activity * 2e-7f * x * rubberMultiplier);

    // Cars dry a line through the water on the racing line; rain and the
    // surrounding wet surface take it back.
    float lineEffect = 0.0f;
    if (c.activity > 0.0f) lineEffect = std::min(wetLine, 0.25f);
    if (c.activity < 0.0f) lineEffect = -std::min(wetLine, 0.25f);
    dryLineLevel = clamp01(dryLineLevel + (std::sqrt(std::fabs(c.activity) * 6e-7f) * lineEffect - 0.005f * c.rain -
                                           0.02f * (wet - wetLine)) *
                                              0.25f * x);

    const float evaporation =
        std::max((clamp01(c.sun) / std::max((c.cloud - 0.4f) * 18.5f + 1.0f, 1.0f) + 0.4f) * c.ambientTemperature / 26.0f,
                 0.0f) *
        (1.0f - c.rain);

    float newWet;
    if (c.rain > wet) {
        newWet = std::min(wet + 1.35f * c.rain * wettingRate * x, c.rain);
    } else {
        newWet = std::max(wet - evaporation * dryingRate * x, c.rain);
    }
    trackStatus.wetLevel = newWet;

    const float puddles = trackStatus.puddlesLevel;
    if (newWet > puddles) {
        trackStatus.puddlesLevel = std::min(puddles + 1.35f * c.rain * puddleRate * x, newWet);
    } else {
        trackStatus.puddlesLevel = std::max(puddles - evaporation * puddleDryingRate * x, newWet);
    }

    if (newWet > 0.0f) rubberLevel = std::max(rubberLevel - 0.000875f * newWet * x, 0.0f);

    const float base = baseGrip;
    const float rubber = rubberLevel;
    const float rubberedGrip = std::max(clamp01(base + 0.05f * rubber), 0.85f);
    trackStatus.outsideLineGrip = base;
    trackStatus.wetDryLineLevel = clamp01(newWet - dryLineLevel);
    // The line's wetness blends from the rubbered grip to the wet grip; a
    // negative level from a configured status must not make the power NaN.
    const float wetGrip = std::max(clamp01(base - 0.5f * rubber * wetLine), 0.3f);
    const float blendBase = std::max(wetLine, 0.0f);
    // The line's wetness stays the same for long spans (dry, or soaked).
    if (!(blendBase == blendBase_)) {
        blendBase_ = blendBase;
        blend_ = std::pow(blendBase, 0.08f);
    }
    const float blend = blend_;
    trackStatus.idealLineGrip = std::max(blend * (wetGrip - rubberedGrip) + rubberedGrip, 0.894f);
    // A base grip of 1 leaves no room for rubber to add grip.
    if (base >= 1.0f) {
        trackStatus.marblesLevel = 0.0f;
        trackStatus.rubberedGripLevel = 0.0f;
    } else {
        const float share = (rubberedGrip - base) / (1.0f - base);
        trackStatus.marblesLevel = std::max(share, 0.0f);
        trackStatus.rubberedGripLevel = clamp01(share);
    }
}
