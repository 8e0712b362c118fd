// Binary forms of the rule blocks inside the season sent to clients. Fixed
// layouts with no texts and no lists: HUD 7 bytes, assists 16, graphics 6,
// realism 24, gameplay 9, online 16, race director 16, event rules 18.
// presetIndex and description never travel.
#include "core/udp_packet.h"
#include "racing/records/event_rules.h"
#include "racing/records/rule_records.h"

namespace tqRacing {

// The order of these writes is the layout: readFromPacket reads the same seven bytes in the same
// order. Moving or adding a member on one side only would shift every later field of the season
// packet.
void HudRules::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(highlightTargetLocation);
    packet.write<uint8_t>(highlightRollingStartLocation);
    packet.write<uint8_t>(showVirtualMirror);
    packet.write<uint8_t>(showVirtualFlags);
    packet.write<uint8_t>(showRadar);
    packet.write<uint8_t>(showFuelAlert);
    packet.write<uint8_t>(showTyreTempAlert);
}

void HudRules::readFromPacket(UDPPacket& packet) {
    highlightTargetLocation = packet.read<uint8_t>();
    highlightRollingStartLocation = packet.read<uint8_t>();
    showVirtualMirror = packet.read<uint8_t>();
    showVirtualFlags = packet.read<uint8_t>();
    showRadar = packet.read<uint8_t>();
    showFuelAlert = packet.read<uint8_t>();
    showTyreTempAlert = packet.read<uint8_t>();
}

// 16 bytes = eight uint8 options plus two 4-byte floats (8 + 2×4). The floats sit between
// autoClutch and autoEngineSwitch.
void AssistRules::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(autoGear);
    packet.write<uint8_t>(autoClutch);
    packet.write<float>(stabilityControlLevelMin);
    packet.write<float>(stabilityControlLevelMax);
    packet.write<uint8_t>(autoEngineSwitch);
    packet.write<uint8_t>(autoPitLimiter);
    packet.write<uint8_t>(autoWiper);
    packet.write<uint8_t>(autoLights);
    packet.write<uint8_t>(showIdealLine);
    packet.write<uint8_t>(allowAutoSteer);
}

// Only the ten packet members are overwritten, so presetIndex and description keep whatever the
// object held before the read.
void AssistRules::readFromPacket(UDPPacket& packet) {
    autoGear = packet.read<uint8_t>();
    autoClutch = packet.read<uint8_t>();
    stabilityControlLevelMin = packet.read<float>();
    stabilityControlLevelMax = packet.read<float>();
    autoEngineSwitch = packet.read<uint8_t>();
    autoPitLimiter = packet.read<uint8_t>();
    autoWiper = packet.read<uint8_t>();
    autoLights = packet.read<uint8_t>();
    showIdealLine = packet.read<uint8_t>();
    allowAutoSteer = packet.read<uint8_t>();
}

// Six single bytes, each Min directly before its Max.
void GraphicsRules::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(rainSprayLevelMin);
    packet.write<uint8_t>(rainSprayLevelMax);
    packet.write<uint8_t>(rainWindShieldLevelMin);
    packet.write<uint8_t>(rainWindShieldLevelMax);
    packet.write<uint8_t>(cockpitLevelMirrorMin);
    packet.write<uint8_t>(cockpitLevelMirrorMax);
}

void GraphicsRules::readFromPacket(UDPPacket& packet) {
    rainSprayLevelMin = packet.read<uint8_t>();
    rainSprayLevelMax = packet.read<uint8_t>();
    rainWindShieldLevelMin = packet.read<uint8_t>();
    rainWindShieldLevelMax = packet.read<uint8_t>();
    cockpitLevelMirrorMin = packet.read<uint8_t>();
    cockpitLevelMirrorMax = packet.read<uint8_t>();
}

// 24 bytes = twelve uint8 values plus three floats (12 + 3×4). This order differs from both the
// member and JSON orders: realismFlag1 and the two rates follow damageRate, and penalties comes
// after realismFlag4. Any change must follow this sequence, not the header's.
void RealismRules::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(eventIndex);
    packet.write<uint8_t>(sessionIndex);
    packet.write<float>(damageRate);
    packet.write<uint8_t>(realismFlag1);
    packet.write<float>(realismRate1);
    packet.write<float>(realismRate2);
    packet.write<uint8_t>(realismFlag2);
    packet.write<uint8_t>(realismFlag3);
    packet.write<uint8_t>(realismFlag4);
    packet.write<uint8_t>(penalties);
    packet.write<uint8_t>(tyreFuelWear);
    packet.write<uint8_t>(unlimitedTyreSet);
    packet.write<uint8_t>(brakeFading);
    packet.write<uint8_t>(fastRollingStart);
    packet.write<uint8_t>(isTeleportAllowed);
}

