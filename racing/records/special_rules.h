// The per-car rules of the event: mandatory pit stops still to serve and
// the maximum driving time per driver.
#pragma once

#include <cstdint>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class SpecialRules : public WritableRaceStructure {
public:
    // maxTotalDrivingTime = m + (m x driversMissing) / driverCount, so a car
    // with fewer drivers than allowed gets proportionally more time per
    // driver. Computed in 64 bits with the division truncating toward zero;
    // a driver count below 1 counts as 1 and a result beyond the int32 range
    // is held at its nearest end. Logs the rules.
    SpecialRules(int32_t car, int32_t pits, int32_t maxDrivingTime, int32_t driversMissing, int32_t driverCount);

    // Missing keys log "Error reading <key>" and read as 0.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t carId;
    int32_t pitCount;             // mandatory stops still to serve; may go below 0
    int32_t maxTotalDrivingTime;  // seconds per driver; 0 or less: no limit
};

}  // namespace tqRacing
