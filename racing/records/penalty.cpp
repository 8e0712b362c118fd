/*
 * Turns a car's penalties and its penalty sheet into JSON objects and back, one key per member
 * under the member's own name, written in the order they are read. The sheet carries its current
 * penalty as a nested object and its closed penalties as a list.
 */
#include "racing/records/penalty.h"

#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

void Penalty::readFromJson(const JsonValue& value) {
    // Both enums pass through a uint8_t first, so only the integer's low byte survives: 260
    // becomes 4, and nothing checks that the result names a defined value.
    investigationType = static_cast<PenaltyReason>(static_cast<uint8_t>(getJsonInt(value, L"investigationType")));
    penaltyType = static_cast<PenaltyType>(static_cast<uint8_t>(getJsonInt(value, L"penaltyType")));
    driverIndex = getJsonInt(value, L"driverIndex");
    assignedAtTimeMS = getJsonDoubleOrZero(value, L"assignedAtTimeMS");
    cleanedAtTimeMS = getJsonDoubleOrZero(value, L"cleanedAtTimeMS");
    weight = getJsonInt(value, L"weight");
}

void Penalty::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"investigationType", investigationType);
    writeJsonInt(writer, L"penaltyType", penaltyType);
    writeJsonInt(writer, L"driverIndex", driverIndex);
    writeJsonFloat(writer, L"assignedAtTimeMS", assignedAtTimeMS);
    writeJsonFloat(writer, L"cleanedAtTimeMS", cleanedAtTimeMS);
    writeJsonInt(writer, L"weight", weight);
    writer.EndObject();
}

void PenaltySheet::readFromJson(const JsonValue& value) {
    carId = getJsonInt(value, L"carId");
    readJsonNested(value, L"currentPenalty", currentPenalty);
    readJsonList(value, L"history", history);
}

void PenaltySheet::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"carId", carId);
    writeJsonNested(writer, L"currentPenalty", currentPenalty);
    writeJsonList(writer, L"history", history);
    writer.EndObject();
}

}  // namespace tqRacing
