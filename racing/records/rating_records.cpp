/*
 * Moves rating lines, rating series, track records and balance-of-performance updates between
 * their JSON and UDP packet forms. Each packet reader takes the fields in exactly the order and
 * widths its writer puts them, so a change to one side must be made to the other. List counts for
 * the series and the splits go through writeListCount or readListCount, so a reader never loops
 * past what the remaining bytes could hold. Readers append to lists without clearing them, and the
 * update of one car's ballast has a packet form only.
 */
#include "racing/records/rating_records.h"

#include "core/udp_packet.h"
#include "racing/records/json_helpers.h"
#include "racing/records/packet_lists.h"

namespace tqRacing {

// --- MultiplayerCommunityCompetitionRatingLine -----------------------------

void MultiplayerCommunityCompetitionRatingLine::readFromJson(const JsonValue& value) {
    tryReadJsonString(value, L"playerId", playerId);
    tryReadJsonString(value, L"firstName", firstName);
    tryReadJsonString(value, L"lastName", lastName);
    tryReadJsonInt(value, L"category", category);
    tryReadJsonFloat(value, L"points", points);
    tryReadJsonInt(value, L"races", races);
    tryReadJsonInt(value, L"wins", wins);
    tryReadJsonInt(value, L"podiums", podiums);
    tryReadJsonInt(value, L"comparisons", comparisons);
}

void MultiplayerCommunityCompetitionRatingLine::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonString(writer, L"playerId", playerId);
    writeJsonString(writer, L"firstName", firstName);
    writeJsonString(writer, L"lastName", lastName);
    writeJsonUint(writer, L"category", category);
    writeJsonFloat(writer, L"points", points);
    writeJsonInt(writer, L"races", races);
    writeJsonInt(writer, L"wins", wins);
    writeJsonInt(writer, L"podiums", podiums);
    writeJsonInt(writer, L"comparisons", comparisons);
    writer.EndObject();
}

void MultiplayerCommunityCompetitionRatingLine::writeToPacket(UDPPacket& packet) const {
    packet.writeTqonString(playerId);
    packet.writeTqonString(firstName);
    packet.writeTqonString(lastName);
    packet.write<uint8_t>(category);
    packet.write<float>(points);
    // Narrowing keeps the low 16 bits: 70000 races travel as 4464, and a negative count such as -1
    // arrives as 65535 because the reader takes it back as unsigned.
    packet.write<uint16_t>(static_cast<uint16_t>(races));
    packet.write<uint16_t>(static_cast<uint16_t>(wins));
    packet.write<uint16_t>(static_cast<uint16_t>(podiums));
    packet.write<int32_t>(comparisons);
}

// Mirrors writeToPacket field by field and width by width; the three counters come back unsigned,
// so they are never negative after a round trip.
void MultiplayerCommunityCompetitionRatingLine::readFromPacket(UDPPacket& packet) {
    playerId = packet.readTqonWString();
    firstName = packet.readTqonWString();
    lastName = packet.readTqonWString();
    category = packet.read<uint8_t>();
    points = packet.read<float>();
    races = packet.read<uint16_t>();
    wins = packet.read<uint16_t>();
    podiums = packet.read<uint16_t>();
    comparisons = packet.read<int32_t>();
}

// --- MultiplayerCommunityCompetitionRatingSeries ---------------------------

void MultiplayerCommunityCompetitionRatingSeries::readFromJson(const JsonValue& value) {
    tryReadJsonString(value, L"seriesName", seriesName);
    tryReadJsonString(value, L"pointLabel", pointLabel);
    readJsonList(value, L"entries", entries);
}

void MultiplayerCommunityCompetitionRatingSeries::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonString(writer, L"seriesName", seriesName);
    writeJsonString(writer, L"pointLabel", pointLabel);
    writeJsonList(writer, L"entries", entries);
    writer.EndObject();
}

void MultiplayerCommunityCompetitionRatingSeries::writeToPacket(UDPPacket& packet) const {
    packet.writeTqonString(seriesName);
    packet.writeTqonString(pointLabel);
    // The count is capped at the uint32 maximum and the loop writes exactly that many lines, so
    // the count and the lines that follow it always agree.
    const std::size_t count = writeListCount<uint32_t>(packet, entries.size());
    for (std::size_t i = 0; i < count; ++i) entries[i].writeToPacket(packet);
}

void MultiplayerCommunityCompetitionRatingSeries::readFromPacket(UDPPacket& packet) {
    seriesName = packet.readTqonWString();
    pointLabel = packet.readTqonWString();
    // Each line needs at least kMinPacketBytes, so the count is bounded by the bytes left: with
    // 100 bytes left, a count of 1000 reads only 4 lines and logs one error.
    const std::size_t count = readListCount<uint32_t>(
        packet, MultiplayerCommunityCompetitionRatingLine::kMinPacketBytes, L"Rating series line");
    for (std::size_t i = 0; i < count; ++i) {
        MultiplayerCommunityCompetitionRatingLine line;
        line.readFromPacket(packet);
        // Lines are appended after any already held; entries is not cleared first.
        entries.push_back(std::move(line));
    }
}

