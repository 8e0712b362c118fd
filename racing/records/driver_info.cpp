/*
 * Converts a driver profile between JSON and packet form and joins its names into one text.
 * Reading JSON keeps the current value for each missing key except playerID. Writing JSON leaves
 * out empty secondName and nickName, and leaves out weight and nationality when they equal the
 * defaults, so reading the file into a fresh profile gives the same values back. The packet form
 * is framed by canaries, leaves out the AI values, and its reader stops early on a short packet,
 * keeping every member it has not reached.
 */
#include "racing/records/driver_info.h"

#include "core/udp_packet.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

void DriverInfo::readFromJson(const JsonValue& value) {
    tryReadJsonString(value, L"firstName", firstName);
    tryReadJsonString(value, L"secondName", secondName);
    tryReadJsonString(value, L"lastName", lastName);
    tryReadJsonString(value, L"nickName", nickName);
    tryReadJsonString(value, L"shortName", shortName);
    tryReadJsonInt(value, L"weight", weight);
    tryReadJsonInt(value, L"nationality", nationality);
    tryReadJsonInt(value, L"driverCategory", driverCategory);
    tryReadJsonInt(value, L"helmetTemplateKey", helmetTemplateKey);
    tryReadJsonInt(value, L"helmetBaseColor", helmetBaseColor);
    tryReadJsonInt(value, L"helmetDetailColor", helmetDetailColor);
    tryReadJsonInt(value, L"helmetMaterialType", helmetMaterialType);
    tryReadJsonInt(value, L"helmetGlassColor", helmetGlassColor);
    tryReadJsonFloat(value, L"helmetGlassMetallic", helmetGlassMetallic);
    tryReadJsonInt(value, L"glovesTemplateKey", glovesTemplateKey);
    tryReadJsonInt(value, L"suitTemplateKey", suitTemplateKey);
    tryReadJsonInt(value, L"suitDetailColor1", suitDetailColor1);
    tryReadJsonInt(value, L"suitDetailColor2", suitDetailColor2);
    // Unlike the tryRead calls around it, this call always assigns, so a missing key replaces the
    // default "0".
    playerID = getJsonString(value, L"playerID", true);
    tryReadJsonInt(value, L"aiSkill", aiSkill);
    tryReadJsonInt(value, L"aiAggro", aiAggro);
    tryReadJsonInt(value, L"aiRainSkill", aiRainSkill);
    tryReadJsonInt(value, L"aiConsistency", aiConsistency);
}

void DriverInfo::writeToJson(JsonWriter& writer) const {
    // A default-built profile supplies the values to compare with. Changing a default in the
    // header therefore changes which values get left out.
    const DriverInfo defaults;
    writer.StartObject();
    writeJsonString(writer, L"firstName", firstName);
    // Leaving out an empty name is enough, because a fresh profile already holds empty text there
    // and a missing key keeps it.
    if (!secondName.empty()) writeJsonString(writer, L"secondName", secondName);
    writeJsonString(writer, L"lastName", lastName);
    if (!nickName.empty()) writeJsonString(writer, L"nickName", nickName);
    writeJsonString(writer, L"shortName", shortName);
    // For example, the default weight of 82 is not written, and reading the file into a fresh
    // profile gives 82 again.
    if (weight != defaults.weight) writeJsonUint(writer, L"weight", weight);
    if (nationality != defaults.nationality) writeJsonUint(writer, L"nationality", nationality);
    writeJsonUint(writer, L"driverCategory", driverCategory);
    writeJsonInt(writer, L"helmetTemplateKey", helmetTemplateKey);
    writeJsonInt(writer, L"helmetBaseColor", helmetBaseColor);
    writeJsonInt(writer, L"helmetDetailColor", helmetDetailColor);
    writeJsonUint(writer, L"helmetMaterialType", helmetMaterialType);
    writeJsonInt(writer, L"helmetGlassColor", helmetGlassColor);
    writeJsonFloat(writer, L"helmetGlassMetallic", helmetGlassMetallic);
    writeJsonInt(writer, L"glovesTemplateKey", glovesTemplateKey);
    writeJsonInt(writer, L"suitTemplateKey", suitTemplateKey);
    writeJsonInt(writer, L"suitDetailColor1", suitDetailColor1);
    writeJsonInt(writer, L"suitDetailColor2", suitDetailColor2);
    writeJsonString(writer, L"playerID", playerID);
    writeJsonUint(writer, L"aiSkill", aiSkill);
    writeJsonUint(writer, L"aiAggro", aiAggro);
    writeJsonUint(writer, L"aiRainSkill", aiRainSkill);
    writeJsonUint(writer, L"aiConsistency", aiConsistency);
    writer.EndObject();
}

