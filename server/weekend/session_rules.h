// Rules of the weekend's sessions that the session flow, the weekend reset
// and the admission share.
#pragma once

#include <cstdint>

#include "racing/control/session_state.h"
#include "racing/records/entry_list.h"
#include "server/clients/connected_car.h"

// The drivers a car's special rules count: the drivers of its entry-list
// entry when it has one, else 1.
int32_t carDriverCount(const ConnectedCar& car, const tqRacing::ServerEntryList& entryList);

// A standing start: formation type 0 without the fast rolling start, in a
// race whose phase at now is double file or earlier. While it lasts a car's
// first split counts only once the car has passed 60 % of a lap
// (ConnectedCar::firstSplitMarker).
bool isStandingStart(uint8_t formationLapType, uint8_t fastRollingStart, const SessionState& session, double now);
