// Reading and writing conventions shared by every record's JSON form.
//
// Reading: a key is looked up by exact comparison and its first occurrence
// counts; a value of another JSON type than the member's counts as missing,
// so no RapidJSON getter is ever called on a value of the wrong type.
// "Error reading %ls" goes to channel 6 as an information line.
//
// Writing: keys are written in the order each record gives; int32 members
// that a record writes "unsigned" go through writeJsonUint with their 32-bit
// pattern (-1 appears as 4294967295); floats are widened to double.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

constexpr int kRecordLogChannel = 6;

// Logs "Error reading <key>" on the record channel.
void logReadError(const std::wstring& key);

// The first member named key when value is an object holding it, else nullptr.
const JsonValue* findJsonMember(const JsonValue& value, const std::wstring& key);

// The helper family with the missing-key rules of the record readers.
float getJsonFloat(const JsonValue& value, const std::wstring& key);                  // zero + log
float getJsonFloatOr(const JsonValue& value, const std::wstring& key, float current);   // keep
int32_t getJsonInt(const JsonValue& value, const std::wstring& key);                  // zero + log
int32_t getJsonIntOr(const JsonValue& value, const std::wstring& key, int32_t current); // keep
std::wstring getJsonString(const JsonValue& value, const std::wstring& key, bool log);  // empty (+ log)
std::wstring getJsonStringOr(const JsonValue& value, const std::wstring& key, const std::wstring& fallback);
bool getJsonBoolOr(const JsonValue& value, const std::wstring& key, bool current);      // integer > 0

// Try-forms for the inline rules: true and the member set when the key holds
// a value of the member's type; false and the member untouched otherwise.
// Integers take the low 32 bits of the JSON integer as a signed number; a
// narrower member keeps the low bits of that.
bool tryReadJsonInt32(const JsonValue& value, const std::wstring& key, int32_t& out);
template <class T>
bool tryReadJsonInt(const JsonValue& value, const std::wstring& key, T& member) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    int32_t v;
    if (!tryReadJsonInt32(value, key, v)) return false;
    member = static_cast<T>(v);
    return true;
}
bool tryReadJsonFloat(const JsonValue& value, const std::wstring& key, float& member);
bool tryReadJsonDouble(const JsonValue& value, const std::wstring& key, double& member);
bool tryReadJsonString(const JsonValue& value, const std::wstring& key, std::wstring& member);
// A JSON-boolean member: present means set by the literal true and cleared
// by any other value; false when the key is missing.
bool tryReadJsonBool(const JsonValue& value, const std::wstring& key, bool& member);

// Reads a nested record; a missing key logs "Error reading <key>" and the
// record keeps its values.
void readJsonNested(const JsonValue& value, const std::wstring& key, WritableRaceStructure& record);

// Appends every element of the array under key, each read into a freshly
// default-constructed record. A missing key or a non-array logs
// "Error reading <key>" and leaves the list as it is.
template <class T>
void readJsonList(const JsonValue& value, const std::wstring& key, std::vector<T>& list) {
    const JsonValue* array = findJsonMember(value, key);
    if (!array || !array->IsArray()) {
        logReadError(key);
        return;
    }
    for (const auto& element : array->GetArray()) {
        T record;
        record.readFromJson(element);
        list.push_back(std::move(record));
    }
}

void writeJsonKey(JsonWriter& writer, const wchar_t* key);
void writeJsonInt(JsonWriter& writer, const wchar_t* key, int64_t value);
void writeJsonUint(JsonWriter& writer, const wchar_t* key, uint64_t value);
// Shortest digits that read back to the same double, in RapidJSON's layout.
void writeJsonFloat(JsonWriter& writer, const wchar_t* key, double value);
void writeJsonString(JsonWriter& writer, const wchar_t* key, const std::wstring& value);
// A JSON boolean (true/false).
void writeJsonBool(JsonWriter& writer, const wchar_t* key, bool value);
// A flag written as the integer 0 or 1.
void writeJsonFlag(JsonWriter& writer, const wchar_t* key, bool value);
void writeJsonNested(JsonWriter& writer, const wchar_t* key, const WritableRaceStructure& record);

template <class T>
void writeJsonList(JsonWriter& writer, const wchar_t* key, const std::vector<T>& list) {
    writeJsonKey(writer, key);
    writer.StartArray();
    for (const auto& record : list) record.writeToJson(writer);
    writer.EndArray();
}

// Writes a float value (no key) the same way writeJsonFloat does, for arrays.
void writeJsonFloatValue(JsonWriter& writer, double value);

}  // namespace tqRacing
