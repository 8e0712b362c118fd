// The track-surface simulation: step rates against hand-computed values,
// the grip formulas at their limits, the real-time update, the simulated
// driving of forwardToTime and its refusals, and state save and restore.
#include <cmath>

#include <gtest/gtest.h>

#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "racing/records/weather_records.h"
#include "tests/support/log_capture.h"

namespace {

constexpr float kTolerance = 1e-6f;

TrackConditions dryStill() {
    TrackConditions c;
    c.ambientTemperature = 26.0f;
    c.sun = 1.0f;
    return c;
}

TEST(TrackServicesStep, DryStillTrackKeepsBaseGripWithoutRubber) {
    for (const float base : {0.95f, 0.96f, 0.98f}) {
        TrackServices track;
        track.baseGrip = base;
        track.step(dryStill(), 10.0f);
        const TrackStatus& s = track.getTrackStatus();
        EXPECT_NEAR(s.idealLineGrip, std::max(base, 0.894f), kTolerance) << base;
        EXPECT_EQ(s.outsideLineGrip, base);
        EXPECT_EQ(s.rubberedGripLevel, 0.0f);
        EXPECT_EQ(s.marblesLevel, 0.0f);
        EXPECT_EQ(s.wetLevel, 0.0f);
    }
}

// A base grip of 1 leaves no room for rubber: both shares are 0, never the
// NaN or infinity of a division by zero.
TEST(TrackServicesStep, BaseGripOfOneGivesFiniteZeroShares) {
    TrackServices track;
    track.baseGrip = 1.0f;
    track.rubberLevel = 0.5f;
    TrackConditions c = dryStill();
    c.activity = 100.0f;
    track.step(c, 1.0f);
    const TrackStatus& s = track.getTrackStatus();
    EXPECT_EQ(s.marblesLevel, 0.0f);
    EXPECT_EQ(s.rubberedGripLevel, 0.0f);
    EXPECT_TRUE(std::isfinite(s.idealLineGrip));
}

TEST(TrackServicesStep, RubberRaisesTheRubberedGrip) {
    TrackServices track;
    track.rubberLevel = 0.4f;  // v = 0.96 + 0.02 = 0.98, half-way to full grip
    track.step(dryStill(), 1.0f);
    const TrackStatus& s = track.getTrackStatus();
    EXPECT_NEAR(s.rubberedGripLevel, 0.5f, 1e-5f);
    EXPECT_NEAR(s.marblesLevel, 0.5f, 1e-5f);
    EXPECT_NEAR(s.idealLineGrip, 0.98f, kTolerance);
}

// Rain 0.5 on a dry track wets it by 1.35 x 0.5 x 0.002 per second and the
// puddles at half that rate, up to the rain level; the water washes rubber.
TEST(TrackServicesStep, RainWetsTheTrackAtTheWettingRate) {
    struct Case {
        int seconds;
        float wet;
        float puddles;
    };
    const Case cases[] = {{1, 0.00135f, 0.000675f}, {100, 0.135f, 0.0675f}, {400, 0.5f, 0.27f}, {800, 0.5f, 0.5f}};
    for (const Case& k : cases) {
        TrackServices track;
        track.rubberLevel = 0.5f;
        TrackConditions c = dryStill();
        c.rain = 0.5f;
        c.cloud = 0.9f;
        for (int i = 0; i < k.seconds; ++i) track.step(c, 1.0f);
        const TrackStatus& s = track.getTrackStatus();
        EXPECT_NEAR(s.wetLevel, k.wet, 1e-5f) << k.seconds;
        EXPECT_NEAR(s.puddlesLevel, k.puddles, 1e-5f) << k.seconds;
        EXPECT_LT(track.rubberLevel, 0.5f) << k.seconds;
    }
}

// Drying: E = max((sun / max((cloud - 0.4) 18.5 + 1, 1) + 0.4) temp / 26, 0)
// (1 - rain); the surface loses E x 0.0003 and the puddles E x 0.0002 per
// second, never below the rain level.
TEST(TrackServicesStep, DryingFollowsSunCloudAndTemperature) {
    struct Case {
        float sun, cloud, temp;
        float evaporation;
    };
    const Case cases[] = {
        {1.0f, 0.0f, 26.0f, 1.4f},
        {1.0f, 0.4f, 26.0f, 1.4f},
        {1.0f, 1.0f, 26.0f, 1.0f / 12.1f + 0.4f},
        {0.0f, 0.0f, 13.0f, 0.2f},
        {0.5f, 0.0f, -5.0f, 0.0f},  // frost: no evaporation, not condensation
    };
    for (const Case& k : cases) {
        TrackServices track;
        track.trackStatus.wetLevel = 0.5f;
        track.trackStatus.puddlesLevel = 0.5f;
        TrackConditions c;
        c.sun = k.sun;
        c.cloud = k.cloud;
        c.ambientTemperature = k.temp;
        track.step(c, 10.0f);
        EXPECT_NEAR(track.trackStatus.wetLevel, 0.5f - k.evaporation * 0.0003f * 10.0f, kTolerance) << k.cloud;
        EXPECT_NEAR(track.trackStatus.puddlesLevel, 0.5f - k.evaporation * 0.0002f * 10.0f, kTolerance) << k.cloud;
    }
}

TEST(TrackServicesStep, FullyWetLineNeverDropsBelowWetGripFloor) {
    TrackServices track;
    track.trackStatus.wetLevel = 1.0f;
    track.trackStatus.wetDryLineLevel = 1.0f;
    track.rubberLevel = 0.8f;
    TrackConditions c = dryStill();
    c.rain = 1.0f;
    c.cloud = 1.0f;
    track.step(c, 1.0f);
    EXPECT_NEAR(track.getTrackStatus().idealLineGrip, 0.894f, kTolerance);
}

// The ideal line blends from the rubbered grip v to the wet grip by the
// water left on the line before the step, D^0.08: with rubber 0.01,
// v = 0.9605 and the wet grip is 0.96 - 0.005 D. A level from a configured
// status may lie outside 0..1: a negative one counts as a dry line, one
// above 1 still takes its power.
TEST(TrackServicesStep, IdealLineBlendsByTheWaterOnTheLine) {
    struct Case {
        float wetLine;
        float idealGrip;
    };
    const Case cases[] = {
        {0.0f, 0.9605f}, {0.5f, 0.957661827f}, {1.0f, 0.955f}, {-0.2f, 0.9605f}, {1.2f, 0.953904498f},
    };
    for (const Case& k : cases) {
        TrackServices track;
        track.rubberLevel = 0.01f;
        track.trackStatus.wetDryLineLevel = k.wetLine;
        track.step(dryStill(), 1.0f);
        EXPECT_NEAR(track.getTrackStatus().idealLineGrip, k.idealGrip, 1e-6f) << k.wetLine;
    }
}

TEST(TrackServicesStep, DrivingDriesALineThroughTheWater) {
    TrackServices track;
    track.trackStatus.wetLevel = 0.3f;
    track.trackStatus.wetDryLineLevel = 0.3f;
    TrackConditions c = dryStill();
    c.cloud = 1.0f;
    c.activity = 1000.0f;
    track.step(c, 1.0f);
    // sqrt(1000 x 6e-7) x 0.25 x 0.25
    EXPECT_NEAR(track.dryLineLevel, std::sqrt(6e-4f) * 0.25f * 0.25f, kTolerance);
    EXPECT_LT(track.getTrackStatus().wetDryLineLevel, 0.3f);
}

TEST(TrackServicesIdealLine, GripAboveBaseBecomesRubber) {
    LogCapture log;
    TrackServices track;
    track.setIdealLineGrip(1.0f, 0.0f);
    EXPECT_NEAR(track.rubberLevel, 0.8f, 1e-5f);
    EXPECT_TRUE(log.lines().empty());
}

TEST(TrackServicesIdealLine, GripBelowBaseLogsAndLeavesNoRubber) {
    LogCapture log;
    TrackServices track;
    track.rubberLevel = 0.3f;
    track.setIdealLineGrip(0.9f, 0.25f);
    EXPECT_EQ(track.rubberLevel, 0.0f);
    EXPECT_EQ(track.dryLineLevel, 0.25f);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].error);
    EXPECT_EQ(log.lines()[0].text,
              L"Trying to set an ideal line with grip 0.900000 that is less than base grip 0.960000");
}

