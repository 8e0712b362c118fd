/*
 * Converts the seven rule blocks (HUD, assists, graphics, realism, gameplay, online, race
 * director) to and from JSON objects, with one key per member. Each readFromJson overwrites every
 * keyed member from the given object, mostly through readZero, which narrows the JSON integer to
 * the member's width. Each writeToJson emits one complete object with the same keys its
 * readFromJson looks up. AssistRules and RealismRules also have sanitize, which clamps option
 * values from above through capAt. Nothing in this file calls sanitize, so whether it runs after a
 * read is up to the caller.
 */
#include "racing/records/rule_records.h"

#include "core/log.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

namespace {

// A uint8 or uint16 option under the "zero" rule: the low bits of the
// JSON integer, 0 and a log line when missing.
template <class T>
T readZero(const JsonValue& value, const wchar_t* key) {
    // The cast keeps only the low bits, so an out-of-range integer wraps instead of failing: 300
    // read into a uint8_t gives 44 (300 - 256), 70000 into a uint16_t gives 4464 (70000 - 65536),
    // and -1 gives 255 or 65535.
    return static_cast<T>(getJsonInt(value, key));
}

// Clamps from above only. With max 1, the values 0 and 1 stay and any larger value, 2 included,
// becomes 1. With max 4, a presetIndex of 7 becomes 4. Nothing is raised, since a uint8_t has no
// value below 0.
void capAt(uint8_t& member, uint8_t max) {
    if (member > max) member = max;
}

}  // namespace

// --- HudRules -------------------------------------------------------------

void HudRules::readFromJson(const JsonValue& value) {
    // Every key is read unconditionally, so a missing one replaces the member's constructor
    // default rather than keeping it. For example, highlightTargetLocation starts at 1 and reads
    // back as 0 when its key is absent.
    highlightTargetLocation = readZero<uint8_t>(value, L"highlightTargetLocation");
    highlightRollingStartLocation = readZero<uint8_t>(value, L"highlightRollingStartLocation");
    showVirtualMirror = readZero<uint8_t>(value, L"showVirtualMirror");
    showVirtualFlags = readZero<uint8_t>(value, L"showVirtualFlags");
    showRadar = readZero<uint8_t>(value, L"showRadar");
    showFuelAlert = readZero<uint8_t>(value, L"showFuelAlert");
    showTyreTempAlert = readZero<uint8_t>(value, L"showTyreTempAlert");
}

// Writes the keys in the same order readFromJson reads them. The caller supplies the enclosing
// key, and writeJsonUint suits every member because all HUD options are unsigned bytes.
void HudRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"highlightTargetLocation", highlightTargetLocation);
    writeJsonUint(writer, L"highlightRollingStartLocation", highlightRollingStartLocation);
    writeJsonUint(writer, L"showVirtualMirror", showVirtualMirror);
    writeJsonUint(writer, L"showVirtualFlags", showVirtualFlags);
    writeJsonUint(writer, L"showRadar", showRadar);
    writeJsonUint(writer, L"showFuelAlert", showFuelAlert);
    writeJsonUint(writer, L"showTyreTempAlert", showTyreTempAlert);
    writer.EndObject();
}

// --- AssistRules ----------------------------------------------------------

void AssistRules::sanitize() {
    // presetIndex is the only member allowed past 1. The stability-control floats and description
    // are not checked here and pass through unchanged.
    capAt(presetIndex, 4);
    capAt(autoGear, 1);
    capAt(autoClutch, 1);
    capAt(autoEngineSwitch, 1);
    capAt(autoPitLimiter, 1);
    capAt(autoWiper, 1);
    capAt(autoLights, 1);
    capAt(showIdealLine, 1);
    capAt(allowAutoSteer, 1);
}

