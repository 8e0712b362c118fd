// What the TCP and UDP handlers hand to the lobby client: the laps for the
// backend, and the ids with which the server answers reachability checks.
// The lobby client lives as long as the server; while it is off it queues
// no report itself.
#include "core/invariant.h"
#include "lobby/bv2_lobby_client.h"
#include "server/race_server.h"

void RaceServer::reportLapToLobby(int32_t carId, int32_t driverIndex, int32_t lapTime, double lapEndTime) {
    BV_ASSERT(process.lobbyClient);
    process.lobbyClient->sendLaptime(carId, driverIndex, lapTime, lapEndTime);
}

bool RaceServer::getLobbyReachabilityIds(std::wstring& shortId, std::wstring& longId) const {
    BV_ASSERT(process.lobbyClient);
    shortId = process.lobbyClient->shortId;
    longId = process.lobbyClient->longId;
    return true;
}
