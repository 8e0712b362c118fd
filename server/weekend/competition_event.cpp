// A competition event from the lobby backend replaces the weekend.
//
// applyCompetitionEvent turns the backend's record into the four records a
// competition weekend needs (a few settings, the event, its rules and the
// entry list), each starting from its defaults, and logs what arrived. A
// record that ran past the end of its frame is dropped: its tail would be
// zeros and empty texts, and an event made of them would throw every client
// off the server for nothing.
//
// initCpServerEvent (weekend_reset.cpp, beside the other weekend set-up)
// then tells the game clients and drops them (disconnectForNextEvent, here:
// they come back through the ordinary handshake and find the new event),
// takes the new records and builds the weekend anew on the event's track.
// Nothing is written to cfg/: the event lives in memory until the next one.
#include "core/invariant.h"
#include "core/log.h"
#include "lobby/bv2_lobby_client.h"
#include "lobby/tqon_protocol.h"
#include "racing/vocab/track_table.h"
#include "server/config/configuration_part.h"
#include "server/clients/connection.h"
#include "server/wire/message_bodies.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/weekend_part.h"

namespace {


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

}  // namespace

void RaceServer::applyCompetitionEvent(const TqonCpEvent& event) {
    // A backend can send thousands of cut-short events in a second; a few
    // of them a second are logged, as they arrive, and the rest only counted.
    constexpr wchar_t kCutShort[] = L"Ignoring CP data that runs past the end of its message (%d/%d)";
    BV_ASSERT(process.lobbyClient && process.serverTime);
    if (!event.complete && !process.lobbyClient->requestLines.admit(kCutShort, *process.serverTime)) return;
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

// Every game client leaves for the next event: those in get a notice first;
// the housekeeping of the next step removes them all. Monitors stay.
void RaceServer::disconnectForNextEvent(double now) {
    for (const auto& connection : connections)
        if (connection->isConnected())
            sendChatText(*connection, L"Server", L"Server is starting the next event, you will be disconnected", now,
                         ChatType::ServerNotice);
    for (const auto& connection : connections) {
        logMessage(L"Disconnecting connectionId %d (%s)", static_cast<int32_t>(connection->connectionId),
                   connection->driverInfo.secondName.c_str());
        connection->markDead();
    }
}
