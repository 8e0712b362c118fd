// The definition of one session of the race weekend, and the end time of
// one phase of the running session. Neither has a packet form: the message
// bodies that carry a SessionDef write its members themselves.
#pragma once

#include <cstdint>

#include "racing/vocab/track_status.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class SessionDef : public WritableRaceStructure {
public:
    SessionDef();
    SessionDef(const SessionDef&) = default;
    SessionDef& operator=(const SessionDef&) = default;
    ~SessionDef() override = default;

    // A missing key logs "Error reading <key>" and reads as 0; a missing
    // "trackStatus" object keeps the seven values, a present one resets them
    // to their defaults before its six keys are read.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t dateHour = 14;       // time of day the session starts
    int32_t dateMinute = 0;
    int32_t raceDay = 0;         // day of the weekend the session runs on, 1 Friday to 3 Sunday
    float timeMultiplier = 1.0f; // how fast the time of day runs, 1 = real time
    int32_t preSessionDuration = 10;  // seconds
    int32_t sessionDuration = 600;    // seconds
    int32_t overtimeDuration = 60;    // seconds
    int32_t round = 1;
    uint8_t sessionType = 0;     // a SessionType value
    // Share of the live track surface carried into this session (0 keeps
    // trackStatus, 1 takes the live values).
    float dynamicTrackMultiplier = 1.0f;
    TrackStatus trackStatus;     // the surface the session starts from
};

class SessionPhaseDescriptor : public WritableRaceStructure {
public:
    SessionPhaseDescriptor() = default;
    SessionPhaseDescriptor(const SessionPhaseDescriptor&) = default;
    SessionPhaseDescriptor& operator=(const SessionPhaseDescriptor&) = default;
    ~SessionPhaseDescriptor() override = default;

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    bool isSet = false;
    double endTimeMS = -1.0;  // server time the phase ends; meaningful only while isSet
};

}  // namespace tqRacing
