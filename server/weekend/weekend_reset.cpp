// Starting a race weekend over, and moving its clock.
//
// setTrackAndResetWeekend takes a track (a named one, or a random one when
// nobody is on the server), rebuilds the event and its rule blocks when the
// track changed and otherwise just returns the sessions to the first one;
// then it clears the results, official timing and the car reservations
// (everything, when nobody is there), and hands over to the Friday-night
// reset. That one draws weekend weather until the weather rule accepts it,
// builds the forecast, moves the clock to the first session and queues the
// cfg/current copies. Last, clients of a new track are sent the new welcome
// data and must make UDP contact again, and the monitors get the new
// configuration.
//
// initCpServerEvent is the other weekend set-up: a competition event from
// the lobby backend drops every game client and builds the weekend anew from
// the event's records. Both set-ups share their steps: the first and last
// (late-step reports paused, the session started over; the monitors told),
// the track row, the event's circuit triggers and timing track, the assist
// block and the fresh start of timing and car slots.
//
// This file owns the weekend part of RaceServer (only the car slot book
// lives in car_slots.cpp); the configuration load builds the first weekend
// through the part's methods here.
//
// The weekend clock only ever moves forward, through advanceWeekendTime,
// which simulates the track surface over the skipped time.
#include <algorithm>
#include <utility>

#include "core/files.h"
#include "core/invariant.h"
#include "core/log.h"
#include "core/timer.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "racing/control/weekend_results.h"
#include "racing/records/read_notes.h"
#include "racing/records/server_assist_settings.h"
#include "racing/vocab/timing_codes.h"
#include "racing/vocab/track_table.h"
#include "server/config/configuration_load.h"
#include "racing/records/threshold_rule.h"
#include "server/config/configuration_part.h"
#include "server/clients/connection.h"
#include "server/clients/connected_car.h"
#include "server/wire/message_ids.h"
#include "server/weekend/queued_files.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/session_rules.h"
#include "server/weekend/weekend_part.h"

