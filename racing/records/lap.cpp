/*
 * Turns a Lap into JSON and a log line and back, and decides whether a lap may count as a best
 * lap. Reading and writing take the keys in the same order; integers go out through the unsigned
 * call and come back through getJsonInt's low 32 bits, so negative values survive the round trip.
 */
#include "racing/records/lap.h"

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

}  // namespace

bool isLapValidForBest(int32_t lapTime, uint16_t flags) {
    // The upper bound keeps out kNoLapTime, the time of a lap still open: 2147483647 fails and
    // 2147483646 passes; 0 and negative times fail too.
    return ::isLapValidForBest(flags) && lapTime >= 1 && lapTime <= kNoLapTime - 1;
}

void Lap::readFromJson(const JsonValue& value) {
    carId = getJsonInt(value, L"carId");
    driverId = getJsonInt(value, L"driverId");
    lapTime = getJsonInt(value, L"lapTime");
    appendJsonInt32List(value, L"splits", splits);
    fuel = getJsonFloat(value, L"fuel");
    // Only the low 16 bits of the integer survive the cast: 65537 becomes 1.
    flags = static_cast<uint16_t>(getJsonInt(value, L"flags"));
    // A missing time stamp reads as 0.0, not as kNoTimestamp.
    timestampMS = getJsonDoubleOrZero(value, L"timestampMS");
}

void Lap::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // carId -1 is written as 4294967295, and getJsonInt reads it back as -1.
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
    std::wstring text = formatNumbers(L" carId %d, driverId %d, lapTime ", carId, driverId);
    text += formatLapTime(lapTime);
    // flags is passed as int because %d takes an int from the argument list.
    text += formatNumbers(L", timestampMS %f, flags: %d", timestampMS, static_cast<int>(flags));
    for (size_t i = 0; i < splits.size(); ++i) {
        text += formatNumbers(L", S%d ", static_cast<int>(i + 1));
        text += formatLapTime(splits[i]);
    }
    text += formatNumbers(L", fuel %f", static_cast<double>(fuel));
    if (hasLapFlag(flags, LapStateFlags::HasCut)) text += L", hasCut ";
    if (hasLapFlag(flags, LapStateFlags::IsInLap)) text += L", InLap ";
    if (hasLapFlag(flags, LapStateFlags::IsOutLap)) text += L", OutLap ";
    if (hasLapFlag(flags, LapStateFlags::IsDisqualified)) text += L", DSQ ";
    if (hasLapFlag(flags, LapStateFlags::IsSessionOver)) text += L", SessionOver";
    return text;
}

}  // namespace tqRacing
