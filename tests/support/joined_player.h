// A scripted game client that the real server took in: connected, its
// handshake accepted and its UDP socket associated, with the connection id
// and car id the accept gave it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/server_process.h"

struct JoinedPlayer {
    std::unique_ptr<ScriptedGameClient> client;
    uint16_t connectionId = 0;
    int32_t carId = -1;  // -1: on no car (a teammate who does not drive)
};

// Gives the player a new client and takes it through the handshake and the
// association; a step that fails fails the test and ends the join. from:
// the loopback address the client connects from (127.x.y.z as text), none
// for the system's choice.
inline void joinPlayer(ServerProcess& server, JoinedPlayer& player, const gamewire::HandshakeRequest& request,
                       const char* from = nullptr) {
    using namespace std::chrono_literals;
    player.client = std::make_unique<ScriptedGameClient>(server.tcpPort(), server.udpPort());
    ASSERT_TRUE(from ? player.client->connectFrom(from) : player.client->connect());
    ASSERT_TRUE(player.client->sendHandshake(request));
    const auto accept = player.client->waitFor(gamewire::kConnectionAccepted, 5s);
    ASSERT_TRUE(accept) << server.log();
    const auto head = gamewire::parseAcceptHead(accept->bytes);
    ASSERT_TRUE(head);
    player.connectionId = head->connectionId;
    player.carId = head->carId;
    ASSERT_TRUE(player.client->associate(player.connectionId));
    ASSERT_TRUE(server.waitForLine("Associated: connId " + std::to_string(player.connectionId), 5s)) << server.log();
}