namespace {

const wchar_t* const kEventRulesFile = L"cfg/eventRules.json";
const wchar_t* const kAssistRulesFile = L"cfg/assistRules.json";
const wchar_t* const kWeatherRulesFile = L"cfg/weatherRules.json";

// A rule file that went bad while the server runs: the start-up made sure
// it could be read, so the host has changed it since; the weekend goes on
// with what it said before.
void keptLastGood(const wchar_t* fileName, const wchar_t* what) {
    logError(L"%s could not be read, %s are kept", fileName, what);
}

// What a public server's drivers race with, whatever eventRules.json says.
void applyPublicEventRules(tqRacing::EventRules& rules) {
    rules.driverStintTimeSec = -1;
    rules.isRefuellingAllowedInRace = true;
    rules.isRefuellingTimeFixed = false;
    rules.maxDriversCount = 1;
    rules.mandatoryPitstopCount = -1;
    rules.maxTotalDrivingTime = -1;
}

// A stint limit without a total, or a total without a stint limit, gets the
// missing one.
void completeDrivingTimes(tqRacing::EventRules& rules, const std::vector<tqRacing::SessionDef>& definitions) {
    if (rules.driverStintTimeSec <= 0 && rules.maxTotalDrivingTime > 0) {
        logMessage(L"driverStintTimeSec = maxTotalDrivingTime since driverStintTimeSec is not set in rules");
        rules.driverStintTimeSec = rules.maxTotalDrivingTime;
    }
    if (rules.maxTotalDrivingTime <= 0 && rules.driverStintTimeSec > 0) {
        const auto race = std::find_if(definitions.begin(), definitions.end(), [](const tqRacing::SessionDef& d) {
            return isRaceSession(d.sessionType);
        });
        if (race == definitions.end()) return;
        rules.maxTotalDrivingTime = race->sessionDuration + 600;
        logMessage(L"maxTotalDrivingTime = sessionDurationS + 10 minutes since maxTotalDrivingTime is not set in "
                   L"rules");
    }
}

// The driving aids a weekend allows (0 forbidden, 2 allowed) and its
// cockpit camera mode; the clutch, engine switch, wiper and lights aids are
// always allowed.
struct AssistChoices {
    uint8_t autoGear = 2;
    uint8_t autoPitLimiter = 2;
    uint8_t showIdealLine = 2;
    uint8_t allowAutoSteer = 2;
    float stabilityControlLevelMax = 1.0f;
    uint8_t cockpitCameraMode = 2;
};

void setAssistBlock(tqRacing::SeasonEntity& season, const AssistChoices& choices) {
    tqRacing::AssistRules& rules = season.assistRules;
    rules.autoGear = choices.autoGear;
    rules.autoPitLimiter = choices.autoPitLimiter;
    rules.showIdealLine = choices.showIdealLine;
    rules.allowAutoSteer = choices.allowAutoSteer;
    rules.stabilityControlLevelMax = choices.stabilityControlLevelMax;
    // Left to the client (2) whatever cfg/assistRules.json says: its
    // disableAutoClutch, disableAutoEngineStart, disableAutoWiper and
    // disableAutoLights keys are read and written back, but what the clients
    // get for these four aids stays 2, as hosts have always seen it.
    rules.autoClutch = 2;
    rules.autoEngineSwitch = 2;
    rules.autoWiper = 2;
    rules.autoLights = 2;
    season.onlineRules.cockpitCameraMode = choices.cockpitCameraMode;
}

// What cfg/assistRules.json allows.
AssistChoices assistChoicesOf(const tqRacing::ServerAssistSettings& assists) {
    AssistChoices choices;
    choices.autoGear = assists.disableAutoGear ? 0 : 2;
    choices.autoPitLimiter = assists.disableAutoPitLimiter ? 0 : 2;
    choices.showIdealLine = assists.disableIdealLine ? 0 : 2;
    choices.allowAutoSteer = assists.disableAutosteer ? 0 : 2;
    choices.stabilityControlLevelMax =
        std::clamp(static_cast<float>(assists.stabilityControlLevelMax) / 100.0f, 0.0f, 1.0f);
    choices.cockpitCameraMode = assists.forceCockpitcams ? 1 : 2;
    return choices;
}

// A competition weekend allows every aid, with the stability control's
// upper bound at 100, and the cockpit camera mode 1.
AssistChoices competitionAssistChoices() {
    AssistChoices choices;
    choices.stabilityControlLevelMax = 100.0f;
    choices.cockpitCameraMode = 1;
    return choices;
}

// A race longer than this gets the full formation lap: 41 minutes, so a
// 41-minute race still has the short one and a 42-minute race does not.
constexpr int32_t kShortFormationLapMaxRaceSeconds = 2460;

bool hasLongRace(const std::vector<tqRacing::SessionDef>& definitions) {
    return std::any_of(definitions.begin(), definitions.end(), [](const tqRacing::SessionDef& d) {
        return isRaceSession(d.sessionType) && d.sessionDuration > kShortFormationLapMaxRaceSeconds;
    });
}

int32_t wholeSeconds(double seconds) { return static_cast<int32_t>(seconds); }

}  // namespace

