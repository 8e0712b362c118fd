/*
 * Reads and writes one entry-list driver's four texts as a JSON object with the same keys in the
 * same order. driverCategory and nationality never appear in the JSON.
 */
#include "racing/records/driver_entry.h"

#include "racing/records/json_helpers.h"

namespace tqRacing {

void DriverEntry::readFromJson(const JsonValue& value) {
    firstName = getJsonString(value, L"firstName", true);
    lastName = getJsonString(value, L"lastName", true);
    shortName = getJsonString(value, L"shortName", true);
    playerId = getJsonString(value, L"playerId", true);
}

void DriverEntry::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonString(writer, L"firstName", firstName);
    writeJsonString(writer, L"lastName", lastName);
    writeJsonString(writer, L"shortName", shortName);
    writeJsonString(writer, L"playerId", playerId);
    writer.EndObject();
}

}  // namespace tqRacing
