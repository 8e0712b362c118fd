// The stored result of a finished session: its definition, its final
// leaderboard and every lap closed in it. A competition server writes the
// last race result with StructToFile as its competition result file.
#pragma once

#include <vector>

#include "racing/records/closed_laps.h"
#include "racing/records/lap.h"
#include "racing/records/leaderboard.h"
#include "racing/records/session_def.h"
#include "racing/records/session_points.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class SessionRes : public WritableRaceStructure {
public:
    // Takes the definition and the leaderboard by value and the two lists
    // over from the caller, whose lists are left empty.
    SessionRes(SessionDef definition, Leaderboard leaderboard, std::vector<Lap>&& closedLaps, bool skipped,
               std::vector<SessionPoints>&& sessionPoints);
    SessionRes(const SessionRes&) = default;
    SessionRes(SessionRes&&) = default;
    SessionRes& operator=(const SessionRes&) = default;
    SessionRes& operator=(SessionRes&&) = default;

    // Missing keys log "Error reading <key>"; a missing nested record keeps
    // its values, "hasBeenSkipped" reads as false, lists append.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    SessionDef sessionDef;
    Leaderboard snapShot;            // the final leaderboard
    bool hasBeenSkipped;             // as the storing code passed it; nothing reads it
    ClosedLaps laps;                 // in the order closed; copies of the result share them
    std::vector<SessionPoints> points;
};

}  // namespace tqRacing
