#include "racing/records/bop.h"

#include <algorithm>

#include "racing/vocab/handicap_limits.h"
#include "racing/vocab/track_table.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

void ServerAdditionalBoPEntry::readFromJson(const JsonValue& value) {
    track = normalizeTrackName(getJsonString(value, L"track", true));
    carModel = 9;
    tryReadJsonInt(value, L"carModel", carModel);
    tryReadJsonInt(value, L"ballastKg", ballastKg);
    ballastKg = clampBallastKg(ballastKg);
    int32_t percent = 0;
    tryReadJsonInt32(value, L"restrictor", percent);
    restrictor = clampRestrictor(static_cast<float>(percent * 0.01));
}

void ServerAdditionalBoP::readFromJson(const JsonValue& value) { readJsonList(value, L"entries", entries); }

}  // namespace tqRacing
