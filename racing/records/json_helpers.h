// Reading and writing conventions shared by every record's JSON form.
//
// Reading: a key is looked up by exact comparison and its first occurrence
// counts; a value of another JSON type than the member's counts as missing,
// so no RapidJSON getter is ever called on a value of the wrong type.
// "Error reading %ls" goes to channel 6 as an information line.
//
// Writing: keys are written in the order each record gives. writeJsonInt and
// writeJsonUint behave like RapidJSON's signed and unsigned calls: a member of
// 32 bits or less is printed as a 32-bit signed or unsigned number, so an
// int32 -1 written unsigned appears as 4294967295; 64-bit members print as
// 64-bit numbers. Floats are widened to double.
#pragma once

#include <cstdint>
#include <limits>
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

// Typed views of a single JSON value (an array element, a found member): true
// and out set when the value has the member's type, false and out untouched
// otherwise. An integer takes the low 32 bits of the JSON integer as a signed
// number; a fraction or a number too large for 64 bits is no integer. A float
// or double takes any JSON number (a float saturates at its largest value).
bool readJsonInt32Value(const JsonValue& value, int32_t& out);
bool readJsonFloatValue(const JsonValue& value, float& out);
bool readJsonDoubleValue(const JsonValue& value, double& out);
bool readJsonStringValue(const JsonValue& value, std::wstring& out);

// Tell the ReadNotes in scope, if any, what a reader did not take as
// written (read_notes.h); nothing happens without one.
void noteJsonWrongType(const JsonValue& object, const std::wstring& key, const JsonValue& found,
                       const wchar_t* expected, const std::wstring& kept);
void noteJsonNarrowing(const JsonValue& object, const std::wstring& key, const JsonValue& found, int64_t used,
                       int64_t min, int64_t max);
void noteJsonMissing(const JsonValue& object, const std::wstring& key, const std::wstring& used);
void noteJsonClamp(const JsonValue& object, const std::wstring& key, int64_t written, int64_t used, int64_t min,
                   int64_t max);
// A value replaced by another: what was written, what is used, what is allowed.
void noteJsonReplaced(const JsonValue& object, const std::wstring& key, const std::wstring& written,
                      const std::wstring& used, const std::wstring& allowed);
// The object's remaining keys were not read because of another key.
void noteJsonSkippedRest(const JsonValue& object);

// The helper family with the missing-key rules of the record readers.
float getJsonFloat(const JsonValue& value, const std::wstring& key);                  // zero + log
float getJsonFloatOr(const JsonValue& value, const std::wstring& key, float current);   // keep
int32_t getJsonInt(const JsonValue& value, const std::wstring& key);                  // zero + log
int32_t getJsonIntOr(const JsonValue& value, const std::wstring& key, int32_t current); // keep
std::wstring getJsonString(const JsonValue& value, const std::wstring& key, bool log);  // empty (+ log)
bool getJsonBoolOr(const JsonValue& value, const std::wstring& key, bool current);      // integer > 0

// Try-forms for the inline rules: true and the member set when the key holds
// a value of the member's type; false and the member untouched otherwise.
// Integers take the low 32 bits of the JSON integer as a signed number; for
// a narrower member, a number outside its range counts as missing.
// A value of the wrong type, and an integer that the member cannot hold as
// written, are told to the ReadNotes in scope (read_notes.h), with what the
// member keeps: out's value as it was before the call.
bool tryReadJsonInt32(const JsonValue& value, const std::wstring& key, int32_t& out);
template <class T>
bool tryReadJsonInt(const JsonValue& value, const std::wstring& key, T& member) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    const JsonValue* found = findJsonMember(value, key);
    if (!found) return false;
    int32_t v;
    if (!readJsonInt32Value(*found, v)) {
        noteJsonWrongType(value, key, *found, L"an integer", std::to_wstring(member));
        return false;
    }
    // A number that a narrow member cannot hold counts as missing: kept to
    // its low bits it would mean something else (a count of -5 would be 251).
    if constexpr (sizeof(T) < sizeof(int32_t)) {
        if (v < static_cast<int32_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int32_t>(std::numeric_limits<T>::max())) {
            noteJsonNarrowing(value, key, *found, static_cast<int64_t>(member), std::numeric_limits<T>::min(),
                              std::numeric_limits<T>::max());
            return false;
        }
    }
    member = static_cast<T>(v);
    noteJsonNarrowing(value, key, *found, static_cast<int64_t>(member), std::numeric_limits<T>::min(),
                      std::numeric_limits<T>::max());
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
        if (array) noteJsonWrongType(value, key, *array, L"a list", list.empty() ? L"an empty list" : L"the entries read before");
        return;
    }
    for (const auto& element : array->GetArray()) {
        T record;
        record.readFromJson(element);
        list.push_back(std::move(record));
    }
}

