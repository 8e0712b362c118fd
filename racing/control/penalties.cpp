// The penalty office of official timing.
//
// A car has at most one sheet in penaltySheets: its current penalty and the
// closed ones. A new penalty either becomes the current one or meets the
// pending one in the escalation table of addPenalty: a second drive-through
// becomes a 30 s stop-and-go, an unserved stop-and-go a disqualification
// when automatic disqualification is on, and so on. Post-race time lives in
// a second sheet per car whose current penalty's weight is the accumulated
// seconds; past 255 s the car is disqualified instead. A missed mandatory
// pit stop is not a disqualification: it turns into 130 s of post-race time.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/log.h"
#include "core/numeric.h"
#include "racing/control/official_timing.h"

using namespace tqRacing;

namespace {

bool sameCar16(int32_t a, int32_t b) { return static_cast<uint16_t>(a) == static_cast<uint16_t>(b); }

bool isKnownPenaltyType(PenaltyType type) { return static_cast<uint8_t>(type) <= static_cast<uint8_t>(PenaltyType::RemoveBestLaptime); }

PenaltyShortcut shortcutOf(const Penalty& penalty) {
    return encodePenaltyShortcut(penalty.investigationType, penalty.penaltyType, penalty.weight);
}

PenaltyShortcut shortcutIn(const std::vector<PenaltySheet>& sheets, int32_t carId) {
    for (const PenaltySheet& sheet : sheets) {
        if (sameCar16(sheet.carId, carId)) return shortcutOf(sheet.currentPenalty);
    }
    return shortcutOf(Penalty());
}

// Seconds of post-race time for a converted penalty: the factor times the
// base, truncated toward zero and held inside the int32 range.
int32_t convertedSeconds(float factor, float baseSeconds) {
    return saturatingInt32(factor * baseSeconds);
}

}  // namespace

PenaltySheet& OfficialTiming::sheetFor(std::vector<PenaltySheet>& sheets, int32_t carId) {
    noteWrite(carId);
    for (PenaltySheet& sheet : sheets) {
        if (sheet.carId == carId) return sheet;
    }
    sheets.emplace_back(carId);
    return sheets.back();
}

void OfficialTiming::clearCurrentPenalty(int32_t carId, double time) {
    noteWrite(carId);
    for (PenaltySheet& sheet : penaltySheets) {
        if (sheet.carId != carId) continue;
        // Nothing pending: no empty entry goes into the history (and so
        // into the result file).
        if (sheet.currentPenalty.penaltyType == PenaltyType::None) return;
        sheet.currentPenalty.cleanedAtTimeMS = time;
        sheet.history.push_back(sheet.currentPenalty);
        sheet.currentPenalty = Penalty();
        return;
    }
}

PenaltyShortcut OfficialTiming::getPenaltyShortcut(int32_t carId) const { return shortcutIn(penaltySheets, carId); }

PenaltyShortcut OfficialTiming::getPostRacePenaltyShortcut(int32_t carId) const {
    return shortcutIn(postRacePenaltySheets, carId);
}

