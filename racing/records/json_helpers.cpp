/*
 * Helpers shared by every record's JSON methods: a member lookup, typed value reads, and read
 * functions that differ only in what a missing or mistyped key yields. The try forms report
 * whether they wrote the member, the get forms return 0 or empty and log an error, and the Or
 * forms return the value passed in when the read fails. When ReadNotes::current() is set, lookups
 * and failed reads are reported to it and the bare log line is suppressed. Floats are written as
 * raw text built here rather than by the writer.
 */
#include "racing/records/json_helpers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <limits>

#include "core/log.h"
#include "racing/records/read_notes.h"

namespace tqRacing {

// Where a host's file is read with its notes, the note names the file and
// says what is used instead; the bare line beside it would only repeat it.
void logReadError(const std::wstring& key) {
    if (ReadNotes::current()) return;
    logMessageChannel(kRecordLogChannel, L"Error reading %ls", key.c_str());
}

void noteJsonWrongType(const JsonValue& object, const std::wstring& key, const JsonValue& found,
                       const wchar_t* expected, const std::wstring& kept) {
    if (ReadNotes* notes = ReadNotes::current()) notes->wrongType(object, key, found, expected, kept);
}

void noteJsonNarrowing(const JsonValue& object, const std::wstring& key, const JsonValue& found, int64_t used,
                       int64_t min, int64_t max) {
    ReadNotes* notes = ReadNotes::current();
    if (!notes) return;
    // A value that was an integer and arrived unchanged needs no note; anything else, such as a
    // double or a wrapped integer, is reported with the range.
    if (found.IsInt64() && found.GetInt64() == used) return;
    notes->narrowed(object, key, found, used, min, max);
}

void noteJsonMissing(const JsonValue& object, const std::wstring& key, const std::wstring& used) {
    if (ReadNotes* notes = ReadNotes::current()) notes->missing(object, key, used);
}

void noteJsonClamp(const JsonValue& object, const std::wstring& key, int64_t written, int64_t used, int64_t min,
                   int64_t max) {
    if (written == used) return;
    if (ReadNotes* notes = ReadNotes::current())
        notes->clamped(object, key, std::to_wstring(written), std::to_wstring(used),
                       std::to_wstring(min) + L" to " + std::to_wstring(max));
}

void noteJsonReplaced(const JsonValue& object, const std::wstring& key, const std::wstring& written,
                      const std::wstring& used, const std::wstring& allowed) {
    if (ReadNotes* notes = ReadNotes::current()) notes->clamped(object, key, written, used, allowed);
}

void noteJsonSkippedRest(const JsonValue& object) {
    if (ReadNotes* notes = ReadNotes::current()) notes->skipRest(object);
}

const JsonValue* findJsonMember(const JsonValue& value, const std::wstring& key) {
    // Only an object has members; any other value yields nullptr without telling the notes.
    if (!value.IsObject()) return nullptr;
    // Every lookup is reported, including those that find nothing.
    if (ReadNotes* notes = ReadNotes::current()) notes->lookedUp(value, key);
    // A linear scan comparing length and then code units, so the match is exact and
    // case-sensitive, and a duplicated key resolves to its first occurrence.
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        const JsonValue& name = it->name;
        if (name.GetStringLength() != key.size()) continue;
        if (std::wmemcmp(name.GetString(), key.data(), key.size()) == 0) return &it->value;
    }
    return nullptr;
}

bool readJsonInt32Value(const JsonValue& value, int32_t& out) {
    // Integers wrap to 32 bits through uint32_t: 4294967295 gives -1 and 4294967301 gives 5. A
    // number with a fraction or exponent is not an integer here and fails.
    if (value.IsInt64()) {
        out = static_cast<int32_t>(static_cast<uint32_t>(value.GetInt64()));
        return true;
    }
    if (value.IsUint64()) {
        out = static_cast<int32_t>(static_cast<uint32_t>(value.GetUint64()));
        return true;
    }
    return false;
}

bool readJsonDoubleValue(const JsonValue& value, double& out) {
    // IsNumber includes integers, which GetDouble converts.
    if (!value.IsNumber()) return false;
    out = value.GetDouble();
    return true;
}

bool readJsonFloatValue(const JsonValue& value, float& out) {
    double d;
    if (!readJsonDoubleValue(value, d)) return false;
    // A double beyond the float range has no float value; keep the nearest.
    constexpr double kMax = std::numeric_limits<float>::max();
    // 1e39, for instance, becomes the largest float rather than infinity.
    if (d > kMax) d = kMax;
    if (d < -kMax) d = -kMax;
    out = static_cast<float>(d);
    return true;
}

