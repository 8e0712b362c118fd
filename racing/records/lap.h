// One lap of one car. Official timing opens a lap at the car's first split
// (lap time 2147483647, "no time") and closes it with its lap time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

constexpr int32_t kNoLapTime = 2147483647;
constexpr double kNoTimestamp = 2147483647.0;

// True when a lap may count as a best lap: none of the invalidating flag
// bits (mask 0x100F) and a lap time from 1 to 2147483646 ms.
bool isLapValidForBest(int32_t lapTime, uint16_t flags);

class Lap : public WritableRaceStructure {
public:
    Lap() = default;
    Lap(const Lap&) = default;
    Lap& operator=(const Lap&) = default;
    // Moves never throw, so that a growing list of a session's laps moves
    // them when it grows instead of copying every one (at 65,536 laps a
    // copy of each held the step up for some 12 ms). The base's name has no
    // move of its own and is copied; a lap's name is empty.
    Lap(Lap&&) noexcept = default;
    Lap& operator=(Lap&&) noexcept = default;

    // Missing keys log "Error reading <key>" and read as 0.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // The lap's log line, beginning with a blank: car, driver, lap time,
    // time stamp, flags, the splits as S1.., fuel and the marks of the
    // cut, in-lap, out-lap, disqualified and session-over bits.
    std::wstring toString() const;
    bool isValidForBest() const { return isLapValidForBest(lapTime, flags); }

    int32_t lapTime = kNoLapTime;   // ms
    std::vector<int32_t> splits;    // sector times in ms, in sector order
    int32_t carId = -1;
    int32_t driverId = 0;           // index into the car entry's drivers
    float fuel = 0.0f;              // as the client reports it; only logged
    uint16_t flags = 0;             // LapStateFlags bits
    double timestampMS = kNoTimestamp;  // server time of the latest split or the end
};

}  // namespace tqRacing
