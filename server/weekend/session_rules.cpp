/*
 * Counts the drivers a car's special rules use, and decides whether a race is still in a standing
 * start.
 */
#include "server/weekend/session_rules.h"

#include "racing/vocab/timing_codes.h"

int32_t carDriverCount(const ConnectedCar& car, const tqRacing::ServerEntryList& entryList) {
    // A negative or out-of-range entry-list id falls back to one driver.
    if (car.entryListId < 0 || static_cast<size_t>(car.entryListId) >= entryList.entries.size()) return 1;
    return static_cast<int32_t>(entryList.entries[static_cast<size_t>(car.entryListId)].drivers.size());
}

bool isStandingStart(uint8_t formationLapType, uint8_t fastRollingStart, const SessionState& session, double now) {
    // Relies on SessionPhase order: any phase up to DoubleFile compares as no later.
    return formationLapType == 0 && fastRollingStart != 1 && isRaceSession(session.sessionDef.sessionType) &&
           session.getPhase(now) <= SessionPhase::DoubleFile;
}
