// One car of the weekend in timing and results: its identity from the car's
// profile, its class, team, drivers and current balance of performance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/driver_entry.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class CarEntry : public WritableRaceStructure {
public:
    CarEntry() = default;
    CarEntry(const CarEntry&) = default;
    CarEntry& operator=(const CarEntry&) = default;

    // Missing keys log "Error reading <key>" and read as 0 or empty text,
    // except "ballastKg" and "restrictor", which keep their values silently.
    void readFromJson(const JsonValue& value) override;
    // "ballastKg" and "restrictor" only when they are not 0.
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // The leaderboard's change test: the drivers' first names in order, race
    // number, car and team guids, ballast and restrictor. Car id, model, cup
    // category, team name and the other driver fields are not compared.
    bool operator==(const CarEntry& other) const;

    int32_t carId = -1;
    int32_t raceNumber = -1;
    int32_t carModel = -1;
    uint8_t cupCategory = 4;      // 0 overall, 1 pro-am, 2 am, 3 silver, 4 national
    std::wstring carGroup;        // the car's class, "GT3" and the like
    std::wstring teamName;
    std::vector<DriverEntry> drivers;
    int32_t nationality = 0;
    int32_t carGuid = -1;
    int32_t teamGuid = -1;
    bool isConnected = true;      // the car is on the server now; never written
    int32_t ballastKg = 0;
    float restrictor = 0.0f;
};

}  // namespace tqRacing
