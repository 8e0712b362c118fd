// The driving-time bookkeeping of official timing and the event's special
// rules: one stint record per car and driver index, started when a driver
// takes the car and ended at a swap or when the car's race is over; and per
// car its mandatory pit stops and driving-time limit, checked at the finish.
#include <cstdint>

#include "core/log.h"
#include "racing/control/official_timing.h"

using namespace tqRacing;

SpecialRules* OfficialTiming::findSpecialRules(int32_t carId) {
    noteWrite(carId);
    for (SpecialRules& rules : specialRules) {
        if (rules.carId == carId) return &rules;
    }
    return nullptr;
}

void OfficialTiming::addSpecialRules(const EventRules& rules, int32_t carId, int32_t driverCount) {
    noteWrite(carId);
    if (!findSpecialRules(carId)) {
        // The record logs the rules it computed.
        specialRules.emplace_back(carId, rules.mandatoryPitstopCount, rules.maxTotalDrivingTime,
                                  static_cast<int32_t>(rules.maxDriversCount) - driverCount, driverCount);
    }
    for (int32_t driver = 0; driver < driverCount; ++driver) {
        bool known = false;
        for (const DriverStint& stint : driverStints) {
            if (stint.carId == carId && stint.driverIndex == driver) {
                known = true;
                break;
            }
        }
        if (!known) driverStints.emplace_back(carId, driver);
    }
}

void OfficialTiming::onMandatoryPitstopServed(int32_t carId) {
    noteWrite(carId);
    if (SpecialRules* rules = findSpecialRules(carId)) rules->pitCount -= 1;
}

void OfficialTiming::endDriverStints(int32_t carId, double time) {
    noteWrite(carId);
    for (DriverStint& stint : driverStints) {
        if (stint.carId == carId) stint.endStint(time);
    }
}

void OfficialTiming::onDriverChange(int32_t carId, int32_t newDriverIndex, double time) {
    noteWrite(carId);
    for (DriverStint& stint : driverStints) {
        if (stint.carId != carId) continue;
        stint.endStint(time);
        if (stint.driverIndex == newDriverIndex) stint.startStint(time);
    }
}

bool OfficialTiming::getDriverStint(int32_t carId, DriverStint& out) const {
    for (const DriverStint& stint : driverStints) {
        if (static_cast<uint16_t>(stint.carId) == static_cast<uint16_t>(carId)) {
            out = stint;
            return true;
        }
    }
    return false;
}

bool OfficialTiming::checkSpecialRules(int32_t carId, int32_t driverIndex, double time) {
    noteWrite(carId);
    const SpecialRules* rules = findSpecialRules(carId);
    if (!rules) return false;
    if (rules->pitCount > 0) {
        // The state machine turns this into 130 s of post-race time.
        addPenalty(carId, driverIndex, PenaltyReason::IgnoredMandatoryPit, PenaltyType::Disqualified, time, 0, false);
        return true;
    }
    if (rules->maxTotalDrivingTime <= 0) return false;
    // In double: the limit in ms can pass the int32 range.
    const double limitMs = static_cast<double>(rules->maxTotalDrivingTime) * 1000.0;
    for (const DriverStint& stint : driverStints) {
        if (stint.carId != carId) continue;
        if (stint.totalTime < 1.0) {
            addPenalty(carId, driverIndex, PenaltyReason::DriverRanNoStint, PenaltyType::Disqualified, time, 0, false);
            return true;
        }
        if (stint.totalTime > limitMs) {
            addPenalty(carId, driverIndex, PenaltyReason::ExceededDriverStintLimit, PenaltyType::Disqualified, time, 0,
                       false);
            return true;
        }
    }
    return false;
}
