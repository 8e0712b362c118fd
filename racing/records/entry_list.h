// The entry list (cfg/entrylist.json): the pre-registered cars, each with
// its drivers, an optional custom car file and its handicap. The file keeps
// grid positions 1-based and the restrictor as a whole percentage; the
// members hold a 0-based grid slot and a fraction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/driver_info.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class ServerEntryListItem : public WritableRaceStructure {
public:
    ServerEntryListItem() : WritableRaceStructure(L"ServerEntryListItem/") {}

    // Reads nothing but "drivers" (logging "Error reading drivers") unless
    // "drivers" is an array.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    std::vector<DriverInfo> drivers;
    std::wstring customCar;  // a CarInfo file in the cars folder beside the entry list
    int32_t raceNumber = -1;  // 1..999 is used
    int32_t defaultGridPosition = -1;  // 0-based grid slot, negative for none
    int32_t forcedCarModel = -1;
    bool overrideDriverInfo = false;
    bool isServerAdmin = false;
    bool overrideCarModelForCustomCar = true;
    int32_t ballastKg = 0;
    float restrictor = 0.0f;  // fraction, 0.15 for 15 percent
    int32_t configVersion = 1;
    // The item's index in the entry list; no JSON key.
    int32_t entryListId = -1;
};

class ServerEntryList : public WritableRaceStructure {
public:
    ServerEntryList() : WritableRaceStructure(L"ServerEntryList/") {}

    // Reads nothing else (logging "Error reading entries") unless "entries"
    // is an array; entries are appended to those already held.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    std::vector<ServerEntryListItem> entries;
    int32_t configVersion = 1;  // 0 or less asks the start-up to write the file back
    bool forceEntryList = false;  // only drivers of the list are admitted
};

}  // namespace tqRacing
