/*
 * Reads and writes one car entry as JSON. Most keys go through the logging getters, while ballast
 * and restrictor fall back to the entry's current values. The writer leaves those two out when
 * they are zero, so an entry without a handicap is written without them. Equality covers only the
 * fields the leaderboard treats as a change.
 */
#include "racing/records/car_entry.h"

#include "racing/records/json_helpers.h"

namespace tqRacing {

void CarEntry::readFromJson(const JsonValue& value) {
    carId = getJsonInt(value, L"carId");
    raceNumber = getJsonInt(value, L"raceNumber");
    carModel = getJsonInt(value, L"carModel");
    // The cast keeps only the low 8 bits, so for example 260 reads as 4.
    cupCategory = static_cast<uint8_t>(getJsonInt(value, L"cupCategory"));
    carGroup = getJsonString(value, L"carGroup", true);
    teamName = getJsonString(value, L"teamName", true);
    nationality = getJsonInt(value, L"nationality");
    carGuid = getJsonInt(value, L"carGuid");
    teamGuid = getJsonInt(value, L"teamGuid");
    readJsonList(value, L"drivers", drivers);
    // The current value is the fallback, so a missing key keeps whatever ballast the entry already
    // holds; the same applies to the restrictor below.
    ballastKg = getJsonIntOr(value, L"ballastKg", ballastKg);
    restrictor = getJsonFloatOr(value, L"restrictor", restrictor);
}

void CarEntry::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"carId", carId);
    writeJsonUint(writer, L"raceNumber", raceNumber);
    writeJsonUint(writer, L"carModel", carModel);
    writeJsonUint(writer, L"cupCategory", cupCategory);
    writeJsonString(writer, L"carGroup", carGroup);
    writeJsonString(writer, L"teamName", teamName);
    writeJsonInt(writer, L"nationality", nationality);
    writeJsonInt(writer, L"carGuid", carGuid);
    writeJsonInt(writer, L"teamGuid", teamGuid);
    writeJsonList(writer, L"drivers", drivers);
    if (ballastKg != 0) writeJsonInt(writer, L"ballastKg", ballastKg);
    // This is an exact float test, so any nonzero fraction, however small, is written.
    if (restrictor != 0.0f) writeJsonFloat(writer, L"restrictor", restrictor);
    writer.EndObject();
}

bool CarEntry::operator==(const CarEntry& other) const {
    // The size check comes first so the loop below can index other.drivers without running past
    // its end.
    if (drivers.size() != other.drivers.size()) return false;
    for (size_t i = 0; i < drivers.size(); ++i) {
        if (drivers[i].firstName != other.drivers[i].firstName) return false;
    }
    // The restrictor is compared exactly as a float.
    return raceNumber == other.raceNumber && carGuid == other.carGuid && teamGuid == other.teamGuid &&
           ballastKg == other.ballastKg && restrictor == other.restrictor;
}

}  // namespace tqRacing
