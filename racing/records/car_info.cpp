/*
 * Converts a car's identity and livery between three forms: the custom car JSON file, JSON output,
 * and the packet that carries it to clients. readFromJson sends every key through the readZero
 * helpers, and writeToJson writes the same keys in the same order, so a written file reads back
 * into the same members. The packet form puts the fields in its own order, adds extraFlag1 and
 * extraFlag2, and frames the whole record with a canary at each end. writeToPacket and
 * readFromPacket must stay in step field by field and type by type, or every later field is read
 * from the wrong bytes.
 */
#include "racing/records/car_info.h"

#include "core/udp_packet.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

namespace {

// The zero rule for a member of any integer width.
template <class T>
void readZero(const JsonValue& value, const wchar_t* key, T& member) {
    // The value is cast to the member's width with no range check, so a file value of 300 in a
    // uint8_t member becomes 44, and -1 becomes 255.
    member = static_cast<T>(getJsonInt(value, key));
}

// A plain overload for text members. It is preferred over the template when T would be
// std::wstring, so text goes through getJsonString and not getJsonInt.
void readZero(const JsonValue& value, const wchar_t* key, std::wstring& member) {
    member = getJsonString(value, key, true);
}

}  // namespace

// Keys follow the order of writeToJson. extraFlag1 and extraFlag2 are not read here and keep their
// current values.
void CarInfo::readFromJson(const JsonValue& value) {
    readZero(value, L"carGuid", carGuid);
    readZero(value, L"teamGuid", teamGuid);
    readZero(value, L"raceNumber", raceNumber);
    readZero(value, L"raceNumberPadding", raceNumberPadding);
    readZero(value, L"auxLightKey", auxLightKey);
    readZero(value, L"auxLightColor", auxLightColor);
    readZero(value, L"skinTemplateKey", skinTemplateKey);
    readZero(value, L"skinColor1Id", skinColor1Id);
    readZero(value, L"skinColor2Id", skinColor2Id);
    readZero(value, L"skinColor3Id", skinColor3Id);
    readZero(value, L"sponsorId", sponsorId);
    readZero(value, L"skinMaterialType1", skinMaterialType1);
    readZero(value, L"skinMaterialType2", skinMaterialType2);
    readZero(value, L"skinMaterialType3", skinMaterialType3);
    readZero(value, L"rimColor1Id", rimColor1Id);
    readZero(value, L"rimColor2Id", rimColor2Id);
    readZero(value, L"rimMaterialType1", rimMaterialType1);
    readZero(value, L"rimMaterialType2", rimMaterialType2);
    readZero(value, L"teamName", teamName);
    readZero(value, L"nationality", nationality);
    readZero(value, L"displayName", displayName);
    readZero(value, L"competitorName", competitorName);
    readZero(value, L"competitorNationality", competitorNationality);
    readZero(value, L"teamTemplateKey", teamTemplateKey);
    readZero(value, L"carModelType", carModelType);
    readZero(value, L"cupCategory", cupCategory);
    readZero(value, L"licenseType", licenseType);
    // Any nonzero number reads as true, so both 2 and -1 give true.
    useEnduranceKit = getJsonInt(value, L"useEnduranceKit") != 0;
    readZero(value, L"customSkinName", customSkinName);
    readZero(value, L"bannerTemplateKey", bannerTemplateKey);
}

// Signed ids go through writeJsonInt so that their -1 defaults stay -1. The uint8_t and uint16_t
// members go through writeJsonUint. The packet-only flags are not written.
void CarInfo::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"carGuid", carGuid);
    writeJsonInt(writer, L"teamGuid", teamGuid);
    writeJsonInt(writer, L"raceNumber", raceNumber);
    writeJsonUint(writer, L"raceNumberPadding", raceNumberPadding);
    writeJsonUint(writer, L"auxLightKey", auxLightKey);
    writeJsonInt(writer, L"auxLightColor", auxLightColor);
    writeJsonUint(writer, L"skinTemplateKey", skinTemplateKey);
    writeJsonInt(writer, L"skinColor1Id", skinColor1Id);
    writeJsonInt(writer, L"skinColor2Id", skinColor2Id);
    writeJsonInt(writer, L"skinColor3Id", skinColor3Id);
    // The file keeps the full int32_t, while the packet form sends only the low byte.
    writeJsonInt(writer, L"sponsorId", sponsorId);
    writeJsonUint(writer, L"skinMaterialType1", skinMaterialType1);
    writeJsonUint(writer, L"skinMaterialType2", skinMaterialType2);
    writeJsonUint(writer, L"skinMaterialType3", skinMaterialType3);
    writeJsonInt(writer, L"rimColor1Id", rimColor1Id);
    writeJsonInt(writer, L"rimColor2Id", rimColor2Id);
    writeJsonUint(writer, L"rimMaterialType1", rimMaterialType1);
    writeJsonUint(writer, L"rimMaterialType2", rimMaterialType2);
    writeJsonString(writer, L"teamName", teamName);
    writeJsonUint(writer, L"nationality", nationality);
    writeJsonString(writer, L"displayName", displayName);
    writeJsonString(writer, L"competitorName", competitorName);
    writeJsonUint(writer, L"competitorNationality", competitorNationality);
    writeJsonUint(writer, L"teamTemplateKey", teamTemplateKey);
    writeJsonUint(writer, L"carModelType", carModelType);
    writeJsonUint(writer, L"cupCategory", cupCategory);
    writeJsonUint(writer, L"licenseType", licenseType);
    writeJsonFlag(writer, L"useEnduranceKit", useEnduranceKit);
    writeJsonString(writer, L"customSkinName", customSkinName);
    writeJsonUint(writer, L"bannerTemplateKey", bannerTemplateKey);
    writer.EndObject();
}

