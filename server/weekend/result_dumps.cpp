// The two kinds of files the server writes under results/, each named by the
// local date and time: an entry list made from the cars on the server (it can
// serve as a later entrylist.json) and the result dump of a session. The step
// builds both records and hands them to the background writer (the entry
// list rendered, the result dump for the writer to render); a dump never
// replaces a file, and one the writer refuses is said to be not written
// (queued_files.h).
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <utility>

#include "core/log.h"
#include "core/server_core.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/records/entry_list.h"
#include "racing/vocab/timing_codes.h"
#include "racing/records/leaderboard_json_dump.h"
#include "racing/records/timestamp_struct.h"
#include "server/weekend/leaderboard_inputs.h"
#include "server/weekend/live_leaderboard.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/weekend/queued_files.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/weekend_part.h"

namespace {

// The entry-list member (counted from 0) that gives the car its slot back
// when the dump is read as an entry list. Before a grid assignment the car
// holds that member as it is; after one its position counts from 1, pole
// being 1, and a car at 0 (an entry-list slot taken after the assignment)
// stays first.
int32_t dumpedGridSlot(const ConnectedCar& car, bool countsFromOne) {
    const int32_t position = car.gridPosition;
    return countsFromOne && position > 0 ? position - 1 : position;
}

// What a result file takes on disk at most, generously (UTF-16 text,
// pretty-printed): per lap with its splits, per car with its drivers and
// timing, and what the cfg/current copies and an entry list take besides.
constexpr int64_t kRoomPerLap = 1024;
constexpr int64_t kRoomPerCar = int64_t{16} << 10;
constexpr int64_t kRoomBesides = int64_t{256} << 10;

// Marks the file of a session written before its end: a new name, never a
// changed file, for whoever reads the folder.
const wchar_t* const kUnfinishedMark = L"_unfinished";

}  // namespace

QueuedDump RaceServer::dumpEntryListJson(const std::vector<std::unique_ptr<ConnectedCar>>& dumpedCars, bool requested) {
    tqRacing::ServerEntryList dump;
    dump.forceEntryList = false;
    dump.configVersion = 1;
    for (const auto& car : dumpedCars) {
        tqRacing::ServerEntryListItem item;
        for (const auto& connection : connections)
            if (connection->carId == car->carId) item.drivers.push_back(connection->driverInfo);
        item.raceNumber = car->carInfo.raceNumber;
        item.defaultGridPosition = dumpedGridSlot(*car, gridPositionsCountFromOne);
        item.customCar.clear();
        item.forcedCarModel = -1;
        item.overrideDriverInfo = false;
        item.overrideCarModelForCustomCar = true;
        item.isServerAdmin = false;
        item.ballastKg = 0;
        item.restrictor = 0.0f;
        item.configVersion = 1;
        item.entryListId = -1;
        dump.entries.push_back(std::move(item));
    }
    return queueRenderedDump(dump, L"results/" + resultFileTimestamp(std::time(nullptr)) + L"_entrylist", requested);
}

void RaceServer::dumpUnfinishedSession(const wchar_t* why) {
    if (session.sessionCompletionDone || process.officialTiming->laps.empty()) return;
    const std::wstring fileName =
        queueResultDump(false, process.officialTiming->laps.freeze(), kUnfinishedMark);
    if (!fileName.empty()) logMessage(L"Unfinished session (%s) written to %s", why, fileName.c_str());
}

std::wstring RaceServer::queueResultDump(bool addPostRaceTime, const tqRacing::ClosedLaps& closedLaps,
                                         const std::wstring& mark, const LeaderboardInputs* builtFrom,
                                         tqRacing::Leaderboard* built) {
    if (!config.settings.dumpLeaderboards) return {};
    const SessionState state = process.sessionManager->getSessionState();
    const tqRacing::SessionPhaseDescriptor& doubleFileEnd = state.end(PhaseEnd::DoubleFile);
    if (isRaceSession(state.sessionDef.sessionType) && !doubleFileEnd.isSet) {
        logMessage(L"racePreStartTimeEnd Phase hasn't ended - will skip the json dump");
        return {};
    }

    ResultDumpHeader header;
    header.sessionType = state.sessionDef.sessionType;
    header.round = state.sessionDef.round;
    header.trackName = weekend.trackInfo.track;
    header.sessionIndex = process.sessionManager->sessionIndex;
    header.raceWeekendIndex = weekend.weekendCounter;
    header.metaData = config.eventConfig.metaData;
    header.serverName = config.settings.serverName;
    // The race start counts only once the double-file phase has an end.
    tqRacing::TimestampStruct raceStart;
    if (doubleFileEnd.isSet) {
        raceStart.isSet = true;
        raceStart.value = doubleFileEnd.endTimeMS;
    }
    // The file's board is built without a grid order; one built from the
    // same timing, state and arguments with the cars' grid has the same lines
    // unless the grid placed some of them.
    bool builtServes = false;
    if (built && builtFrom) {
        LeaderboardInputs wanted;
        gatherLeaderboardInputs(wanted, *process.officialTiming, state, cars, false, addPostRaceTime);
        builtServes = wanted == *builtFrom &&
                      OfficialTiming::gridLeavesBoardAsBuilt(static_cast<SessionType>(header.sessionType), *built);
    }
    tqRacing::LeaderboardJsonDump dump =
        builtServes ? process.officialTiming->buildLeaderboardJsonDump(header, std::move(*built), closedLaps)
                    : process.officialTiming->buildLeaderboardJsonDump(header, addPostRaceTime, raceStart, {}, closedLaps);
    const std::wstring stem =
        L"results/" + resultFileTimestamp(std::time(nullptr)) + L"_" + dump.sessionType + mark;
    return queueDump(std::move(dump), stem);
}

void RaceServer::holdRoomForResults() const {
    const auto laps = static_cast<int64_t>(process.officialTiming->laps.size());
    const auto carCount =
        static_cast<int64_t>(std::max(cars.size(), session.currentLeaderboard.leaderBoardLines.size()));
    setFileRoom(kRoomBesides + laps * kRoomPerLap + carCount * kRoomPerCar);
}
