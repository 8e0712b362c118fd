/*
 * Counts a car's drivers from its entry-list entry; an id outside the list counts one.
 */
#include "server/session_sends.h"

int32_t carDriverCount(const ConnectedCar& car, const tqRacing::ServerEntryList& entryList) {
    if (car.entryListId < 0 || static_cast<size_t>(car.entryListId) >= entryList.entries.size()) return 1;
    // An entry listing no drivers gives 0, not the fallback 1.
    return static_cast<int32_t>(entryList.entries[static_cast<size_t>(car.entryListId)].drivers.size());
}
