// The balance-of-performance file (bop.json): extra ballast and restrictor
// by track and car model, added to every matching car at admission. Read
// only; the system never writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class ServerAdditionalBoPEntry : public WritableRaceStructure {
public:
    ServerAdditionalBoPEntry() = default;

    // A missing "track" is empty text with "Error reading track"; a missing
    // "carModel" means 9 and a missing "restrictor" 0; ballast ends in
    // -40..40 and the restrictor in 0..0.2.
    void readFromJson(const JsonValue& value) override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    std::wstring track;  // normalized track key
    uint8_t carModel = 9;
    // The line named a car model outside 0 to 255: it applies to no car
    // and is dropped from the list (never kept, written or sent).
    bool noCarModel = false;
    int32_t ballastKg = 0;
    float restrictor = 0.0f;  // fraction
};

class ServerAdditionalBoP : public WritableRaceStructure {
public:
    ServerAdditionalBoP() = default;

    // Appends the lines of "entries"; a missing list logs "Error reading entries".
    // A line whose car model is no car model is dropped, with a note.
    void readFromJson(const JsonValue& value) override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    std::vector<ServerAdditionalBoPEntry> entries;
};

}  // namespace tqRacing
