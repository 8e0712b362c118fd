// The race weekend as every client receives it in the welcome data: the
// option blocks with their per-session override lists, and the events. The
// server holds exactly one season with exactly one event, fills it in code
// and never reads or writes it as a file.
#pragma once

#include <cstdint>
#include <vector>

#include "racing/records/event_entity.h"
#include "racing/records/rule_records.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class SeasonEntity : public WritableRaceStructure {
public:
    SeasonEntity() : WritableRaceStructure(L"RaceStructures/Seasons/") {}

    // The HUD block is under "gameplay" and the gameplay block under
    // "sessionGameplay"; the race-director block and its overrides have no
    // key. Lists are appended to.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    // The seven blocks (94 bytes), then five uint16-counted lists: realism,
    // gameplay, online and race-director overrides, and the events.
    // eventOnlineReference is not sent.
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    HudRules hudRules;
    AssistRules assistRules;
    GraphicsRules graphicsRules;
    RealismRules realismRules;
    GameplayRules gameplayRules;
    OnlineRules onlineRules;
    RaceDirectorRules raceDirectorRules;
    std::vector<RealismRules> realismOverrides;
    std::vector<GameplayRules> gameplayOverrides;
    std::vector<OnlineRules> onlineOverrides;
    std::vector<RaceDirectorRules> raceDirectorOverrides;
    std::vector<EventEntity> events;
    int32_t eventOnlineReference = -1;
};

}  // namespace tqRacing
