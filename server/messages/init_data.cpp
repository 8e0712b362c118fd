// The message bodies that read the server's own state: the welcome data
// that a client gets on admission and after a track change, a car's record
// with the drivers that sit in it, the weather as clients see it, and the
// diagnostics datagram.
//
// The weather has three sources: fixed conditions (a private qualifying
// with fixed conditions and no randomness) are computed from the event's
// values alone; otherwise the live simulations, optionally softened for
// the sim-racer conditions.
#include <algorithm>
#include <cmath>

#include "core/files.h"
#include "core/log.h"
#include "racing/control/session_manager.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "racing/records/rating_records.h"
#include "server/clients/car_bodies.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/wire/message_bodies.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/weekend_part.h"
#include "server/wire/wire_numbers.h"

namespace {

// The welcome data ends with two zero bytes that the game client reads; what
// they stand for is the client's, so they are sent as they always were.
constexpr uint8_t kTrailingZero = 0;

// The sim-racer conditions send water levels through this curve.
float softenedWaterLevel(float x) { return std::tanh(0.9f * std::tanh(x)); }

// NaN gives the lower bound.
float clampValue(float value, float low, float high) {
    // Anything not above low, NaN included, returns low; otherwise the smaller of value and high,
    // so clampValue(1.4, 0, 1) gives 1 and clampValue(-0.2, 0, 1) gives 0.
    if (!(value > low)) return low;
    return std::min(value, high);
}

// The placeholder rating table of the welcome data.
tqRacing::MultiplayerCommunityCompetitionRatingSeries standardRatingSeries() {
    // One named series with a single default-constructed entry, built fresh for each welcome
    // packet.
    tqRacing::MultiplayerCommunityCompetitionRatingSeries series;
    series.seriesName = L"Standard";
    series.entries.emplace_back();
    return series;
}

// An empty id never matches, not even another empty one, so drivers without a player id are never
// paired by this test.
bool samePlayer(const std::wstring& a, const std::wstring& b) { return !a.empty() && a == b; }

}  // namespace

// The body is read in the order it is written here, so any reordering or added field changes what
// the client parses.
void RaceServer::writeInitData(UDPPacket& packet, int32_t carId, uint16_t connectionId, int32_t timeOffset) {
    // The track name below is read from events.front(), which needs at least one event.
    if (weekend.season.events.empty()) {
        logError(L"Fatal error: emtpy season entity events");
        fatalStop();
    }
    // A carId of -1 admits the connection as a spectator, as the log line states.
    packet.write<int32_t>(carId);
    if (carId == -1)
        logMessage(L"Sending initData with %d carIndex, meaning connectionId %d enters as spectator", carId,
                   static_cast<int>(connectionId));
    packet.writeTqonString(config.settings.serverName);
    packet.writeTqonString(weekend.season.events.front().trackName);

    // The count byte is written first and the loop runs to that byte rather than to cars.size(),
    // so the count and the records that follow always agree.
    const uint8_t carCount = countByte(cars.size());
    packet.write<uint8_t>(carCount);
    for (uint8_t i = 0; i < carCount; ++i) writeCarInfo(packet, *cars[i]);

    weekend.season.writeToPacket(packet);
    writeSessionState(packet, session.sessionIndex, session.sessionState, timeOffset);
    // A local leaderboard is filled by computeLeaderboard and written at once; the session's own
    // leaderboard is left untouched.
    tqRacing::Leaderboard leaderboard;
    writeLeaderboard(packet, computeLeaderboard(leaderboard, true, false));
    // The event's weather setup goes first, then the conditions clients see now, computed by
    // writeCurrentWeather.
    weekend.weatherData.writeToPacket(packet);
    writeCurrentWeather(packet);

    const std::vector<tqRacing::SessionDef>& definitions = process.sessionManager->sessionDefs;
    // The same count-then-records pattern as the cars, over the session manager's session
    // definitions.
    const uint8_t definitionCount = countByte(definitions.size());
    packet.write<uint8_t>(definitionCount);
    for (uint8_t i = 0; i < definitionCount; ++i) writeSessionDescriptor(packet, definitions[i]);

    packet.write<uint8_t>(config.configuration.dirtUpdateFrequencySeconds);
    packet.write<uint8_t>(config.configuration.dirtUpdateDeltaThreshold);
    // A default-constructed track record and the placeholder rating table fill fields the welcome
    // data must carry.
    tqRacing::MultiplayerTrackRecord().writeToPacket(packet);
    standardRatingSeries().writeToPacket(packet);
    packet.write<uint8_t>(config.settings.formationLapType);
    packet.write<uint8_t>(kTrailingZero);
    packet.write<uint8_t>(kTrailingZero);
}

