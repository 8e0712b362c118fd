/*
 * Serializes an optional time, both as a JSON object and as a compact packet form. In the packet
 * form the time bytes follow the flag only when it is set.
 */
#include "racing/records/timestamp_struct.h"

#include "core/udp_packet.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

void TimestampStruct::readFromJson(const JsonValue& json) {
    if (!tryReadJsonBool(json, L"isSet", isSet)) {
        logReadError(L"isSet");
        isSet = false;
    }
    // A missing "value" gives 0.0, not the -1.0 that a packet read uses for an unset time.
    if (!tryReadJsonDouble(json, L"value", value)) {
        logReadError(L"value");
        value = 0.0;
    }
}

void TimestampStruct::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonBool(writer, L"isSet", isSet);
    writeJsonFloat(writer, L"value", value);
    writer.EndObject();
}

void TimestampStruct::writeToPacket(UDPPacket& packet) const {
    // The time is written only when set, so readFromPacket must check the flag before reading it.
    packet.write<bool>(isSet);
    if (isSet) packet.write<double>(value);
}

void TimestampStruct::readFromPacket(UDPPacket& packet) {
    // The flag is read back as one byte, and any nonzero byte counts as set.
    isSet = packet.read<uint8_t>() != 0;
    // When unset, no eight bytes are consumed, which keeps the reads after this record aligned
    // with what writeToPacket wrote.
    value = isSet ? packet.read<double>() : -1.0;
}

}  // namespace tqRacing
