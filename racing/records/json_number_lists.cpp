/*
 * Reads and writes arrays of plain numbers and gives doubles and JSON booleans the zero rule. The
 * readers share findJsonArray, which logs once for the whole list, and append elements through the
 * typed views of json_helpers.h; the writers hand each element to the value writers.
 */
#include "racing/records/json_number_lists.h"

#include "racing/records/json_helpers.h"

namespace tqRacing {

namespace {

// Null both for a missing key and for a value that is not an array, with one log line either way.
const JsonValue* findJsonArray(const JsonValue& value, const wchar_t* key) {
    const JsonValue* array = findJsonMember(value, key);
    if (!array || !array->IsArray()) {
        logReadError(key);
        return nullptr;
    }
    return array;
}

}  // namespace

void appendJsonInt32List(const JsonValue& value, const wchar_t* key, std::vector<int32_t>& list) {
    const JsonValue* array = findJsonArray(value, key);
    if (!array) return;
    for (const auto& element : array->GetArray()) {
        int32_t v;
        // An element of another type is dropped, not zeroed: [3, "x", 5] appends 3 and 5.
        if (readJsonInt32Value(element, v)) list.push_back(v);
    }
}

void appendJsonFloatList(const JsonValue& value, const wchar_t* key, std::vector<float>& list) {
    const JsonValue* array = findJsonArray(value, key);
    if (!array) return;
    for (const auto& element : array->GetArray()) {
        float v;
        if (readJsonFloatValue(element, v)) list.push_back(v);
    }
}

void writeJsonUint32List(JsonWriter& writer, const wchar_t* key, const std::vector<int32_t>& list) {
    writeJsonKey(writer, key);
    writer.StartArray();
    for (int32_t v : list) writeJsonUintValue(writer, v);
    writer.EndArray();
}

void writeJsonDoubleList(JsonWriter& writer, const wchar_t* key, const std::vector<float>& list) {
    writeJsonKey(writer, key);
    writer.StartArray();
    for (float v : list) writeJsonFloatValue(writer, v);
    writer.EndArray();
}

double getJsonDoubleOrZero(const JsonValue& value, const wchar_t* key) {
    double v = 0.0;
    if (tryReadJsonDouble(value, key, v)) return v;
    logReadError(key);
    return 0.0;
}

bool getJsonBoolOrFalse(const JsonValue& value, const wchar_t* key) {
    bool v = false;
    // A key holding 1 or "true" is present but not the literal true, so it reads as false with no
    // log line.
    if (tryReadJsonBool(value, key, v)) return v;
    logReadError(key);
    return false;
}

}  // namespace tqRacing