void RaceServer::setTrackAndResetWeekend(const std::wstring& requestedTrack) {
    beginWeekendSetUp();
    const bool emptyServer = connections.empty();
    BV_ASSERT(process.serverTime);
    const double now = *process.serverTime;

    std::wstring track = requestedTrack;
    if (track.empty() && config.settings.randomizeTrackWhenEmpty && emptyServer) {
        track = pickRandomTrack(config.settings.useIgtDlcTracks, config.settings.useBgtDlcTracks);
        logMessage(L"Chose %s to be the next track", track.c_str());
    }

    bool trackChanged = false;
    if (!track.empty()) {
        takeTrackRow(track);
        if (weekend.trackInfo.track == track) {
            if (!weekend_.season.events.empty()) weekend_.season.events.front().trackName = weekend_.trackInfo.track;
            setEventTrack(weekend.trackInfo.track);
            trackChanged = true;
        } else {
            logError(L"Couldn't set track '%s', will keep '%s'", track.c_str(), weekend.trackInfo.track.c_str());
        }
    }

    if (trackChanged) {
        rebuildEvent(isPublicServer());
    } else {
        logMessage(L"Resetting race weekend");
        process.sessionManager->resetToFirstSession();
    }

    if (trackChanged) {
        logMessage(L"Significant change detected, updating lobby (%d|%d)", 1, 1);
        BV_ASSERT(process.lobbyClient);
        process.lobbyClient->setRegistrationInfo(L"+", weekend.trackInfo.track);
        getMaxCarSlots(true);
    }

    weekend_.renewResults();
    resetTimingForWeekend(emptyServer);

    tqRacing::MultiplayerRaceWeekendThresholdRule weatherRule;
    bool weatherRuleRead = false;
    {
        tqRacing::ReadNotes notes(kWeatherRulesFile);
        weatherRuleRead = weatherRule.FileToStruct(kWeatherRulesFile, false) && notes.rootIsObject();
        notes.log();
    }
    if (weatherRuleRead) {
        weekend_.lastWeatherRule = weatherRule;
        if (weatherRule.isActive) queueStructToFile(weatherRule, kWeatherRulesFile);
    } else if (weekend.lastWeatherRule && fileExists(kWeatherRulesFile)) {
        // The host's file stays as it is: it is not written back.
        keptLastGood(kWeatherRulesFile, L"the weather rules of the last weekend");
        weatherRule = *weekend.lastWeatherRule;
    } else {
        weatherRule.isActive = false;
    }
    resetWeekendToFridayNight(config.eventConfig.weatherRandomness, weatherRule, weekend.trackInfo.baseGrip);

    if (trackChanged) {
        // Only clients that are in: a refused or dropped connection stays
        // as it is and is never brought back by the refresh.
        for (const auto& connection : connections) {
            if (!connection->isConnected()) continue;
            UDPPacket packet;
            packet.write<uint8_t>(GameMessage::BVP_INIT_DATA_REFRESH);
            writeInitData(packet, connection->carId, connection->connectionId, connection->getTimeOffset());
            packet.sendOverTCP(connection->socket);
            connection->restartHandshake(now);
        }
    }

    resetFirstSplitMarkers(now);
    finishWeekendSetUp();
}

void RaceServer::initCpServerEvent(const tqRacing::ServerSettings& newSettings,
                                   const tqRacing::ServerEventConfig& newEvent, const tqRacing::EventRules& newRules,
                                   const tqRacing::ServerEntryList& newEntryList) {
    beginWeekendSetUp();
    BV_ASSERT(process.serverTime);
    const double now = *process.serverTime;
    logMessage(L"===");
    logMessage(L"CP Server init to %s @%s", newSettings.serverName.c_str(), newEvent.track.c_str());

    disconnectForNextEvent(now);

    takeCompetitionRecords(newSettings, newEvent, newEntryList);
    const std::vector<tqRacing::SessionDef> definitions = weekend_.replaceEvent(config.eventConfig);
    weekend_.season.events.front().race.eventRules = newRules;
    setShortFormationLap(!hasLongRace(definitions));

    takeTrackRow(config.eventConfig.track);
    applyTrackToEvent();
    setAssistBlock(weekend_.season, competitionAssistChoices());

    process.sessionManager->resetEvent(definitions);
    weekend_.renewResults();
    startTimingAfresh();
    BV_ASSERT(process.lobbyClient);
    process.lobbyClient->setRegistrationInfo(L"+", weekend.trackInfo.track);

    resetWeekendToFridayNight(config.eventConfig.weatherRandomness, tqRacing::MultiplayerRaceWeekendThresholdRule(),
                              weekend.trackInfo.baseGrip);

    logMessage(L"Reconfigured CP Server for track %s", weekend.season.events.front().trackName.c_str());
    for (const tqRacing::SessionDef& definition : definitions)
        logMessage(L"\t%d: Start %d:00, Duration: %d, Multiplier %d", static_cast<int32_t>(definition.sessionType),
                   static_cast<int32_t>(definition.dateHour), static_cast<int32_t>(definition.sessionDuration),
                   static_cast<int32_t>(definition.timeMultiplier));

    finishWeekendSetUp();
}

// The first steps of every weekend set-up: skipped ticks are not reported
// while it runs, and the session starts over without an aftercare.
void RaceServer::beginWeekendSetUp() {
    pauseLateStepReports();
    startSessionOver();
}

// The last steps: the monitors get the new configuration and session state,
// and skipped ticks are reported again.
void RaceServer::finishWeekendSetUp() {
    broadcastMonitorConfiguration();
    broadcastMonitorSessionState();
    resumeLateStepReports();
}

