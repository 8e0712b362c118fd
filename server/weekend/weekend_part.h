// The weekend part of the race server and the car slots it keeps for
// players. It has a header of its own so that a change of the weekend's
// records rebuilds only the files that read them.
#pragma once

#include <cstdint>
#include <experimental/propagate_const>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "racing/control/race_weekend_forecast.h"
#include "racing/records/event_rules.h"
#include "racing/records/season_entity.h"
#include "racing/records/server_assist_settings.h"
#include "racing/records/threshold_rule.h"
#include "racing/records/weather_records.h"
#include "racing/vocab/track_table.h"

class ConnectedCar;
class Connection;
class OfficialTiming;
class WeekendResults;
namespace tqRacing {
class ServerEventConfig;
class ServerSettings;
class SessionDef;
}  // namespace tqRacing

// A car slot kept for a player: the car the player last had, and whether
// the player was kicked.
struct CarSlotReservation {
    std::wstring playerId;
    int32_t carId = -1;
    int32_t raceNumber = -1;
    int32_t carModel = -1;
    bool kicked = false;
};

// Where and for how long a car of the weekend was on the server, for the
// bound on the cars that left: its driver's address (network byte order),
// when it came and when it left (server time; -1 while on the server).
struct CarStay {
    uint32_t address = 0;
    double joinedAt = 0.0;
    double leftAt = -1.0;
};

// The race weekend: the season sent to every client, the track, the
// weather, the forecast, the session results and the car slots kept for
// players. Built anew by the weekend set-ups (weekend_reset.cpp), which with
// the methods below is all that writes it; the car slot book (reservations,
// last car id) changes only through its methods in car_slots.cpp.
struct WeekendPart {
    tqRacing::SeasonEntity season;
    std::vector<CarSlotReservation> carReservations;
    // The current track's row; the configuration load puts the configured
    // track's row here.
    TrackInfo trackInfo;
    // The results store; a reader of the const part sees it const too, so
    // only the owners change it.
    std::experimental::propagate_const<std::unique_ptr<WeekendResults>> weekendResults;
    tqRacing::WeatherData weatherData;
    int32_t weekendCounter = -1;
    tqRacing::RaceWeekendForecast forecast;
    // The last car id handed out; the first car gets 1001.
    uint16_t nextCarId = 1000;
    // The rule files as last read: one that goes bad while the server runs
    // keeps what it said before, rather than turning into the defaults.
    std::optional<tqRacing::EventRules> lastEventRules;
    std::optional<tqRacing::ServerAssistSettings> lastAssistSettings;
    std::optional<tqRacing::MultiplayerRaceWeekendThresholdRule> lastWeatherRule;

    // Per car id of the weekend's timing; kept by the car slot book.
    std::unordered_map<int32_t, CarStay> carStays;

    // Steps of the weekend set-ups, also used by the configuration load for
    // the first weekend (weekend_reset.cpp).
    // The season's realism, assist and online blocks for the settings.
    void setSeasonRules(const tqRacing::ServerSettings& settings);
    // The season's one event, built from the event configuration; returns
    // the event's session definitions.
    std::vector<tqRacing::SessionDef> replaceEvent(const tqRacing::ServerEventConfig& eventConfig);
    void setTrack(const TrackInfo& row);
    // An empty results store for the new weekend.
    void renewResults();

    // The car slot book (car_slots.cpp): the only code that changes the
    // reservations and the last car id.
    // The id of a new car: the one after the last handed out, from 1001 to
    // 65534 and round again, skipping every id that a car, a reservation, a
    // timing entry or a stored result of the weekend still holds; 0 when
    // every id is held.
    uint16_t takeNextCarId(const std::vector<std::unique_ptr<ConnectedCar>>& cars, const OfficialTiming& timing);
    void addReservation(const CarSlotReservation& reservation);
    // The player's first reservation gets its kicked mark; an empty id marks none.
    void markKicked(const std::wstring& playerId);
    // No reservations, and the next car gets 1001.
    void clearCarSlots();
    // Keeps, in order, the reservations whose car is still on the server.
    void pruneReservations(const std::vector<std::unique_ptr<ConnectedCar>>& cars);
    // Drops the reservations of the cars, giving their car ids and race
    // numbers back; a kicked mark stays, so the kick still holds.
    void releaseCarSlots(const std::vector<int32_t>& carIds);
    // Drops the oldest reservations of players who are not connected while
    // the book holds more than kMaxCarReservations (admission.h).
    void boundReservations(const std::vector<std::unique_ptr<Connection>>& connections);
};
