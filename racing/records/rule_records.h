// The option blocks of the race-weekend description that every client
// receives inside the season: HUD, assists, graphics, realism, gameplay,
// online and race direction. The server fills them in code; their JSON forms
// exist for completeness and are never read from or written to a file.
//
// Options are uint8 values: 0 off, 1 on, 2 (the default of most) leaves the
// option to the client. Every JSON key of these blocks is read with the
// "zero" rule: a missing key (or a value of the wrong type) logs
// "Error reading <key>" on the record channel and gives 0 or empty text.
#pragma once

#include <cstdint>
#include <string>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class HudRules : public WritableRaceStructure {
public:
    HudRules() : WritableRaceStructure(L"Customs/Hud/") {}

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t highlightTargetLocation = 1;
    uint8_t highlightRollingStartLocation = 2;
    uint8_t showVirtualMirror = 2;
    uint8_t showVirtualFlags = 2;
    uint8_t showRadar = 2;
    uint8_t showFuelAlert = 2;
    uint8_t showTyreTempAlert = 2;
};

class AssistRules : public WritableRaceStructure {
public:
    AssistRules() : WritableRaceStructure(L"Customs/Assists/") {}

    // presetIndex at most 4; every assist option at most 1.
    void sanitize() override;
    // A missing "allowAutoSteer" gives 1 without a log line; logs the
    // stability-control maximum as it reads it.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t presetIndex = 0;
    std::wstring description;
    uint8_t autoGear = 2;
    uint8_t autoClutch = 2;
    float stabilityControlLevelMin = 0.0f;
    float stabilityControlLevelMax = 1.0f;
    uint8_t autoEngineSwitch = 2;
    uint8_t autoPitLimiter = 2;
    uint8_t autoWiper = 2;
    uint8_t autoLights = 2;
    uint8_t showIdealLine = 2;
    uint8_t allowAutoSteer = 2;
};

class GraphicsRules : public WritableRaceStructure {
public:
    GraphicsRules() : WritableRaceStructure(L"Customs/Graphics/") {}

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t rainSprayLevelMin = 0;
    uint8_t rainSprayLevelMax = 5;
    uint8_t rainWindShieldLevelMin = 0;
    uint8_t rainWindShieldLevelMax = 5;
    uint8_t cockpitLevelMirrorMin = 0;
    uint8_t cockpitLevelMirrorMax = 4;
};

// realismFlag1..4 and realismRate1..2 have no JSON key: they travel only in
// the packet form, so a JSON round trip leaves the reader's own values.
class RealismRules : public WritableRaceStructure {
public:
    RealismRules() : WritableRaceStructure(L"Customs/Realism/") {}

    // presetIndex at most 4; a damageRate of 0 or more into 0..1 (a negative
    // one stays); the six keyed options at most 1.
    void sanitize() override;
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t presetIndex = 0;
    std::wstring description;
    uint8_t eventIndex = 0;
    uint8_t sessionIndex = 0;
    float damageRate = -1.0f;
    uint8_t realismFlag1 = 2;
    float realismRate1 = 1.0f;
    float realismRate2 = 1.0f;
    uint8_t penalties = 1;
    uint8_t realismFlag2 = 2;
    uint8_t realismFlag3 = 2;
    uint8_t realismFlag4 = 2;
    uint8_t fastRollingStart = 2;
    uint8_t isTeleportAllowed = 2;
    uint8_t tyreFuelWear = 2;
    uint8_t unlimitedTyreSet = 2;
    uint8_t brakeFading = 2;
};

class GameplayRules : public WritableRaceStructure {
public:
    GameplayRules() : WritableRaceStructure(L"Customs/Gameplay/") {}

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t eventIndex = 0;
    uint8_t sessionIndex = 0;
    uint8_t superpoleVirtualSession = 2;
    uint8_t skillMultiplier = 100;
    uint8_t aggroMultiplier = 100;
    int32_t playerSessionPostTime = 15;
};

class OnlineRules : public WritableRaceStructure {
public:
    OnlineRules() : WritableRaceStructure(L"Customs/Online/") {}

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t eventIndex = 0;
    uint8_t sessionIndex = 0;
    uint8_t singleEvents = 2;
    uint8_t loopSeason = 2;
    uint16_t maxPing = 300;
    uint8_t lagSecs = 10;
    uint8_t lagCount = 3;
    uint8_t simulateAsOneManTeam = 2;
    uint8_t forcePlayerSwap = 2;
    uint8_t cockpitCameraMode = 2;
    uint8_t dashCameraMode = 2;
    uint8_t chaseCameraMode = 2;
    uint8_t bumperCameraMode = 2;
    uint8_t bonnetCameraMode = 2;
    uint8_t freeJoinMode = 2;
};

// JSON and packet forms put lightCutTimeLimit before severeCutTimeLimit.
class RaceDirectorRules : public WritableRaceStructure {
public:
    RaceDirectorRules() : WritableRaceStructure(L"Customs/RaceDirector/") {}

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    uint8_t eventIndex = 0;
    uint8_t sessionIndex = 0;
    uint8_t humanRaceDirector = 0;
    int32_t severeCutTimeLimit = 3000;
    int32_t lightCutTimeLimit = 100;
    int32_t cutClearTime = 15;
    uint8_t activeCutInvestigationLimit = 3;
};

}  // namespace tqRacing