// The track list's row for the track (for the settings' track switches),
// when the list has it; otherwise trackInfo keeps the previous track.
void RaceServer::takeTrackRow(const std::wstring& track) {
    const std::vector<TrackInfo> tracks = trackListFor(config.settings);
    const TrackInfo* row = findTrack(tracks, track);
    if (!row) return;
    weekend_.setTrack(*row);
    logMessage(L"Track %s was set and updated", weekend.trackInfo.track.c_str());
}

// The track row's trigger ranges go into the event's circuit, and its
// sectors and penalty time factor into official timing.
void RaceServer::applyTrackToEvent() {
    tqRacing::CircuitEntity& circuit = weekend_.season.events.front().circuit;
    circuit.formationTriggerNormalizedRangeStart = weekend.trackInfo.formationTriggerNormalizedRangeStart;
    circuit.greenFlagTriggerNormalizedRangeStart = weekend.trackInfo.greenFlagTriggerNormalizedRangeStart;
    circuit.greenFlagTriggerNormalizedRangeEnd = weekend.trackInfo.greenFlagTriggerNormalizedRangeEnd;
    process.officialTiming->setTrackInfo(weekend.trackInfo.sectorCount, weekend.trackInfo.penaltyTimeFactor);
}

// Nobody keeps a car: timing, the car slots and the car ids start over.
void RaceServer::startTimingAfresh() {
    weekend_.clearCarSlots();
    process.officialTiming->resetSession(true);
}

// The event of the new track from the event configuration, with its
// triggers, its rule files and its session definitions.
void RaceServer::rebuildEvent(bool isPublic) {
    logMessage(L"Event changed");
    const std::vector<tqRacing::SessionDef> definitions = weekend_.replaceEvent(config.eventConfig);
    // replaceEvent has just appended the new event, so the list cannot be
    // empty here; the check stays as the consistency check of the weekend
    // reset, so that a server without an event stops with the line that says
    // so instead of reading past the end of the list below.
    if (weekend.season.events.empty()) fatalError(L"SeasonEntity has 0 events, shutting down");
    applyTrackToEvent();

    tqRacing::EventRules& rules = weekend_.season.events.front().race.eventRules;
    if (fileExists(kEventRulesFile) && !config.settings.isCPInvServer) {
        if (isPublic) {
            logError(L"Ignoring special event rules for public Multiplayer");
            applyPublicEventRules(rules);
        } else {
            logMessage(L"Reading custom event rules");
            tqRacing::ReadNotes notes(kEventRulesFile);
            const bool read = rules.FileToStruct(kEventRulesFile, true) && notes.rootIsObject();
            notes.log();
            if (read) {
                weekend_.lastEventRules = rules;
            } else if (weekend.lastEventRules) {
                keptLastGood(kEventRulesFile, L"the event rules of the last weekend");
                rules = *weekend.lastEventRules;
            }
            completeDrivingTimes(rules, definitions);
        }
    }

    if (fileExists(kAssistRulesFile)) {
        if (isPublic) {
            logError(L"Ignoring special assist rules for public Multiplayer");
        } else {
            tqRacing::ServerAssistSettings assists;
            tqRacing::ReadNotes notes(kAssistRulesFile);
            const bool read = assists.FileToStruct(kAssistRulesFile, true) && notes.rootIsObject();
            notes.log();
            if (read) {
                weekend_.lastAssistSettings = assists;
            } else if (weekend.lastAssistSettings) {
                keptLastGood(kAssistRulesFile, L"the assist rules of the last weekend");
                assists = *weekend.lastAssistSettings;
            }
            setAssistBlock(weekend_.season, assistChoicesOf(assists));
        }
    }

    process.sessionManager->resetEvent(definitions);
}

// Nobody left: timing, reservations and car ids start from scratch, after
// the last session's standings are kept when dumps are on. Otherwise the
// cars on the server keep their timing entries and reservations.
void RaceServer::resetTimingForWeekend(bool emptyServer) {
    if (emptyServer) {
        if (config.settings.dumpLeaderboards) storeSessionResult(process.sessionManager->getSessionState().sessionDef);
        startTimingAfresh();
        return;
    }

    weekend_.pruneReservations(cars);
    if (process.sessionManager->sessionIndex != 0) return;
    std::vector<uint16_t> carIds;
    for (const auto& car : cars) carIds.push_back(car->carId);
    process.officialTiming->resetWeekend(carIds);
    const tqRacing::EventRules& rules = weekend.season.events.front().race.eventRules;
    for (const auto& car : cars)
        process.officialTiming->addSpecialRules(rules, car->carId, carDriverCount(*car, config.entryList));
}

