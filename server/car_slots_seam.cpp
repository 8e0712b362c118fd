// Seam: the effective number of car slots belongs to the housekeeping of
// connections and cars; until it is there, the settings' value as it is.
#include "server/race_server.h"

int32_t RaceServer::getMaxCarSlots(bool) { return settings.maxCarSlots; }
