// The backend's frames: a command byte, then records of that command to the
// end of the frame. Each record is read and acted on in turn; a command
// without payload is acted on once per frame. What changes the server or
// hands out its secrets (competition events, bans, server messages, the
// join info) is taken only from a backend that has accepted the
// registration.
#include <cstdio>

#include "core/console.h"
#include "core/log.h"
#include "lobby/bv2_lobby_client.h"
#include "lobby/tqon_reader.h"
#include "lobby/tqon_writer.h"

namespace {

bool hasPayload(uint8_t command) {
    return command == TQON_REGISTER_RESULT || command == TQON_CP_EVENT || command == TQON_BAN_PLAYER ||
           command == TQON_SERVER_MESSAGE;
}

bool needsRegistration(uint8_t command) {
    return command == TQON_CP_EVENT || command == TQON_BAN_PLAYER || command == TQON_SERVER_MESSAGE ||
           command == TQON_REQUEST_JOIN_INFO;
}

}  // namespace

void BV2LobbyClient::onLobbyMessage(const UDPMessage& frame) {
    if (frame.data == nullptr || frame.size <= 0) return;
    UDPPacket packet(frame);
    const uint8_t command = packet.read<uint8_t>();
    if (needsRegistration(command) && state.load() != LobbyState::Registered) {
        logError(L"Ignoring tqon cmd type %d before the lobby accepted the registration", static_cast<int>(command));
        return;
    }
    // A lone command byte is still one record, read past the end.
    if (packet.getSize() == 1 || !hasPayload(command)) {
        handleRecord(command, packet);
        return;
    }
    while (!packet.isFullyRead()) handleRecord(command, packet);
}

void BV2LobbyClient::handleRecord(uint8_t command, UDPPacket& packet) {
    switch (command) {
        case TQON_REGISTER_RESULT: {
            rejectReason = readRegisterResult(packet);
            if (rejectReason != static_cast<uint8_t>(LobbyRejectReason::NotRejected)) {
                state.store(LobbyState::Rejected);
            } else {
                acceptRegistration();
            }
            return;
        }
        case TQON_REQUEST_DRIVERS: sendConnectedDrivers(); return;
        case TQON_CP_EVENT: {
            const TqonCpEvent event = readCpEvent(packet);
            if (hooks_.competitionEvent) hooks_.competitionEvent(event);
            return;
        }
        case TQON_BAN_PLAYER: {
            const TqonTextPair ban = readTextPair(packet);
            if (hooks_.banPlayer) hooks_.banPlayer(ban.playerId, ban.text);
            return;
        }
        case TQON_SERVER_MESSAGE: {
            const TqonTextPair message = readTextPair(packet);
            if (hooks_.serverMessage) hooks_.serverMessage(message.playerId, message.text);
            return;
        }
        case TQON_REQUEST_JOIN_INFO: {
            const tqRacing::ServerSettings current = settings();
            const std::wstring token = hooks_.monitorToken ? hooks_.monitorToken() : std::wstring{};
            queueReport(buildJoinInfo(token, current.adminPassword, current.spectatorPassword));
            return;
        }
        case TQON_KEEPALIVE_ACK: keepalivePending.store(false); return;
        default: logError(L"Received unknown tqon cmd type %d", static_cast<int>(command)); return;
    }
}

void BV2LobbyClient::acceptRegistration() {
    // A refusal earlier in the same frame stands.
    if (state.load() == LobbyState::Rejected) return;
    printConsole("Lobby accepted connection\n");
    const LobbySessionStatus session = hooks_.sessionStatus ? hooks_.sessionStatus(now_) : LobbySessionStatus{};
    queueSessionUpdate(session.sessionIndex, session.phase, session.remainingMs);
    sendConnectedDrivers();
    state.store(LobbyState::Registered);
}