// Also fills realismFlag1..4 and realismRate1..2, which no JSON key sets. presetIndex and
// description are left unchanged.
void RealismRules::readFromPacket(UDPPacket& packet) {
    eventIndex = packet.read<uint8_t>();
    sessionIndex = packet.read<uint8_t>();
    damageRate = packet.read<float>();
    realismFlag1 = packet.read<uint8_t>();
    realismRate1 = packet.read<float>();
    realismRate2 = packet.read<float>();
    realismFlag2 = packet.read<uint8_t>();
    realismFlag3 = packet.read<uint8_t>();
    realismFlag4 = packet.read<uint8_t>();
    penalties = packet.read<uint8_t>();
    tyreFuelWear = packet.read<uint8_t>();
    unlimitedTyreSet = packet.read<uint8_t>();
    brakeFading = packet.read<uint8_t>();
    fastRollingStart = packet.read<uint8_t>();
    isTeleportAllowed = packet.read<uint8_t>();
}

// 9 bytes = five single bytes plus the 4-byte playerSessionPostTime, which is written last.
void GameplayRules::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(eventIndex);
    packet.write<uint8_t>(sessionIndex);
    packet.write<uint8_t>(superpoleVirtualSession);
    packet.write<uint8_t>(skillMultiplier);
    packet.write<uint8_t>(aggroMultiplier);
    packet.write<int32_t>(playerSessionPostTime);
}

void GameplayRules::readFromPacket(UDPPacket& packet) {
    eventIndex = packet.read<uint8_t>();
    sessionIndex = packet.read<uint8_t>();
    superpoleVirtualSession = packet.read<uint8_t>();
    skillMultiplier = packet.read<uint8_t>();
    aggroMultiplier = packet.read<uint8_t>();
    playerSessionPostTime = packet.read<int32_t>();
}

// 16 bytes = four single bytes, the 2-byte maxPing, then ten more single bytes (4 + 2 + 10).
void OnlineRules::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(eventIndex);
    packet.write<uint8_t>(sessionIndex);
    packet.write<uint8_t>(singleEvents);
    packet.write<uint8_t>(loopSeason);
    packet.write<uint16_t>(maxPing);
    packet.write<uint8_t>(lagSecs);
    packet.write<uint8_t>(lagCount);
    packet.write<uint8_t>(simulateAsOneManTeam);
    packet.write<uint8_t>(forcePlayerSwap);
    packet.write<uint8_t>(cockpitCameraMode);
    packet.write<uint8_t>(dashCameraMode);
    packet.write<uint8_t>(chaseCameraMode);
    packet.write<uint8_t>(bumperCameraMode);
    packet.write<uint8_t>(bonnetCameraMode);
    packet.write<uint8_t>(freeJoinMode);
}

void OnlineRules::readFromPacket(UDPPacket& packet) {
    eventIndex = packet.read<uint8_t>();
    sessionIndex = packet.read<uint8_t>();
    singleEvents = packet.read<uint8_t>();
    loopSeason = packet.read<uint8_t>();
    maxPing = packet.read<uint16_t>();
    lagSecs = packet.read<uint8_t>();
    lagCount = packet.read<uint8_t>();
    simulateAsOneManTeam = packet.read<uint8_t>();
    forcePlayerSwap = packet.read<uint8_t>();
    cockpitCameraMode = packet.read<uint8_t>();
    dashCameraMode = packet.read<uint8_t>();
    chaseCameraMode = packet.read<uint8_t>();
    bumperCameraMode = packet.read<uint8_t>();
    bonnetCameraMode = packet.read<uint8_t>();
    freeJoinMode = packet.read<uint8_t>();
}

// 16 bytes = 3 + 3×4 + 1: three bytes, the three int32 time limits, then
// activeCutInvestigationLimit.
void RaceDirectorRules::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(eventIndex);
    packet.write<uint8_t>(sessionIndex);
    packet.write<uint8_t>(humanRaceDirector);
    packet.write<int32_t>(lightCutTimeLimit);
    packet.write<int32_t>(severeCutTimeLimit);
    packet.write<int32_t>(cutClearTime);
    packet.write<uint8_t>(activeCutInvestigationLimit);
}

