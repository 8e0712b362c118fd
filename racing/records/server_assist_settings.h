// The driving assists a private server takes away from its drivers, read
// from cfg/assistRules.json at every weekend reset. Never written.
#pragma once

#include <cstdint>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class ServerAssistSettings : public WritableRaceStructure {
public:
    ServerAssistSettings();

    // Flags are set by an integer greater than 0; a missing key keeps its value.
    void readFromJson(const JsonValue& value) override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    bool forceCockpitcams = false;
    bool disableIdealLine = false;
    bool disableAutosteer = false;
    int32_t stabilityControlLevelMax = 100;  // percent
    bool disableAutoPitLimiter = false;
    bool disableAutoGear = false;
    bool disableAutoClutch = false;
    bool disableAutoEngineStart = false;
    bool disableAutoWiper = false;
    bool disableAutoLights = false;
};

}  // namespace tqRacing
