// A car's identity and livery: what the client chose in the handshake,
// optionally overwritten by a custom car file of the entry list, and sent to
// every client. The livery values are the client's; the server relays them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class CarInfo : public WritableRaceStructure {
public:
    // The packet form with every text empty.
    static constexpr std::size_t kMinPacketBytes = 61;

    CarInfo() : WritableRaceStructure(L"UserInfo/CarInfo/") {}

    // Custom car files: every missing key (or value of another type) becomes
    // zero or empty text and logs "Error reading <key>".
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    // Reads every field; a short packet yields zeros through the codec's
    // range checks.
    void readFromPacket(UDPPacket& packet) override;

    int32_t carGuid = 0;
    int32_t teamGuid = 0;
    int32_t raceNumber = -1;
    uint8_t raceNumberPadding = 0;
    uint8_t auxLightKey = 0;
    int32_t auxLightColor = -1;
    uint8_t skinTemplateKey = 0;
    int32_t skinColor1Id = -1;
    int32_t skinColor2Id = -1;
    int32_t skinColor3Id = -1;
    int32_t sponsorId = -1;  // travels as its low byte
    uint8_t skinMaterialType1 = 0;
    uint8_t skinMaterialType2 = 0;
    uint8_t skinMaterialType3 = 0;
    int32_t rimColor1Id = -1;
    int32_t rimColor2Id = -1;
    uint8_t rimMaterialType1 = 0;
    uint8_t rimMaterialType2 = 0;
    std::wstring teamName;
    uint16_t nationality = 0;
    std::wstring displayName;
    std::wstring competitorName;
    uint16_t competitorNationality = 0;
    uint8_t teamTemplateKey = 0;
    uint8_t carModelType = 0;  // the car model
    uint8_t cupCategory = 0;
    uint8_t licenseType = 0;
    bool useEnduranceKit = false;
    std::wstring customSkinName;
    uint8_t bannerTemplateKey = 0;
    // Carried by the packet form only.
    bool extraFlag1 = false;
    bool extraFlag2 = false;
};

}  // namespace tqRacing
