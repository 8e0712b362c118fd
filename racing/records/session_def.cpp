/*
 * Maps a SessionDef and a SessionPhaseDescriptor to and from JSON objects with one key per member.
 * The track surface goes into a nested "trackStatus" object, and the reader and writer use the
 * same key order.
 */
#include "racing/records/session_def.h"

#include "racing/records/json_helpers.h"

namespace tqRacing {

// Every member other than the base keeps the default given in its declaration until readFromJson
// overwrites it.
SessionDef::SessionDef() : WritableRaceStructure(L"RaceStructures/Debug/") {}

void SessionDef::readFromJson(const JsonValue& value) {
    dateHour = getJsonInt(value, L"dateHour");
    dateMinute = getJsonInt(value, L"dateMinute");
    raceDay = getJsonInt(value, L"raceDay");
    timeMultiplier = getJsonFloat(value, L"timeMultiplier");
    preSessionDuration = getJsonInt(value, L"preSessionDuration");
    sessionDuration = getJsonInt(value, L"sessionDuration");
    overtimeDuration = getJsonInt(value, L"overtimeDuration");
    round = getJsonInt(value, L"round");
    // The int read is narrowed to uint8_t modulo 256, so 257 becomes 1 and 255 stays 255.
    sessionType = static_cast<uint8_t>(getJsonInt(value, L"sessionType"));
    dynamicTrackMultiplier = getJsonFloat(value, L"dynamicTrackMultiplier");

    // The ten top-level values are already assigned by the time this check runs. A missing or
    // non-object "trackStatus" therefore leaves those values read and only trackStatus untouched.
    const JsonValue* status = findJsonMember(value, L"trackStatus");
    if (!status || !status->IsObject()) {
        logReadError(L"trackStatus");
        return;
    }
    // rubberedGripLevel has no key, so after a successful read it always ends at its default
    // rather than keeping an earlier value.
    trackStatus = TrackStatus{};
    trackStatus.idealLineGrip = getJsonFloat(*status, L"idealLineGrip");
    trackStatus.outsideLineGrip = getJsonFloat(*status, L"outsideLineGrip");
    trackStatus.marblesLevel = getJsonFloat(*status, L"marblesLevel");
    trackStatus.puddlesLevel = getJsonFloat(*status, L"puddlesLevel");
    trackStatus.wetDryLineLevel = getJsonFloat(*status, L"wetDryLineLevel");
    trackStatus.wetLevel = getJsonFloat(*status, L"wetLevel");
}

void SessionDef::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // The int32 fields go through the unsigned writer, so a negative value such as -1 is written
    // as 4294967295.
    writeJsonUint(writer, L"dateHour", static_cast<uint32_t>(dateHour));
    writeJsonUint(writer, L"dateMinute", static_cast<uint32_t>(dateMinute));
    writeJsonUint(writer, L"raceDay", static_cast<uint32_t>(raceDay));
    writeJsonFloat(writer, L"timeMultiplier", timeMultiplier);
    writeJsonUint(writer, L"preSessionDuration", static_cast<uint32_t>(preSessionDuration));
    writeJsonUint(writer, L"sessionDuration", static_cast<uint32_t>(sessionDuration));
    writeJsonUint(writer, L"overtimeDuration", static_cast<uint32_t>(overtimeDuration));
    writeJsonUint(writer, L"round", static_cast<uint32_t>(round));
    writeJsonUint(writer, L"sessionType", static_cast<uint32_t>(sessionType));
    writeJsonFloat(writer, L"dynamicTrackMultiplier", dynamicTrackMultiplier);

    // rubberedGripLevel has no key.
    writeJsonKey(writer, L"trackStatus");
    // The nested object follows its key directly. Its six keys match the six that readFromJson
    // reads back.
    writer.StartObject();
    writeJsonFloat(writer, L"idealLineGrip", trackStatus.idealLineGrip);
    writeJsonFloat(writer, L"outsideLineGrip", trackStatus.outsideLineGrip);
    writeJsonFloat(writer, L"marblesLevel", trackStatus.marblesLevel);
    writeJsonFloat(writer, L"puddlesLevel", trackStatus.puddlesLevel);
    writeJsonFloat(writer, L"wetDryLineLevel", trackStatus.wetDryLineLevel);
    writeJsonFloat(writer, L"wetLevel", trackStatus.wetLevel);
    writer.EndObject();

    writer.EndObject();
}

// Each key falls back on its own, so a missing "isSet" still lets "endTimeMS" be read, and the
// reverse.
void SessionPhaseDescriptor::readFromJson(const JsonValue& value) {
    if (!tryReadJsonBool(value, L"isSet", isSet)) {
        logReadError(L"isSet");
        isSet = false;
    }
    // The fallback is 0.0, not the -1.0 the member starts with, so a file without the key ends at
    // 0.0.
    if (!tryReadJsonDouble(value, L"endTimeMS", endTimeMS)) {
        logReadError(L"endTimeMS");
        endTimeMS = 0.0;
    }
}

void SessionPhaseDescriptor::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonBool(writer, L"isSet", isSet);
    writeJsonFloat(writer, L"endTimeMS", endTimeMS);
    writer.EndObject();
}

}  // namespace tqRacing
