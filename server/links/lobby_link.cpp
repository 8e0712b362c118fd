// What the lobby client sees of the race server: the configuration, the
// settings, the monitor token, the alive connections with their cars and the
// weather, all read fresh at each call on the tick (the running session and
// the registration facts join them in lobby_session_hooks.cpp); and the
// backend's requests (competition events, bans, server messages), which act
// on the server directly. The client registers only after the weekend
// set-up has given it the track, so nothing here is sent before then.
#include "core/invariant.h"
#include "core/log.h"
#include "core/platform/process.h"
#include "core/numeric.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/control/weather_simulation.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"

LobbyServerHooks RaceServer::makeLobbyHooks() {
    LobbyServerHooks hooks;
    hooks.configuration = [this] { return config.configuration; };
    hooks.settings = [this] { return config.settings; };
    hooks.monitorToken = [this] { return config.serverMonitorToken; };
    hooks.connectedDrivers = [this] {
        std::vector<LobbyDriverEntry> drivers;
        for (Connection* connection : getConnectedConnections()) {
            LobbyDriverEntry entry;
            entry.carId = connection->carId;
            entry.playerId = connection->driverInfo.playerID;
            if (const ConnectedCar* car = findCar(connection->carId)) {
                entry.carModel = car->carInfo.carModelType;
            } else if (entry.carId >= 0) {
                // The car look-up's own line, before the client's; a backend
                // can ask for the drivers thousands of times a second.
                constexpr wchar_t kLine[] = L"getConnectedCarByCarIndex (%d) returned nullptr";
                BV_ASSERT(process.lobbyClient && process.serverTime);
                if (process.lobbyClient->requestLines.admit(kLine, *process.serverTime))
                    logErrorChannel(11, kLine, entry.carId);
            }
            drivers.push_back(entry);
        }
        return drivers;
    };
    hooks.conditions = [this] {
        LobbyConditions conditions;
        BV_ASSERT(process.weatherSimulation);
        conditions.rainLevel = process.weatherSimulation->currentStatus.rainLevel;
        conditions.timeOfDayHHMM = saturatingInt32(process.weatherSimulation->getTimeOfDayHHMM());
        return conditions;
    };
    hooks.competitionEvent = [this](const TqonCpEvent& event) { applyCompetitionEvent(event); };
    hooks.banPlayer = [this](const std::wstring& playerId, const std::wstring& reason) {
        banPlayerFromBackend(playerId, reason);
    };
    hooks.serverMessage = [this](const std::wstring& playerId, const std::wstring& text) {
        sendServerChatMessage(playerId, text);
    };
    hooks.exitProcess = [](int code) { platform::exitProcess(code); };
    addLobbySessionHooks(hooks);
    return hooks;
}
