/*
 * Builds the JSON dump of a session: its texts, the result board, every lap and the penalties,
 * plus a short session label. Laps come from two places, dump-lap records and closed Lap records,
 * and both are written in one layout, so readFromJson reads either back as a
 * LeaderboardJsonDumpLap.
 */
#include "racing/records/leaderboard_json_dump.h"

#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

std::wstring sessionTypeShortText(uint8_t sessionType, int32_t round) {
    std::wstring text;
    // The byte is cast to SessionType; a value outside the four cases is shown between question
    // marks, so 7 gives "?7?".
    switch (static_cast<SessionType>(sessionType)) {
    case SessionType::Practice: text = L"FP"; break;
    case SessionType::Qualifying: text = L"Q"; break;
    case SessionType::Superpole: text = L"SP"; break;
    case SessionType::Race: text = L"R"; break;
    default: text = L"?" + std::to_wstring(sessionType) + L"?"; break;
    }
    // A round of 0 or less adds nothing: a race in round 2 gives "R2", in round 0 just "R".
    if (round > 0) text += std::to_wstring(round);
    return text;
}

void LeaderboardJsonDumpLap::readFromJson(const JsonValue& value) {
    carId = getJsonInt(value, L"carId");
    driverIndex = getJsonInt(value, L"driverIndex");
    laptime = getJsonInt(value, L"laptime");
    // Only the literal true sets the flag; 1 reads as false.
    isValidForBest = getJsonBoolOrFalse(value, L"isValidForBest");
    appendJsonInt32List(value, L"splits", splits);
}

void LeaderboardJsonDumpLap::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // Signed calls here, so carId -1 stays -1; only the splits go through the unsigned call.
    writeJsonInt(writer, L"carId", carId);
    writeJsonInt(writer, L"driverIndex", driverIndex);
    writeJsonInt(writer, L"laptime", laptime);
    writeJsonBool(writer, L"isValidForBest", isValidForBest);
    writeJsonUint32List(writer, L"splits", splits);
    writer.EndObject();
}

// Writes a Lap in the dump lap's layout without building a dump lap: driverId goes under
// "driverIndex", and isValidForBest is worked out from the lap time and flags when the lap is
// written.
void LeaderboardJsonDumpLap::writeLapToJson(JsonWriter& writer, const Lap& lap) {
    writer.StartObject();
    writeJsonInt(writer, L"carId", lap.carId);
    writeJsonInt(writer, L"driverIndex", lap.driverId);
    writeJsonInt(writer, L"laptime", lap.lapTime);
    writeJsonBool(writer, L"isValidForBest", lap.isValidForBest());
    writeJsonUint32List(writer, L"splits", lap.splits);
    writer.EndObject();
}

void LeaderboardJsonDumpPenalty::readFromJson(const JsonValue& value) {
    carId = getJsonInt(value, L"carId");
    driverIndex = getJsonInt(value, L"driverIndex");
    reason = getJsonString(value, L"reason", true);
    penalty = getJsonString(value, L"penalty", true);
    penaltyValue = getJsonInt(value, L"penaltyValue");
    violationInLap = getJsonInt(value, L"violationInLap");
    clearedInLap = getJsonInt(value, L"clearedInLap");
}

void LeaderboardJsonDumpPenalty::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"carId", carId);
    writeJsonInt(writer, L"driverIndex", driverIndex);
    writeJsonString(writer, L"reason", reason);
    writeJsonString(writer, L"penalty", penalty);
    writeJsonInt(writer, L"penaltyValue", penaltyValue);
    writeJsonInt(writer, L"violationInLap", violationInLap);
    writeJsonInt(writer, L"clearedInLap", clearedInLap);
    writer.EndObject();
}

void LeaderboardJsonDump::readFromJson(const JsonValue& value) {
    sessionType = getJsonString(value, L"sessionType", true);
    trackName = getJsonString(value, L"trackName", true);
    sessionIndex = getJsonInt(value, L"sessionIndex");
    raceWeekendIndex = getJsonInt(value, L"raceWeekendIndex");
    metaData = getJsonString(value, L"metaData", true);
    serverName = getJsonString(value, L"serverName", true);
    readJsonNested(value, L"sessionResult", sessionResult);
    // Every lap read back lands in laps, closed ones included, after any laps already held;
    // reading never fills closedLaps.
    readJsonList(value, L"laps", laps);
    readJsonList(value, L"penalties", penalties);
    readJsonList(value, L"post_race_penalties", post_race_penalties);
}

void LeaderboardJsonDump::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonString(writer, L"sessionType", sessionType);
    writeJsonString(writer, L"trackName", trackName);
    writeJsonInt(writer, L"sessionIndex", sessionIndex);
    writeJsonInt(writer, L"raceWeekendIndex", raceWeekendIndex);
    writeJsonString(writer, L"metaData", metaData);
    writeJsonString(writer, L"serverName", serverName);
    writeJsonNested(writer, L"sessionResult", sessionResult);
    // The array is opened here rather than through writeJsonList because it joins two lists: the
    // dump laps first, then the closed laps; with both empty it is [].
    writeJsonKey(writer, L"laps");
    writer.StartArray();
    for (const LeaderboardJsonDumpLap& lap : laps) lap.writeToJson(writer);
    for (const Lap& lap : closedLaps) LeaderboardJsonDumpLap::writeLapToJson(writer, lap);
    writer.EndArray();
    writeJsonList(writer, L"penalties", penalties);
    writeJsonList(writer, L"post_race_penalties", post_race_penalties);
    writer.EndObject();
}

}  // namespace tqRacing
