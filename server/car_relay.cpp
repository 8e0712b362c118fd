// Seam: the relay of car states to the clients and the car-left message.
// Nothing is sent yet.
#include "server/race_server.h"

void RaceServer::sendCarUpdates() {}

void RaceServer::sendCarUpdatesBatched() {}

void RaceServer::sendCarDisconnected(uint16_t) {}
