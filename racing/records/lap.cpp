#include "racing/records/lap.h"

#include <charconv>
#include <cmath>
#include <cstdarg>

#include "core/text.h"
#include "racing/vocab/timing_codes.h"
#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

namespace {

// Numbers only (%d, %f); %f of a huge time stamp needs no length limit.
std::wstring formatNumbers(const wchar_t* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    std::wstring text = formatWideUnlimited(pattern, args);
    va_end(args);
    return text;
}

// The lap's line goes to the log for every split and lap a client sends, in
// the server's step: its numbers are written with to_chars, which gives the
// digits of %d and of %f (both exact), instead of a formatted print of a
// wide pattern each, which cost the step some 10 us a line.
void appendInteger(std::wstring& text, long long value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, written.ptr);
}

// %f: six decimals, no exponent.
void appendFixed(std::wstring& text, double value) {
    char digits[400];  // the longest double in fixed form has 309 digits before the point
    const auto written = std::isfinite(value)
                             ? std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6)
                             : std::to_chars_result{digits, std::errc::value_too_large};
    if (written.ec != std::errc()) {
        text += formatNumbers(L"%f", value);  // nan and inf as %f writes them
        return;
    }
    text.append(digits, written.ptr);
}

void appendPadded(std::wstring& text, int32_t value, size_t width) {
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    for (auto count = static_cast<size_t>(written.ptr - digits); count < width; ++count) text += L'0';
    text.append(digits, written.ptr);
}

// formatLapTime's text.
void appendLapTime(std::wstring& text, int32_t timeMs) {
    if (timeMs <= 0) {
        text += L"-:--:---";
        return;
    }
    appendInteger(text, timeMs / 60000);
    text += L':';
    appendPadded(text, (timeMs % 60000) / 1000, 2);
    text += L':';
    appendPadded(text, timeMs % 1000, 3);
}

}  // namespace

bool isLapValidForBest(int32_t lapTime, uint16_t flags) {
    return ::isLapValidForBest(flags) && lapTime >= 1 && lapTime <= kNoLapTime - 1;
}

void Lap::readFromJson(const JsonValue& value) {
    carId = getJsonInt(value, L"carId");
    driverId = getJsonInt(value, L"driverId");
    lapTime = getJsonInt(value, L"lapTime");
    appendJsonInt32List(value, L"splits", splits);
    fuel = getJsonFloat(value, L"fuel");
    flags = static_cast<uint16_t>(getJsonInt(value, L"flags"));
    timestampMS = getJsonDoubleOrZero(value, L"timestampMS");
}

void Lap::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"carId", carId);
    writeJsonUint(writer, L"driverId", driverId);
    writeJsonUint(writer, L"lapTime", lapTime);
    writeJsonUint32List(writer, L"splits", splits);
    writeJsonFloat(writer, L"fuel", fuel);
    writeJsonUint(writer, L"flags", flags);
    writeJsonFloat(writer, L"timestampMS", timestampMS);
    writer.EndObject();
}

std::wstring Lap::toString() const {
    std::wstring text;
    text.reserve(128 + 24 * splits.size());
    text += L" carId ";
    appendInteger(text, carId);
    text += L", driverId ";
    appendInteger(text, driverId);
    text += L", lapTime ";
    appendLapTime(text, lapTime);
    text += L", timestampMS ";
    appendFixed(text, timestampMS);
    text += L", flags: ";
    appendInteger(text, flags);
    for (size_t i = 0; i < splits.size(); ++i) {
        text += L", S";
        appendInteger(text, static_cast<long long>(i + 1));
        text += L' ';
        appendLapTime(text, splits[i]);
    }
    text += L", fuel ";
    appendFixed(text, static_cast<double>(fuel));
    if (hasLapFlag(flags, LapStateFlags::HasCut)) text += L", hasCut ";
    if (hasLapFlag(flags, LapStateFlags::IsInLap)) text += L", InLap ";
    if (hasLapFlag(flags, LapStateFlags::IsOutLap)) text += L", OutLap ";
    if (hasLapFlag(flags, LapStateFlags::IsDisqualified)) text += L", DSQ ";
    if (hasLapFlag(flags, LapStateFlags::IsSessionOver)) text += L", SessionOver";
    return text;
}

}  // namespace tqRacing
