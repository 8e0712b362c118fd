/*
 * Keeps one optional set of lobby intervals for the whole process; until a test build installs
 * one, callers get default-constructed LobbyTimings.
 */
#include "server/links/lobby_timings.h"

#include <optional>

namespace {

std::optional<LobbyTimings>& installedTimings() {
    static std::optional<LobbyTimings> timings;
    return timings;
}

}  // namespace

LobbyTimings lobbyTimingsForThisBuild() { return installedTimings().value_or(LobbyTimings{}); }

void setLobbyTimingsForTestBuild(const LobbyTimings& timings) { installedTimings() = timings; }
