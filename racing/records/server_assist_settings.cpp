/*
 * Reads the assists a private server removes: each flag goes through getJsonBoolOr with its
 * current value as the fallback, and the stability-control cap is read as an integer. The packet
 * calls do nothing.
 */
#include "racing/records/server_assist_settings.h"

#include "racing/records/json_helpers.h"

namespace tqRacing {

ServerAssistSettings::ServerAssistSettings() : WritableRaceStructure(L"ServerAssistSettings/") {}

void ServerAssistSettings::readFromJson(const JsonValue& value) {
    auto flag = [&value](const wchar_t* key, bool& member) { member = getJsonBoolOr(value, key, member); };
    flag(L"forceCockpitcams", forceCockpitcams);
    flag(L"disableIdealLine", disableIdealLine);
    flag(L"disableAutosteer", disableAutosteer);
    // No range check is applied to the cap here.
    tryReadJsonInt(value, L"stabilityControlLevelMax", stabilityControlLevelMax);
    flag(L"disableAutoPitLimiter", disableAutoPitLimiter);
    flag(L"disableAutoGear", disableAutoGear);
    flag(L"disableAutoClutch", disableAutoClutch);
    flag(L"disableAutoEngineStart", disableAutoEngineStart);
    flag(L"disableAutoWiper", disableAutoWiper);
    flag(L"disableAutoLights", disableAutoLights);
}

}  // namespace tqRacing
