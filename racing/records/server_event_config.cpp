/*
 * Turns the operator's event description into what the server runs. ServerSessionConfig reads one
 * session, clamps it and notes each change against the value as written. ServerEventConfig reads
 * the event with its list of sessions, and validate clamps the weather, the pre-race wait and the
 * randomness. buildEventEntity then copies the result into an EventEntity and into a parallel list
 * of SessionDef records. Session letters are matched by an exact one-character comparison both
 * when checking and when converting.
 */
#include "racing/records/server_event_config.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "racing/vocab/timing_codes.h"
#include "racing/vocab/track_table.h"
#include "racing/records/json_helpers.h"
#include "racing/records/read_notes.h"

namespace tqRacing {

namespace {

// Log channel for the unknown-session-type error in buildEventEntity.
constexpr int kSessionLogChannel = 11;

// The exact one-character comparison of both the check and the conversion.
bool isSessionType(const std::wstring& type, wchar_t letter) { return type.size() == 1 && type[0] == letter; }

// Minutes as seconds. An event from the lobby is converted without a
// validate, so a huge duration saturates instead of overflowing.
int32_t minutesToSeconds(int32_t minutes) {
    // Widening to 64 bits before multiplying keeps the product exact. For example, 40,000,000
    // minutes gives 2,400,000,000 seconds, which clamps to 2,147,483,647.
    const int64_t seconds = int64_t{minutes} * 60;
    return static_cast<int32_t>(std::clamp<int64_t>(seconds, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// The enum value becomes the byte stored in SessionDef::sessionType.
uint8_t typeCode(SessionType type) { return static_cast<uint8_t>(type); }

}  // namespace

// --- ServerSessionConfig ---------------------------------------------------

void ServerSessionConfig::readFromJson(const JsonValue& value) {
    tryReadJsonInt(value, L"hourOfDay", hourOfDay);
    tryReadJsonInt(value, L"dayOfWeekend", dayOfWeekend);
    tryReadJsonInt(value, L"timeMultiplier", timeMultiplier);
    tryReadJsonString(value, L"sessionType", sessionType);
    tryReadJsonInt(value, L"sessionDurationMinutes", sessionDurationMinutes);
    // This copy, taken before validate, lets each note receive both the written value and the
    // clamped one. For example, an hourOfDay of 25 becomes 23, and its note is given 25 together
    // with the range 0..23.
    const ServerSessionConfig asWritten = *this;
    validate();
    noteJsonClamp(value, L"hourOfDay", asWritten.hourOfDay, hourOfDay, 0, 23);
    noteJsonClamp(value, L"dayOfWeekend", asWritten.dayOfWeekend, dayOfWeekend, 1, 3);
    noteJsonClamp(value, L"timeMultiplier", asWritten.timeMultiplier, timeMultiplier, 0, 24);
    noteJsonClamp(value, L"sessionDurationMinutes", asWritten.sessionDurationMinutes, sessionDurationMinutes, 1, 1440);
    // The type note is made only when validate replaced the string, for example "Race" becoming
    // "P".
    if (sessionType != asWritten.sessionType)
        noteJsonReplaced(value, L"sessionType", noteText(asWritten.sessionType), noteText(sessionType),
                         L"\"P\", \"Q\" or \"R\"");
}

// All five keys are always written, so a saved session is complete.
void ServerSessionConfig::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"hourOfDay", hourOfDay);
    writeJsonInt(writer, L"dayOfWeekend", dayOfWeekend);
    writeJsonInt(writer, L"timeMultiplier", timeMultiplier);
    writeJsonString(writer, L"sessionType", sessionType);
    writeJsonInt(writer, L"sessionDurationMinutes", sessionDurationMinutes);
    writer.EndObject();
}

void ServerSessionConfig::validate() {
    hourOfDay = std::clamp(hourOfDay, 0, 23);
    dayOfWeekend = std::clamp(dayOfWeekend, 1, 3);
    timeMultiplier = std::clamp(timeMultiplier, 0, 24);
    // The check is case-sensitive and length-exact, so "p" or "PR" also fall back to "P".
    if (!isSessionType(sessionType, L'P') && !isSessionType(sessionType, L'Q') && !isSessionType(sessionType, L'R')) {
        // A host's file says so through its notes, naming the file and session.
        if (!ReadNotes::current())
            logErrorChannel(kRecordLogChannel, L"Bad sessionType %s, resetting to P", sessionType.c_str());
        sessionType = L"P";
    }
    // The duration runs from 1 minute to 1440 minutes, that is, at most 24 hours.
    sessionDurationMinutes = std::clamp(sessionDurationMinutes, 1, 1440);
}

// --- ServerEventConfig -----------------------------------------------------

void ServerEventConfig::readFromJson(const JsonValue& value) {
    tryReadJsonString(value, L"track", track);
    // Normalization runs even when the key is missing, so the default or earlier track name is
    // passed through normalizeTrackName as well.
    track = normalizeTrackName(track);
    tryReadJsonString(value, L"metaData", metaData);
    tryReadJsonString(value, L"eventType", eventType);
    tryReadJsonInt(value, L"preRaceWaitingTimeSeconds", preRaceWaitingTimeSeconds);
    tryReadJsonInt(value, L"sessionOverTimeSeconds", sessionOverTimeSeconds);
    tryReadJsonInt(value, L"postQualySeconds", postQualySeconds);
    tryReadJsonInt(value, L"postRaceSeconds", postRaceSeconds);
    tryReadJsonInt(value, L"ambientTemp", ambientTemp);
    tryReadJsonInt(value, L"trackTemp", trackTemp);
    tryReadJsonFloat(value, L"cloudLevel", cloudLevel);
    tryReadJsonFloat(value, L"rain", rain);
    tryReadJsonInt(value, L"weatherRandomness", weatherRandomness);
    isFixedConditionQualification = getJsonBoolOr(value, L"isFixedConditionQualification", isFixedConditionQualification);
    simracerWeatherConditions = getJsonBoolOr(value, L"simracerWeatherConditions", simracerWeatherConditions);
    readJsonList(value, L"sessions", sessions);
    tryReadJsonInt(value, L"configVersion", configVersion);
}

// metaData is written only when it is non-empty, and the two condition flags only when they are
// set, as 1. Every other key is always written.
void ServerEventConfig::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonString(writer, L"track", track);
    if (!metaData.empty()) writeJsonString(writer, L"metaData", metaData);
    writeJsonString(writer, L"eventType", eventType);
    writeJsonInt(writer, L"preRaceWaitingTimeSeconds", preRaceWaitingTimeSeconds);
    writeJsonInt(writer, L"postQualySeconds", postQualySeconds);
    writeJsonInt(writer, L"postRaceSeconds", postRaceSeconds);
    writeJsonInt(writer, L"sessionOverTimeSeconds", sessionOverTimeSeconds);
    writeJsonInt(writer, L"ambientTemp", ambientTemp);
    writeJsonInt(writer, L"trackTemp", trackTemp);
    writeJsonFloat(writer, L"cloudLevel", cloudLevel);
    writeJsonFloat(writer, L"rain", rain);
    writeJsonInt(writer, L"weatherRandomness", weatherRandomness);
    writeJsonList(writer, L"sessions", sessions);
    if (isFixedConditionQualification) writeJsonInt(writer, L"isFixedConditionQualification", 1);
    if (simracerWeatherConditions) writeJsonInt(writer, L"simracerWeatherConditions", 1);
    writeJsonInt(writer, L"configVersion", configVersion);
    writer.EndObject();
}

void ServerEventConfig::validate(bool isPublicServer) {
    // The temperatures and weather are clamped without a log line. For example, an ambientTemp of
    // 50 becomes 45 and a rain of 1.5 becomes 1.0.
    ambientTemp = std::clamp(ambientTemp, 12, 45);
    trackTemp = std::clamp(trackTemp, 10, 70);
    cloudLevel = std::clamp(cloudLevel, 0.0f, 1.0f);
    rain = std::clamp(rain, 0.0f, 1.0f);

    // configured holds the value as read for the log line. For example, a public server set to 30
    // logs the message and runs with 80, while a private server set to 30 keeps it.
    const int32_t configured = preRaceWaitingTimeSeconds;
    if (isPublicServer) {
        if (configured < 80) {
            logError(L"preRaceWaitingTimeSeconds (%d) has been set to 80s, %d seconds are too low for public Multiplayer",
                     configured, configured);
            preRaceWaitingTimeSeconds = 80;
        }
    } else if (configured < 5) {
        logError(L"preRaceWaitingTimeSeconds (%d) has been set to 5s, %d seconds are too low even for private servers",
                 configured, configured);
        preRaceWaitingTimeSeconds = 5;
    }

    // Values above 10 are logged and capped; negative values are set to 0 without a line.
    if (weatherRandomness > 10) {
        logError(L"weatherRandomness was set to 10; value range is 0 (off) to 10 (*very*volatile weather), suggested "
                 L"values are 1 or 2 for realistic and credible situations");
        weatherRandomness = 10;
    } else if (weatherRandomness < 0) {
        weatherRandomness = 0;
    }

    // An empty list gets one default session (practice, hour 17, day 1, 20 minutes) and returns
    // early. That session already lies within every clamp, so skipping the loop loses nothing.
    if (sessions.empty()) {
        sessions.emplace_back();
        return;
    }
    for (auto& session : sessions) session.validate();
}

void ServerEventConfig::buildEventEntity(EventEntity& event, std::vector<SessionDef>& sessionDefs) const {
    // Starting from a fresh EventEntity means repeated calls do not pile sessions into the race.
    // sessionDefs, however, is only appended to.
    event = EventEntity();
    event.trackName = track;
    // The race's event type is fixed here; it is not taken from the eventType string.
    event.race.eventType = 255;
    event.race.eventRules.isRefuellingAllowedInRace = true;
    // The integer temperatures become floats, while rain and cloudLevel are copied as they are.
    event.startupWeatherStatus.ambientTemperature = static_cast<float>(ambientTemp);
    event.startupWeatherStatus.roadTemperature = static_cast<float>(trackTemp);
    event.startupWeatherStatus.rainLevel = rain;
    event.startupWeatherStatus.cloudLevel = cloudLevel;

    for (const auto& session : sessions) {
        SessionDef def;
        def.dateHour = session.hourOfDay;
        // Every session starts on the hour.
        def.dateMinute = 0;
        def.raceDay = session.dayOfWeekend;
        def.timeMultiplier = static_cast<float>(session.timeMultiplier);
        // For example, 20 minutes becomes 1200 seconds; huge values saturate instead of wrapping.
        def.sessionDuration = minutesToSeconds(session.sessionDurationMinutes);
        // Every session shares the event's single overtime value.
        def.overtimeDuration = sessionOverTimeSeconds;
        if (isSessionType(session.sessionType, L'P')) {
            def.sessionType = typeCode(SessionType::Practice);
            // Practice and qualifying get a fixed lead-in of 3. Only the race uses
            // preRaceWaitingTimeSeconds, which defaults to 80.
            def.preSessionDuration = 3;
        } else if (isSessionType(session.sessionType, L'Q')) {
            def.sessionType = typeCode(SessionType::Qualifying);
            def.preSessionDuration = 3;
        } else if (isSessionType(session.sessionType, L'R')) {
            def.sessionType = typeCode(SessionType::Race);
            def.preSessionDuration = preRaceWaitingTimeSeconds;
        } else {
            // An unknown letter is only logged. The def is still appended, with sessionType and
            // preSessionDuration as SessionDef's defaults leave them.
            logErrorChannel(kSessionLogChannel, L"wrong sessionType %s", session.sessionType.c_str());
        }
        // The same def goes into both lists, so their indices line up session by session.
        sessionDefs.push_back(def);
        event.race.sessions.push_back(def);
    }
}

}  // namespace tqRacing
