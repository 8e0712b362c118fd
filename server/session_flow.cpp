// Seam: the session flow (timing, phases, weather and track surface,
// session ends, results and the session broadcasts). Nothing runs yet.
#include "server/race_server.h"

void RaceServer::updateSession(double, double) {}