namespace jsondetail {

void writeInt32(JsonWriter& writer, int32_t value);
void writeUint32(JsonWriter& writer, uint32_t value);
void writeInt64(JsonWriter& writer, int64_t value);
void writeUint64(JsonWriter& writer, uint64_t value);

// The integer type a member reaches RapidJSON's calls as: an enum goes as
// its underlying type, a flag as 0 or 1.
template <class T>
using IntegerOf = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;

}  // namespace jsondetail

void writeJsonKey(JsonWriter& writer, const wchar_t* key);

// The signed call: members of up to 32 bits print as int32, wider as int64.
template <class T>
void writeJsonIntValue(JsonWriter& writer, T value) {
    using I = jsondetail::IntegerOf<T>;
    static_assert(std::is_integral_v<I>, "writeJsonInt takes integers, flags and enums");
    if constexpr (sizeof(I) <= 4)
        jsondetail::writeInt32(writer, static_cast<int32_t>(value));
    else
        jsondetail::writeInt64(writer, static_cast<int64_t>(value));
}
template <class T>
void writeJsonInt(JsonWriter& writer, const wchar_t* key, T value) {
    writeJsonKey(writer, key);
    writeJsonIntValue(writer, value);
}

// The unsigned call: members of up to 32 bits print their 32-bit pattern
// (int32 -1 as 4294967295), wider members their 64-bit pattern.
template <class T>
void writeJsonUintValue(JsonWriter& writer, T value) {
    using I = jsondetail::IntegerOf<T>;
    static_assert(std::is_integral_v<I>, "writeJsonUint takes integers, flags and enums");
    if constexpr (sizeof(I) <= 4)
        jsondetail::writeUint32(writer, static_cast<uint32_t>(static_cast<I>(value)));
    else
        jsondetail::writeUint64(writer, static_cast<uint64_t>(static_cast<I>(value)));
}
template <class T>
void writeJsonUint(JsonWriter& writer, const wchar_t* key, T value) {
    writeJsonKey(writer, key);
    writeJsonUintValue(writer, value);
}

// Shortest digits that read back to the same double, in RapidJSON's layout
// ("1.0", "0.30000001192092896", "1e-7"). A value that is not finite has no
// JSON form and is written as 0.0.
void writeJsonFloat(JsonWriter& writer, const wchar_t* key, double value);
// The same for a value without a key (array elements).
void writeJsonFloatValue(JsonWriter& writer, double value);
// The text writeJsonFloat writes for a value.
std::wstring formatJsonDouble(double value);

void writeJsonString(JsonWriter& writer, const wchar_t* key, const std::wstring& value);
void writeJsonStringValue(JsonWriter& writer, const std::wstring& value);
// A JSON boolean (true/false).
void writeJsonBool(JsonWriter& writer, const wchar_t* key, bool value);
// A flag written as the integer 0 or 1.
void writeJsonFlag(JsonWriter& writer, const wchar_t* key, bool value);
void writeJsonNested(JsonWriter& writer, const wchar_t* key, const WritableRaceStructure& record);

// Any list of records that can be walked: a vector, or laps kept in blocks.
template <class List>
void writeJsonList(JsonWriter& writer, const wchar_t* key, const List& list) {
    writeJsonKey(writer, key);
    writer.StartArray();
    for (const auto& record : list) record.writeToJson(writer);
    writer.EndArray();
}

}  // namespace tqRacing