void RaceServer::resetWeekendToFridayNight(int32_t weatherRandomness,
                                           const tqRacing::MultiplayerRaceWeekendThresholdRule& rule,
                                           float baseGrip) {
    logMessage(L"Resetting weekend to friday night");
    endAftercare();
    ++weekend_.weekendCounter;
    const double searchStart = tqGetPerformanceTime();
    const float randomness = std::clamp(static_cast<float>(weatherRandomness) / 7.0f, 0.0f, 1.0f);
    const tqRacing::SessionDef lastSession = process.sessionManager->sessionDefs.back();

    auto sendWeatherData = [this] {
        UDPPacket packet;
        packet.write<uint8_t>(GameMessage::BVP_WEATHER_DATA_UPDATE);
        weekend.weatherData.writeToPacket(packet);
        sendToAllConnections(packet);
    };

    int32_t tries = 0;
    bool accepted = false;
    double elapsed = 0.0;
    for (;;) {
        ++tries;
        tqRacing::WeatherStatus& start = weekend_.season.events.front().startupWeatherStatus;
        start.ambientTemperature = static_cast<float>(config.eventConfig.ambientTemp);
        start.rainLevel = config.eventConfig.rain;
        start.cloudLevel = config.eventConfig.cloudLevel;
        process.weatherSimulation->initWeather(weekend_.weatherData, start, randomness, -1);

        TrackServices baseValues;
        baseValues.baseGrip = baseGrip;
        baseValues.rubberMultiplier = 1.0f;
        baseValues.trackStatus.idealLineGrip = baseGrip;
        process.trackServices->copyBaseValues(baseValues);
        TrackStatus surface{};
        surface.idealLineGrip = baseGrip;
        surface.outsideLineGrip = 0.5f;
        process.trackServices->setTrackStatus(surface);

        sendWeatherData();

        const double before = process.weatherSimulation->weekendTime;
        process.weatherSimulation->setTimeOfDay(0, 0, 0);
        // A search can take thousands of tries: the lines that end it give
        // their count, and each try has its line only when the weather rules
        // ask for logging.
        if (tries == 1 || rule.withLogging)
            logMessage(L"Reset time to friday night: %d -> %d", wholeSeconds(before),
                       wholeSeconds(process.weatherSimulation->weekendTime));

        accepted = process.weatherSimulation->checkThresholdRules(lastSession, rule);
        elapsed = tqGetPerformanceTime() - searchStart;
        if (accepted) break;
        if (elapsed > rule.abortSimulationsAfterMs) {
            logError(L"Tried to apply weather rules for %d ms, aborting after %d tries. Consider increasing "
                     L"thresholds or use a base weather that may produce the rules more easily",
                     static_cast<int32_t>(elapsed), tries);
            break;
        }
    }
    if (rule.isActive && accepted)
        logMessage(L"Found weather obeying the rules in %d ms (%d tries, %d)", static_cast<int32_t>(elapsed), tries,
                   weekend.weatherData.nHarmonics);

    weekend_.forecast = tqRacing::RaceWeekendForecast(60, 60, *process.weatherSimulation, *process.trackServices,
                                                      process.sessionManager->sessionDefs);
    sendWeatherData();

    const tqRacing::SessionDef& first = process.sessionManager->getSessionState().sessionDef;
    const double before = process.weatherSimulation->weekendTime;
    advanceWeekendTime(first.raceDay, first.dateHour);
    logMessage(L"Reset time to first session: %d -> %d", wholeSeconds(before),
               wholeSeconds(process.weatherSimulation->weekendTime));
    process.sessionManager->randomizeGreenFlagTriggers();
    writeCurrentConfigurationCopies();
}