// --- MultiplayerTrackRecord ------------------------------------------------

void MultiplayerTrackRecord::readFromJson(const JsonValue& value) {
    tryReadJsonString(value, L"playerId", playerId);
    tryReadJsonString(value, L"firstName", firstName);
    tryReadJsonString(value, L"lastName", lastName);
    tryReadJsonInt(value, L"track", track);
    // Unlike its neighbours, carModel goes through getJsonInt, which yields 0 when absent, and
    // then keeps only the low byte: 300 becomes 44.
    carModel = static_cast<uint8_t>(getJsonInt(value, L"carModel"));
    tryReadJsonInt(value, L"laptime", laptime);
    const JsonValue* list = findJsonMember(value, L"splits");
    if (list && list->IsArray()) {
        for (const auto& element : list->GetArray()) {
            int32_t split;
            // Elements that do not read as a 32-bit integer are dropped without a note, so the
            // list can come out shorter than the array.
            if (readJsonInt32Value(element, split)) splits.push_back(split);
        }
    } else {
        logReadError(L"splits");
    }
    tryReadJsonInt(value, L"ambientTemp", ambientTemp);
    tryReadJsonInt(value, L"roadTemp", roadTemp);
    tryReadJsonFloat(value, L"wetness", wetness);
}

void MultiplayerTrackRecord::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonString(writer, L"playerId", playerId);
    writeJsonString(writer, L"firstName", firstName);
    writeJsonString(writer, L"lastName", lastName);
    writeJsonInt(writer, L"track", track);
    writeJsonUint(writer, L"carModel", carModel);
    writeJsonInt(writer, L"laptime", laptime);
    writeJsonKey(writer, L"splits");
    writer.StartArray();
    for (int32_t split : splits) writeJsonIntValue(writer, split);
    writer.EndArray();
    writeJsonInt(writer, L"ambientTemp", ambientTemp);
    writeJsonInt(writer, L"roadTemp", roadTemp);
    writeJsonFloat(writer, L"wetness", wetness);
    writer.EndObject();
}

void MultiplayerTrackRecord::writeToPacket(UDPPacket& packet) const {
    packet.writeTqonString(playerId);
    packet.writeTqonString(firstName);
    packet.writeTqonString(lastName);
    // track keeps only its low byte, so the default -1 goes out as 255 and the reader brings it
    // back as 255, not -1.
    packet.write<uint8_t>(static_cast<uint8_t>(track));
    packet.write<uint8_t>(carModel);
    packet.write<int32_t>(laptime);
    // The count is the low byte of the size, and exactly that many splits
    // follow it, so a reader never takes a temperature for a split.
    const uint8_t count = static_cast<uint8_t>(splits.size());
    packet.write<uint8_t>(count);
    // With 256 splits the count byte is 0 and no split is sent; with 300 splits, the first 44 are
    // sent.
    for (std::size_t i = 0; i < count; ++i) packet.write<int32_t>(splits[i]);
    packet.write<uint8_t>(static_cast<uint8_t>(ambientTemp));
    packet.write<uint8_t>(static_cast<uint8_t>(roadTemp));
    packet.write<float>(wetness);
}

void MultiplayerTrackRecord::readFromPacket(UDPPacket& packet) {
    playerId = packet.readTqonWString();
    firstName = packet.readTqonWString();
    lastName = packet.readTqonWString();
    track = packet.read<uint8_t>();
    carModel = packet.read<uint8_t>();
    laptime = packet.read<int32_t>();
    // Each split takes 4 bytes, so a count larger than the remaining bytes divided by 4 is cut
    // back to what fits before the loop reads.
    const std::size_t count = readListCount<uint8_t>(packet, 4, L"MultiplayerTrackRecord split");
    for (std::size_t i = 0; i < count; ++i) splits.push_back(packet.read<int32_t>());
    // Temperatures come back as unsigned bytes, so a written -5 reads as 251.
    ambientTemp = packet.read<uint8_t>();
    roadTemp = packet.read<uint8_t>();
    wetness = packet.read<float>();
}

// --- MultiplayerBOPUpdate --------------------------------------------------

void MultiplayerBOPUpdate::writeToPacket(UDPPacket& packet) const {
    packet.write<uint16_t>(carId);
    // Ballast beyond the int16 range keeps only its low 16 bits; the three fields take 8 bytes in
    // all, with no count and no text.
    packet.write<int16_t>(static_cast<int16_t>(ballastKg));
    packet.write<float>(restrictor);
}

// Same order and widths as writeToPacket; carId travels as a full uint16, so values above 255
// survive the round trip.
void MultiplayerBOPUpdate::readFromPacket(UDPPacket& packet) {
    carId = packet.read<uint16_t>();
    ballastKg = packet.read<int16_t>();
    restrictor = packet.read<float>();
}

}  // namespace tqRacing
