// The lobby client's intervals for this build of the server. The normal
// build takes the client's defaults; a test build of the server installs
// shorter ones before main (the end-to-end tests of keepalives and time-outs
// link such a hook), as the step hook of server_tick.h does for the step.
#pragma once

#include "lobby/bv2_lobby_client.h"

LobbyTimings lobbyTimingsForThisBuild();
// For test builds only; call before the race server is constructed.
void setLobbyTimingsForTestBuild(const LobbyTimings& timings);
