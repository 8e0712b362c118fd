/*
 * Reads and writes the entry list file and each of its entries. The file holds 1-based grid
 * positions and whole-number restrictor percentages, while the members hold 0-based slots and
 * fractions; the helpers here convert in both directions. An entry without a drivers list, or a
 * file without an entries list, stops reading at once, keeps every default and notes why before
 * skipping the rest.
 */
#include "racing/records/entry_list.h"

#include <cmath>

#include "core/numeric.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

namespace {

// The file's 1-based grid position as a 0-based slot; 0 and negative
// values mean none.
int32_t gridSlotFromFile(int32_t position) {
    // For example, file position 1 becomes slot 0, 0 becomes -1, and -3 stays -3.
    if (position > 0) return position - 1;
    if (position == 0) return -1;
    return position;
}

// Slot 0 is written as 1, and every negative slot as -1, so a slot of -3 comes back as -1 after a
// write and reread.
int32_t gridPositionForFile(int32_t slot) { return slot < 0 ? -1 : slot + 1; }

// This reads the flag from an integer, so 2 means true. A missing or unreadable key keeps the
// current value.
bool readNonZeroFlag(const JsonValue& value, const wchar_t* key, bool current) {
    int32_t v = current ? 1 : 0;
    if (!tryReadJsonInt32(value, key, v)) return current;
    return v != 0;
}

}  // namespace

void ServerEntryListItem::readFromJson(const JsonValue& value) {
    const JsonValue* list = findJsonMember(value, L"drivers");
    if (!list || !list->IsArray()) {
        logReadError(L"drivers");
        const wchar_t* kept = L"no drivers (the entry keeps all its defaults)";
        if (list) noteJsonWrongType(value, L"drivers", *list, L"a list", kept);
        else noteJsonMissing(value, L"drivers", kept);
        noteJsonSkippedRest(value);
        return;
    }
    readJsonList(value, L"drivers", drivers);
    tryReadJsonString(value, L"customCar", customCar);
    tryReadJsonInt(value, L"raceNumber", raceNumber);
    int32_t position = gridPositionForFile(defaultGridPosition);
    // Only a successful read changes the slot. For example, 5 in the file becomes slot 4.
    if (tryReadJsonInt32(value, L"defaultGridPosition", position)) defaultGridPosition = gridSlotFromFile(position);
    tryReadJsonInt(value, L"forcedCarModel", forcedCarModel);
    overrideDriverInfo = readNonZeroFlag(value, L"overrideDriverInfo", overrideDriverInfo);
    isServerAdmin = readNonZeroFlag(value, L"isServerAdmin", isServerAdmin);
    // Unlike the two flags above, this one is read with getJsonBoolOr instead of from an integer.
    overrideCarModelForCustomCar = getJsonBoolOr(value, L"overrideCarModelForCustomCar", overrideCarModelForCustomCar);
    tryReadJsonInt(value, L"ballastKg", ballastKg);
    // The file holds a whole percentage; a missing key keeps the member,
    // passed through the same whole percentage. Rounded, not cut: 0.53 is
    // 52.99... percent in single precision.
    int32_t percent = saturatingRoundInt32(restrictor * 100.0);
    tryReadJsonInt32(value, L"restrictor", percent);
    // For example, a file value of 20 gives 0.2. A missing key turns 0.53 into 53, and then back
    // into 0.53.
    restrictor = static_cast<float>(percent * 0.01);
    tryReadJsonInt(value, L"configVersion", configVersion);
}

void ServerEntryListItem::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonList(writer, L"drivers", drivers);
    writeJsonString(writer, L"customCar", customCar);
    writeJsonInt(writer, L"raceNumber", raceNumber);
    writeJsonInt(writer, L"defaultGridPosition", gridPositionForFile(defaultGridPosition));
    writeJsonInt(writer, L"forcedCarModel", forcedCarModel);
    writeJsonFlag(writer, L"overrideDriverInfo", overrideDriverInfo);
    writeJsonFlag(writer, L"isServerAdmin", isServerAdmin);
    writeJsonFlag(writer, L"overrideCarModelForCustomCar", overrideCarModelForCustomCar);
    writeJsonInt(writer, L"ballastKg", ballastKg);
    // This uses the same rounding as readFromJson, so 0.2 is written as 20 and reads back the
    // same.
    writeJsonInt(writer, L"restrictor", saturatingRoundInt32(restrictor * 100.0));
    writeJsonInt(writer, L"configVersion", configVersion);
    writer.EndObject();
}

void ServerEntryList::readFromJson(const JsonValue& value) {
    const JsonValue* list = findJsonMember(value, L"entries");
    if (!list || !list->IsArray()) {
        logReadError(L"entries");
        // Without the list the file's other keys are not read either.
        const wchar_t* kept = L"no entries (forceEntryList and configVersion are not read)";
        if (list) noteJsonWrongType(value, L"entries", *list, L"a list", kept);
        else if (value.IsObject()) noteJsonMissing(value, L"entries", kept);
        noteJsonSkippedRest(value);
        return;
    }
    readJsonList(value, L"entries", entries);
    // These keys are reached only when the entries list was read.
    forceEntryList = getJsonBoolOr(value, L"forceEntryList", forceEntryList);
    configVersion = getJsonIntOr(value, L"configVersion", configVersion);
}

void ServerEntryList::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // The key order differs from readFromJson, which finds each key by name, so the order does not
    // matter.
    writeJsonList(writer, L"entries", entries);
    writeJsonInt(writer, L"configVersion", configVersion);
    writeJsonFlag(writer, L"forceEntryList", forceEntryList);
    writer.EndObject();
}

}  // namespace tqRacing