bool readJsonStringValue(const JsonValue& value, std::wstring& out) {
    if (!value.IsString()) return false;
    // Copies by length, so embedded null characters are kept.
    out.assign(value.GetString(), value.GetStringLength());
    return true;
}

bool tryReadJsonInt32(const JsonValue& value, const std::wstring& key, int32_t& out) {
    return tryReadJsonInt(value, key, out);
}

bool tryReadJsonFloat(const JsonValue& value, const std::wstring& key, float& member) {
    const JsonValue* found = findJsonMember(value, key);
    if (!found) return false;
    // readJsonFloatValue writes member only on success, so a wrong-typed value leaves it unchanged
    // and the note reports that kept value.
    if (readJsonFloatValue(*found, member)) return true;
    noteJsonWrongType(value, key, *found, L"a number", noteText(static_cast<double>(member)));
    return false;
}

bool tryReadJsonDouble(const JsonValue& value, const std::wstring& key, double& member) {
    const JsonValue* found = findJsonMember(value, key);
    if (!found) return false;
    if (readJsonDoubleValue(*found, member)) return true;
    noteJsonWrongType(value, key, *found, L"a number", noteText(member));
    return false;
}

bool tryReadJsonString(const JsonValue& value, const std::wstring& key, std::wstring& member) {
    const JsonValue* found = findJsonMember(value, key);
    if (!found) return false;
    if (readJsonStringValue(*found, member)) return true;
    noteJsonWrongType(value, key, *found, L"a string", noteText(member));
    return false;
}

bool tryReadJsonBool(const JsonValue& value, const std::wstring& key, bool& member) {
    const JsonValue* found = findJsonMember(value, key);
    if (!found) return false;
    // Any present key counts as read: only a literal true gives true, and a number such as 1 gives
    // false with a note.
    member = found->IsTrue();
    if (!found->IsBool()) noteJsonWrongType(value, key, *found, L"true or false", L"false");
    return true;
}

float getJsonFloat(const JsonValue& value, const std::wstring& key) {
    // Starts from 0, so a missing or mistyped key gives 0. The missing note is added only when the
    // key is absent, because a wrong type was already noted by tryReadJsonFloat.
    float result = 0.0f;
    if (!tryReadJsonFloat(value, key, result)) {
        logReadError(key);
        if (!findJsonMember(value, key)) noteJsonMissing(value, key, L"0");
    }
    return result;
}

float getJsonFloatOr(const JsonValue& value, const std::wstring& key, float current) {
    // No log and no default of its own: a failed read returns current untouched.
    tryReadJsonFloat(value, key, current);
    return current;
}

int32_t getJsonInt(const JsonValue& value, const std::wstring& key) {
    int32_t result = 0;
    if (!tryReadJsonInt32(value, key, result)) {
        logReadError(key);
        if (!findJsonMember(value, key)) noteJsonMissing(value, key, L"0");
    }
    return result;
}

int32_t getJsonIntOr(const JsonValue& value, const std::wstring& key, int32_t current) {
    tryReadJsonInt32(value, key, current);
    return current;
}

std::wstring getJsonString(const JsonValue& value, const std::wstring& key, bool log) {
    std::wstring result;
    // With log false, a missing or mistyped key returns empty text silently.
    if (!tryReadJsonString(value, key, result) && log) {
        logReadError(key);
        if (!findJsonMember(value, key)) noteJsonMissing(value, key, noteText(result));
    }
    return result;
}

bool getJsonBoolOr(const JsonValue& value, const std::wstring& key, bool current) {
    // The key is read as an integer: 2 gives true, 0 or -1 gives false, and a key that can't be
    // read returns current.
    int32_t v = current ? 1 : 0;
    if (!tryReadJsonInt32(value, key, v)) return current;
    return v > 0;
}

void readJsonNested(const JsonValue& value, const std::wstring& key, WritableRaceStructure& record) {
    // A value that is no object counts as missing, like any value of the
    // wrong type: the record keeps its values instead of zeroing its keys.
    const JsonValue* found = findJsonMember(value, key);
    if (!found || !found->IsObject()) {
        logReadError(key);
        if (found) noteJsonWrongType(value, key, *found, L"an object", L"what it held before");
        return;
    }
    record.readFromJson(*found);
}