// The field order differs from the JSON order. customSkinName and bannerTemplateKey come right
// after the rim values, and the two extra flags come last.
void CarInfo::writeToPacket(UDPPacket& packet) const {
    packet.writeCanary(1);
    packet.write<int32_t>(carGuid);
    packet.write<int32_t>(teamGuid);
    packet.write<int32_t>(raceNumber);
    packet.write<uint8_t>(raceNumberPadding);
    packet.write<uint8_t>(auxLightKey);
    packet.write<int32_t>(auxLightColor);
    packet.write<uint8_t>(skinTemplateKey);
    packet.write<int32_t>(skinColor1Id);
    packet.write<int32_t>(skinColor2Id);
    packet.write<int32_t>(skinColor3Id);
    // Only the low byte travels, so the default -1 is sent as 255. readFromPacket stores it back
    // as 255, not -1.
    packet.write<uint8_t>(static_cast<uint8_t>(sponsorId));
    packet.write<uint8_t>(skinMaterialType1);
    packet.write<uint8_t>(skinMaterialType2);
    packet.write<uint8_t>(skinMaterialType3);
    packet.write<int32_t>(rimColor1Id);
    packet.write<int32_t>(rimColor2Id);
    packet.write<uint8_t>(rimMaterialType1);
    packet.write<uint8_t>(rimMaterialType2);
    // This is the packet's first text. Its position must match readFromPacket, which reads it
    // right after rimMaterialType2.
    packet.writeString(customSkinName);
    packet.write<uint8_t>(bannerTemplateKey);
    packet.writeString(teamName);
    // Nationalities take two bytes in the packet, unlike the one-byte keys around them.
    packet.write<uint16_t>(nationality);
    packet.writeString(displayName);
    packet.writeString(competitorName);
    packet.write<uint16_t>(competitorNationality);
    packet.write<uint8_t>(teamTemplateKey);
    packet.write<uint8_t>(carModelType);
    packet.write<uint8_t>(cupCategory);
    packet.write<uint8_t>(licenseType);
    // A bool goes out here, and readFromPacket reads it back as a uint8_t, treating any nonzero
    // byte as true.
    packet.write<bool>(useEnduranceKit);
    packet.write<bool>(extraFlag1);
    packet.write<bool>(extraFlag2);
    packet.writeCanary(1);
}

// Reads the fields in exactly the order writeToPacket writes them. The canary labels name the
// start or the end, so a mismatch shows which edge of the record was wrong.
void CarInfo::readFromPacket(UDPPacket& packet) {
    packet.readCanary(L"CarInfo::readFromPacket start", 1);
    carGuid = packet.read<int32_t>();
    teamGuid = packet.read<int32_t>();
    raceNumber = packet.read<int32_t>();
    raceNumberPadding = packet.read<uint8_t>();
    auxLightKey = packet.read<uint8_t>();
    auxLightColor = packet.read<int32_t>();
    skinTemplateKey = packet.read<uint8_t>();
    skinColor1Id = packet.read<int32_t>();
    skinColor2Id = packet.read<int32_t>();
    skinColor3Id = packet.read<int32_t>();
    // Only a byte arrives, so sponsorId ends up between 0 and 255 after a packet read.
    sponsorId = packet.read<uint8_t>();
    skinMaterialType1 = packet.read<uint8_t>();
    skinMaterialType2 = packet.read<uint8_t>();
    skinMaterialType3 = packet.read<uint8_t>();
    rimColor1Id = packet.read<int32_t>();
    rimColor2Id = packet.read<int32_t>();
    rimMaterialType1 = packet.read<uint8_t>();
    rimMaterialType2 = packet.read<uint8_t>();
    customSkinName = packet.readString();
    bannerTemplateKey = packet.read<uint8_t>();
    teamName = packet.readString();
    nationality = packet.read<uint16_t>();
    displayName = packet.readString();
    competitorName = packet.readString();
    competitorNationality = packet.read<uint16_t>();
    teamTemplateKey = packet.read<uint8_t>();
    carModelType = packet.read<uint8_t>();
    cupCategory = packet.read<uint8_t>();
    licenseType = packet.read<uint8_t>();
    // The flags are read as bytes, so any nonzero byte is true.
    useEnduranceKit = packet.read<uint8_t>() != 0;
    extraFlag1 = packet.read<uint8_t>() != 0;
    extraFlag2 = packet.read<uint8_t>() != 0;
    packet.readCanary(L"CarInfo::readFromPacket end", 1);
}

}  // namespace tqRacing
