// Seam: driver swaps. No swap state is sent yet.
#include "server/race_server.h"

void RaceServer::sendDriverSwapStates(ConnectedCar&) {}
