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
// The weekend clock only ever moves forward, through advanceWeekendTime,
// which simulates the track surface over the skipped time.
#include <algorithm>

#include "core/files.h"
#include "core/log.h"
#include "core/timer.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/records/server_assist_settings.h"
#include "racing/vocab/timing_codes.h"
#include "racing/vocab/track_table.h"
#include "server/configuration_load.h"
#include "server/lookups.h"
#include "server/message_ids.h"
#include "server/queued_files.h"
#include "server/race_server.h"
#include "server/session_sends.h"

namespace {

const wchar_t* const kEventRulesFile = L"cfg/eventRules.json";
const wchar_t* const kAssistRulesFile = L"cfg/assistRules.json";
const wchar_t* const kWeatherRulesFile = L"cfg/weatherRules.json";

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

void applyAssistRules(const tqRacing::ServerAssistSettings& assists, tqRacing::SeasonEntity& season) {
    tqRacing::AssistRules& rules = season.assistRules;
    rules.autoGear = assists.disableAutoGear ? 0 : 2;
    rules.autoPitLimiter = assists.disableAutoPitLimiter ? 0 : 2;
    rules.showIdealLine = assists.disableIdealLine ? 0 : 2;
    rules.allowAutoSteer = assists.disableAutosteer ? 0 : 2;
    rules.stabilityControlLevelMax =
        std::clamp(static_cast<float>(assists.stabilityControlLevelMax) / 100.0f, 0.0f, 1.0f);
    rules.autoClutch = 2;
    rules.autoEngineSwitch = 2;
    rules.autoWiper = 2;
    rules.autoLights = 2;
    season.onlineRules.cockpitCameraMode = assists.forceCockpitcams ? 1 : 2;
}

int32_t wholeSeconds(double seconds) { return static_cast<int32_t>(seconds); }

}  // namespace

void RaceServer::setTrackAndResetWeekend(const std::wstring& requestedTrack) {
    reportLateSteps = false;
    aftercareEndTime = -1.0;
    sessionCompletionDone = false;
    const bool emptyServer = connections.empty();
    const double now = serverTime ? *serverTime : 0.0;

    std::wstring track = requestedTrack;
    if (track.empty() && settings.randomizeTrackWhenEmpty && emptyServer) {
        track = pickRandomTrack(settings.useIgtDlcTracks, settings.useBgtDlcTracks);
        logMessage(L"Chose %s to be the next track", track.c_str());
    }

    bool trackChanged = false;
    if (!track.empty()) {
        const std::vector<TrackInfo> tracks = trackListFor(settings);
        if (const TrackInfo* row = findTrack(tracks, track)) {
            trackInfo = *row;
            logMessage(L"Track %s was set and updated", trackInfo.track.c_str());
        }
        if (trackInfo.track == track) {
            if (!season.events.empty()) season.events.front().trackName = trackInfo.track;
            eventConfig.track = trackInfo.track;
            trackChanged = true;
        } else {
            logError(L"Couldn't set track '%s', will keep '%s'", track.c_str(), trackInfo.track.c_str());
        }
    }

    if (trackChanged) {
        rebuildEvent(isPublicServer());
    } else {
        logMessage(L"Resetting race weekend");
        sessionManager->resetToFirstSession();
    }

    if (trackChanged) {
        logMessage(L"Significant change detected, updating lobby (%d|%d)", 1, 1);
        if (lobbyClient) lobbyClient->setRegistrationInfo(L"+", trackInfo.track);
        getMaxCarSlots(true);
    }

    weekendResults = std::make_unique<WeekendResults>();
    resetTimingForWeekend(emptyServer);

    tqRacing::MultiplayerRaceWeekendThresholdRule weatherRule;
    if (!weatherRule.FileToStruct(kWeatherRulesFile, false)) {
        weatherRule.isActive = false;
    } else if (weatherRule.isActive) {
        queueStructToFile(weatherRule, kWeatherRulesFile);
    }
    resetWeekendToFridayNight(eventConfig.weatherRandomness, weatherRule, trackInfo.baseGrip);

    if (trackChanged) {
        // Only clients that are in: a refused or dropped connection stays
        // as it is and is never brought back by the refresh.
        for (const auto& connection : connections) {
            if (!connection->isConnected()) continue;
            UDPPacket packet;
            packet.write<uint8_t>(GameMessage::BVP_INIT_DATA_REFRESH);
            writeInitData(packet, connection->carId, connection->connectionId, connection->getTimeOffset());
            packet.sendOverTCP(connection->socket);
            connection->state = ConnectionState::Handshaking;
            connection->connectTime = now;
        }
    }

    resetFirstSplitMarkers(now);

    broadcastMonitorConfiguration();
    broadcastMonitorSessionState();
    reportLateSteps = true;
}

