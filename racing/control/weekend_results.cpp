// The weekend results store and the race grid.
//
// The combined qualifying grid walks the stored qualifying results in
// order: every car that stands in one of their leaderboards is known from
// its first appearance on; per session, a known car's best valid lap (and
// when it was set) counts towards its averages, and the session counts for
// the car. The grid puts more counted sessions first, then the smaller
// average best lap, then the earlier average time of those best laps.
#include "racing/control/weekend_results.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "racing/vocab/timing_codes.h"

using namespace tqRacing;

namespace {

SessionPoints emptyPoints() {
    SessionPoints points;
    points.segment = -1;
    return points;
}

struct KnownCar {
    int32_t carId = -1;
    uint8_t cupCategory = 0;
    int64_t bestLapSum = kNoLapTime;  // 64 bits: the sum of several lap times can pass int32
    double stampSum = kNoTimestamp;
    int32_t sessionCount = 0;
    int32_t averageBestLap = kNoLapTime;
    double averageStamp = kNoTimestamp;
};

}  // namespace

WeekendResults::WeekendResults() : currentPoints(emptyPoints()) {}

void WeekendResults::storeSessionResult(const SessionDef& definition, const Leaderboard& leaderboard,
                                        const std::vector<Lap>& closedLaps,
                                        const std::vector<SessionPoints>& sessionPoints, bool skipped) {
    std::vector<Lap> lapsCopy = closedLaps;
    keepSessionResult(definition, leaderboard, ClosedLaps(std::move(lapsCopy)), sessionPoints, skipped);
}

void WeekendResults::keepSessionResult(const SessionDef& definition, const Leaderboard& leaderboard,
                                       ClosedLaps closedLaps, const std::vector<SessionPoints>& sessionPoints,
                                       bool skipped) {
    std::vector<SessionPoints> pointsCopy = sessionPoints;
    SessionRes result(definition, leaderboard, {}, skipped, std::move(pointsCopy));
    result.laps = std::move(closedLaps);
    for (SessionRes& stored : results) {
        if (stored.sessionDef.round == definition.round && stored.sessionDef.sessionType == definition.sessionType) {
            stored = std::move(result);
            return;
        }
    }
    results.push_back(std::move(result));
}

std::vector<GridResult> WeekendResults::buildRaceGrid(const std::vector<SessionRes>& storedResults,
                                                      const EventRules& rules, const SessionDef& nextSession,
                                                      int32_t qualifyingCount) {
    std::vector<GridResult> rows;
    if (storedResults.empty() || !isRaceSession(nextSession.sessionType)) return rows;
    switch (rules.qualifyStandingType) {
    case 1:
        for (const SessionRes& result : storedResults) {
            if (!isSessionOfType(result.sessionDef.sessionType, SessionType::Qualifying)) continue;
            if (qualifyingCount != 1 && result.sessionDef.round != nextSession.round) continue;
            for (const LeaderboardLine& line : result.snapShot.leaderBoardLines) {
                rows.push_back(GridResult{line.car.carId, line.currentDriverIndex, line.timing.bestLap, 1,
                                          line.car.cupCategory});
            }
        }
        return rows;
    case 0:
        return buildCombinedQualifyingGrid(storedResults);
    default:
        return rows;
    }
}

std::vector<GridResult> WeekendResults::buildCombinedQualifyingGrid(const std::vector<SessionRes>& storedResults) {
    std::vector<KnownCar> cars;
    std::unordered_map<int32_t, size_t> place;  // car id -> index into cars

    for (const SessionRes& result : storedResults) {
        if (!isSessionOfType(result.sessionDef.sessionType, SessionType::Qualifying)) continue;
        for (const LeaderboardLine& line : result.snapShot.leaderBoardLines) {
            if (place.emplace(line.car.carId, cars.size()).second) {
                KnownCar car;
                car.carId = line.car.carId;
                car.cupCategory = line.car.cupCategory;
                cars.push_back(car);
            }
        }

        // Per known car: this session's best valid lap and the time it was set.
        std::vector<int32_t> sessionBest(cars.size(), kNoLapTime);
        std::vector<double> sessionStamp(cars.size(), kNoTimestamp);
        for (const Lap& lap : result.laps) {
            auto found = place.find(lap.carId);
            if (found == place.end()) continue;
            const size_t i = found->second;
            if (lap.isValidForBest() && lap.lapTime < sessionBest[i]) {
                sessionBest[i] = lap.lapTime;
                sessionStamp[i] = std::isnan(lap.timestampMS) ? kNoTimestamp : lap.timestampMS;
            }
        }
        for (size_t i = 0; i < cars.size(); ++i) {
            if (sessionBest[i] == kNoLapTime) continue;
            KnownCar& car = cars[i];
            // The first counted session; a 64-bit sum may itself equal the "no time" value.
            if (car.sessionCount == 0) {
                car.bestLapSum = 0;
                car.stampSum = 0.0;
            }
            car.bestLapSum += sessionBest[i];
            car.stampSum += sessionStamp[i];
            car.sessionCount += 1;
        }
    }

    for (KnownCar& car : cars) {
        if (car.sessionCount < 1) continue;  // averages stay "no time"
        car.averageBestLap = static_cast<int32_t>(car.bestLapSum / car.sessionCount);
        car.averageStamp = car.stampSum / car.sessionCount;
    }

    std::vector<size_t> order(cars.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&cars](size_t ia, size_t ib) {
        const KnownCar& a = cars[ia];
        const KnownCar& b = cars[ib];
        if (a.sessionCount != b.sessionCount) return a.sessionCount > b.sessionCount;
        if (a.averageBestLap != b.averageBestLap) return a.averageBestLap < b.averageBestLap;
        return a.averageStamp < b.averageStamp;
    });

    std::vector<GridResult> rows;
    rows.reserve(cars.size());
    for (const size_t i : order) {
        const KnownCar& car = cars[i];
        rows.push_back(GridResult{car.carId, 0, car.averageBestLap, car.sessionCount, car.cupCategory});
    }
    return rows;
}

void WeekendResults::clear() {
    results.clear();
    points.clear();
    currentPoints = emptyPoints();
}
