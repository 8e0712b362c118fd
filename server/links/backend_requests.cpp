// What the lobby backend asks of the race server beside a competition
// event: ban a player until the process ends, and send a server chat line
// to one player or to everyone.
//
// A ban closes every connection of the player, spectators included, and
// disqualifies the car of each one that drives; the handshake refuses the
// player from then on. An empty player id names nobody, so such a ban is
// only logged. A frame can hold thousands of bans, so the lines written per
// ban pass the lobby client's limiter.
#include <algorithm>

#include "core/invariant.h"
#include "core/log.h"
#include "server/wire/message_bodies.h"
#include "lobby/bv2_lobby_client.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"

namespace {

constexpr wchar_t kBanWithoutId[] = L"Ignoring a ban from the lobby without a player id";
constexpr wchar_t kBanned[] = L"Banned player %s on the lobby's request";

bool admitBackendLine(const RaceServer& server, const wchar_t* kind) {
    BV_ASSERT(server.process.lobbyClient && server.process.serverTime);
    return server.process.lobbyClient->requestLines.admit(kind, *server.process.serverTime);
}

}  // namespace

void RaceServer::banPlayerFromBackend(const std::wstring& playerId, const std::wstring& reason) {
    if (playerId.empty()) {
        if (admitBackendLine(*this, kBanWithoutId)) logError(kBanWithoutId);
        return;
    }
    banPlayerId(playerId);
    if (admitBackendLine(*this, kBanned)) logMessage(kBanned, playerId.c_str());

    BV_ASSERT(process.serverTime);
    const double now = *process.serverTime;
    std::vector<int32_t> disqualified;
    for (const auto& connection : connections) {
        if (connection->driverInfo.playerID != playerId || connection->state() == ConnectionState::Dead) continue;
        if (!reason.empty() && connection->isConnected())
            sendChatText(*connection, L"Server", reason, now, ChatType::Backend);
        logMessage(L"Dropping connectionId %d of banned player %s", static_cast<int32_t>(connection->connectionId),
                   playerId.c_str());
        ConnectedCar* car = connection->carId > 0 ? findCar(connection->carId) : nullptr;
        if (car && std::find(disqualified.begin(), disqualified.end(), car->carId) == disqualified.end()) {
            disqualified.push_back(car->carId);
            disqualifyAndDisconnect(*car, *connection, PenaltyReason::RaceControl);
        } else {
            connection->markDead();
        }
    }
}

void RaceServer::sendServerChatMessage(const std::wstring& playerId, const std::wstring& text) {
    BV_ASSERT(process.serverTime);
    const double now = *process.serverTime;
    for (const auto& connection : connections) {
        if (!connection->isConnected()) continue;
        if (playerId.empty() || connection->driverInfo.playerID == playerId)
            sendChatText(*connection, L"Server", text, now, ChatType::Backend);
    }
}
