/*
 * Maps one car's timing to a flat JSON object. The scalar times and counts go out as unsigned
 * numbers, and the two split lists go out as arrays. lastLapFlags appears in neither direction, so
 * a JSON round trip leaves it as it was.
 */
#include "racing/records/timing_data.h"

#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

void TimingData::readFromJson(const JsonValue& value) {
    lastLap = getJsonInt(value, L"lastLap");
    // Splits are appended to the current list, so a reused object keeps its old splits in front of
    // the new ones.
    appendJsonInt32List(value, L"lastSplits", lastSplits);
    bestLap = getJsonInt(value, L"bestLap");
    appendJsonInt32List(value, L"bestSplits", bestSplits);
    totalTime = getJsonInt(value, L"totalTime");
    lapCount = getJsonInt(value, L"lapCount");
    lastSplitId = getJsonInt(value, L"lastSplitId");
}

void TimingData::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // int32 values go through the unsigned writer, so a negative time would appear as its unsigned
    // form, for example -1 as 4294967295.
    writeJsonUint(writer, L"lastLap", lastLap);
    writeJsonUint32List(writer, L"lastSplits", lastSplits);
    writeJsonUint(writer, L"bestLap", bestLap);
    writeJsonUint32List(writer, L"bestSplits", bestSplits);
    writeJsonUint(writer, L"totalTime", totalTime);
    writeJsonUint(writer, L"lapCount", lapCount);
    writeJsonUint(writer, L"lastSplitId", lastSplitId);
    writer.EndObject();
}

}  // namespace tqRacing
