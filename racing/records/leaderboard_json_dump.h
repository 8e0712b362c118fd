// The session result file: the header of the session, its final
// leaderboard, every closed lap and the cars' penalties. Race control fills
// it at the end of a session; the server writes it under results with
// StructToFile, named after the short session-type text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/closed_laps.h"
#include "racing/records/leaderboard.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

// "FP", "Q", "SP" or "R" for practice, qualifying, superpole and race,
// "?<type>?" for any other type; then the round in decimal when it is above
// 0: a race of round 1 gives "R1", a hotlap session of round 1 "?11?1".
std::wstring sessionTypeShortText(uint8_t sessionType, int32_t round);

class LeaderboardJsonDumpLap : public WritableRaceStructure {
public:
    LeaderboardJsonDumpLap() = default;

    // A closed lap's dump form written straight from the lap, as the dump
    // lap made of it would write itself.
    static void writeLapToJson(JsonWriter& writer, const Lap& lap);

    // Missing keys log "Error reading <key>" and read as 0 or false.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t carId = -1;
    int32_t driverIndex = -1;
    int32_t laptime = -1;          // the key is "laptime", in lower case
    bool isValidForBest = false;   // a JSON boolean
    std::vector<int32_t> splits;
};

class LeaderboardJsonDumpPenalty : public WritableRaceStructure {
public:
    LeaderboardJsonDumpPenalty() = default;

    // Missing keys log "Error reading <key>" and read as 0 or empty text.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t carId = -1;
    int32_t driverIndex = -1;
    std::wstring reason;        // the penalty reason's text
    std::wstring penalty;       // the penalty type's text
    int32_t penaltyValue = -1;  // the penalty's weight
    int32_t violationInLap = -1;  // the car's lap (from 0) in which it was given
    int32_t clearedInLap = -1;    // ... and in which it was cleared
};

class LeaderboardJsonDump : public WritableRaceStructure {
public:
    LeaderboardJsonDump() : WritableRaceStructure(L"RaceStructures/Debug/") {}

    // Missing keys log "Error reading <key>" and read as 0 or empty text;
    // the leaderboard comes from "sessionResult"; lists append.
    void readFromJson(const JsonValue& value) override;
    // Header first: "sessionType", "trackName", "sessionIndex",
    // "raceWeekendIndex", "metaData", "serverName", then "sessionResult",
    // "laps", "penalties", "post_race_penalties".
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    int32_t sessionIndex = 0;      // the session's index in the weekend
    int32_t raceWeekendIndex = 0;  // the server's weekend counter
    std::wstring metaData;         // the event configuration's meta data
    std::wstring serverName;
    std::wstring sessionType;      // sessionTypeShortText of the session
    std::wstring trackName;        // the track's key
    Leaderboard sessionResult;     // the session's final leaderboard
    std::vector<LeaderboardJsonDumpLap> laps;  // every closed lap, in the order closed
    // Closed laps written as dump laps after those of laps, read from the
    // session's frozen list instead of copied (read from a file, laps
    // holds them all).
    ClosedLaps closedLaps;
    std::vector<LeaderboardJsonDumpPenalty> penalties;
    std::vector<LeaderboardJsonDumpPenalty> post_race_penalties;
};

}  // namespace tqRacing
