// Game clients on an in-process server, admitted without a handshake: each
// is a scripted client on loopback whose connection the test puts straight
// into the admitted state, with a car of its own or as a spectator. The
// server runs only when the test steps it, at the test's clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

struct RaceClient {
    std::unique_ptr<ScriptedGameClient> peer;
    Connection* connection = nullptr;
    ConnectedCar* car = nullptr;  // null for a spectator
    uint16_t id() const { return connection->connectionId; }
};

class RaceClients {
public:
    explicit RaceClients(InProcessServer::Options options = {}) : srv(std::move(options)) {}

    // A driver with a new car (ids from 1001), or a spectator; admitted and
    // waiting for its UDP association.
    RaceClient& addDriver(const std::wstring& first = L"Test", const std::wstring& last = L"Driver") {
        RaceClient& client = add(first, last);
        const uint16_t carId = nextCarId++;
        RaceServerTestAccess::cars(srv.server())
            .push_back(
                std::make_unique<ConnectedCar>(tqRacing::CarInfo(), carId, client.id(), 0, 0, -1, true, 1500, 0, 0.0f));
        client.car = srv->cars.back().get();
        client.connection->carId = carId;
        return client;
    }
    RaceClient& addSpectator(const std::wstring& first = L"Spec", const std::wstring& last = L"Tator") {
        return add(first, last);
    }

    // Sends the client's association and steps until it is active.
    void associate(RaceClient& client) {
        ASSERT_TRUE(client.peer->associate(client.id()));
        ASSERT_TRUE(stepUntil([&] { return client.connection->state() == ConnectionState::Active; }))
            << "association of connection " << client.id();
    }

    // Steps the server at the clock until the condition holds; false after 3 s.
    bool stepUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            srv.step(now);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    int tcpCount() {
        int total = 0;
        for (const auto& [id, count] : srv.server().stats.tcpMessageCounts) total += count;
        return total;
    }
    int udpCount() {
        int total = 0;
        for (const auto& [id, count] : srv.server().stats.udpMessageCounts) total += count;
        return total;
    }

    // Sends one TCP message and steps until the server has dispatched it.
    void sendTcp(RaceClient& client, const gamewire::Bytes& message) {
        const int before = tcpCount();
        ASSERT_TRUE(client.peer->sendFrame(message));
        ASSERT_TRUE(stepUntil([&] { return tcpCount() > before; })) << "TCP message " << int(message[0]);
    }
    // Sends one datagram and steps until the server has read it.
    void sendUdp(RaceClient& client, const gamewire::Bytes& datagram) {
        const int before = udpCount();
        ASSERT_TRUE(client.peer->sendDatagram(datagram));
        ASSERT_TRUE(stepUntil([&] { return udpCount() > before; })) << "datagram " << int(datagram[0]);
    }

    // The messages with the id that reached the client within the time,
    // in arrival order.
    static std::vector<gamewire::Bytes> messages(RaceClient& client, uint8_t id,
                                                 std::chrono::milliseconds wait = std::chrono::milliseconds(150)) {
        std::vector<gamewire::Bytes> found;
        client.peer->collect(wait);
        while (auto message = client.peer->waitFor(id, std::chrono::milliseconds(0))) found.push_back(message->bytes);
        return found;
    }

    InProcessServer srv;
    double now = 1000.0;
    uint16_t nextCarId = 1001;
    std::vector<std::unique_ptr<RaceClient>> clients;

private:
    RaceClient& add(const std::wstring& first, const std::wstring& last) {
        auto client = std::make_unique<RaceClient>();
        client->peer = std::make_unique<ScriptedGameClient>(srv.tcpPort(), srv.udpPort());
        EXPECT_TRUE(client->peer->connect());
        client->connection = srv.acceptConnection(now);
        EXPECT_NE(client->connection, nullptr);
        client->connection->setStateForTest(ConnectionState::Handshaking);
        client->connection->passwordAccepted = 1;
        client->connection->driverInfo.firstName = first;
        client->connection->driverInfo.lastName = last;
        client->connection->driverInfo.playerID = L"S" + std::to_wstring(7656119000 + clients.size());
        clients.push_back(std::move(client));
        return *clients.back();
    }
};