// The event of the new track from the event configuration, with its
// triggers, its rule files and its session definitions.
void RaceServer::rebuildEvent(bool isPublic) {
    logMessage(L"Event changed");
    season.events.clear();
    tqRacing::EventEntity event;
    std::vector<tqRacing::SessionDef> definitions;
    eventConfig.buildEventEntity(event, definitions);
    season.events.push_back(std::move(event));
    if (season.events.empty()) fatalError(L"SeasonEntity has 0 events, shutting down");

    tqRacing::EventEntity& first = season.events.front();
    first.circuit.formationTriggerNormalizedRangeStart = trackInfo.formationTriggerNormalizedRangeStart;
    first.circuit.greenFlagTriggerNormalizedRangeStart = trackInfo.greenFlagTriggerNormalizedRangeStart;
    first.circuit.greenFlagTriggerNormalizedRangeEnd = trackInfo.greenFlagTriggerNormalizedRangeEnd;
    officialTiming->setTrackInfo(trackInfo.sectorCount, trackInfo.penaltyTimeFactor);

    tqRacing::EventRules& rules = first.race.eventRules;
    if (fileExists(kEventRulesFile) && !settings.isCPInvServer) {
        if (isPublic) {
            logError(L"Ignoring special event rules for public Multiplayer");
            applyPublicEventRules(rules);
        } else {
            logMessage(L"Reading custom event rules");
            rules.FileToStruct(kEventRulesFile, true);
            completeDrivingTimes(rules, definitions);
        }
    }

    if (fileExists(kAssistRulesFile)) {
        if (isPublic) {
            logError(L"Ignoring special assist rules for public Multiplayer");
        } else {
            tqRacing::ServerAssistSettings assists;
            assists.FileToStruct(kAssistRulesFile, true);
            applyAssistRules(assists, season);
        }
    }

    sessionManager->resetEvent(definitions);
}

// Nobody left: timing, reservations and car ids start from scratch, after
// the last session's standings are kept when dumps are on. Otherwise the
// cars on the server keep their timing entries and reservations.
void RaceServer::resetTimingForWeekend(bool emptyServer) {
    if (emptyServer) {
        if (settings.dumpLeaderboards) {
            tqRacing::Leaderboard leaderboard;
            computeLeaderboard(leaderboard, false, true);
            const tqRacing::ClosedLaps closedLaps{std::vector<tqRacing::Lap>(officialTiming->laps)};
            weekendResults->keepSessionResult(sessionManager->getSessionState().sessionDef, leaderboard, closedLaps,
                                              {}, true);
            dumpResultsJson(true, closedLaps);
        }
        carReservations.clear();
        officialTiming->resetSession(true);
        nextCarId = 1000;
        return;
    }

    pruneCarReservations(carReservations, cars);
    if (sessionManager->sessionIndex != 0) return;
    std::vector<uint16_t> carIds;
    for (const auto& car : cars) carIds.push_back(car->carId);
    officialTiming->resetWeekend(carIds);
    const tqRacing::EventRules& rules = season.events.front().race.eventRules;
    for (const auto& car : cars) officialTiming->addSpecialRules(rules, car->carId, carDriverCount(*car, entryList));
}

