/*
 * Reads the balance-of-performance lines from JSON. Each entry normalizes its track name and reads
 * its car model as a 32-bit number, so a value outside 0 to 255 drops the line with a note instead
 * of wrapping. It then clamps ballast and restrictor and notes any clamp. The list reader reads
 * every entry first and only then erases the dropped ones.
 */
#include "racing/records/bop.h"

#include <algorithm>
#include <cmath>

#include "racing/vocab/handicap_limits.h"
#include "racing/vocab/track_table.h"
#include "racing/records/json_helpers.h"
#include "racing/records/read_notes.h"

namespace tqRacing {

void ServerAdditionalBoPEntry::readFromJson(const JsonValue& value) {
    track = normalizeTrackName(getJsonString(value, L"track", true));
    // Set before the read, so a missing "carModel" leaves 9.
    carModel = 9;
    // Read wide, so that a number beyond 255 never wraps onto another model.
    int32_t model = carModel;
    if (tryReadJsonInt32(value, L"carModel", model)) {
        if (model < 0 || model > 255) {
            noCarModel = true;
            if (ReadNotes* notes = ReadNotes::current())
                notes->add(L"\"" + notes->pathOf(value, L"carModel") + L"\" " + std::to_wstring(model) +
                           L" is no car model (0 to 255); the line is dropped");
            noteJsonSkippedRest(value);
            return;
        }
        carModel = static_cast<uint8_t>(model);
    }
    tryReadJsonInt(value, L"ballastKg", ballastKg);
    const int32_t ballastWritten = ballastKg;
    ballastKg = clampBallastKg(ballastKg);
    noteJsonClamp(value, L"ballastKg", ballastWritten, ballastKg, -40, 40);
    int32_t percent = 0;
    tryReadJsonInt32(value, L"restrictor", percent);
    // The JSON holds a whole percent, so 15 becomes 0.15. The note compares the written percent
    // with the kept fraction rounded back to a percent, so it fires only when clamping changed the
    // value.
    restrictor = clampRestrictor(static_cast<float>(percent * 0.01));
    noteJsonClamp(value, L"restrictor", percent, std::lround(restrictor * 100.0f), 0, 20);
}

void ServerAdditionalBoP::readFromJson(const JsonValue& value) {
    readJsonList(value, L"entries", entries);
    // Dropped lines are removed only after the whole list is read.
    std::erase_if(entries, [](const ServerAdditionalBoPEntry& line) { return line.noCarModel; });
}

}  // namespace tqRacing
