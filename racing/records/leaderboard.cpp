/*
 * Reads, writes and compares leaderboard lines and boards. A board's change test goes place by
 * place, trying the build stamps first and the full field comparison only when they do not match;
 * lookups by car walk the lines in order.
 */
#include "racing/records/leaderboard.h"

#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

void LeaderboardLine::readFromJson(const JsonValue& value) {
    // A line read from JSON was not made by a build, so its stamps are cleared; with builtStamp 0,
    // holdsBuild is false and every compare reads its fields.
    copiedFromStamp = 0;
    builtStamp = 0;
    readJsonNested(value, L"car", car);
    readJsonNested(value, L"currentDriver", currentDriver);
    currentDriverIndex = getJsonInt(value, L"currentDriverIndex");
    readJsonNested(value, L"timing", timing);
    missingMandatoryPitstop = getJsonInt(value, L"missingMandatoryPitstop");
    appendJsonFloatList(value, L"driverTotalTimes", driverTotalTimes);
}

void LeaderboardLine::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonNested(writer, L"car", car);
    writeJsonNested(writer, L"currentDriver", currentDriver);
    writeJsonUint(writer, L"currentDriverIndex", currentDriverIndex);
    writeJsonNested(writer, L"timing", timing);
    // Signed, unlike currentDriverIndex above, so the default -1 prints as -1.
    writeJsonInt(writer, L"missingMandatoryPitstop", missingMandatoryPitstop);
    writeJsonDoubleList(writer, L"driverTotalTimes", driverTotalTimes);
    writer.EndObject();
}

bool LeaderboardLine::operator==(const LeaderboardLine& other) const {
    const TimingData& a = timing;
    const TimingData& b = other.timing;
    return driverTotalTimes == other.driverTotalTimes && car == other.car &&
           currentDriverIndex == other.currentDriverIndex &&
           missingMandatoryPitstop == other.missingMandatoryPitstop && a.lastSplits == b.lastSplits &&
           a.bestSplits == b.bestSplits && a.lastLap == b.lastLap && a.bestLap == b.bestLap &&
           a.totalTime == b.totalTime && a.lapCount == b.lapCount && a.lastSplitId == b.lastSplitId &&
           penaltyShortcut == other.penaltyShortcut;
}

void Leaderboard::readFromJson(const JsonValue& value) {
    bestlap = getJsonInt(value, L"bestlap");
    appendJsonInt32List(value, L"bestSplits", bestSplits);
    // Any integer above 0 means wet: 2 gives true, while 0, -1 and a missing key give false.
    isWetSession = getJsonInt(value, L"isWetSession") > 0;
    type = getJsonInt(value, L"type");
    // Lines are appended after any the board already holds.
    readJsonList(value, L"leaderBoardLines", leaderBoardLines);
}

void Leaderboard::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"bestlap", bestlap);
    writeJsonUint32List(writer, L"bestSplits", bestSplits);
    // The flag goes through the unsigned call as 0 or 1; bestlap -1 appears as 4294967295.
    writeJsonUint(writer, L"isWetSession", isWetSession);
    writeJsonUint(writer, L"type", type);
    writeJsonList(writer, L"leaderBoardLines", leaderBoardLines);
    writer.EndObject();
}

bool Leaderboard::isEqual(const Leaderboard& other) const {
    // bestlap and bestSplits take no part in this test.
    if (type != other.type || isWetSession != other.isWetSession) return false;
    if (leaderBoardLines.size() != other.leaderBoardLines.size()) return false;
    for (size_t i = 0; i < leaderBoardLines.size(); ++i) {
        const LeaderboardLine& line = leaderBoardLines[i];
        // Matching stamps settle a place without reading its fields; otherwise the full comparison
        // decides.
        if (!line.sameBuild(other.leaderBoardLines[i]) && !(line == other.leaderBoardLines[i])) return false;
    }
    return true;
}

bool Leaderboard::getLineByCarId(int32_t carId, LeaderboardLine& line) const {
    const LeaderboardLine* found = findLineByCarId(carId);
    if (!found) return false;
    line = *found;
    return true;
}

const LeaderboardLine* Leaderboard::findLineByCarId(int32_t carId) const {
    for (const LeaderboardLine& candidate : leaderBoardLines)
        if (candidate.car.carId == carId) return &candidate;
    return nullptr;
}

}  // namespace tqRacing
