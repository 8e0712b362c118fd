// The race weekend as the operator describes it in cfg/event.json: the
// track, the waiting and overtime times, the start weather, the weather
// variability and the sessions. validate clamps it into the ranges the
// server can run; buildEventEntity turns it into the event that clients
// receive and the session definitions that the session manager walks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/event_entity.h"
#include "racing/records/session_def.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class ServerSessionConfig : public WritableRaceStructure {
public:
    ServerSessionConfig() : WritableRaceStructure(L"ServerSessionConfig /") {}

    // Reads the five keys (each keeps its member when missing), then validates.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // Clamps hour, day, multiplier and duration silently; a session type
    // other than "P", "Q" or "R" is logged and becomes "P".
    void validate();

    int32_t hourOfDay = 17;
    int32_t dayOfWeekend = 1;
    int32_t timeMultiplier = 1;
    std::wstring sessionType = L"P";
    int32_t sessionDurationMinutes = 20;
};

class ServerEventConfig : public WritableRaceStructure {
public:
    ServerEventConfig() : WritableRaceStructure(L"ServerEventConfig/") {}

    // The track key passes through normalizeTrackName; sessions are appended.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // Clamps the weather and times (the pre-race time with a log line, at
    // least 80 s on a public server and 5 s otherwise), validates every
    // session, and adds the default practice when there is none.
    void validate(bool isPublicServer);

    // Replaces event with the event of this configuration and appends one
    // session definition per session to sessionDefs and to the event's race.
    void buildEventEntity(EventEntity& event, std::vector<SessionDef>& sessionDefs) const;

    std::wstring track = L"monza";
    std::wstring metaData;
    std::wstring eventType = L"E_6h";
    int32_t preRaceWaitingTimeSeconds = 80;
    int32_t sessionOverTimeSeconds = 120;
    int32_t postQualySeconds = 10;
    int32_t postRaceSeconds = 15;
    int32_t ambientTemp = 26;  // degrees Celsius
    int32_t trackTemp = 30;    // degrees Celsius
    float cloudLevel = 0.3f;
    float rain = 0.0f;
    int32_t weatherRandomness = 1;  // 0 static to 10
    std::vector<ServerSessionConfig> sessions;
    bool isFixedConditionQualification = false;
    bool simracerWeatherConditions = false;
    int32_t configVersion = 1;  // 0 or less asks the start-up to write the file back
};

}  // namespace tqRacing
