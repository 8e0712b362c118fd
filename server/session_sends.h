// Small pieces that the session flow and the weekend reset share.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/udp_packet.h"
#include "racing/records/entry_list.h"
#include "server/connected_car.h"
#include "server/connection.h"

// The drivers a car's special rules count: the drivers of its entry-list
// entry when it has one, else 1.
int32_t carDriverCount(const ConnectedCar& car, const tqRacing::ServerEntryList& entryList);