// The order is the five names, 41 bytes of fixed fields, then playerID. readFromPacket checks for
// those fixed fields as one block.
void DriverInfo::writeToPacket(UDPPacket& packet) const {
    packet.writeCanary(1);
    packet.writeString(firstName);
    packet.writeString(secondName);
    packet.writeString(lastName);
    packet.writeString(nickName);
    packet.writeString(shortName);
    packet.write<uint8_t>(weight);
    packet.write<uint16_t>(nationality);
    packet.write<uint8_t>(driverCategory);
    packet.write<int32_t>(helmetTemplateKey);
    packet.write<int32_t>(helmetBaseColor);
    packet.write<int32_t>(helmetDetailColor);
    packet.write<uint8_t>(helmetMaterialType);
    packet.write<int32_t>(helmetGlassColor);
    packet.write<float>(helmetGlassMetallic);
    packet.write<int32_t>(glovesTemplateKey);
    packet.write<int32_t>(suitTemplateKey);
    packet.write<int32_t>(suitDetailColor1);
    packet.write<int32_t>(suitDetailColor2);
    packet.writeString(playerID);
    packet.writeCanary(1);
}

void DriverInfo::readFromPacket(UDPPacket& packet) {
    packet.readCanary(L"DriverInfo::readFromPacket start", 1);
    // The names are read in packet order through pointers. An early return skips the end canary
    // and leaves the names not yet reached, and everything after them, unchanged.
    for (std::wstring* name : {&firstName, &secondName, &lastName, &nickName, &shortName}) {
        if (!packet.canReadString()) return;
        *name = packet.readString();
    }
    // kFixedPacketBytes is 41: weight 1 + nationality 2 + driverCategory 1 + three helmet ints 12
    // + material 1 + glass color 4 + metallic float 4 + four glove and suit ints 16. Checking once
    // lets the reads below skip per-field checks.
    if (!packet.hasBytes(kFixedPacketBytes)) return;
    weight = packet.read<uint8_t>();
    nationality = packet.read<uint16_t>();
    driverCategory = packet.read<uint8_t>();
    helmetTemplateKey = packet.read<int32_t>();
    helmetBaseColor = packet.read<int32_t>();
    helmetDetailColor = packet.read<int32_t>();
    helmetMaterialType = packet.read<uint8_t>();
    helmetGlassColor = packet.read<int32_t>();
    helmetGlassMetallic = packet.read<float>();
    glovesTemplateKey = packet.read<int32_t>();
    suitTemplateKey = packet.read<int32_t>();
    suitDetailColor1 = packet.read<int32_t>();
    suitDetailColor2 = packet.read<int32_t>();
    // Stopping here keeps the previous playerID.
    if (!packet.canReadString()) return;
    playerID = packet.readString();
    // The end canary is checked only when every field was read.
    packet.readCanary(L"DriverInfo::readFromPacket end", 1);
}

// For example, "Ann", "", "Lee", "" and the default playerID "0" give "AnnLee0".
std::wstring DriverInfo::getDisplayName() const {
    return firstName + secondName + lastName + nickName + playerID;
}

}  // namespace tqRacing
