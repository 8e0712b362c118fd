/*
 * Stores points per session segment. CategoryPoints holds one car's point list, and SessionPoints
 * files those lists under a car-group number in an ordered map. That map is written as an array of
 * {"g", "p"} objects and read back into the same map.
 */
#include "racing/records/session_points.h"

#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

void CategoryPoints::readFromJson(const JsonValue& value) {
    carId = getJsonInt(value, L"carId");
    // Points read are appended after any already held, so reading the same JSON twice doubles the
    // list.
    appendJsonFloatList(value, L"points", points);
}

void CategoryPoints::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"carId", carId);
    writeJsonDoubleList(writer, L"points", points);
    writer.EndObject();
}

void SessionPoints::readFromJson(const JsonValue& value) {
    segment = getJsonInt(value, L"segment");
    const JsonValue* groups = findJsonMember(value, L"points");
    if (!groups || !groups->IsArray()) {
        logReadError(L"points");
        return;
    }
    for (const auto& group : groups->GetArray()) {
        if (!group.IsObject()) continue;
        // The group is narrowed to uint8_t, so 256 files under group 0. Two elements with the same
        // "g" merge into one list, and points[g] creates the group on first use.
        const auto g = static_cast<uint8_t>(getJsonInt(group, L"g"));
        readJsonList(group, L"p", points[g]);
    }
}

void SessionPoints::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"segment", segment);
    writeJsonKey(writer, L"points");
    writer.StartArray();
    for (const auto& [group, list] : points) {
        writer.StartObject();
        writeJsonUint(writer, L"g", group);
        writeJsonList(writer, L"p", list);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
}

}  // namespace tqRacing
