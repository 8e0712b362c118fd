// Limits that the generated weather of a race weekend must keep, read from
// cfg/weatherRules.json at every weekend reset. A limit of -1 is off.
#pragma once

#include <cstdint>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class MultiplayerRaceWeekendThresholdRule : public WritableRaceStructure {
public:
    MultiplayerRaceWeekendThresholdRule();

    // isActive and withLogging are JSON booleans that become false, with a
    // log line, when missing; the limits keep their values.
    void readFromJson(const JsonValue& value) override;
    // Writes every key, so a rewritten file shows every limit.
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    bool isActive = false;
    bool withLogging = false;
    int32_t abortSimulationsAfterMs = 300;
    int32_t raceTempMin = -1;
    int32_t raceTempMax = -1;
    int32_t maxTempDifference = -1;
    float raceRainMin = -1.0f;
    float raceRainMax = -1.0f;
    float minRainDifference = -1.0f;
    float maxRainDifference = -1.0f;
    float minCloudLevel = -1.0f;
    float maxCloudLevel = -1.0f;
    int32_t raceRainChanges = -1;
};

}  // namespace tqRacing