void RaceServer::resetWeekendToFridayNight(int32_t weatherRandomness,
                                           const tqRacing::MultiplayerRaceWeekendThresholdRule& rule,
                                           float baseGrip) {
    logMessage(L"Resetting weekend to friday night");
    aftercareEndTime = -1.0;
    ++weekendCounter;
    const double searchStart = tqGetPerformanceTime();
    const float randomness = std::clamp(static_cast<float>(weatherRandomness) / 7.0f, 0.0f, 1.0f);
    const tqRacing::SessionDef lastSession = sessionManager->sessionDefs.back();

    auto sendWeatherData = [this] {
        UDPPacket packet;
        packet.write<uint8_t>(GameMessage::BVP_WEATHER_DATA_UPDATE);
        weatherData.writeToPacket(packet);
        sendToAllConnections(packet);
    };

    int32_t tries = 0;
    bool accepted = false;
    double elapsed = 0.0;
    for (;;) {
        ++tries;
        tqRacing::WeatherStatus& start = season.events.front().startupWeatherStatus;
        start.ambientTemperature = static_cast<float>(eventConfig.ambientTemp);
        start.rainLevel = eventConfig.rain;
        start.cloudLevel = eventConfig.cloudLevel;
        weatherSimulation->initWeather(weatherData, start, randomness, -1);

        TrackServices baseValues;
        baseValues.baseGrip = baseGrip;
        baseValues.rubberMultiplier = 1.0f;
        baseValues.trackStatus.idealLineGrip = baseGrip;
        trackServices->copyBaseValues(baseValues);
        TrackStatus surface{};
        surface.idealLineGrip = baseGrip;
        surface.outsideLineGrip = 0.5f;
        trackServices->setTrackStatus(surface);

        sendWeatherData();

        const double before = weatherSimulation->weekendTime;
        weatherSimulation->setTimeOfDay(0, 0, 0);
        logMessage(L"Reset time to friday night: %d -> %d", wholeSeconds(before),
                   wholeSeconds(weatherSimulation->weekendTime));

        accepted = weatherSimulation->checkThresholdRules(lastSession, rule);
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
                   weatherData.nHarmonics);

    forecast = tqRacing::RaceWeekendForecast(60, 60, *weatherSimulation, *trackServices, sessionManager->sessionDefs);
    sendWeatherData();

    const tqRacing::SessionDef& first = sessionManager->getSessionState().sessionDef;
    const double before = weatherSimulation->weekendTime;
    advanceWeekendTime(first.raceDay, first.dateHour);
    logMessage(L"Reset time to first session: %d -> %d", wholeSeconds(before),
               wholeSeconds(weatherSimulation->weekendTime));
    sessionManager->randomizeGreenFlagTriggers();
    writeCurrentConfigurationCopies();
}

// Copies of the active configuration for people to look at; the passwords
// and the competition secret appear only as "********", and the files are
// for the server's own user only.
void RaceServer::writeCurrentConfigurationCopies() {
    queueStructToFile(configuration.withSecretsMasked(), L"cfg/current/configuration.txt", FileAccess::ownerOnly);
    queueStructToFile(eventConfig, L"cfg/current/event.txt", FileAccess::ownerOnly);
    queueStructToFile(settings.withSecretsMasked(), L"cfg/current/settings.txt", FileAccess::ownerOnly);
    queueStructToFile(entryList, L"cfg/current/entrylist.txt", FileAccess::ownerOnly);
    queueStructToFile(season.events.front().race.eventRules, L"cfg/current/eventRules.txt", FileAccess::ownerOnly);
}

void RaceServer::advanceWeekendTime(int32_t day, int32_t hour) {
    day = std::clamp(day, 1, 3);
    hour = std::clamp(hour, 0, 23);
    const double target = (day - 1) * 86400.0 + hour * 3600.0;
    const double from = weatherSimulation->weekendTime;
    if (from >= target) {
        logMessage(L"Skipping weekend simulation, next session will just continue");
        return;
    }
    weatherSimulation->setTimeOfDay(hour, 0, day - 1);
    trackServices->forwardToTime(from, target, *weatherSimulation);
    UDPPacket packet;
    packet.write<uint8_t>(GameMessage::BVP_WEATHER_STATUS_UPDATE);
    writeCurrentWeather(packet);
    sendToAllConnections(packet);
}