void RaceDirectorRules::readFromPacket(UDPPacket& packet) {
    eventIndex = packet.read<uint8_t>();
    sessionIndex = packet.read<uint8_t>();
    humanRaceDirector = packet.read<uint8_t>();
    lightCutTimeLimit = packet.read<int32_t>();
    severeCutTimeLimit = packet.read<int32_t>();
    cutClearTime = packet.read<int32_t>();
    activeCutInvestigationLimit = packet.read<uint8_t>();
}

// Several members travel narrower than they are held: the writer sends
// their low bits, and the reader widens them back as the client does
// (superpoleMaxCar -1 arrives as 255, maxTotalDrivingTime -1 as 65535).
void EventRules::writeToPacket(UDPPacket& packet) const {
    // A canary of value 1 opens and closes the block, and readFromPacket checks both at the same
    // positions. The fields between them add up to 18 bytes when each bool takes one byte:
    // 1+1+2+2+1+1+1+1+2+1+1+1+1+1+1.
    packet.writeCanary(1);
    packet.write<uint8_t>(qualifyStandingType);
    packet.write<uint8_t>(static_cast<uint8_t>(superpoleMaxCar));
    // Both second counts travel as int16, so only values in -32768..32767 come back unchanged. The
    // reader sign-extends them into the wider members.
    packet.write<int16_t>(static_cast<int16_t>(pitWindowLengthSec));
    packet.write<int16_t>(static_cast<int16_t>(driverStintTimeSec));
    // Each bool goes out through write<bool>, and the reader takes one byte and treats any nonzero
    // value as true. The two sides stay aligned only while a bool occupies one byte.
    packet.write<bool>(isRefuellingAllowedInRace);
    packet.write<bool>(isRefuellingTimeFixed);
    packet.write<uint8_t>(static_cast<uint8_t>(maxDriversCount));
    packet.write<uint8_t>(static_cast<uint8_t>(mandatoryPitstopCount));
    packet.write<uint16_t>(static_cast<uint16_t>(maxTotalDrivingTime));
    packet.write<bool>(isMandatoryPitstopRefuellingRequired);
    packet.write<bool>(isMandatoryPitstopTyreChangeRequired);
    packet.write<bool>(isMandatoryPitstopSwapDriverRequired);
    // Two constant bytes of 1 fill fixed slots in the layout. The reader consumes and discards
    // them, and they must stay so that tyreSetCount and the end canary keep their offsets.
    packet.write<uint8_t>(1);
    packet.write<uint8_t>(1);
    // Sent as a signed byte, so unlike superpoleMaxCar a -1 comes back as -1. Values outside
    // -128..127 do not survive the trip.
    packet.write<int8_t>(static_cast<int8_t>(tyreSetCount));
    packet.writeCanary(1);
}

void EventRules::readFromPacket(UDPPacket& packet) {
    // The label names the check. This canary and the end one correspond to the two writeCanary(1)
    // calls in writeToPacket.
    packet.readCanary(L"start event rules", 1);
    qualifyStandingType = packet.read<uint8_t>();
    superpoleMaxCar = packet.read<uint8_t>();
    pitWindowLengthSec = packet.read<int16_t>();
    driverStintTimeSec = packet.read<int16_t>();
    isRefuellingAllowedInRace = packet.read<uint8_t>() != 0;
    isRefuellingTimeFixed = packet.read<uint8_t>() != 0;
    maxDriversCount = packet.read<uint8_t>();
    mandatoryPitstopCount = packet.read<uint8_t>();
    maxTotalDrivingTime = packet.read<uint16_t>();
    isMandatoryPitstopRefuellingRequired = packet.read<uint8_t>() != 0;
    isMandatoryPitstopTyreChangeRequired = packet.read<uint8_t>() != 0;
    isMandatoryPitstopSwapDriverRequired = packet.read<uint8_t>() != 0;
    // These are the two constant bytes writeToPacket emits, and their values are not kept.
    packet.read<uint8_t>();
    packet.read<uint8_t>();
    tyreSetCount = packet.read<int8_t>();
    packet.readCanary(L"end event rules", 1);
}

}  // namespace tqRacing
