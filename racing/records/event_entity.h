// One event of the race weekend as every client receives it: the track, its
// circuit values, the graphics limits, the car set, the race part (event
// type, rules, sessions) and the start weather. The server fills it in code
// from the event configuration; its car set stays empty and its sessions
// travel as a count only, their bodies going beside the season in the
// welcome data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/car_info.h"
#include "racing/records/driver_info.h"
#include "racing/records/event_rules.h"
#include "racing/records/rule_records.h"
#include "racing/records/session_def.h"
#include "racing/records/weather_records.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

// Every key uses the zero rule; "enabled" is true only for the literal true.
class CircuitEntity : public WritableRaceStructure {
public:
    static constexpr std::size_t kPacketBytes = 19;

    CircuitEntity() = default;

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    bool enabled = true;
    uint8_t pitNumber = 32;
    uint8_t sectorCount = 3;
    float formationTriggerNormalizedRangeStart = 0.0f;
    float greenFlagTriggerNormalizedRangeStart = 0.0f;
    float greenFlagTriggerNormalizedRangeEnd = 0.0f;
    float baseGrip = 1.0f;
};

class DriverEntity : public WritableRaceStructure {
public:
    DriverEntity() : WritableRaceStructure(L"RaceStructures/DriverEntity/") {}

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // Exactly the DriverInfo form.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    DriverInfo info;
};

class CarEntity : public WritableRaceStructure {
public:
    CarEntity() = default;

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // The CarInfo form, a uint16 driver count, each driver's form.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    CarInfo info;
    std::vector<DriverEntity> drivers;
};

class CarSet : public WritableRaceStructure {
public:
    CarSet() : WritableRaceStructure(L"RaceStructures/CarSet/") {}

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // A uint16 car count, then each car.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    std::vector<CarEntity> cars;
};

class RaceEntity : public WritableRaceStructure {
public:
    RaceEntity() : WritableRaceStructure(L"RaceStructures/Races/") {}

    // A missing "eventType" gives 0 with "Error reading eventType".
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // The event type, the rules, and a uint16 session count with no session
    // bytes after it; the reader appends that many default sessions.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t eventType = 1;
    EventRules eventRules;
    std::vector<SessionDef> sessions;
};

class EventEntity : public WritableRaceStructure {
public:
    EventEntity() : WritableRaceStructure(L"RaceStructures/Events/") {}

    // A missing nested record logs "Error reading <key>" and keeps its
    // values; a missing "trackName" gives empty text.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // A track name over 254 units travels cut to 254, with the codec's error.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    std::wstring trackName;
    CircuitEntity circuit;
    GraphicsRules graphics;
    CarSet carSet;
    RaceEntity race;
    WeatherStatus startupWeatherStatus;
    WeatherData startupWeatherData;
};

}  // namespace tqRacing
