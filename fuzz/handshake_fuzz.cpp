// Arbitrary handshake requests, one to three per input, each behind the id
// and the right version so that they reach the passwords, the ratings, the
// entry list and the car. The server is built once in an empty folder;
// its connections, cars and reservations are cleared after every input.
// Whatever a request holds, a refused one adds no car and no reservation,
// and an admitted driver's car is on the server.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/platform/net.h"
#include "racing/control/official_timing.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"
#include "server_configuration.h"
#include "silent_log.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

double serverTime = 0;

tqRacing::DriverInfo listedDriver(const wchar_t* playerId) {
    tqRacing::DriverInfo driver;
    driver.playerID = playerId;
    return driver;
}

RaceServer& server() {
    static RaceServer* instance = [] {
        silenceLog();
        net::startup();
        const auto folder = std::filesystem::temp_directory_path() / ("handshake_fuzz_" + std::to_string(::getpid()));
        // Only the configuration file, for game ports that are free (the
        // defaults may be taken on this machine, and a port the server cannot
        // bind ends the start-up); the rest are the defaults. The fuzzer never
        // steps the server, so its sockets carry nothing.
        std::filesystem::create_directories(folder / "cfg");
        std::ofstream(folder / "cfg" / "configuration.json") << fuzzServerConfiguration();
        std::filesystem::current_path(folder);
        auto* made = new RaceServer(&serverTime);
        RaceServerTestAccess::config(*made).configuration.registerToLobby = false;
        RaceServerTestAccess::config(*made).serverMonitorToken = L"t0k";
        RaceServerTestAccess::config(*made).settings.adminPassword = L"a";
        RaceServerTestAccess::config(*made).settings.spectatorPassword = L"s";
        RaceServerTestAccess::config(*made).settings.maxCarSlots = 4;
        tqRacing::ServerEntryListItem team;
        team.drivers = {listedDriver(L"S1"), listedDriver(L"S2")};
        team.raceNumber = 7;
        team.defaultGridPosition = 40;
        team.entryListId = 0;
        tqRacing::ServerEntryListItem forced;
        forced.drivers = {listedDriver(L"S3")};
        forced.forcedCarModel = 5;
        forced.customCar = L"missing.json";
        forced.entryListId = 1;
        RaceServerTestAccess::config(*made).entryList.entries = {team, forced};
        return made;
    }();
    return *instance;
}

// Connections are made once and reused: each holds a socket and a large
// reassembly buffer, which would cost more than the handshake itself.
std::vector<std::unique_ptr<Connection>>& connectionPool() {
    static std::vector<std::unique_ptr<Connection>> pool = [] {
        std::vector<std::unique_ptr<Connection>> made;
        for (int i = 0; i < 3; ++i) made.push_back(std::make_unique<Connection>(net::openTcp(), server(), 0, 0));
        return made;
    }();
    return pool;
}

// A pooled connection as the accept would hand it over.
void freshen(Connection& connection) {
    connection.setStateForTest(ConnectionState::Uninitialized);
    connection.passwordAccepted = 0;
    connection.carId = -1;
    connection.isAdmin = false;
    connection.isServerMonitor = false;
    connection.driverSwapState = 0;
    connection.clock.targetTimeOffset = 0;
    connection.clock.legacyLatencyOffset = 0;
    connection.driverInfo = tqRacing::DriverInfo();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RaceServer& s = server();
    auto& pool = connectionPool();
    FuzzedDataProvider input(data, size);
    const int requests = input.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < requests && input.remaining_bytes() > 0; ++i) {
        const std::string body = input.ConsumeRandomLengthString(2048);
        std::vector<uint8_t> frame = {9, 0x00, 0x01};
        frame.insert(frame.end(), body.begin(), body.end());

        Connection* connection = pool.back().get();
        freshen(*connection);
        RaceServerTestAccess::connections(s).push_back(std::move(pool.back()));
        pool.pop_back();
        const size_t carsBefore = s.cars.size();
        const size_t reservationsBefore = s.weekend.carReservations.size();
        UDPMessage message;
        message.data = frame.data();
        message.size = static_cast<int32_t>(frame.size());
        message.isUdp = false;
        connection->onTcpMessage(message);

        if (connection->state() == ConnectionState::Dead) {
            require(s.cars.size() == carsBefore);
            require(s.weekend.carReservations.size() == reservationsBefore);
        } else {
            require(connection->state() == ConnectionState::Handshaking);
            if (!connection->isServerMonitor && connection->carId >= 0) require(s.findCar(connection->carId));
        }
        serverTime += 10;
    }
    for (auto* list : {&RaceServerTestAccess::connections(s), &RaceServerTestAccess::monitorConnections(s)}) {
        for (auto& connection : *list) pool.push_back(std::move(connection));
        list->clear();
    }
    RaceServerTestAccess::cars(s).clear();
    RaceServerTestAccess::weekend(s).carReservations.clear();
    s.process.officialTiming->resetSession(true);
    RaceServerTestAccess::weekend(s).nextCarId = 1000;
    return 0;
}
