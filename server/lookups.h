// Lookups that the handlers share beyond RaceServer's own: an entry of the
// entry list by player id, and the pruning of car reservations. An empty
// player id never matches: it is what a profile without an id reads as.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "racing/records/entry_list.h"
#include "server/connected_car.h"
#include "server/race_server.h"

// An entry of the entry list, or none. It points into the list, so it is
// valid only while the list is unchanged.
class OptionalEntryListItem {
public:
    OptionalEntryListItem() = default;
    explicit OptionalEntryListItem(tqRacing::ServerEntryListItem& entry) : entry_(&entry) {}

    bool found() const { return entry_ != nullptr; }
    // Only when found.
    tqRacing::ServerEntryListItem& get() const { return *entry_; }

    // Calls the callback with the entry when found; returns whether it was.
    template <class Callback>
    bool ifPresent(Callback&& callback) const {
        if (entry_) callback(*entry_);
        return entry_ != nullptr;
    }

private:
    tqRacing::ServerEntryListItem* entry_ = nullptr;
};

// The first entry, in list order, one of whose drivers has exactly this
// player id (same length and characters; case counts).
OptionalEntryListItem findEntryItemByPlayerId(const std::wstring& playerId, tqRacing::ServerEntryList& entryList);

// Keeps, in order, the reservations whose car is still on the server.
void pruneCarReservations(std::vector<CarSlotReservation>& reservations,
                          const std::vector<std::unique_ptr<ConnectedCar>>& cars);
