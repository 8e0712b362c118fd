// The event configuration: its file form, the checks with their log lines,
// and the conversion into the event and session definitions.
#include "racing/records/server_event_config.h"

#include <gtest/gtest.h>

#include "core/text.h"

#include "tests/racing/records/record_json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace tqRacing;
using recordtest::parseJson;
using recordtest::readFromText;
using recordtest::toJsonText;

// readFromText yields values already checked. The empty object gives the defaults: hour 17, day 1,
// multiplier 1, 20 minutes, type P.
TEST(SessionConfig, ValidateClampsAndResetsBadTypes) {
    struct Case {
        const wchar_t* json;
        int hour, day, multiplier, minutes;
        std::wstring type;
        const wchar_t* logged;  // nullptr: nothing logged
    };
    // From the cases, hourOfDay clamps to 0..23, dayOfWeekend to 1..3, timeMultiplier to 0..24 and
    // sessionDurationMinutes to 1..1440. For example, -3 becomes 0 and 5000 becomes 1440, all
    // without a log line. Only P, Q and R are valid types. A lowercase, longer or empty type
    // resets to P with one error.
    const Case cases[] = {
        {LR"({})", 17, 1, 1, 20, L"P", nullptr},
        {LR"({"hourOfDay": 24, "dayOfWeekend": 0, "timeMultiplier": -3, "sessionDurationMinutes": 0})", 23, 1, 0, 1,
         L"P", nullptr},
        {LR"({"hourOfDay": -1, "dayOfWeekend": 4, "timeMultiplier": 25, "sessionDurationMinutes": 5000})", 0, 3, 24,
         1440, L"P", nullptr},
        {LR"({"sessionType": "R", "sessionDurationMinutes": -7})", 17, 1, 1, 1, L"R", nullptr},
        {LR"({"sessionType": "Q"})", 17, 1, 1, 20, L"Q", nullptr},
        {LR"({"sessionType": "p"})", 17, 1, 1, 20, L"P", L"Bad sessionType p, resetting to P"},
        {LR"({"sessionType": "PQ"})", 17, 1, 1, 20, L"P", L"Bad sessionType PQ, resetting to P"},
        {LR"({"sessionType": ""})", 17, 1, 1, 20, L"P", L"Bad sessionType , resetting to P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toNarrow(c.json));
        LogCapture log;
        auto session = readFromText<ServerSessionConfig>(c.json);
        EXPECT_EQ(session.hourOfDay, c.hour);
        EXPECT_EQ(session.dayOfWeekend, c.day);
        EXPECT_EQ(session.timeMultiplier, c.multiplier);
        EXPECT_EQ(session.sessionDurationMinutes, c.minutes);
        EXPECT_EQ(session.sessionType, c.type);
        if (!c.logged) {
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, c.logged);
        EXPECT_TRUE(log.lines()[0].error);
        // Session errors go to channel 6, the same channel as the sessions read error in the file
        // test below.
        EXPECT_EQ(log.lines()[0].channel, 6);
    }
}

// A public server raises preRaceWaitingTimeSeconds below 80 to 80, so 30 becomes 80. A private
// server accepts down to 5 and raises 2 to 5. Each raise logs one error quoting the old value.
// weatherRandomness above 10 clamps to 10 with a line; -1 clamps to 0 silently.
TEST(EventConfig, ValidateChecksTimesAndWeather) {
    const std::wstring publicLine =
        L"preRaceWaitingTimeSeconds (30) has been set to 80s, 30 seconds are too low for public Multiplayer";
    const std::wstring privateLine =
        L"preRaceWaitingTimeSeconds (2) has been set to 5s, 2 seconds are too low even for private servers";
    const std::wstring weatherLine =
        L"weatherRandomness was set to 10; value range is 0 (off) to 10 (*very*volatile weather), suggested values "
        L"are 1 or 2 for realistic and credible situations";
    struct Case {
        const char* name;
        bool isPublic;
        int preRace, randomness;
        int wantPreRace, wantRandomness;
        std::wstring logged;  // empty: nothing logged
    };
    const Case cases[] = {
        {"public 30 s", true, 30, 1, 80, 1, publicLine},
        {"public 80 s", true, 80, 1, 80, 1, L""},
        {"private 30 s", false, 30, 1, 30, 1, L""},
        {"private 5 s", false, 5, 1, 5, 1, L""},
        {"private 2 s", false, 2, 1, 5, 1, privateLine},
        {"randomness 12", false, 80, 12, 80, 10, weatherLine},
        {"randomness 10", false, 80, 10, 80, 10, L""},
        {"randomness -1", false, 80, -1, 80, 0, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerEventConfig event;
        // A session is added so the list is not empty. With an empty list, validate supplies a
        // default practice, as the file test below shows.
        event.sessions.emplace_back();
        event.preRaceWaitingTimeSeconds = c.preRace;
        event.weatherRandomness = c.randomness;
        LogCapture log;
        event.validate(c.isPublic);
        EXPECT_EQ(event.preRaceWaitingTimeSeconds, c.wantPreRace);
        EXPECT_EQ(event.weatherRandomness, c.wantRandomness);
        if (c.logged.empty()) {
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, c.logged);
        EXPECT_TRUE(log.lines()[0].error);
    }
}

// The start weather is clamped without logging. From the cases, ambientTemp clamps to 12..45,
// trackTemp to 10..70, and cloudLevel and rain to 0..1. In-range values are untouched.
TEST(EventConfig, ValidateClampsTheStartWeatherSilently) {
    struct Case {
        int ambient, track;
        float cloud, rain;
        int wantAmbient, wantTrack;
        float wantCloud, wantRain;
    };
    // Exact float comparison works here because every clamped result is an exact bound and every
    // in-range value is left as set.
    for (const Case c : {Case{5, 5, -0.5f, 2.0f, 12, 10, 0.0f, 1.0f}, Case{50, 80, 1.5f, -1.0f, 45, 70, 1.0f, 0.0f},
                         Case{20, 25, 0.4f, 0.1f, 20, 25, 0.4f, 0.1f}}) {
        ServerEventConfig event;
        event.ambientTemp = c.ambient;
        event.trackTemp = c.track;
        event.cloudLevel = c.cloud;
        event.rain = c.rain;
        LogCapture log;
        event.validate(false);
        EXPECT_EQ(event.ambientTemp, c.wantAmbient);
        EXPECT_EQ(event.trackTemp, c.wantTrack);
        EXPECT_EQ(event.cloudLevel, c.wantCloud);
        EXPECT_EQ(event.rain, c.wantRain);
        EXPECT_TRUE(log.lines().empty());
    }
}

// Whether the sessions key is missing or holds a number, one "Error reading sessions" is logged on
// channel 6 and the other keys are still read. validate(true) then gives an empty list a single
// 20-minute practice. The 100-second wait is kept because it is at least 80.
TEST(EventConfig, FileWithoutSessionsEndsWithTheDefaultPractice) {
    for (const char* text : {R"({"track": "spa_2019", "preRaceWaitingTimeSeconds": 100})",
                             R"({"track": "spa_2019", "preRaceWaitingTimeSeconds": 100, "sessions": 5})"}) {
        SCOPED_TRACE(text);
        TempDir dir;
        dir.write("event.json", text);
        ServerEventConfig event;
        LogCapture log;
        ASSERT_TRUE(event.FileToStruct((dir / "event.json").wstring(), false));
        // The track name read from spa_2019 comes out as spa.
        EXPECT_EQ(event.track, L"spa");
        EXPECT_EQ(event.preRaceWaitingTimeSeconds, 100);
        ASSERT_EQ(log.count(L"Error reading sessions"), 1);
        EXPECT_EQ(log.lines()[0].channel, 6);
        event.validate(true);
        ASSERT_EQ(event.sessions.size(), 1u);
        EXPECT_EQ(event.sessions[0].sessionType, L"P");
        EXPECT_EQ(event.sessions[0].sessionDurationMinutes, 20);
    }
}

// The session list is appended to, never cleared; an element that is no
// object is a default session.
TEST(EventConfig, ReadingTheFileTwiceAppendsItsSessions) {
    TempDir dir;
    dir.write("event.json", R"({"sessions": [{"sessionType": "Q", "sessionDurationMinutes": 10}, 7]})");
    const std::wstring file = (dir / "event.json").wstring();
    ServerEventConfig event;
    ASSERT_TRUE(event.FileToStruct(file, false));
    ASSERT_TRUE(event.FileToStruct(file, false));
    // Two reads of two elements give four sessions. The second read's copies sit at indices 2 and
    // 3: the Q session, then the default session made from 7.
    ASSERT_EQ(event.sessions.size(), 4u);
    EXPECT_EQ(event.sessions[2].sessionType, L"Q");
    EXPECT_EQ(event.sessions[2].sessionDurationMinutes, 10);
    EXPECT_EQ(event.sessions[3].sessionType, L"P");
    EXPECT_EQ(event.sessions[3].sessionDurationMinutes, 20);
}

TEST(EventConfig, WrittenFileHasItsLayoutAndReadsBack) {
    ServerEventConfig event;
    event.track = L"zolder";
    event.sessions.emplace_back();
    // Floats are written at double precision, so 0.3f shows as 0.30000001192092896 and a zero rain
    // as 0.0. Sessions nest as indented objects, and optional keys such as metaData are absent
    // while at their defaults.
    EXPECT_EQ(toJsonText(event), LR"({
    "track": "zolder",
    "eventType": "E_6h",
    "preRaceWaitingTimeSeconds": 80,
    "postQualySeconds": 10,
    "postRaceSeconds": 15,
    "sessionOverTimeSeconds": 120,
    "ambientTemp": 26,
    "trackTemp": 30,
    "cloudLevel": 0.30000001192092896,
    "rain": 0.0,
    "weatherRandomness": 1,
    "sessions": [
        {
            "hourOfDay": 17,
            "dayOfWeekend": 1,
            "timeMultiplier": 1,
            "sessionType": "P",
            "sessionDurationMinutes": 20
        }
    ],
    "configVersion": 1
})");

    event.metaData = L"league \"A\"";
    event.isFixedConditionQualification = true;
    event.simracerWeatherConditions = true;
    event.configVersion = 0;
    event.sessions[0].sessionType = L"R";
    TempDir dir;
    const std::wstring file = (dir / "event.json").wstring();
    ASSERT_TRUE(event.StructToFile(file, false));
    ServerEventConfig back;
    ASSERT_TRUE(back.FileToStruct(file, false));
    // Comparing the two texts checks every written key in one step. The checks after it cover keys
    // that are written only when changed.
    EXPECT_EQ(toJsonText(back), toJsonText(event));
    EXPECT_EQ(back.metaData, L"league \"A\"");
    EXPECT_TRUE(back.isFixedConditionQualification);
    EXPECT_EQ(back.configVersion, 0);
    const auto text = toJsonText(back);
    EXPECT_LT(text.find(L"\"simracerWeatherConditions\": 1"), text.find(L"\"configVersion\""));
}

// Session types map P to 0, Q to 4 and R to 10. Pre-session time is 3 for P and Q and the
// 120-second pre-race wait for R. The unknown X logs one error on channel 11 and gets type 0 with
// pre-session 10.
TEST(EventConfig, BuildEventEntityConvertsEachSessionType) {
    ServerEventConfig config;
    config.track = L"monza";
    config.preRaceWaitingTimeSeconds = 120;
    config.sessionOverTimeSeconds = 90;
    config.ambientTemp = 21;
    config.trackTemp = 33;
    config.cloudLevel = 0.6f;
    config.rain = 0.1f;
    struct Case {
        const wchar_t* type;
        int hour, day, multiplier, minutes;
        uint8_t wantType;
        int wantPreSession;
    };
    const Case cases[] = {
        {L"P", 9, 1, 2, 30, 0, 3},
        {L"Q", 12, 2, 1, 15, 4, 3},
        {L"R", 14, 3, 0, 45, 10, 120},
        {L"X", 16, 3, 5, 10, 0, 10},  // an event from the lobby is not validated
    };
    for (const auto& c : cases) {
        ServerSessionConfig session;
        session.sessionType = c.type;
        session.hourOfDay = c.hour;
        session.dayOfWeekend = c.day;
        session.timeMultiplier = c.multiplier;
        session.sessionDurationMinutes = c.minutes;
        config.sessions.push_back(session);
    }

    EventEntity event;
    event.trackName = L"old";
    event.carSet.cars.resize(2);
    std::vector<SessionDef> defs(1);  // appended to
    LogCapture log;
    // buildEventEntity overwrites the event: the old track and cars are gone. It appends one
    // SessionDef per session after the one already in defs and mirrors each into
    // event.race.sessions.
    config.buildEventEntity(event, defs);

    EXPECT_EQ(log.count(L"wrong sessionType X"), 1);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].channel, 11);
    EXPECT_TRUE(log.lines()[0].error);

    EXPECT_EQ(event.trackName, L"monza");
    EXPECT_TRUE(event.carSet.cars.empty()) << "a fresh event";
    EXPECT_EQ(event.race.eventType, 255);
    EXPECT_TRUE(event.race.eventRules.isRefuellingAllowedInRace);
    EXPECT_EQ(event.startupWeatherStatus.ambientTemperature, 21.0f);
    EXPECT_EQ(event.startupWeatherStatus.roadTemperature, 33.0f);
    EXPECT_EQ(event.startupWeatherStatus.cloudLevel, 0.6f);
    EXPECT_EQ(event.startupWeatherStatus.rainLevel, 0.1f);

    ASSERT_EQ(defs.size(), 1 + std::size(cases));
    ASSERT_EQ(event.race.sessions.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(toNarrow(c.type));
        // defs began with one entry, so the def built from case i sits at i + 1.
        const SessionDef& def = defs[i + 1];
        EXPECT_EQ(def.sessionType, c.wantType);
        EXPECT_EQ(def.preSessionDuration, c.wantPreSession);
        EXPECT_EQ(def.dateHour, c.hour);
        EXPECT_EQ(def.dateMinute, 0);
        EXPECT_EQ(def.raceDay, c.day);
        EXPECT_EQ(def.timeMultiplier, static_cast<float>(c.multiplier));
        // Minutes become seconds, so 45 minutes gives 2700. Overtime is taken from
        // sessionOverTimeSeconds, 90, for every session.
        EXPECT_EQ(def.sessionDuration, c.minutes * 60);
        EXPECT_EQ(def.overtimeDuration, 90);
        EXPECT_EQ(def.round, 1);
        EXPECT_EQ(def.dynamicTrackMultiplier, 1.0f);
        EXPECT_EQ(event.race.sessions[i].sessionType, def.sessionType);
        EXPECT_EQ(event.race.sessions[i].preSessionDuration, def.preSessionDuration);
    }
    EXPECT_EQ(config.sessions[3].sessionType, L"X") << "the configuration is not changed";
}

// buildEventEntity is called without validate, so the duration is not clamped to 1440. 100000000
// minutes times 60 is 6000000000 seconds, beyond the int range. The stored duration is capped at
// the int maximum rather than wrapping.
TEST(EventConfig, BuildEventEntitySurvivesAnUnvalidatedHugeDuration) {
    ServerEventConfig config;
    ServerSessionConfig session;
    session.sessionDurationMinutes = 100000000;
    config.sessions.push_back(session);
    EventEntity event;
    std::vector<SessionDef> defs;
    config.buildEventEntity(event, defs);
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].sessionDuration, 2147483647);
}