void RaceServer::writeCarInfo(UDPPacket& packet, const ConnectedCar& car) {
    // The entry list can have been replaced under the car's stored id.
    const tqRacing::ServerEntryListItem* item = nullptr;
    // The stored id is checked against the current list's size; a negative or out-of-range id
    // leaves item null and the drivers come from the connections instead.
    if (car.entryListId >= 0 && static_cast<size_t>(car.entryListId) < config.entryList.entries.size())
        item = &config.entryList.entries[static_cast<size_t>(car.entryListId)];
    const std::vector<Connection*> onCar = getConnectionsForCar(car.carId);

    std::vector<tqRacing::DriverInfo> drivers;
    if (item) {
        // Only a single-driver entry without overrideDriverInfo takes the connected driver's own
        // info; a multi-driver entry or an override keeps the listed infos as configured.
        const bool takeConnections = item->drivers.size() == 1 && !item->overrideDriverInfo;
        for (const tqRacing::DriverInfo& listed : item->drivers) {
            const tqRacing::DriverInfo* found = nullptr;
            if (takeConnections) {
                const auto connection = std::find_if(onCar.begin(), onCar.end(), [&listed](const Connection* c) {
                    return samePlayer(c->driverInfo.playerID, listed.playerID);
                });
                if (connection != onCar.end())
                    found = &(*connection)->driverInfo;
                else
                    logMessage(L"Couldn't locate driverInfo by connection for entryListId %d, could show <no name>",
                               car.entryListId);
            }
            // When no connection on the car has the listed player's id, the entry-list info stands
            // in.
            drivers.push_back(found ? *found : listed);
        }
    } else {
        // Without an entry, each connection on the car becomes a driver, in the order
        // getConnectionsForCar returns them.
        for (const Connection* connection : onCar) drivers.push_back(connection->driverInfo);
    }

    // Only logged: the car is still written, with whatever drivers the entry list gave.
    if (onCar.empty())
        logMessageChannel(11, L"Handshake: Found car for requested_car_id %d, but no drivers onboard",
                          static_cast<int>(car.carId));

    int32_t currentDriverIndex = -1;
    // The driving connection is found among those on the car, then its player's position in
    // drivers; for drivers [A, B] with B driving, the index is 1.
    const auto driving = std::find_if(onCar.begin(), onCar.end(), [&car](const Connection* c) {
        return c->connectionId == car.drivingConnectionID();
    });
    if (driving != onCar.end()) {
        for (size_t i = 0; i < drivers.size(); ++i) {
            if (samePlayer(drivers[i].playerID, (*driving)->driverInfo.playerID)) {
                currentDriverIndex = static_cast<int32_t>(i);
                break;
            }
        }
    }
    // This covers no driving connection on the car, a player missing from drivers, or an empty
    // player id.
    if (currentDriverIndex < 0) {
        logMessageChannel(11, L"Couldn't determine current driver index for car %d, defaulting to 0",
                          static_cast<int>(car.carId));
        currentDriverIndex = 0;
    }
    writeConnectedCar(packet, car, drivers, currentDriverIndex);
}

