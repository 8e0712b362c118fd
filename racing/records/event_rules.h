// The pit-stop, stint and tyre rules of an event. The one rule block that
// lives in a file: the weekend reset reads cfg/eventRules.json into the
// event's rules and writes the active ones to cfg/current/eventRules.txt.
#pragma once

#include <cstdint>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class EventRules : public WritableRaceStructure {
public:
    EventRules() : WritableRaceStructure(L"RaceStructures/Debug/") {}

    // Every key keeps its member when missing or of the wrong type; the
    // booleans are true only for the literal true (a number gives false).
    // mandatoryPitstopCount always ends in 0..99.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t qualifyStandingType = 1;
    int32_t superpoleMaxCar = -1;
    int32_t pitWindowLengthSec = -1;
    // 0 or less means not set, for this and maxTotalDrivingTime.
    int32_t driverStintTimeSec = -1;
    bool isRefuellingAllowedInRace = true;
    bool isRefuellingTimeFixed = false;
    uint16_t maxDriversCount = 1;
    int32_t mandatoryPitstopCount = 0;
    int32_t maxTotalDrivingTime = -1;
    bool isMandatoryPitstopRefuellingRequired = false;
    bool isMandatoryPitstopTyreChangeRequired = false;
    bool isMandatoryPitstopSwapDriverRequired = false;
    int32_t tyreSetCount = 50;
};

}  // namespace tqRacing