namespace jsondetail {

void writeInt32(JsonWriter& writer, int32_t value) { writer.Int(value); }
void writeUint32(JsonWriter& writer, uint32_t value) { writer.Uint(value); }
void writeInt64(JsonWriter& writer, int64_t value) { writer.Int64(value); }
void writeUint64(JsonWriter& writer, uint64_t value) { writer.Uint64(value); }

}  // namespace jsondetail

// The key's length comes from wcslen, so key must be null-terminated.
void writeJsonKey(JsonWriter& writer, const wchar_t* key) { writer.Key(key, std::wcslen(key)); }

namespace {

// Lays out the digits d1..dn of a value 0.d1..dn x 10^kk the way RapidJSON's
// number writer does: plain decimals for 1e-7 < v < 1e21 (always with a
// fraction), otherwise d.ddde<exp>.
std::string layoutDigits(const std::string& digits, int kk) {
    const int length = static_cast<int>(digits.size());
    // k counts the zeros between the last digit and the decimal point; a negative k means the
    // point falls inside or before the digits.
    const int k = kk - length;
    // Built by appending to one string: the same text as joining
    // temporaries with +, which g++ 12 at -O2 mistakes for an overlapping
    // copy (-Wrestrict) when a literal comes first.
    std::string out;
    // Digits "15" with kk 3 stand for 150 and give "150.0"; with kk 1 the next branch gives "1.5";
    // with kk -1 the third gives "0.015"; with kk 22 the last gives "1.5e21".
    if (k >= 0 && kk <= 21) {
        out.append(digits).append(static_cast<size_t>(k), '0').append(".0");
    } else if (kk > 0 && kk <= 21) {
        out.append(digits, 0, static_cast<size_t>(kk)).append(".").append(digits, static_cast<size_t>(kk));
    } else if (kk > -6 && kk <= 0) {
        out.append("0.").append(static_cast<size_t>(-kk), '0').append(digits);
    } else {
        out.append(digits, 0, 1);
        // A single digit has no point: digits "1" with kk 22 give "1e21".
        if (length > 1) out.append(".").append(digits, 1);
        out.append("e").append(std::to_string(kk - 1));
    }
    return out;
}

std::string formatDoubleNarrow(double value) {
    // NaN and infinity have no JSON form and are written as 0; negative zero keeps its sign.
    if (!std::isfinite(value)) return "0.0";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    std::string sign;
    if (value < 0) {
        sign = "-";
        value = -value;
    }
    // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)XX.
    char buffer[64];
    // Without a precision, to_chars gives the shortest digits that read back to the same double:
    // 0.015 gives "1.5e-02", so digits "15" and exponent -2, passed on as kk -1.
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string text(buffer, result.ptr);
    const size_t e = text.find('e');
    std::string digits;
    for (size_t i = 0; i < e; ++i)
        if (text[i] != '.') digits.push_back(text[i]);
    const int exponent = std::atoi(text.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return sign + layoutDigits(digits, exponent + 1);
}

}  // namespace

std::wstring formatJsonDouble(double value) {
    const std::string narrow = formatDoubleNarrow(value);
    // The text is ASCII only, so widening each char gives the same characters.
    return std::wstring(narrow.begin(), narrow.end());
}

void writeJsonFloatValue(JsonWriter& writer, double value) {
    const std::wstring text = formatJsonDouble(value);
    // RawValue puts the text into the output as it stands, so this formatting, not the writer's
    // own, decides the number's form.
    writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}

void writeJsonFloat(JsonWriter& writer, const wchar_t* key, double value) {
    writeJsonKey(writer, key);
    writeJsonFloatValue(writer, value);
}

void writeJsonString(JsonWriter& writer, const wchar_t* key, const std::wstring& value) {
    writeJsonKey(writer, key);
    writeJsonStringValue(writer, value);
}

void writeJsonStringValue(JsonWriter& writer, const std::wstring& value) {
    writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

void writeJsonBool(JsonWriter& writer, const wchar_t* key, bool value) {
    writeJsonKey(writer, key);
    writer.Bool(value);
}

void writeJsonFlag(JsonWriter& writer, const wchar_t* key, bool value) {
    writeJsonKey(writer, key);
    // Writes 1 or 0 instead of true or false, the form getJsonBoolOr reads back.
    writer.Uint(value ? 1u : 0u);
}

void writeJsonNested(JsonWriter& writer, const wchar_t* key, const WritableRaceStructure& record) {
    writeJsonKey(writer, key);
    record.writeToJson(writer);
}

}  // namespace tqRacing
