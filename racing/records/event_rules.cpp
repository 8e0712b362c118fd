/*
 * Reads and writes the event's rules as a JSON object. Every key is optional on read and keeps the
 * member's current value when missing or of the wrong type. Afterwards mandatoryPitstopCount alone
 * is forced into 0..99, with a note if that changed it.
 */
#include "racing/records/event_rules.h"

#include "racing/records/json_helpers.h"

namespace tqRacing {

void EventRules::readFromJson(const JsonValue& value) {
    // Each call writes its member only when the key holds a usable value; the return is ignored
    // because the member's existing value already stands in.
    tryReadJsonInt(value, L"qualifyStandingType", qualifyStandingType);
    tryReadJsonInt(value, L"superpoleMaxCar", superpoleMaxCar);
    tryReadJsonInt(value, L"pitWindowLengthSec", pitWindowLengthSec);
    tryReadJsonInt(value, L"driverStintTimeSec", driverStintTimeSec);
    tryReadJsonBool(value, L"isRefuellingAllowedInRace", isRefuellingAllowedInRace);
    tryReadJsonBool(value, L"isRefuellingTimeFixed", isRefuellingTimeFixed);
    tryReadJsonInt(value, L"maxDriversCount", maxDriversCount);
    tryReadJsonInt(value, L"mandatoryPitstopCount", mandatoryPitstopCount);
    tryReadJsonInt(value, L"maxTotalDrivingTime", maxTotalDrivingTime);
    tryReadJsonBool(value, L"isMandatoryPitstopRefuellingRequired", isMandatoryPitstopRefuellingRequired);
    tryReadJsonBool(value, L"isMandatoryPitstopTyreChangeRequired", isMandatoryPitstopTyreChangeRequired);
    tryReadJsonBool(value, L"isMandatoryPitstopSwapDriverRequired", isMandatoryPitstopSwapDriverRequired);
    tryReadJsonInt(value, L"tyreSetCount", tyreSetCount);

    // The count travels to clients as one byte; keep it to two digits on
    // every read, whether or not the file gave it.
    const int64_t stopsWritten = mandatoryPitstopCount;
    // A count of 150 becomes 99 and -2 becomes 0; stopsWritten keeps the value before clamping so
    // the note can show both.
    if (mandatoryPitstopCount < 0) mandatoryPitstopCount = 0;
    if (mandatoryPitstopCount > 99) mandatoryPitstopCount = 99;
    // noteJsonClamp does nothing when the value was already in range, since written then equals
    // used.
    noteJsonClamp(value, L"mandatoryPitstopCount", stopsWritten, mandatoryPitstopCount, 0, 99);
}

void EventRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // The unsigned members, qualifyStandingType and maxDriversCount, go through writeJsonUint; the
    // rest are written signed, so -1 for an unset time stays -1.
    writeJsonUint(writer, L"qualifyStandingType", qualifyStandingType);
    writeJsonInt(writer, L"superpoleMaxCar", superpoleMaxCar);
    writeJsonInt(writer, L"pitWindowLengthSec", pitWindowLengthSec);
    writeJsonInt(writer, L"driverStintTimeSec", driverStintTimeSec);
    writeJsonBool(writer, L"isRefuellingAllowedInRace", isRefuellingAllowedInRace);
    writeJsonBool(writer, L"isRefuellingTimeFixed", isRefuellingTimeFixed);
    writeJsonUint(writer, L"maxDriversCount", maxDriversCount);
    writeJsonInt(writer, L"mandatoryPitstopCount", mandatoryPitstopCount);
    writeJsonInt(writer, L"maxTotalDrivingTime", maxTotalDrivingTime);
    writeJsonBool(writer, L"isMandatoryPitstopRefuellingRequired", isMandatoryPitstopRefuellingRequired);
    writeJsonBool(writer, L"isMandatoryPitstopTyreChangeRequired", isMandatoryPitstopTyreChangeRequired);
    writeJsonBool(writer, L"isMandatoryPitstopSwapDriverRequired", isMandatoryPitstopSwapDriverRequired);
    writeJsonInt(writer, L"tyreSetCount", tyreSetCount);
    writer.EndObject();
}

}  // namespace tqRacing
