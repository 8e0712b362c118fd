// A car's penalties: one Penalty (what it demands, why, when it was given
// and cleared) and the PenaltySheet that holds the current one and the
// closed ones. Official timing's penalty office decides what a new penalty
// does to the current one.
#pragma once

#include <cstdint>
#include <vector>

#include "racing/vocab/timing_codes.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class Penalty : public WritableRaceStructure {
public:
    Penalty() = default;

    // Missing keys log "Error reading <key>" and read as 0.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // Drive-throughs and stop-and-gos: their weight counts laps down.
    bool needsServing() const { return penaltyNeedsServing(penaltyType); }

    PenaltyReason investigationType = PenaltyReason::Cutting;
    PenaltyType penaltyType = PenaltyType::None;
    int32_t driverIndex = 0;
    double assignedAtTimeMS = 0.0;   // server time it was given
    double cleanedAtTimeMS = -1.0;   // served or cleared; -1 while it is not
    // Laps left to serve a drive-through or stop-and-go, seconds of
    // post-race time, otherwise as given.
    int32_t weight = 0;
};

class PenaltySheet : public WritableRaceStructure {
public:
    explicit PenaltySheet(int32_t car = -1) : carId(car) {}

    // "carId" logs and reads as 0 when missing; a missing "currentPenalty"
    // keeps its value (with the log); "history" appends.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t carId;
    Penalty currentPenalty;        // type None when the car has none pending
    std::vector<Penalty> history;  // closed penalties, oldest first
};

}  // namespace tqRacing