void OfficialTiming::addPenalty(int32_t carId, int32_t driverIndex, PenaltyReason reason, PenaltyType type,
                                double time, int32_t value, bool autoDisqualify) {
    noteWrite(carId);
    if (!isKnownPenaltyType(type)) return;
    carsOnRecord_.insert(carId);

    // Each pass is one step of the state machine; a step that hands the
    // penalty on (post-race overflow, missed pit stop) loops once more.
    for (;;) {
        if (type == PenaltyType::PostRaceTime) {
            PenaltySheet& sheet = sheetFor(postRacePenaltySheets, carId);
            sheet.currentPenalty.penaltyType = PenaltyType::PostRaceTime;
            if (value == 0) {
                sheet.history.clear();
                sheet.currentPenalty = Penalty();
                logMessageChannel(1, L"Post Race Penalty cleared for carId %d", carId);
                return;
            }
            const int64_t sum = static_cast<int64_t>(sheet.currentPenalty.weight) + value;
            if (sum <= 255) {
                sheet.currentPenalty.weight = static_cast<int32_t>(std::max<int64_t>(sum, 0));
                return;
            }
            clearCurrentPenalty(carId, time);
            reason = PenaltyReason::RaceControl;
            type = PenaltyType::Disqualified;
            value = 0;
            autoDisqualify = true;
            continue;
        }

        PenaltySheet& sheet = sheetFor(penaltySheets, carId);
        if (type == PenaltyType::Disqualified && reason == PenaltyReason::IgnoredMandatoryPit && !autoDisqualify) {
            reason = PenaltyReason::RaceControl;
            type = PenaltyType::PostRaceTime;
            value = 130;
            continue;
        }

        Penalty& current = sheet.currentPenalty;
        const PenaltyType pending = current.penaltyType;
        auto replace = [&](PenaltyType newType, int32_t weight) {
            clearCurrentPenalty(carId, time);
            Penalty& fresh = sheet.currentPenalty;
            fresh.investigationType = reason;
            fresh.penaltyType = newType;
            fresh.driverIndex = driverIndex;
            fresh.assignedAtTimeMS = time;
            fresh.weight = weight;
        };

        if (pending == PenaltyType::None) {
            replace(type, value);
            return;
        }
        if (type == PenaltyType::Disqualified) {
            replace(PenaltyType::Disqualified, 0);
            return;
        }
        switch (pending) {
        case PenaltyType::DriveThrough:
            if (type == PenaltyType::None || type == PenaltyType::DriveThrough) {
                replace(PenaltyType::StopAndGo_30, 3);
            } else {
                // Never counts down to a disqualification with weight 0.
                replace(autoDisqualify ? PenaltyType::Disqualified : PenaltyType::StopAndGo_30, 0);
            }
            return;
        case PenaltyType::StopAndGo_10:
        case PenaltyType::StopAndGo_20:
            replace(autoDisqualify ? PenaltyType::Disqualified : PenaltyType::StopAndGo_30, 3);
            return;
        case PenaltyType::StopAndGo_30:
            if (autoDisqualify) replace(PenaltyType::Disqualified, 3);
            return;
        default:
            // Disqualified, RemoveBestLaptime: nothing changes.
            return;
        }
    }
}

void OfficialTiming::convertPendingPenalties(int32_t carId, double time) {
    noteWrite(carId);
    auto sheet = std::find_if(penaltySheets.begin(), penaltySheets.end(),
                              [carId](const PenaltySheet& s) { return s.carId == carId; });
    if (sheet == penaltySheets.end()) return;
    const PenaltyType type = sheet->currentPenalty.penaltyType;
    const PenaltyReason reason = sheet->currentPenalty.investigationType;
    const int32_t driver = sheet->currentPenalty.driverIndex;
    clearCurrentPenalty(carId, time);

    float baseSeconds = 0.0f;
    switch (type) {
    case PenaltyType::DriveThrough:
        logMessage(L"Converted pending DT penalty to 30s time penalty for carId %d", carId);
        baseSeconds = 30.0f;
        break;
    case PenaltyType::StopAndGo_10:
        logMessage(L"Converted pending 10s S&G penalty to 40s time penalty for carId %d", carId);
        baseSeconds = 40.0f;
        break;
    case PenaltyType::StopAndGo_20:
        logMessage(L"Converted pending 20s S&G penalty to 50s time penalty for carId %d", carId);
        baseSeconds = 50.0f;
        break;
    case PenaltyType::StopAndGo_30:
        logMessage(L"Converted pending 30s S&G penalty to 60s time penalty for carId %d", carId);
        baseSeconds = 60.0f;
        break;
    default:
        return;
    }
    addPenalty(carId, driver, reason, PenaltyType::PostRaceTime, time, convertedSeconds(penaltyTimeFactor, baseSeconds),
               true);
}
