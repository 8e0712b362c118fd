// The weather threshold rules: each limit with its log line, the order of
// the tests, boundaries compared in single precision, and the race window
// (the last session's day and hour, with the four hours before).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "racing/control/weather_simulation.h"
#include "racing/records/session_def.h"
#include "racing/records/threshold_rule.h"
#include "tests/support/log_capture.h"

using tqRacing::MultiplayerRaceWeekendThresholdRule;
using tqRacing::SessionDef;
using tqRacing::WeatherData;
using tqRacing::WeatherStatus;

namespace {

// Air 20, cloud 0.5, rain 0.3 without randomness: rain and cloud stay put,
// the air follows the day (19.99 at 10:00, 22.24 at 14:00).
WeatherSimulation steadyWeather() {
    WeatherStatus start;
    start.ambientTemperature = 20.0f;
    start.cloudLevel = 0.5f;
    start.rainLevel = 0.3f;
    WeatherSimulation w;
    WeatherData model;
    w.initWeather(model, start, 0.0f, 1);
    w.setTimeOfDay(0, 0, 0);
    return w;
}

// Rain that grows linearly, by 0.5 a day from 0 at Friday 00:00: one
// harmonic whose only term is the drift, over a cloud level of 0.6.
WeatherSimulation risingRain() {
    WeatherStatus start;
    start.ambientTemperature = 20.0f;
    start.cloudLevel = 0.6f;
    start.rainLevel = 0.0f;
    WeatherSimulation w;
    WeatherData model;
    w.initWeather(model, start, 0.0f, 1);
    w.model.nHarmonics = 1;
    w.model.sineCoefficients = {0.5f};
    w.model.cosineCoefficients = {0.0f};
    w.setTimeOfDay(0, 0, 0);
    return w;
}

SessionDef race(int day, int hour, int durationSeconds) {
    SessionDef def;
    def.raceDay = day;
    def.dateHour = hour;
    def.sessionDuration = durationSeconds;
    def.sessionType = 10;
    return def;
}

MultiplayerRaceWeekendThresholdRule activeRule() {
    MultiplayerRaceWeekendThresholdRule rule;
    rule.isActive = true;
    rule.withLogging = true;
    return rule;
}

TEST(WeatherThresholdRules, RulesWithoutLimitsAlwaysHold) {
    LogCapture log;
    const WeatherSimulation w = steadyWeather();
    MultiplayerRaceWeekendThresholdRule rule = activeRule();
    EXPECT_TRUE(w.checkThresholdRules(race(1, 14, 3600), rule));
    rule.raceRainChanges = 0;
    EXPECT_TRUE(w.checkThresholdRules(race(3, 14, 3600), rule));

    MultiplayerRaceWeekendThresholdRule inactive;
    inactive.raceRainMax = 0.0f;
    inactive.withLogging = true;
    EXPECT_TRUE(w.checkThresholdRules(race(1, 14, 3600), inactive));
    EXPECT_TRUE(log.lines().empty());
}

TEST(WeatherThresholdRules, EachLimitFailsWithItsLine) {
    struct Case {
        const char* name;
        void (*limit)(MultiplayerRaceWeekendThresholdRule&);
        std::wstring begins;
        std::wstring ends;
    };
    const Case cases[] = {
        // 21.06 at 11:10 against 19.99 at 10:00, printed as whole degrees.
        {"temp difference", [](auto& r) { r.maxTempDifference = 1; }, L"Temp difference 21 - 19 > rule 1", L""},
        {"rain max", [](auto& r) { r.raceRainMax = 0.2f; }, L"Rain 0.300000 > rule 0.200000", L""},
        {"rain min", [](auto& r) { r.raceRainMin = 0.5f; }, L"Rain 0.300000 < rule 0.500000", L""},
        {"temp max", [](auto& r) { r.raceTempMax = 21; }, L"Temp 21.", L" > rule 21"},
        {"temp min", [](auto& r) { r.raceTempMin = 20; }, L"Temp 19.9", L" < rule 20"},
        {"cloud max", [](auto& r) { r.maxCloudLevel = 0.4f; }, L"Cloud 0.500000 > rule 0.400000", L""},
        {"cloud min", [](auto& r) { r.minCloudLevel = 0.6f; }, L"Cloud 0.500000 < rule 0.600000", L""},
        {"rain difference min", [](auto& r) { r.minRainDifference = 0.1f; },
         L"Rain difference 0.300000 - 0.300000 < rule 0.100000", L""},
        {"rain changes", [](auto& r) { r.raceRainChanges = 1; }, L"Rain changes 0.300000 0.300000 != rule 1", L""},
        // Several limits fail: the rain limit comes before the cloud limit.
        {"first failing test wins",
         [](auto& r) {
             r.maxCloudLevel = 0.1f;
             r.raceRainMax = 0.1f;
         },
         L"Rain 0.300000 > rule 0.100000", L""},
    };
    const WeatherSimulation w = steadyWeather();
    for (const Case& k : cases) {
        LogCapture log;
        MultiplayerRaceWeekendThresholdRule rule = activeRule();
        k.limit(rule);
        EXPECT_FALSE(w.checkThresholdRules(race(1, 14, 3600), rule)) << k.name;
        const std::vector<CapturedLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << k.name;
        const std::wstring& text = lines[0].text;
        EXPECT_FALSE(lines[0].error) << k.name;
        EXPECT_TRUE(text.starts_with(k.begins)) << k.name;
        EXPECT_TRUE(text.ends_with(k.ends)) << k.name;

        LogCapture quiet;
        rule.withLogging = false;
        EXPECT_FALSE(w.checkThresholdRules(race(1, 14, 3600), rule)) << k.name;
        EXPECT_TRUE(quiet.lines().empty()) << k.name;
    }
}

// A rain of 0.3 meets limits of 0.3 exactly: the comparison is between
// single-precision values, as stored.
TEST(WeatherThresholdRules, BoundaryValuesHold) {
    const WeatherSimulation w = steadyWeather();
    MultiplayerRaceWeekendThresholdRule rule = activeRule();
    rule.raceRainMax = 0.3f;
    rule.raceRainMin = 0.3f;
    rule.maxCloudLevel = 0.5f;
    rule.minCloudLevel = 0.5f;
    rule.maxRainDifference = 0.0f;
    rule.minRainDifference = 0.0f;
    EXPECT_TRUE(w.checkThresholdRules(race(1, 14, 3600), rule));
}

// The window runs from four hours before the last session's start to its
// end on that session's day: race day 1 is Friday, as the weekend clock
// counts it when it moves to a session.
TEST(WeatherThresholdRules, WindowIsTheLastSessionWithTheHoursBefore) {
    struct Case {
        SessionDef session;
        float rainMin, rainMax, maxDifference;
        int32_t rainChanges;
        bool holds;
    };
    // Rain at weekend time t is t / 172800.
    const Case cases[] = {
        {race(1, 12, 3600), -1.0f, 0.28f, -1.0f, -1, true},   // 08:00-13:00: 0.1667..0.2708
        {race(2, 12, 3600), -1.0f, 0.28f, -1.0f, -1, false},  // a day later: 0.6667..
        {race(1, 12, 3600), 0.16f, -1.0f, -1.0f, -1, true},
        {race(1, 12, 3600), 0.17f, -1.0f, -1.0f, -1, false},  // the hours before count
        {race(1, 12, 3600), -1.0f, -1.0f, 0.11f, -1, true},   // spread 0.1007
        {race(1, 12, 3600), -1.0f, -1.0f, 0.09f, -1, false},
        {race(1, 4, 3 * 3600), -1.0f, -1.0f, -1.0f, 1, false},  // 00:00-07:00: 0..0.146
        {race(1, 4, 10 * 3600), -1.0f, -1.0f, -1.0f, 1, true},  // 00:00-14:00: 0..0.2917
    };
    const WeatherSimulation w = risingRain();
    for (const Case& k : cases) {
        MultiplayerRaceWeekendThresholdRule rule = activeRule();
        rule.withLogging = false;
        rule.raceRainMin = k.rainMin;
        rule.raceRainMax = k.rainMax;
        rule.maxRainDifference = k.maxDifference;
        rule.raceRainChanges = k.rainChanges;
        EXPECT_EQ(w.checkThresholdRules(k.session, rule), k.holds)
            << "day " << k.session.raceDay << " hour " << k.session.dateHour;
    }
}

// The rain spread and rain-change lines name the largest rain first, then
// the least; with rain t / 172800 the values are known to the step.
TEST(WeatherThresholdRules, RainSpreadLinesNameMaximumThenMinimum) {
    struct Case {
        const char* name;
        SessionDef session;
        void (*limit)(MultiplayerRaceWeekendThresholdRule&);
        std::wstring line;
    };
    const Case cases[] = {
        // 08:00 to 13:00; the spread first passes 0.09 at 12:20.
        {"max difference", race(1, 12, 3600), [](auto& r) { r.maxRainDifference = 0.09f; },
         L"Rain difference 0.256944 - 0.166667 > rule 0.090000"},
        // The last step of that window is 12:50.
        {"min difference", race(1, 12, 3600), [](auto& r) { r.minRainDifference = 0.2f; },
         L"Rain difference 0.267361 - 0.166667 < rule 0.200000"},
        // 00:00 to 07:00: dry at first, never 0.25.
        {"rain changes", race(1, 4, 3 * 3600), [](auto& r) { r.raceRainChanges = 1; },
         L"Rain changes 0.142361 0.000000 != rule 1"},
    };
    const WeatherSimulation w = risingRain();
    for (const Case& k : cases) {
        LogCapture log;
        MultiplayerRaceWeekendThresholdRule rule = activeRule();
        k.limit(rule);
        EXPECT_FALSE(w.checkThresholdRules(k.session, rule)) << k.name;
        const std::vector<CapturedLine> lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << k.name;
        EXPECT_EQ(lines[0].text, k.line) << k.name;
    }
}

TEST(WeatherThresholdRules, TimeMultiplierStretchesTheWindow) {
    const WeatherSimulation w = risingRain();
    MultiplayerRaceWeekendThresholdRule rule = activeRule();
    rule.withLogging = false;
    rule.raceRainMax = 0.28f;
    SessionDef session = race(1, 12, 3600);
    EXPECT_TRUE(w.checkThresholdRules(session, rule));
    session.timeMultiplier = 4.0f;  // to 16:00, rain 0.333
    EXPECT_FALSE(w.checkThresholdRules(session, rule));
}

TEST(WeatherThresholdRules, CheckLeavesTheSimulationAlone) {
    WeatherSimulation w = steadyWeather();
    w.setTimeOfDay(9, 0, 1);
    const double time = w.weekendTime;
    const float ambient = w.currentStatus.ambientTemperature;
    MultiplayerRaceWeekendThresholdRule rule = activeRule();
    rule.withLogging = false;
    rule.raceTempMin = 30;
    EXPECT_FALSE(w.checkThresholdRules(race(3, 14, 3600), rule));
    EXPECT_EQ(w.weekendTime, time);
    EXPECT_EQ(w.currentStatus.ambientTemperature, ambient);
}

}  // namespace
