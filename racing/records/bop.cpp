#include "racing/records/bop.h"

#include <algorithm>
#include <cmath>

#include "racing/vocab/handicap_limits.h"
#include "racing/vocab/track_table.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

void ServerAdditionalBoPEntry::readFromJson(const JsonValue& value) {
    track = normalizeTrackName(getJsonString(value, L"track", true));
    carModel = 9;
    tryReadJsonInt(value, L"carModel", carModel);
    tryReadJsonInt(value, L"ballastKg", ballastKg);
    const int32_t ballastWritten = ballastKg;
    ballastKg = clampBallastKg(ballastKg);
    noteJsonClamp(value, L"ballastKg", ballastWritten, ballastKg, -40, 40);
    int32_t percent = 0;
    tryReadJsonInt32(value, L"restrictor", percent);
    restrictor = clampRestrictor(static_cast<float>(percent * 0.01));
    noteJsonClamp(value, L"restrictor", percent, std::lround(restrictor * 100.0f), 0, 20);
}

void ServerAdditionalBoP::readFromJson(const JsonValue& value) { readJsonList(value, L"entries", entries); }

}  // namespace tqRacing
