// The driving time of one driver of one car: the running stint's start and
// every closed stint. Official timing keeps one per car and driver index,
// starts a stint when a driver takes the car and ends it at a swap or when
// the car's race is over.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "racing/records/timestamp_struct.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class DriverStint : public WritableRaceStructure {
public:
    DriverStint(int32_t car, int32_t driver) : carId(car), driverIndex(driver) {}

    // Missing keys log "Error reading <key>" and read as 0; a missing
    // "startingTime" keeps its value (with the log); "history" appends each
    // element that is an array of at least two numbers.
    void readFromJson(const JsonValue& value) override;
    // "history" as an array of [start, end] arrays.
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // Starts the stint at time (server ms); a stint already running only
    // logs "startingTime is already set?".
    void startStint(double time);
    // Closes the running stint at time: history gains (start, time) and
    // totalTime grows by time - start. Without a running stint it only logs
    // "startingTime is not set?". Stint lines go to channel 4.
    void endStint(double time);

    int32_t carId;
    int32_t driverIndex;
    double totalTime = 0.0;          // sum of the closed stints, ms
    TimestampStruct startingTime;    // start of the running stint; clear between stints
    std::vector<std::pair<double, double>> history;  // closed stints as (start, end)
};

}  // namespace tqRacing