void RaceServer::writeCurrentWeather(UDPPacket& packet) {
    TrackStatus track;
    tqRacing::WeatherStatus weather;
    // Fixed conditions need all three tests: a fixed-condition qualification, a server that is not
    // public, and zero randomness; anything else uses the live simulations.
    if (config.eventConfig.isFixedConditionQualification && !isPublicServer() &&
        config.eventConfig.weatherRandomness == 0) {
        const float rain = clampValue(config.eventConfig.rain, 0.0f, 1.0f);
        const float cloud = clampValue(config.eventConfig.cloudLevel, 0.0f, 1.0f);
        // Temperatures are clamped before use, so an ambientTemp of 5 sends 8 and a trackTemp of
        // 95 sends 80.
        weather.ambientTemperature = clampValue(static_cast<float>(config.eventConfig.ambientTemp), 8.0f, 40.0f);
        weather.roadTemperature = clampValue(static_cast<float>(config.eventConfig.trackTemp), 8.0f, 80.0f);
        weather.windSpeed = 0.0f;
        weather.windDirection = 0.0f;
        weather.rainLevel = rain;
        weather.cloudLevel = WeatherSimulation::cloudLevelForRain(rain, cloud);
        weather.sunLevel = 0.8f;
        // Both forecasts equal the current rain, so clients see conditions that never change.
        weather.rainForecast10Min = rain;
        weather.rainForecast30Min = rain;

        // The ideal-line grip depends on the water left on the line, so
        // that level comes first.
        track.wetDryLineLevel = clampValue(rain - 0.3f, 0.0f, 1.0f);
        // Rain 0.5 leaves 0.2 on the line and the ideal-line grip drops to 0.89; rain 0.34 leaves
        // 0.04, below 0.05, and the grip stays 1.0.
        track.idealLineGrip = track.wetDryLineLevel > 0.05f ? 0.89f : 1.0f;
        track.outsideLineGrip = 0.96f;
        track.wetLevel = rain;
        track.puddlesLevel = rain;
        // Marbles fall as rain rises: rain 0.25 gives 0.75.
        track.marblesLevel = 1.0f - rain;
        track.rubberedGripLevel = 1.0f;
    } else {
        track = process.trackServices->getTrackStatus();
        weather = process.weatherSimulation->currentStatus;
        // Only water levels and rain forecasts are softened, and only in the live branch; x = 1
        // becomes about 0.59, x = 0.5 about 0.39, and 0 stays 0.
        if (config.eventConfig.simracerWeatherConditions) {
            track.wetLevel = softenedWaterLevel(track.wetLevel);
            track.puddlesLevel = softenedWaterLevel(track.puddlesLevel);
            track.wetDryLineLevel = softenedWaterLevel(track.wetDryLineLevel);
            weather.rainLevel = softenedWaterLevel(weather.rainLevel);
            weather.rainForecast10Min = softenedWaterLevel(weather.rainForecast10Min);
            weather.rainForecast30Min = softenedWaterLevel(weather.rainForecast30Min);
        }
    }
    // Both branches take the time of day from the live weather simulation.
    writeWeatherBody(packet, track, weather, process.weatherSimulation->getTimeOfDaySeconds());
}

bool RaceServer::writeServerStatus(UDPPacket& packet) {
    // The time is read once so the sent time and the phase computed from it agree.
    const double now = *process.serverTime;
    packet.write<float>(static_cast<float>(now));
    packet.write<uint8_t>(static_cast<uint8_t>(session.sessionState.getPhase(now)));
    writeSessionState(packet, session.sessionIndex, session.sessionState, 0);
    writeCurrentWeather(packet);

    const uint8_t connectionCount = countByte(connections.size());
    packet.write<uint8_t>(connectionCount);
    for (uint8_t i = 0; i < connectionCount; ++i) {
        const Connection& connection = *connections[i];
        packet.write<uint16_t>(connection.connectionId);
        // A carId of -1 (a spectator) goes on the wire as 65535 through the 16-bit cast.
        packet.write<uint16_t>(static_cast<uint16_t>(connection.carId));
        packet.write<uint8_t>(static_cast<uint8_t>(connection.state()));
        packet.writeTqonString(connection.driverInfo.playerID);
        packet.write<uint16_t>(clampedWord(connection.clock.latency));
    }
    const uint8_t carCount = countByte(cars.size());
    packet.write<uint8_t>(carCount);
    for (uint8_t i = 0; i < carCount; ++i) {
        packet.write<uint16_t>(cars[i]->carId);
        packet.write<uint16_t>(clampedWord(cars[i]->latency));
    }
    // No path returns false.
    return true;
}