TEST(TrackServicesIdealLine, SetTrackStatusDerivesRubberAndDryLine) {
    TrackServices track;
    track.rubberLevel = 0.7f;
    track.dryLineLevel = 0.9f;
    TrackStatus status;
    status.idealLineGrip = 0.97f;
    status.wetLevel = 0.6f;
    status.wetDryLineLevel = 0.2f;
    track.setTrackStatus(status);
    EXPECT_EQ(track.getTrackStatus(), status);
    EXPECT_NEAR(track.rubberLevel, 0.2f, 1e-5f);
    EXPECT_NEAR(track.dryLineLevel, 0.4f, 1e-6f);
}

TEST(TrackServicesUpdate, StepsOverTheRealTimeBetweenCalls) {
    TrackServices track;
    tqRacing::WeatherStatus weather;
    weather.rainLevel = 0.5f;
    weather.cloudLevel = 0.9f;

    track.update(0.0, 0.0f, weather);  // time 0: nothing
    EXPECT_EQ(track.lastRealTime, 0.0);
    track.update(1000.0, 0.0f, weather);  // first call: clock only
    EXPECT_EQ(track.getTrackStatus().wetLevel, 0.0f);
    track.update(3000.0, 0.0f, weather);  // two seconds of rain
    EXPECT_NEAR(track.getTrackStatus().wetLevel, 2.0f * 0.00135f, kTolerance);
    EXPECT_EQ(track.lastRealTime, 3000.0);
}

