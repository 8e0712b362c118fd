// Seam: the lobby client. It is not made yet, so lobbyClient stays empty,
// the step skips its update and there is nothing to destroy here; once the
// lobby client exists, this deleter deletes it.
#include "server/race_server.h"

void LobbyClientDeleter::operator()(BV2LobbyClient*) const {}

void RaceServer::updateLobbyClient(double) {}

// Seam: the lobby client's lap report, once it exists.
void RaceServer::reportLapToLobby(int32_t, int32_t, int32_t, double) {}

// Seam: the lobby client's ids answer reachability checks once it exists.
bool RaceServer::getLobbyReachabilityIds(std::wstring&, std::wstring&) const { return false; }
