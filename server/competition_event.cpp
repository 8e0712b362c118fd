// A competition event from the lobby backend replaces the weekend.
//
// applyCompetitionEvent turns the backend's record into the four records a
// competition weekend needs (a few settings, the event, its rules and the
// entry list), each starting from its defaults, and logs what arrived. A
// record that ran past the end of its frame is dropped: its tail would be
// zeros and empty texts, and an event made of them would throw every client
// off the server for nothing.
//
// initCpServerEvent then tells the game clients and drops them (they come
// back through the ordinary handshake and find the new event), takes the
// new records, rebuilds the season's event, the rule blocks and the session
// manager on the event's track, clears timing, reservations and results,
// registers with the lobby again and runs the Friday-night reset. The
// monitors stay connected and get the new configuration and session state.
// Nothing is written to cfg/: the event lives in memory until the next one.
#include <algorithm>

#include "core/log.h"
#include "racing/vocab/track_table.h"
#include "server/race_server.h"

namespace {

// Chat type of the notice that the server is about to drop everyone.
constexpr uint8_t kEventNoticeChatType = 4;
// A race longer than this gets the full formation lap.
constexpr int32_t kShortFormationLapMaxRaceSeconds = 2460;
constexpr uint8_t kCompetitionCarSlots = 50;

tqRacing::ServerSettings settingsOf(const TqonCpEvent& event) {
    tqRacing::ServerSettings settings;
    settings.serverName = event.serverName;
    settings.trackMedalsRequirement = event.trackMedalsRequirement;
    settings.safetyRatingRequirement = event.safetyRatingRequirement;
    return settings;
}

tqRacing::ServerEventConfig eventConfigOf(const TqonCpEvent& event, const std::wstring& track) {
    tqRacing::ServerEventConfig config;
    config.track = track;
    config.ambientTemp = event.ambientTemp;
    config.cloudLevel = static_cast<float>(event.cloudLevelHundredths / 100.0);
    config.rain = static_cast<float>(event.rainHundredths / 100.0);
    config.weatherRandomness = event.weatherRandomness;
    config.postQualySeconds = event.postQualySeconds;
    config.postRaceSeconds = event.postRaceSeconds;
    config.preRaceWaitingTimeSeconds = event.preRaceWaitingTimeSeconds;
    config.sessionOverTimeSeconds = event.sessionOverTimeSeconds;
    for (const TqonCpSession& received : event.sessions) {
        tqRacing::ServerSessionConfig session;
        session.dayOfWeekend = received.dayOfWeekend;
        session.hourOfDay = received.hourOfDay;
        session.timeMultiplier = received.timeMultiplier;
        session.sessionType = received.sessionType;
        session.sessionDurationMinutes = received.durationMinutes;
        config.sessions.push_back(session);
        logMessage(L"%s duration %d min", session.sessionType.c_str(), session.sessionDurationMinutes);
    }
    return config;
}

tqRacing::EventRules rulesOf(const TqonCpEvent& event) {
    tqRacing::EventRules rules;
    rules.qualifyStandingType = event.qualifyStandingType;
    rules.pitWindowLengthSec = event.pitWindowLengthSec;
    rules.driverStintTimeSec = event.driverStintTimeSec;
    rules.isRefuellingAllowedInRace = event.isRefuellingAllowedInRace;
    rules.isRefuellingTimeFixed = event.isRefuellingTimeFixed;
    rules.maxDriversCount = event.maxDriversCount;
    rules.mandatoryPitstopCount = event.mandatoryPitstopCount;
    rules.maxTotalDrivingTime = event.maxTotalDrivingTime;
    rules.isMandatoryPitstopRefuellingRequired = event.isMandatoryPitstopRefuellingRequired;
    rules.isMandatoryPitstopTyreChangeRequired = event.isMandatoryPitstopTyreChangeRequired;
    rules.isMandatoryPitstopSwapDriverRequired = event.isMandatoryPitstopSwapDriverRequired;
    return rules;
}

tqRacing::ServerEntryList entryListOf(const TqonCpEvent& event) {
    tqRacing::ServerEntryList list;
    list.forceEntryList = event.forceEntryList;
    for (const TqonCpEntry& received : event.entries) {
        tqRacing::ServerEntryListItem item;
        for (const TqonCpDriver& person : received.drivers) {
            tqRacing::DriverInfo driver;
            driver.firstName = person.firstName;
            driver.lastName = person.lastName;
            driver.secondName.clear();
            driver.driverCategory = person.driverCategory;
            driver.playerID = person.playerId;
            item.drivers.push_back(driver);
            logMessage(L"Entry %s", driver.getDisplayName().c_str());
        }
        item.defaultGridPosition = received.defaultGridPosition;
        item.forcedCarModel = received.forcedCarModel;
        item.overrideDriverInfo = received.overrideDriverInfo;
        item.entryListId = static_cast<int32_t>(list.entries.size());
        item.raceNumber = received.raceNumber;
        list.entries.push_back(item);
        logMessage(L"On car with gridPos %d carModel %d raceNumber %d", item.defaultGridPosition,
                   item.forcedCarModel, item.raceNumber);
    }
    return list;
}

bool hasLongRace(const std::vector<tqRacing::SessionDef>& definitions) {
    return std::any_of(definitions.begin(), definitions.end(), [](const tqRacing::SessionDef& d) {
        return d.sessionType == static_cast<uint8_t>(SessionType::Race) &&
               d.sessionDuration > kShortFormationLapMaxRaceSeconds;
    });
}

}  // namespace

