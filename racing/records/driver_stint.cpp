/*
 * Stores one driver's stint record as JSON and keeps it up to date during a session. startStint
 * and endStint must alternate. Each close appends a (start, end) pair to history, adds its length
 * to totalTime and clears startingTime, so the next start is accepted.
 */
#include "racing/records/driver_stint.h"

#include "core/log.h"
#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

namespace {

constexpr int kStintLogChannel = 4;

}  // namespace

void DriverStint::readFromJson(const JsonValue& value) {
    carId = getJsonInt(value, L"carId");
    driverIndex = getJsonInt(value, L"driverIndex");
    readJsonNested(value, L"startingTime", startingTime);
    // Unlike the two integers above, which read 0 when missing, this keeps totalTime at 0
    // explicitly when the key is missing.
    totalTime = getJsonDoubleOrZero(value, L"totalTime");

    // Parsed stints are appended to the current history, not replacing it, so reading into a
    // record that already has stints adds to them.
    const JsonValue* stints = findJsonMember(value, L"history");
    if (!stints || !stints->IsArray()) {
        logReadError(L"history");
        return;
    }
    for (const auto& stint : stints->GetArray()) {
        double start, end;
        // An element that is not an array of two numbers is skipped without a log, and later
        // elements are still read.
        if (!stint.IsArray() || stint.Size() < 2) continue;
        if (!readJsonDoubleValue(stint[0], start) || !readJsonDoubleValue(stint[1], end)) continue;
        history.emplace_back(start, end);
    }
}

void DriverStint::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonInt(writer, L"carId", carId);
    writeJsonInt(writer, L"driverIndex", driverIndex);
    writeJsonNested(writer, L"startingTime", startingTime);
    writeJsonFloat(writer, L"totalTime", totalTime);
    writeJsonKey(writer, L"history");
    writer.StartArray();
    for (const auto& [start, end] : history) {
        writer.StartArray();
        writeJsonFloatValue(writer, start);
        writeJsonFloatValue(writer, end);
        writer.EndArray();
    }
    writer.EndArray();
    writer.EndObject();
}

// Refusing a second start keeps the first start time, so the stint length is measured from when
// the driver took the car.
void DriverStint::startStint(double time) {
    if (startingTime.isSet) {
        logMessageChannel(kStintLogChannel, L"startingTime is already set?");
        return;
    }
    startingTime.isSet = true;
    startingTime.value = time;
    logMessageChannel(kStintLogChannel, L"Starting stint for car %d driver %d at %f", carId, driverIndex, time);
}

void DriverStint::endStint(double time) {
    if (!startingTime.isSet) {
        logMessageChannel(kStintLogChannel, L"startingTime is not set?");
        return;
    }
    history.emplace_back(startingTime.value, time);
    // For example, a start at 1000 ms and an end at 61000 ms append (1000, 61000) and add 60000 to
    // totalTime.
    totalTime += time - startingTime.value;
    startingTime.isSet = false;
    // Clearing isSet is what lets the next startStint go ahead. The -1 marks that no stint is
    // running.
    startingTime.value = -1.0;
    logMessageChannel(kStintLogChannel, L"Ending stint: new total time for car %d driver %d is %f", carId,
                      driverIndex, totalTime);
    logMessageChannel(kStintLogChannel, L"List of Stints for car %d driver %d", carId, driverIndex);
    // Each endStint logs the whole history again, numbering the stints from 1.
    int number = 1;
    for (const auto& [start, end] : history) {
        logMessageChannel(kStintLogChannel, L"Stint %d car %d driver %d started %f ended %f", number++, carId,
                          driverIndex, start, end);
    }
}

}  // namespace tqRacing
