// Seam: the track change and the weekend reset. Nothing is reset yet; the
// server keeps the track row that the configuration load found.
#include "server/race_server.h"

void RaceServer::setTrackAndResetWeekend(const std::wstring&) {}