void RaceServer::applyCompetitionEvent(const TqonCpEvent& event) {
    // A backend can send thousands of cut-short events in a second; a few
    // of them a second are logged, as they arrive, and the rest only counted.
    constexpr wchar_t kCutShort[] = L"Ignoring CP data that runs past the end of its message (%d/%d)";
    if (!event.complete && process.lobbyClient &&
        !process.lobbyClient->requestLines.admit(kCutShort, process.serverTime ? *process.serverTime : 0.0))
        return;
    const tqRacing::ServerSettings newSettings = settingsOf(event);
    const std::wstring track = normalizeTrackName(event.track);
    logMessage(L"Receiving CP data for %s @ %s", newSettings.serverName.c_str(), track.c_str());
    const tqRacing::ServerEventConfig newEvent = eventConfigOf(event, track);
    const tqRacing::EventRules newRules = rulesOf(event);
    const tqRacing::ServerEntryList newEntryList = entryListOf(event);

    const auto position = static_cast<int32_t>(event.endPosition);
    const auto size = static_cast<int32_t>(event.frameSize);
    if (!event.complete) {
        logError(kCutShort, position, size);
        return;
    }
    if (event.endPosition < event.frameSize) logError(L"!eof (%d/%d)", position, size);
    initCpServerEvent(newSettings, newEvent, newRules, newEntryList);
}

