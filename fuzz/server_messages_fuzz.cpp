// Arbitrary game-client messages through an in-process server with two
// admitted, associated drivers A and B on their cars. Each input is a run of
// messages: a selector byte says where the next one comes from (a TCP frame
// of A or B, a datagram from A's, B's or a stranger's address, a LAN
// discovery datagram), then a length byte and that many bytes. After each
// message the car relay runs in both forms. The connections, cars and
// timing are put back after every input, so every input starts from two
// admitted drivers.
//
// Whatever the messages hold: nothing crashes, a lap's split list never
// outgrows its count byte, and no datagram from the stranger's address
// moves A's or B's association there.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/platform/net.h"
#include "core/udp_socket.h"
#include "racing/control/official_timing.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server_configuration.h"
#include "silent_log.h"
#include "tests/support/server/race_server_test_access.h"

namespace fs = std::filesystem;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

double serverTime = 1000.0;

char workFolderName[4096];

void removeWorkFolder() {
    std::error_code ignored;
    fs::remove_all(workFolderName, ignored);
}

struct Driver {
    SocketHandle peer = net::kInvalidSocket;  // the client's end, never read
    Connection* connection = nullptr;
    SocketAddress udp;
    uint16_t carId;
};

struct Fixture {
    RaceServer* server;
    Driver drivers[2];
    SocketAddress stranger;
};

// An accepted connection of the server with a client socket on loopback.
Connection* acceptOne(RaceServer& server, SocketHandle& peer) {
    peer = net::openTcp();
    require(peer != net::kInvalidSocket);
    require(net::connect(peer, makeSocketAddress(L"127.0.0.1", server.process.tcpListener.localPort())) == 0);
    TCPSocket::Accepted accepted;
    for (int i = 0; i < 5000; ++i) {
        if (server.process.tcpListener.popAccepted(accepted)) {
            RaceServerTestAccess::connections(server).push_back(
                std::make_unique<Connection>(accepted, server, serverTime, 0));
            return server.connections.back().get();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::abort();
}

Fixture& fixture() {
    static Fixture* instance = [] {
        silenceLog();
        net::startup();
        const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        const std::string pattern = (base / "bvfuzz-messages-XXXXXX").string();
        require(pattern.size() < sizeof workFolderName);
        std::memcpy(workFolderName, pattern.c_str(), pattern.size() + 1);
        require(::mkdtemp(workFolderName) != nullptr);
        std::atexit(removeWorkFolder);
        fs::create_directories(fs::path(workFolderName) / "cfg");
        std::ofstream(fs::path(workFolderName) / "cfg" / "configuration.json") << fuzzServerConfiguration();
        fs::current_path(workFolderName);

        auto* made = new Fixture();
        made->server = new RaceServer(&serverTime);
        for (uint16_t i = 0; i < 2; ++i) {
            made->drivers[i].connection = acceptOne(*made->server, made->drivers[i].peer);
            made->drivers[i].udp = makeSocketAddress(L"127.0.0.1", static_cast<uint16_t>(40000 + i));
            made->drivers[i].carId = static_cast<uint16_t>(1001 + i);
        }
        made->stranger = makeSocketAddress(L"10.9.8.7", 40000);
        return made;
    }();
    return *instance;
}

// Both drivers admitted, associated and on their own cars, with a fresh
// session.
void reset(Fixture& f) {
    RaceServer& s = *f.server;
    RaceServerTestAccess::cars(s).clear();
    s.process.officialTiming->resetSession(true);
    RaceServerTestAccess::session(s).currentLeaderboard = tqRacing::Leaderboard();
    for (Driver& d : f.drivers) {
        Connection& c = *d.connection;
        c.setStateForTest(ConnectionState::Active);
        c.passwordAccepted = 1;
        c.isAdmin = true;
        c.carId = d.carId;
        c.udpAddress = d.udp;
        c.driverInfo.firstName = L"Fuzz";
        c.driverInfo.lastName = L"Driver";
        c.clock.lockstepReferencePing = -1;
        RaceServerTestAccess::cars(s).push_back(std::make_unique<ConnectedCar>(
            tqRacing::CarInfo(), d.carId, c.connectionId, 0, 0, -1, true, 1500, 0, 0.0f));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fixture& f = fixture();
    RaceServer& s = *f.server;
    reset(f);
    FuzzedDataProvider input(data, size);
    while (input.remaining_bytes() > 0) {
        const uint8_t from = input.ConsumeIntegral<uint8_t>() % 6;
        const std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(input.ConsumeIntegral<uint8_t>());
        UDPMessage message;
        message.data = bytes.data();
        message.size = static_cast<int32_t>(bytes.size());
        switch (from) {
            case 0:
            case 1:
                message.isUdp = false;
                f.drivers[from].connection->onTcpMessage(message);
                break;
            case 2:
            case 3:
                message.from = f.drivers[from - 2].udp;
                s.handleUdpMessage(message);
                break;
            case 4:
                message.from = f.stranger;
                s.handleUdpMessage(message);
                break;
            default:
                message.from = f.stranger;
                s.handleLanDiscoveryMessage(message);
                break;
        }
        s.sendCarUpdatesBatched();
        s.sendCarUpdates();
        for (const auto& car : s.cars) require(car->currentLapSplits.size() <= 255);
        for (const Driver& d : f.drivers) require(!(d.connection->udpAddress == f.stranger));
        serverTime += 3;
    }
    return 0;
}