TEST(TrackServicesUpdate, ActivityArrivesInKilometresPerHour) {
    TrackServices track;
    tqRacing::WeatherStatus weather;
    track.update(1000.0, 0.0f, weather);
    track.update(2000.0, 3600.0f, weather);  // 1000 after the km/h conversion
    EXPECT_NEAR(track.rubberLevel, 1000.0f * 2e-7f, 1e-9f);
}

// Simulated driving while forwarding: -10 at night, 0 in the last five
// minutes, otherwise base x (1 - clamp(f x rubberedGripLevel)) with the
// day's base and f. Forwarding 302 s gives one driven second (301 s left)
// and 301 quiet ones in daytime.
TEST(TrackServicesForward, SimulatedActivityByDayAndHour) {
    struct Case {
        int day, hour;
        float rubberedGrip;
        float activity;
        int drivenSeconds;
    };
    const Case cases[] = {
        {0, 9, 0.0f, -10.0f, 302},   {1, 9, 0.0f, -10.0f, 302},         {2, 9, 0.0f, -10.0f, 302},
        {0, 20, 0.0f, -10.0f, 302},  {0, 12, 0.0f, 410.0f, 1},          {0, 12, 0.3f, 102.5f, 1},
        {1, 12, 0.3f, 369.0f, 1},    {2, 12, 0.3f, 615.0f * (1.0f - 0.30927834f), 1},
        {2, 17, 1.0f, 0.0f, 1},      {0, 12, 0.5f, 0.0f, 1},
    };
    const WeatherSimulation dry;  // default weather: dry, no dew
    for (const Case& k : cases) {
        TrackServices track;
        track.rubberLevel = 0.5f;
        track.trackStatus.rubberedGripLevel = k.rubberedGrip;
        const double from = k.day * 86400.0 + k.hour * 3600.0;
        track.forwardToTime(from, from + 302.0, dry);
        EXPECT_NEAR(track.rubberLevel, 0.5f + k.activity * 2e-7f * static_cast<float>(k.drivenSeconds), 2e-6f)
            << "day " << k.day << " hour " << k.hour;
    }
}