void AssistRules::readFromJson(const JsonValue& value) {
    // Every uint8 option goes through readZero, so a JSON value of 258 is already 2 before any
    // sanitize call could cap it.
    presetIndex = readZero<uint8_t>(value, L"presetIndex");
    description = getJsonString(value, L"description", true);
    autoGear = readZero<uint8_t>(value, L"autoGear");
    autoClutch = readZero<uint8_t>(value, L"autoClutch");
    // Both stability-control bounds are floats read without readZero, and they are stored as read,
    // with no check that Min stays at or below Max.
    stabilityControlLevelMin = getJsonFloat(value, L"stabilityControlLevelMin");
    stabilityControlLevelMax = getJsonFloat(value, L"stabilityControlLevelMax");
    // The float is cast to double because %f expects a double in a variadic call. The line is
    // logged on every read, whether the key was present or not.
    logMessage(L"X128 Reading AssistRules SC %f", static_cast<double>(stabilityControlLevelMax));
    autoEngineSwitch = readZero<uint8_t>(value, L"autoEngineSwitch");
    autoPitLimiter = readZero<uint8_t>(value, L"autoPitLimiter");
    autoWiper = readZero<uint8_t>(value, L"autoWiper");
    autoLights = readZero<uint8_t>(value, L"autoLights");
    showIdealLine = readZero<uint8_t>(value, L"showIdealLine");
    // On a false return the member is set to 1 explicitly, so neither the constructor's 2 nor the
    // zero rule's 0 applies to this one key.
    if (!tryReadJsonInt(value, L"allowAutoSteer", allowAutoSteer)) allowAutoSteer = 1;
}

// Unlike the packet form, this object also carries presetIndex and description: twelve keys
// against the packet's ten members.
void AssistRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"presetIndex", presetIndex);
    writeJsonString(writer, L"description", description);
    writeJsonUint(writer, L"autoGear", autoGear);
    writeJsonUint(writer, L"autoClutch", autoClutch);
    writeJsonFloat(writer, L"stabilityControlLevelMin", stabilityControlLevelMin);
    writeJsonFloat(writer, L"stabilityControlLevelMax", stabilityControlLevelMax);
    writeJsonUint(writer, L"autoEngineSwitch", autoEngineSwitch);
    writeJsonUint(writer, L"autoPitLimiter", autoPitLimiter);
    writeJsonUint(writer, L"autoWiper", autoWiper);
    writeJsonUint(writer, L"autoLights", autoLights);
    writeJsonUint(writer, L"showIdealLine", showIdealLine);
    writeJsonUint(writer, L"allowAutoSteer", allowAutoSteer);
    writer.EndObject();
}

// --- GraphicsRules --------------------------------------------------------

void GraphicsRules::readFromJson(const JsonValue& value) {
    // Each Min/Max pair is read as two independent keys. GraphicsRules has no sanitize, so a Min
    // above its Max, or any large level, is kept as given.
    rainSprayLevelMin = readZero<uint8_t>(value, L"rainSprayLevelMin");
    rainSprayLevelMax = readZero<uint8_t>(value, L"rainSprayLevelMax");
    rainWindShieldLevelMin = readZero<uint8_t>(value, L"rainWindShieldLevelMin");
    rainWindShieldLevelMax = readZero<uint8_t>(value, L"rainWindShieldLevelMax");
    cockpitLevelMirrorMin = readZero<uint8_t>(value, L"cockpitLevelMirrorMin");
    cockpitLevelMirrorMax = readZero<uint8_t>(value, L"cockpitLevelMirrorMax");
}

void GraphicsRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"rainSprayLevelMin", rainSprayLevelMin);
    writeJsonUint(writer, L"rainSprayLevelMax", rainSprayLevelMax);
    writeJsonUint(writer, L"rainWindShieldLevelMin", rainWindShieldLevelMin);
    writeJsonUint(writer, L"rainWindShieldLevelMax", rainWindShieldLevelMax);
    writeJsonUint(writer, L"cockpitLevelMirrorMin", cockpitLevelMirrorMin);
    writeJsonUint(writer, L"cockpitLevelMirrorMax", cockpitLevelMirrorMax);
    writer.EndObject();
}

// --- RealismRules ---------------------------------------------------------

