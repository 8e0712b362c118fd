// Lookups that the handlers share beyond RaceServer's own: an entry of the
// entry list by player id, and the pruning of car reservations. An empty
// player id never matches: it is what a profile without an id reads as.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "racing/records/entry_list.h"
#include "server/admission/entry_lookup.h"
#include "server/clients/connected_car.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

// The entry-list lookup by player id: server/admission/entry_lookup.h.

// Keeps, in order, the reservations whose car is still on the server.
void pruneCarReservations(std::vector<CarSlotReservation>& reservations,
                          const std::vector<std::unique_ptr<ConnectedCar>>& cars);