void RaceServer::initCpServerEvent(const tqRacing::ServerSettings& newSettings,
                                   const tqRacing::ServerEventConfig& newEvent, const tqRacing::EventRules& newRules,
                                   const tqRacing::ServerEntryList& newEntryList) {
    tick.reportLateSteps = false;
    session.aftercareEndTime = -1.0;
    session.sessionCompletionDone = false;
    const double now = process.serverTime ? *process.serverTime : 0.0;
    logMessage(L"===");
    logMessage(L"CP Server init to %s @%s", newSettings.serverName.c_str(), newEvent.track.c_str());

    disconnectForNextEvent(now);

    config.settings.serverName = newSettings.serverName;
    config.settings.safetyRatingRequirement = newSettings.safetyRatingRequirement;
    config.settings.trackMedalsRequirement = newSettings.trackMedalsRequirement;
    config.settings.maxCarSlots = kCompetitionCarSlots;

    // The backend's event goes through the same checks as event.json, but an
    // event without sessions stays without: the session manager then refuses
    // it and keeps the weekend it has, instead of a made-up practice.
    config.eventConfig = newEvent;
    const bool noSessions = config.eventConfig.sessions.empty();
    config.eventConfig.validate(false);
    if (noSessions) config.eventConfig.sessions.clear();
    config.entryList = newEntryList;

    weekend.season.events.clear();
    tqRacing::EventEntity rebuilt;
    std::vector<tqRacing::SessionDef> definitions;
    config.eventConfig.buildEventEntity(rebuilt, definitions);
    weekend.season.events.push_back(std::move(rebuilt));
    tqRacing::EventEntity& current = weekend.season.events.front();
    current.race.eventRules = newRules;
    config.settings.shortFormationLap = !hasLongRace(definitions);

    std::vector<TrackInfo> tracks;
    buildTrackList(tracks, config.settings.useIgtDlcTracks, config.settings.useBgtDlcTracks, config.settings.useN24,
                   config.settings.useGt2Tracks);
    const auto row = std::find_if(tracks.begin(), tracks.end(),
                                  [&](const TrackInfo& t) { return t.track == config.eventConfig.track; });
    if (row != tracks.end()) {
        weekend.trackInfo = *row;
        logMessage(L"Track %s was set and updated", weekend.trackInfo.track.c_str());
    }
    current.circuit.formationTriggerNormalizedRangeStart = weekend.trackInfo.formationTriggerNormalizedRangeStart;
    current.circuit.greenFlagTriggerNormalizedRangeStart = weekend.trackInfo.greenFlagTriggerNormalizedRangeStart;
    current.circuit.greenFlagTriggerNormalizedRangeEnd = weekend.trackInfo.greenFlagTriggerNormalizedRangeEnd;

    weekend.season.onlineRules.cockpitCameraMode = 1;
    tqRacing::AssistRules& assists = weekend.season.assistRules;
    assists.stabilityControlLevelMax = 100.0f;
    assists.autoGear = 2;
    assists.autoClutch = 2;
    assists.autoEngineSwitch = 2;
    assists.autoPitLimiter = 2;
    assists.autoWiper = 2;
    assists.autoLights = 2;
    assists.showIdealLine = 2;
    assists.allowAutoSteer = 2;

    process.sessionManager->resetEvent(definitions);
    weekend.carReservations.clear();
    weekend.weekendResults = std::make_unique<WeekendResults>();
    process.officialTiming->resetSession(true);
    process.officialTiming->setTrackInfo(weekend.trackInfo.sectorCount, weekend.trackInfo.penaltyTimeFactor);
    weekend.nextCarId = 1000;
    if (process.lobbyClient) process.lobbyClient->setRegistrationInfo(L"+", weekend.trackInfo.track);

    resetWeekendToFridayNight(config.eventConfig.weatherRandomness, tqRacing::MultiplayerRaceWeekendThresholdRule(),
                              weekend.trackInfo.baseGrip);

    logMessage(L"Reconfigured CP Server for track %s", current.trackName.c_str());
    for (const tqRacing::SessionDef& definition : definitions)
        logMessage(L"\t%d: Start %d:00, Duration: %d, Multiplier %d", static_cast<int32_t>(definition.sessionType),
                   static_cast<int32_t>(definition.dateHour), static_cast<int32_t>(definition.sessionDuration),
                   static_cast<int32_t>(definition.timeMultiplier));

    broadcastMonitorConfiguration();
    broadcastMonitorSessionState();
    tick.reportLateSteps = true;
}

// Every game client leaves for the next event: those in get a notice first;
// the housekeeping of the next step removes them all. Monitors stay.
void RaceServer::disconnectForNextEvent(double now) {
    for (const auto& connection : connections)
        if (connection->isConnected())
            sendChatText(*connection, L"Server", L"Server is starting the next event, you will be disconnected", now,
                         kEventNoticeChatType);
    for (const auto& connection : connections) {
        logMessage(L"Disconnecting connectionId %d (%s)", static_cast<int32_t>(connection->connectionId),
                   connection->driverInfo.secondName.c_str());
        connection->markDead();
    }
}
