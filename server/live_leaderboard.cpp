/*
 * Gives cars their grid positions, orders them for the start, and builds the live leaderboard.
 * assignGridPositions turns grid rows into a one-based gridPosition on every car, placing unlisted
 * cars after the listed ones, and returns the rows in grid order. computeLeaderboard takes the
 * order of the cars' sorted keys and the race start time, and passes both to the official timing,
 * which fills the board.
 */
#include "server/live_leaderboard.h"

#include <algorithm>

#include "core/log.h"
#include "racing/control/official_timing.h"
#include "server/race_server.h"

namespace {

// Marks a car that has no place yet; nextPosition never hands out a value above this.
constexpr uint8_t kNoGridPosition = 255;

}  // namespace

// std::sort is not stable, so cars with equal keys end up in no set order.
void sortLeaderboardKeys(std::vector<LeaderboardKey>& keys) {
    std::sort(keys.begin(), keys.end(),
              [](const LeaderboardKey& a, const LeaderboardKey& b) { return a.key < b.key; });
}

void sortCarsByGridPosition(std::vector<ConnectedCar*>& cars) {
    std::sort(cars.begin(), cars.end(),
              [](const ConnectedCar* a, const ConnectedCar* b) { return a->gridPosition < b->gridPosition; });
}

// Cars whose driving state checks true come first, and grid position breaks ties. For example, a
// ready car on grid 5 goes ahead of an unready car on grid 1. In formation, the check is told to
// skip its marker.
bool compareStartingOrder(const ConnectedCar& a, const ConnectedCar& b, SessionPhase phase) {
    const bool skipMarker = phase == SessionPhase::Formation;
    const bool readyA = a.checkDrivingState(skipMarker);
    const bool readyB = b.checkDrivingState(skipMarker);
    if (readyA != readyB) return readyA;
    return a.gridPosition < b.gridPosition;
}

void sortStartingOrder(std::vector<ConnectedCar*>& cars, SessionPhase phase) {
    std::sort(cars.begin(), cars.end(),
              [phase](const ConnectedCar* a, const ConnectedCar* b) { return compareStartingOrder(*a, *b, phase); });
}

std::vector<GridResult> assignGridPositions(const std::vector<GridResult>& rows,
                                            const std::vector<std::unique_ptr<ConnectedCar>>& cars) {
    // Every car starts out unplaced, so positions left over from an earlier call do not survive.
    for (const auto& car : cars) car->gridPosition = kNoGridPosition;

    int32_t placed = 0;
    // Hands out 1, 2, 3 and so on in order of use; listed and unlisted cars share one count.
    const auto nextPosition = [&placed]() {
        ++placed;
        return static_cast<uint8_t>(std::min<int32_t>(placed, kNoGridPosition));
    };
    for (const GridResult& row : rows) {
        const auto car = std::find_if(cars.begin(), cars.end(),
                                      [&row](const auto& c) { return static_cast<int32_t>(c->carId) == row.carId; });
        // A car keeps its first place; a repeated row takes none.
        if (car != cars.end() && (*car)->gridPosition == kNoGridPosition) (*car)->gridPosition = nextPosition();
    }
    // Cars that no row named take the places after the listed ones, in the order of cars, and each
    // is logged. For example, rows for cars 7 and 3 with cars 3, 5 and 7 give car 7 place 1, car 3
    // place 2 and car 5 place 3.
    for (const auto& car : cars) {
        if (car->gridPosition != kNoGridPosition) continue;
        car->gridPosition = nextPosition();
        logError(L"Car %d had no grid position assigned; fallback to %d", static_cast<int>(car->carId),
                 static_cast<int>(car->gridPosition));
    }

    std::vector<ConnectedCar*> ordered;
    for (const auto& car : cars) ordered.push_back(car.get());
    sortCarsByGridPosition(ordered);

    // Each placed car adds its first matching row once; rows for unknown cars are dropped.
    std::vector<GridResult> placedRows;
    for (const ConnectedCar* car : ordered) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [car](const GridResult& r) { return r.carId == static_cast<int32_t>(car->carId); });
        if (row != rows.end()) placedRows.push_back(*row);
    }
    return placedRows;
}

tqRacing::Leaderboard& RaceServer::computeLeaderboard(tqRacing::Leaderboard& out, bool removeDisconnected,
                                                      bool addPostRaceTime) {
    // The race starts at the end of the double-file phase when that end is set; otherwise
    // raceStart stays unset.
    tqRacing::TimestampStruct raceStart;
    const tqRacing::SessionPhaseDescriptor& doubleFileEnd = session.sessionState.end(PhaseEnd::DoubleFile);
    if (doubleFileEnd.isSet) {
        raceStart.isSet = true;
        raceStart.value = doubleFileEnd.endTimeMS;
    }

    std::vector<LeaderboardKey> keys;
    keys.reserve(cars.size());
    for (const auto& car : cars) keys.push_back({car->carId, car->gridPosition});
    sortLeaderboardKeys(keys);
    std::vector<int32_t> gridOrder;
    gridOrder.reserve(keys.size());
    for (const LeaderboardKey& key : keys) gridOrder.push_back(key.carId);

    process.officialTiming->buildLeaderboard(out, static_cast<SessionType>(session.sessionState.sessionDef.sessionType),
                                             addPostRaceTime, raceStart, gridOrder, removeDisconnected);
    return out;
}
