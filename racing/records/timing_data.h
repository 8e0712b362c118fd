// The timing of one car inside a leaderboard line, as the leaderboard
// builder computes it from official timing.
#pragma once

#include <cstdint>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class TimingData : public WritableRaceStructure {
public:
    TimingData() = default;
    TimingData(const TimingData&) = default;
    TimingData& operator=(const TimingData&) = default;

    // Missing keys log "Error reading <key>" and read as 0.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t lastLap = 0;              // time of the last closed lap, ms
    std::vector<int32_t> lastSplits;
    // Flags of the last closed lap; never written. Bit 0x2000 marks that
    // post-race time was added to totalTime.
    uint16_t lastLapFlags = 0;
    int32_t bestLap = 0;              // best valid lap, ms
    std::vector<int32_t> bestSplits;  // best time per sector
    int32_t totalTime = 0;            // race time, ms
    int32_t lapCount = 0;             // timed laps
    int32_t lastSplitId = 0;          // split count of the current lap
};

}  // namespace tqRacing
