// What the lobby backend asks of the race server beside a competition
// event: ban a player until the process ends, and send a server chat line
// to one player or to everyone.
//
// A ban closes every connection of the player, spectators included, and
// disqualifies the car of each one that drives; the handshake refuses the
// player from then on. An empty player id names nobody, so such a ban is
// only logged.
#include <algorithm>

#include "core/log.h"
#include "server/message_bodies.h"
#include "server/message_ids.h"
#include "server/race_server.h"
#include "server/server_chat.h"

namespace {

// Chat type of the backend's lines and of a ban's reason.
constexpr uint8_t kBackendChatType = 3;

}  // namespace

UDPPacket makeServerChatPacket(const std::wstring& text, uint8_t type, double serverTimeMs) {
    ChatMessage chat;
    chat.senderName = L"Server";
    chat.text = text;
    chat.time = serverTimeMs;
    chat.type = type;
    UDPPacket packet;
    packet.write<uint8_t>(GameMessage::BVP_CHAT_MESSAGE);
    writeChatMessage(packet, chat);
    return packet;
}

void RaceServer::banPlayerFromBackend(const std::wstring& playerId, const std::wstring& reason) {
    if (playerId.empty()) {
        logError(L"Ignoring a ban from the lobby without a player id");
        return;
    }
    bannedPlayerIds.push_back(playerId);
    logMessage(L"Banned player %s on the lobby's request", playerId.c_str());

    const double now = serverTime ? *serverTime : 0.0;
    std::vector<int32_t> disqualified;
    for (const auto& connection : connections) {
        if (connection->driverInfo.playerID != playerId || connection->state == ConnectionState::Dead) continue;
        if (!reason.empty() && connection->isConnected())
            makeServerChatPacket(reason, kBackendChatType, now).sendOverTCP(connection->socket);
        const ConnectedCar* car = connection->carId > 0 ? findCar(connection->carId) : nullptr;
        if (car && std::find(disqualified.begin(), disqualified.end(), car->carId) == disqualified.end()) {
            officialTiming->addPenalty(car->carId, 0, PenaltyReason::RaceControl, PenaltyType::Disqualified, now, 0,
                                       false);
            disqualified.push_back(car->carId);
        }
        logMessage(L"Dropping connectionId %d of banned player %s", static_cast<int32_t>(connection->connectionId),
                   playerId.c_str());
        connection->markDead();
    }
}

void RaceServer::sendServerChatMessage(const std::wstring& playerId, const std::wstring& text) {
    const double now = serverTime ? *serverTime : 0.0;
    const UDPPacket packet = makeServerChatPacket(text, kBackendChatType, now);
    if (playerId.empty()) {
        for (const auto& connection : connections)
            if (connection->isConnected()) packet.sendOverTCP(connection->socket);
        return;
    }
    for (const auto& connection : connections)
        if (connection->driverInfo.playerID == playerId && connection->isConnected())
            packet.sendOverTCP(connection->socket);
}