TEST(TrackServicesForward, RefusalsLogAndChangeNothing) {
    struct Case {
        double from, to;
        const wchar_t* line;
    };
    const Case cases[] = {
        {100.0, 50.0, L"Track services can't forward to weekend time 50, is 100"},
        {0.0, 259201.0, L"Track services ERROR target time is more than 2 days 259201, is 0"},
        {1000.0, 260200.5, L"Track services ERROR target time is more than 2 days 260200, is 1000"},
    };
    const WeatherSimulation weather;
    for (const Case& k : cases) {
        LogCapture log;
        TrackServices track;
        track.rubberLevel = 0.5f;
        track.trackStatus.wetLevel = 0.2f;
        const TrackStatus before = track.getTrackStatus();
        track.forwardToTime(k.from, k.to, weather);
        EXPECT_EQ(track.getTrackStatus(), before);
        EXPECT_EQ(track.rubberLevel, 0.5f);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].error);
        EXPECT_EQ(log.lines()[0].text, k.line);
    }
}

TEST(TrackServicesForward, PracticeDayLaysRubberAndNightTakesTheLineBack) {
    const WeatherSimulation dry;
    TrackServices track;
    track.forwardToTime(10 * 3600.0, 18 * 3600.0, dry);  // Friday's driving hours
    const float rubber = track.rubberLevel;
    EXPECT_GT(track.getTrackStatus().rubberedGripLevel, 0.3f);
    track.forwardToTime(18 * 3600.0, 20 * 3600.0, dry);
    EXPECT_LT(track.rubberLevel, rubber);
}

TEST(TrackServicesState, SaveAndRestoreCarryEveryField) {
    TrackServices source;
    source.baseGrip = 0.95f;
    source.rubberMultiplier = 1.5f;
    source.wettingRate = 0.003f;
    source.dryingRate = 0.0004f;
    source.puddleRate = 0.002f;
    source.puddleDryingRate = 0.0003f;
    source.rubberLevel = 0.4f;
    source.dryLineLevel = 0.1f;
    source.trackStatus.wetLevel = 0.3f;
    source.trackStatus.puddlesLevel = 0.2f;
    source.trackStatus.wetDryLineLevel = 0.2f;
    source.lastRealTime = 1234.0;

    TrackServicesState state;
    double time = 0.0;
    source.saveState(state, time);
    EXPECT_EQ(time, 1234.0);
    TrackServices copy;
    copy.restoreState(state, time);
    EXPECT_EQ(copy.lastRealTime, 1234.0);

    // Both now evolve alike under rain, sun and driving.
    TrackConditions c = dryStill();
    c.rain = 0.6f;
    c.cloud = 0.8f;
    c.activity = 500.0f;
    for (int i = 0; i < 3; ++i) {
        source.step(c, 5.0f);
        copy.step(c, 5.0f);
        c.rain = 0.0f;
    }
    EXPECT_EQ(copy.getTrackStatus(), source.getTrackStatus());
    EXPECT_EQ(copy.rubberLevel, source.rubberLevel);
    EXPECT_EQ(copy.dryLineLevel, source.dryLineLevel);
}

TEST(TrackServicesState, CopyBaseValuesTakesGripsAndMultiplier) {
    TrackServices other;
    other.baseGrip = 0.97f;
    other.rubberMultiplier = 2.0f;
    other.trackStatus.idealLineGrip = 0.99f;
    other.trackStatus.wetLevel = 0.5f;
    TrackServices track;
    track.copyBaseValues(other);
    EXPECT_EQ(track.baseGrip, 0.97f);
    EXPECT_EQ(track.rubberMultiplier, 2.0f);
    EXPECT_EQ(track.trackStatus.idealLineGrip, 0.99f);
    EXPECT_EQ(track.trackStatus.wetLevel, 0.0f);
}

}  // namespace
