// An optional time value inside other records (the start of a driver stint,
// for one): a set flag and the time, -1.0 while not set.
#pragma once

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class TimestampStruct : public WritableRaceStructure {
public:
    TimestampStruct() = default;

    // "isSet" is true only for the literal true; both keys use the zero rule.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // The flag, then the time only when set (1 or 9 bytes).
    void writeToPacket(UDPPacket& packet) const override;
    // A form that is not set gives the value -1.0.
    void readFromPacket(UDPPacket& packet) override;

    bool isSet = false;
    double value = -1.0;
};

}  // namespace tqRacing
