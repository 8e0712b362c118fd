// The ordered standings of a session at one moment: one line per car with
// the car, its current driver, its timing and its penalty summary, plus the
// session's best lap and best splits. Race control builds a fresh one when
// it is needed; the server compares it with the last one sent.
#pragma once

#include <cstdint>
#include <vector>

#include "racing/vocab/timing_codes.h"
#include "racing/records/car_entry.h"
#include "racing/records/driver_entry.h"
#include "racing/records/timing_data.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class LeaderboardLine : public WritableRaceStructure {
public:
    LeaderboardLine() = default;

    // Missing keys log "Error reading <key>" and read as 0; a missing nested
    // record keeps its values (with the log); "driverTotalTimes" appends.
    void readFromJson(const JsonValue& value) override;
    // The penalty summary has no key.
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // The leaderboard's change test: driving times (as floats), the car
    // (CarEntry's own test), driver index, missing pit stops, the split
    // lists, the lap times, total time, lap count, split id and the penalty
    // summary. The current driver and the last lap's flags are not compared.
    bool operator==(const LeaderboardLine& other) const;

    CarEntry car;                  // a copy of the car's entry
    DriverEntry currentDriver;     // a copy of car.drivers[currentDriverIndex]
    int32_t currentDriverIndex = 0;
    TimingData timing;
    PenaltyShortcut penaltyShortcut;  // current penalty, or post-race when that is 0
    int32_t missingMandatoryPitstop = -1;  // race order only
    std::vector<float> driverTotalTimes;   // ms per driver index; race order only

    // Not part of the record (neither compared, nor written, nor read): the
    // stamp of the timing's car entries (OfficialTiming::entriesStamp) and
    // the place of the entry that the leaderboard build copied car and
    // currentDriver from; 0 when they were not copied by a build. A later
    // build that takes the same entry under the same stamp skips comparing
    // the entry's texts with the line's.
    uint64_t copiedFromStamp = 0;
    size_t copiedFromEntry = 0;
    // Not part of the record either: names the figures a build of the live
    // board wrote every other field from (never the same for two
    // contents in the process); 0 when unknown. Two lines with the same
    // builtStamp and the same copiedFromStamp and copiedFromEntry are equal
    // in every field, so that a build, the compare and the message writer
    // can pass over a line that did not change without reading it.
    uint64_t builtStamp = 0;

    // Whether the stamps alone show that this line holds the content that
    // a line with these stamps holds.
    bool holdsBuild(uint64_t built, uint64_t copiedFrom, size_t entry) const {
        return builtStamp != 0 && builtStamp == built && copiedFromStamp == copiedFrom && copiedFromEntry == entry;
    }
    bool sameBuild(const LeaderboardLine& other) const {
        return holdsBuild(other.builtStamp, other.copiedFromStamp, other.copiedFromEntry);
    }
};

class Leaderboard : public WritableRaceStructure {
public:
    Leaderboard() : WritableRaceStructure(L"RaceStructures/Debug/") {}

    // Missing keys log "Error reading <key>" and read as 0; lists append.
    void readFromJson(const JsonValue& value) override;
    // "isWetSession" as 0 or 1, not as a JSON boolean.
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // Same order type, wetness and line count, and equal lines place by place.
    bool isEqual(const Leaderboard& other) const;
    // Copies the first line whose car has this id into line; false when none.
    bool getLineByCarId(int32_t carId, LeaderboardLine& line) const;
    // The car's line in place, or null: for readers that only look at it.
    const LeaderboardLine* findLineByCarId(int32_t carId) const;

    int32_t bestlap = -1;               // the session's best lap, ms
    std::vector<int32_t> bestSplits;    // the session's best time per sector
    int32_t type = 0;                   // 0 ordered by best lap, 1 race order
    std::vector<LeaderboardLine> leaderBoardLines;
    bool isWetSession = false;          // the session has been wet
};

}  // namespace tqRacing