// Copies of the active configuration for people to look at; the passwords
// and the competition secret appear only as "********", and the files are
// for the server's own user only.
void RaceServer::writeCurrentConfigurationCopies() {
    queueStructToFile(config.configuration.withSecretsMasked(), L"cfg/current/configuration.txt",
                      FileAccess::ownerOnly);
    queueStructToFile(config.eventConfig, L"cfg/current/event.txt", FileAccess::ownerOnly);
    queueStructToFile(config.settings.withSecretsMasked(), L"cfg/current/settings.txt", FileAccess::ownerOnly);
    queueStructToFile(config.entryList, L"cfg/current/entrylist.txt", FileAccess::ownerOnly);
    queueStructToFile(weekend.season.events.front().race.eventRules, L"cfg/current/eventRules.txt",
                      FileAccess::ownerOnly);
}

void RaceServer::advanceWeekendTime(int32_t day, int32_t hour) {
    day = std::clamp(day, 1, 3);
    hour = std::clamp(hour, 0, 23);
    const double target = (day - 1) * 86400.0 + hour * 3600.0;
    const double from = process.weatherSimulation->weekendTime;
    if (from >= target) {
        logMessage(L"Skipping weekend simulation, next session will just continue");
        return;
    }
    process.weatherSimulation->setTimeOfDay(hour, 0, day - 1);
    process.trackServices->forwardToTime(from, target, *process.weatherSimulation);
    UDPPacket packet;
    packet.write<uint8_t>(GameMessage::BVP_WEATHER_STATUS_UPDATE);
    writeCurrentWeather(packet);
    sendToAllConnections(packet);
}

// The realism, assist and online blocks of the season: a competition
// server fixes the realism and forbids the driving aids and outside
// cameras; every server runs with penalties, wear and fading on.
void RaceServer::keepSessionResult(const tqRacing::SessionDef& definition, const tqRacing::Leaderboard& leaderboard,
                                   const tqRacing::ClosedLaps& closedLaps) {
    weekend_.weekendResults->keepSessionResult(definition, leaderboard, closedLaps, {}, true);
}

std::vector<tqRacing::SessionRes> RaceServer::takeWeekendResults() {
    std::vector<tqRacing::SessionRes> taken = std::exchange(weekend_.weekendResults->results, {});
    weekend_.weekendResults->clear();
    return taken;
}

std::vector<tqRacing::SessionDef> RaceServer::takeConfiguredEvent() {
    weekend_.setSeasonRules(config.settings);
    return weekend_.replaceEvent(config.eventConfig);
}

void RaceServer::takeConfiguredTrack(const TrackInfo& row) { weekend_.setTrack(row); }

void WeekendPart::setSeasonRules(const tqRacing::ServerSettings& settings) {
    tqRacing::RealismRules& realism = season.realismRules;
    if (settings.isCPServer) {
        realism.fastRollingStart = 0;
        realism.realismFlag1 = 0;
        realism.damageRate = 1.0f;
        realism.realismRate1 = 1.0f;
        realism.realismRate2 = 1.0f;
        season.assistRules.stabilityControlLevelMax = 0.0f;
        season.assistRules.autoGear = 0;
        season.assistRules.showIdealLine = 0;
        season.onlineRules.chaseCameraMode = 0;
        season.onlineRules.bumperCameraMode = 0;
        season.onlineRules.bonnetCameraMode = 0;
    } else {
        realism.fastRollingStart = settings.shortFormationLap ? 1 : 0;
        realism.realismFlag1 = 1;
        realism.damageRate = 0.8f;
        realism.realismRate2 = 0.5f;
    }
    realism.penalties = 1;
    realism.realismFlag2 = 1;
    realism.realismFlag3 = 1;
    realism.realismFlag4 = 1;
    realism.tyreFuelWear = 1;
    realism.unlimitedTyreSet = 1;
    realism.brakeFading = 1;
}

std::vector<tqRacing::SessionDef> WeekendPart::replaceEvent(const tqRacing::ServerEventConfig& eventConfig) {
    tqRacing::EventEntity event;
    std::vector<tqRacing::SessionDef> definitions;
    eventConfig.buildEventEntity(event, definitions);
    season.events.clear();
    season.events.push_back(std::move(event));
    return definitions;
}

void WeekendPart::setTrack(const TrackInfo& row) { trackInfo = row; }

void WeekendPart::renewResults() { weekendResults = std::make_unique<WeekendResults>(); }
