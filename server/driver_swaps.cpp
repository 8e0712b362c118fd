// Seam: driver swaps. No swap state is sent yet.
#include "server/race_server.h"

void RaceServer::sendDriverSwapStates(ConnectedCar&) {}

// Seam: the driver-swap messages are dispatched here and do nothing yet.
void RaceServer::handleDriverSwapMessage(uint8_t, UDPPacket&, Connection&, ConnectedCar&) {}
