// A driver's profile: the names shown to others, the appearance values the
// client chose and the platform player id by which connections and
// entry-list drivers are matched. It arrives in the handshake, lives in the
// entry list and travels to every client; the server stores and relays the
// names and appearance values without interpreting them.
#pragma once

#include <cstdint>
#include <string>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class DriverInfo : public WritableRaceStructure {
public:
    // The bytes of the fixed fields between shortName and playerID.
    static constexpr uint32_t kFixedPacketBytes = 41;
    // The packet form with every text empty.
    static constexpr std::size_t kMinPacketBytes = 6 + kFixedPacketBytes;

    DriverInfo() : WritableRaceStructure(L"UserInfo/DriverInfo/") {}

    // Every key keeps its member when missing, except playerID, which then
    // becomes empty and logs "Error reading playerID".
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // The AI values are not sent.
    void writeToPacket(UDPPacket& packet) const override;
    // Stops, keeping the remaining members, at the first text that the packet
    // cannot hold with at least one byte after it, or before the fixed fields
    // when fewer than 41 bytes remain.
    void readFromPacket(UDPPacket& packet) override;

    // The names and the player id joined without separators.
    std::wstring getDisplayName() const;

    std::wstring firstName;
    std::wstring secondName;
    std::wstring lastName;
    std::wstring nickName;
    std::wstring shortName;
    uint8_t weight = 82;
    uint16_t nationality = 0;
    uint8_t driverCategory = 0;  // the car's cup category derives from it
    int32_t helmetTemplateKey = 503;
    int32_t helmetBaseColor = 17;
    int32_t helmetDetailColor = 243;
    uint8_t helmetMaterialType = 0;
    int32_t helmetGlassColor = 0;
    float helmetGlassMetallic = 0.0f;
    int32_t glovesTemplateKey = 200;
    int32_t suitTemplateKey = 504;
    int32_t suitDetailColor1 = 243;
    int32_t suitDetailColor2 = 341;
    std::wstring playerID = L"0";  // decimal platform player id; empty matches nobody
    uint8_t aiSkill = 100;
    uint8_t aiAggro = 50;
    uint8_t aiRainSkill = 50;
    uint8_t aiConsistency = 50;
};

}  // namespace tqRacing
