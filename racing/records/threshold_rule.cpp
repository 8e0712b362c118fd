/*
 * Reads and writes the weather threshold rule as one flat JSON object. The two switches fall back
 * to false when absent, and each numeric limit is overwritten only when its key reads
 * successfully. The writer emits every member, so a round trip fills in any keys the source file
 * lacked.
 */
#include "racing/records/threshold_rule.h"

#include "racing/records/json_helpers.h"

namespace tqRacing {

MultiplayerRaceWeekendThresholdRule::MultiplayerRaceWeekendThresholdRule()
    : WritableRaceStructure(L"Rules/ThresholdRule/") {}

void MultiplayerRaceWeekendThresholdRule::readFromJson(const JsonValue& value) {
    // Shared fallback for a required switch: it sets the member to false, logs the read error, and
    // passes the key and the text "false" to noteJsonMissing.
    auto switchOrOff = [&value](const wchar_t* key, bool& member) {
        if (tryReadJsonBool(value, key, member)) return;
        member = false;
        logReadError(key);
        noteJsonMissing(value, key, L"false");
    };
    switchOrOff(L"isActive", isActive);
    // Logging the weather search's tries is a switch a host turns on when
    // needed: a file without it is no mistake.
    if (!tryReadJsonBool(value, L"withLogging", withLogging)) withLogging = false;
    // The results are ignored. A missing or unreadable limit keeps its current value: -1 on a
    // fresh object, or whatever an earlier read set on a reused one.
    tryReadJsonInt(value, L"abortSimulationsAfterMs", abortSimulationsAfterMs);
    tryReadJsonInt(value, L"raceTempMin", raceTempMin);
    tryReadJsonInt(value, L"raceTempMax", raceTempMax);
    tryReadJsonInt(value, L"maxTempDifference", maxTempDifference);
    // The float limits follow the same keep-on-failure rule as the int limits above.
    tryReadJsonFloat(value, L"raceRainMin", raceRainMin);
    tryReadJsonFloat(value, L"raceRainMax", raceRainMax);
    tryReadJsonFloat(value, L"minRainDifference", minRainDifference);
    tryReadJsonFloat(value, L"maxRainDifference", maxRainDifference);
    tryReadJsonFloat(value, L"minCloudLevel", minCloudLevel);
    tryReadJsonFloat(value, L"maxCloudLevel", maxCloudLevel);
    tryReadJsonInt(value, L"raceRainChanges", raceRainChanges);
}

void MultiplayerRaceWeekendThresholdRule::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // Keys are written in the order readFromJson reads them, with both switches first.
    writeJsonBool(writer, L"isActive", isActive);
    writeJsonBool(writer, L"withLogging", withLogging);
    writeJsonInt(writer, L"abortSimulationsAfterMs", abortSimulationsAfterMs);
    writeJsonInt(writer, L"raceTempMin", raceTempMin);
    writeJsonInt(writer, L"raceTempMax", raceTempMax);
    writeJsonInt(writer, L"maxTempDifference", maxTempDifference);
    writeJsonFloat(writer, L"raceRainMin", raceRainMin);
    writeJsonFloat(writer, L"raceRainMax", raceRainMax);
    writeJsonFloat(writer, L"minRainDifference", minRainDifference);
    writeJsonFloat(writer, L"maxRainDifference", maxRainDifference);
    writeJsonFloat(writer, L"minCloudLevel", minCloudLevel);
    writeJsonFloat(writer, L"maxCloudLevel", maxCloudLevel);
    writeJsonInt(writer, L"raceRainChanges", raceRainChanges);
    writer.EndObject();
}

}  // namespace tqRacing
