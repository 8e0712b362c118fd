// One driver of a car in timing and results, built from the driver's
// profile when the car joins.
#pragma once

#include <cstdint>
#include <string>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class DriverEntry : public WritableRaceStructure {
public:
    DriverEntry() = default;
    DriverEntry(const DriverEntry&) = default;
    DriverEntry& operator=(const DriverEntry&) = default;

    // Missing keys log "Error reading <key>" and read as empty text.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    std::wstring firstName;
    std::wstring lastName;
    std::wstring shortName;
    std::wstring playerId;       // the platform player id as text
    int32_t driverCategory = 0;  // copied from the profile; never written
    int32_t nationality = 0;     // copied from the profile; never written
};

}  // namespace tqRacing
