// JSON pieces shared by the records: lists of plain
// numbers and the zero rule for members that the common helpers do not
// cover (doubles and JSON booleans).
//
// A number list appends what it reads, like a record list: it is read only
// when its key holds an array (else "Error reading <key>" and the list stays
// as it is), and an element that is not a number of the list's kind is
// skipped.
#pragma once

#include <cstdint>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

void appendJsonInt32List(const JsonValue& value, const wchar_t* key, std::vector<int32_t>& list);
void appendJsonFloatList(const JsonValue& value, const wchar_t* key, std::vector<float>& list);

// Each element through the unsigned call, so -1 appears as 4294967295.
void writeJsonUint32List(JsonWriter& writer, const wchar_t* key, const std::vector<int32_t>& list);
// Each element widened to double.
void writeJsonDoubleList(JsonWriter& writer, const wchar_t* key, const std::vector<float>& list);

// Zero rule: a missing key (or one of another type) logs "Error reading
// <key>" and gives 0.0 or false. The flag is set only by the literal true.
double getJsonDoubleOrZero(const JsonValue& value, const wchar_t* key);
bool getJsonBoolOrFalse(const JsonValue& value, const wchar_t* key);

}  // namespace tqRacing
