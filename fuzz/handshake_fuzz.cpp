// Arbitrary handshake requests, one to three per input, each behind the id
// and the right version so that they reach the passwords, the ratings, the
// entry list and the car. The server is built once in a temporary folder;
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
#include "server/race_server.h"
#include "silent_log.h"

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
        std::filesystem::create_directories(folder / "cfg");
        std::ofstream(folder / "cfg" / "configuration.json")
            << R"({"tcpPort": 0, "udpPort": 0, "registerToLobby": 0})";
        std::filesystem::current_path(folder);
        auto* made = new RaceServer(&serverTime);
        made->serverMonitorToken = L"t0k";
        made->settings.adminPassword = L"a";
        made->settings.spectatorPassword = L"s";
        made->settings.maxCarSlots = 4;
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
        made->entryList.entries = {team, forced};
        return made;
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RaceServer& s = server();
    FuzzedDataProvider input(data, size);
    const int requests = input.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < requests && input.remaining_bytes() > 0; ++i) {
        const std::string body = input.ConsumeRandomLengthString(2048);
        std::vector<uint8_t> frame = {9, 0x00, 0x01};
        frame.insert(frame.end(), body.begin(), body.end());

        s.connections.push_back(std::make_unique<Connection>(net::openTcp(), s, serverTime, 0));
        Connection* connection = s.connections.back().get();
        const size_t carsBefore = s.cars.size();
        const size_t reservationsBefore = s.carReservations.size();
        UDPMessage message;
        message.data = frame.data();
        message.size = static_cast<int32_t>(frame.size());
        message.isUdp = false;
        connection->onTcpMessage(message);

        if (connection->state == ConnectionState::Dead) {
            require(s.cars.size() == carsBefore);
            require(s.carReservations.size() == reservationsBefore);
        } else {
            require(connection->state == ConnectionState::Handshaking);
            if (!connection->isServerMonitor && connection->carId >= 0) require(s.findCar(connection->carId));
        }
        serverTime += 10;
    }
    s.connections.clear();
    s.monitorConnections.clear();
    s.cars.clear();
    s.carReservations.clear();
    s.officialTiming->resetSession(true);
    s.nextCarId = 1000;
    return 0;
}