void RealismRules::sanitize() {
    capAt(presetIndex, 4);
    // Only values of 0 or more are clamped: 1.5 becomes 1.0 and 0.4 stays. A NaN fails the >= test
    // and is kept as it is.
    if (damageRate >= 0.0f) {
        if (damageRate > 1.0f) damageRate = 1.0f;
    }
    // realismFlag1..4 are not capped, so they keep whatever readFromPacket stored in them.
    capAt(penalties, 1);
    capAt(tyreFuelWear, 1);
    capAt(unlimitedTyreSet, 1);
    capAt(brakeFading, 1);
    capAt(fastRollingStart, 1);
    capAt(isTeleportAllowed, 1);
}

void RealismRules::readFromJson(const JsonValue& value) {
    presetIndex = readZero<uint8_t>(value, L"presetIndex");
    description = getJsonString(value, L"description", true);
    eventIndex = readZero<uint8_t>(value, L"eventIndex");
    sessionIndex = readZero<uint8_t>(value, L"sessionIndex");
    // Under the zero rule a missing damageRate gives 0, which replaces the -1 default. Sanitize
    // then treats that 0 as a rate inside 0..1 instead of leaving it negative.
    damageRate = getJsonFloat(value, L"damageRate");
    penalties = readZero<uint8_t>(value, L"penalties");
    tyreFuelWear = readZero<uint8_t>(value, L"tyreFuelWear");
    unlimitedTyreSet = readZero<uint8_t>(value, L"unlimitedTyreSet");
    brakeFading = readZero<uint8_t>(value, L"brakeFading");
    fastRollingStart = readZero<uint8_t>(value, L"fastRollingStart");
    isTeleportAllowed = readZero<uint8_t>(value, L"isTeleportAllowed");
}

// Key order here differs from the packet layout, which puts realismFlag1 and the two rates after
// damageRate. JSON readers look values up by key, while the packet reader depends on position.
void RealismRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"presetIndex", presetIndex);
    writeJsonString(writer, L"description", description);
    writeJsonUint(writer, L"eventIndex", eventIndex);
    writeJsonUint(writer, L"sessionIndex", sessionIndex);
    writeJsonFloat(writer, L"damageRate", damageRate);
    writeJsonUint(writer, L"penalties", penalties);
    writeJsonUint(writer, L"tyreFuelWear", tyreFuelWear);
    writeJsonUint(writer, L"unlimitedTyreSet", unlimitedTyreSet);
    writeJsonUint(writer, L"brakeFading", brakeFading);
    writeJsonUint(writer, L"fastRollingStart", fastRollingStart);
    writeJsonUint(writer, L"isTeleportAllowed", isTeleportAllowed);
    writer.EndObject();
}

// --- GameplayRules --------------------------------------------------------

void GameplayRules::readFromJson(const JsonValue& value) {
    eventIndex = readZero<uint8_t>(value, L"eventIndex");
    sessionIndex = readZero<uint8_t>(value, L"sessionIndex");
    superpoleVirtualSession = readZero<uint8_t>(value, L"superpoleVirtualSession");
    // Both multipliers default to 100 but are single bytes: a JSON 300 becomes 44 through
    // readZero, and no sanitize caps them.
    skillMultiplier = readZero<uint8_t>(value, L"skillMultiplier");
    aggroMultiplier = readZero<uint8_t>(value, L"aggroMultiplier");
    // playerSessionPostTime is the only 32-bit signed member here. It is assigned straight from
    // getJsonInt, without readZero's narrowing.
    playerSessionPostTime = getJsonInt(value, L"playerSessionPostTime");
}

// writeJsonInt keeps the sign of playerSessionPostTime, while the byte members use writeJsonUint.
void GameplayRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"eventIndex", eventIndex);
    writeJsonUint(writer, L"sessionIndex", sessionIndex);
    writeJsonUint(writer, L"superpoleVirtualSession", superpoleVirtualSession);
    writeJsonUint(writer, L"skillMultiplier", skillMultiplier);
    writeJsonUint(writer, L"aggroMultiplier", aggroMultiplier);
    writeJsonInt(writer, L"playerSessionPostTime", playerSessionPostTime);
    writer.EndObject();
}

// --- OnlineRules ----------------------------------------------------------

