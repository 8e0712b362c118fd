// What a lobby registration and its acceptance tell of the weekend: the car
// slots, the season's pit-stop rule, the weather randomness, the session
// definitions and the current session with its phase and remaining time.
// Each is read fresh from the session manager and the records when the
// lobby client asks, on the tick. makeLobbyHooks adds them to the others.
#include "core/invariant.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/control/session_manager.h"
#include "server/config/configuration_part.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

void RaceServer::addLobbySessionHooks(LobbyServerHooks& hooks) {
    hooks.sessionStatus = [this](double now) {
        LobbySessionStatus status;
        BV_ASSERT(process.sessionManager);
        const SessionState state = process.sessionManager->getSessionState();
        status.sessionIndex = process.sessionManager->sessionIndex;
        status.phase = static_cast<uint8_t>(state.getPhase(now));
        status.remainingMs = state.getRemainingTimeMs(now);
        return status;
    };
    hooks.serverFacts = [this] {
        LobbyServerFacts facts;
        facts.maxCarSlots = getMaxCarSlots(false);
        facts.mandatoryPitstopCount =
            weekend.season.events.empty() ? 0 : weekend.season.events.front().race.eventRules.mandatoryPitstopCount;
        facts.weatherRandomness = config.eventConfig.weatherRandomness;
        BV_ASSERT(process.sessionManager);
        facts.sessionDefs = process.sessionManager->sessionDefs;
        facts.currentSessionIndex = process.sessionManager->sessionIndex;
        return facts;
    };
}
