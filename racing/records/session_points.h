// The points part of a stored session result: per segment of a session, the
// points of each car, grouped by car group. Nothing in the server awards
// points yet; the stored results carry empty lists.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class CategoryPoints : public WritableRaceStructure {
public:
    CategoryPoints() = default;

    // "carId" logs and reads as 0 when missing; "points" appends.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t carId = -1;
    std::vector<float> points;
};

class SessionPoints : public WritableRaceStructure {
public:
    SessionPoints() = default;

    // Each element of "points" is an object with the group under "g" (0
    // with a log line when missing) and its list under "p", appended to that
    // group's list; elements that are no object are skipped.
    void readFromJson(const JsonValue& value) override;
    // "points" holds one {"g", "p"} object per group, in ascending group order.
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t segment = -1;
    std::map<uint8_t, std::vector<CategoryPoints>> points;  // by car group
};

}  // namespace tqRacing