void OnlineRules::readFromJson(const JsonValue& value) {
    eventIndex = readZero<uint8_t>(value, L"eventIndex");
    sessionIndex = readZero<uint8_t>(value, L"sessionIndex");
    singleEvents = readZero<uint8_t>(value, L"singleEvents");
    loopSeason = readZero<uint8_t>(value, L"loopSeason");
    // maxPing is the only 16-bit option, so readZero<uint16_t> keeps 300 as 300 where a uint8
    // would have made it 44. A value of 70000 still wraps, to 4464.
    maxPing = readZero<uint16_t>(value, L"maxPing");
    lagSecs = readZero<uint8_t>(value, L"lagSecs");
    lagCount = readZero<uint8_t>(value, L"lagCount");
    simulateAsOneManTeam = readZero<uint8_t>(value, L"simulateAsOneManTeam");
    forcePlayerSwap = readZero<uint8_t>(value, L"forcePlayerSwap");
    cockpitCameraMode = readZero<uint8_t>(value, L"cockpitCameraMode");
    dashCameraMode = readZero<uint8_t>(value, L"dashCameraMode");
    chaseCameraMode = readZero<uint8_t>(value, L"chaseCameraMode");
    bumperCameraMode = readZero<uint8_t>(value, L"bumperCameraMode");
    bonnetCameraMode = readZero<uint8_t>(value, L"bonnetCameraMode");
    freeJoinMode = readZero<uint8_t>(value, L"freeJoinMode");
}

void OnlineRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"eventIndex", eventIndex);
    writeJsonUint(writer, L"sessionIndex", sessionIndex);
    writeJsonUint(writer, L"singleEvents", singleEvents);
    writeJsonUint(writer, L"loopSeason", loopSeason);
    writeJsonUint(writer, L"maxPing", maxPing);
    writeJsonUint(writer, L"lagSecs", lagSecs);
    writeJsonUint(writer, L"lagCount", lagCount);
    writeJsonUint(writer, L"simulateAsOneManTeam", simulateAsOneManTeam);
    writeJsonUint(writer, L"forcePlayerSwap", forcePlayerSwap);
    writeJsonUint(writer, L"cockpitCameraMode", cockpitCameraMode);
    writeJsonUint(writer, L"dashCameraMode", dashCameraMode);
    writeJsonUint(writer, L"chaseCameraMode", chaseCameraMode);
    writeJsonUint(writer, L"bumperCameraMode", bumperCameraMode);
    writeJsonUint(writer, L"bonnetCameraMode", bonnetCameraMode);
    writeJsonUint(writer, L"freeJoinMode", freeJoinMode);
    writer.EndObject();
}

// --- RaceDirectorRules ----------------------------------------------------

void RaceDirectorRules::readFromJson(const JsonValue& value) {
    eventIndex = readZero<uint8_t>(value, L"eventIndex");
    sessionIndex = readZero<uint8_t>(value, L"sessionIndex");
    humanRaceDirector = readZero<uint8_t>(value, L"humanRaceDirector");
    // The three time limits are int32 members read directly from getJsonInt. The indexes, the
    // human-director flag and the investigation limit are bytes read through readZero.
    lightCutTimeLimit = getJsonInt(value, L"lightCutTimeLimit");
    severeCutTimeLimit = getJsonInt(value, L"severeCutTimeLimit");
    cutClearTime = getJsonInt(value, L"cutClearTime");
    activeCutInvestigationLimit = readZero<uint8_t>(value, L"activeCutInvestigationLimit");
}

// The time limits use writeJsonInt so that a negative value keeps its sign, and the byte members
// use writeJsonUint.
void RaceDirectorRules::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"eventIndex", eventIndex);
    writeJsonUint(writer, L"sessionIndex", sessionIndex);
    writeJsonUint(writer, L"humanRaceDirector", humanRaceDirector);
    writeJsonInt(writer, L"lightCutTimeLimit", lightCutTimeLimit);
    writeJsonInt(writer, L"severeCutTimeLimit", severeCutTimeLimit);
    writeJsonInt(writer, L"cutClearTime", cutClearTime);
    writeJsonUint(writer, L"activeCutInvestigationLimit", activeCutInvestigationLimit);
    writer.EndObject();
}

}  // namespace tqRacing
