/*
 * Builds a stored session result and maps it to one JSON object. The definition and the final
 * leaderboard go in as nested objects, while laps and points go in as lists.
 */
#include "racing/records/session_res.h"

#include <utility>

#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

SessionRes::SessionRes(SessionDef definition, Leaderboard leaderboard, std::vector<Lap>&& closedLaps, bool skipped,
                       std::vector<SessionPoints>&& sessionPoints)
    : sessionDef(std::move(definition)),
      snapShot(std::move(leaderboard)),
      hasBeenSkipped(skipped),
      laps(std::move(closedLaps)),
      points(std::move(sessionPoints)) {
    // A moved-from vector is empty already; say so where callers rely on it.
    closedLaps.clear();
    sessionPoints.clear();
}

void SessionRes::readFromJson(const JsonValue& value) {
    readJsonNested(value, L"sessionDef", sessionDef);
    readJsonNested(value, L"snapShot", snapShot);
    hasBeenSkipped = getJsonBoolOrFalse(value, L"hasBeenSkipped");
    // laps is rebuilt from a copy of its current list with the read laps added after it. Laps
    // already held therefore stay first, and every read produces a new ClosedLaps.
    std::vector<Lap> read = laps.copy();
    readJsonList(value, L"laps", read);
    laps = ClosedLaps(std::move(read));
    // Read points are added to the vector without clearing it first.
    readJsonList(value, L"points", points);
}

void SessionRes::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonNested(writer, L"sessionDef", sessionDef);
    writeJsonNested(writer, L"snapShot", snapShot);
    writeJsonBool(writer, L"hasBeenSkipped", hasBeenSkipped);
    writeJsonList(writer, L"laps", laps);
    writeJsonList(writer, L"points", points);
    writer.EndObject();
}

}  // namespace tqRacing
