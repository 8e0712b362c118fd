// Seam: the lobby client. It is not made yet, so lobbyClient stays empty,
// the step skips its update and there is nothing to destroy here; once the
// lobby client exists, this deleter deletes it.
#include "server/race_server.h"

void LobbyClientDeleter::operator()(BV2LobbyClient*) const {}

void RaceServer::updateLobbyClient(double) {}
