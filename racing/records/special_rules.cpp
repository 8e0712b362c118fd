/*
 * Derives and stores the per-car special rules. The constructor turns the event's driving-time
 * limit into a per-driver limit and logs the result. The JSON reader and writer then carry the
 * three stored values as they are.
 */
#include "racing/records/special_rules.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

namespace {

// Example: m 3600, missing 1, drivers 3 gives 3600 + 3600/3 = 4800. With m 100, missing -1,
// drivers 3, the quotient -100/3 truncates to -33, giving 67. With m 2147483647, missing 2,
// drivers 1, the 64-bit sum exceeds the int32 range and is held at 2147483647.
int32_t perDriverDrivingTime(int32_t m, int32_t missing, int32_t drivers) {
    const int64_t n = std::max<int32_t>(drivers, 1);
    const int64_t result = int64_t{m} + (int64_t{m} * missing) / n;
    return static_cast<int32_t>(std::clamp<int64_t>(result, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

}  // namespace

SpecialRules::SpecialRules(int32_t car, int32_t pits, int32_t maxDrivingTime, int32_t driversMissing,
                           int32_t driverCount)
    : carId(car), pitCount(pits), maxTotalDrivingTime(perDriverDrivingTime(maxDrivingTime, driversMissing, driverCount)) {
    // Logs both the derived limit and the raw input so the two can be compared.
    logMessage(L"Special Rules for carid %d: \n\tmax_total_driving_time is %d (from %d), pitCount %d", carId,
               maxTotalDrivingTime, maxDrivingTime, pitCount);
}

void SpecialRules::readFromJson(const JsonValue& value) {
    // The stored limit is taken as it is, and the per-driver formula is not applied again.
    carId = getJsonInt(value, L"carId");
    pitCount = getJsonInt(value, L"pitCount");
    maxTotalDrivingTime = getJsonInt(value, L"maxTotalDrivingTime");
}

void SpecialRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"carId", carId);
    writeJsonInt(writer, L"pitCount", pitCount);
    writeJsonInt(writer, L"maxTotalDrivingTime", maxTotalDrivingTime);
    writer.EndObject();
}

}  // namespace tqRacing
