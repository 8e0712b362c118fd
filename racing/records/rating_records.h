// Records sent to clients beside the race weekend: a competition rating
// table, a player's track record and the balance-of-performance update of
// one car. The server has no rating or record data of its own; it sends a
// placeholder table and a default record in the welcome data, and a car's
// ballast and restrictor after a command or a driver swap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

// Every key keeps its member when missing.
class MultiplayerCommunityCompetitionRatingLine : public WritableRaceStructure {
public:
    // The packet form with every text empty.
    static constexpr std::size_t kMinPacketBytes = 21;

    MultiplayerCommunityCompetitionRatingLine() = default;

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // Texts as tqon strings; races, wins and podiums as their low 16 bits.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    std::wstring playerId;
    std::wstring firstName;
    std::wstring lastName;
    uint8_t category = 0;
    float points = 0.0f;
    int32_t races = 0;
    int32_t wins = 0;
    int32_t podiums = 0;
    int32_t comparisons = 0;
};

class MultiplayerCommunityCompetitionRatingSeries : public WritableRaceStructure {
public:
    MultiplayerCommunityCompetitionRatingSeries() = default;

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // The line count travels as a uint32.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    std::wstring seriesName;
    std::wstring pointLabel;
    std::vector<MultiplayerCommunityCompetitionRatingLine> entries;
};

class MultiplayerTrackRecord : public WritableRaceStructure {
public:
    MultiplayerTrackRecord() = default;

    // A missing "carModel" gives 0 and a missing "splits" array is logged;
    // every other key keeps its member.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // track and the temperatures as their low byte; the split count as the
    // low byte of the list size, followed by exactly that many first splits.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    std::wstring playerId;
    std::wstring firstName;
    std::wstring lastName;
    int32_t track = -1;
    int32_t laptime = -1;
    uint8_t carModel = 0;
    std::vector<int32_t> splits;
    int32_t ambientTemp = 0;
    int32_t roadTemp = 0;
    float wetness = 0.0f;
};

// Packet form only: uint16 car id, int16 ballast, float restrictor (8 bytes).
class MultiplayerBOPUpdate : public WritableRaceStructure {
public:
    MultiplayerBOPUpdate() = default;

    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint16_t carId = 255;
    int32_t ballastKg = 0;
    float restrictor = 0.0f;
};

}  // namespace tqRacing
