// Arbitrary frames from a server monitor: the input is cut into frames that
// go, one by one, to a connection that has passed the token handshake, as
// its socket would hand them over. Registrations with any body, requests of
// any type and repeated registrations must never crash, and every answer
// (result, full state, real-time update) must be built from whatever the
// request left. One race server in a scratch folder serves every input; its
// game connection carries a name cut from the input, surrogates and all.
#include <fuzzer/FuzzedDataProvider.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/net.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server_configuration.h"
#include "silent_log.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

double serverTime = 0;

RaceServer& server() {
    static RaceServer* instance = [] {
        char folder[] = "/tmp/bv-monitor-fuzz-XXXXXX";
        require(mkdtemp(folder) != nullptr);
        std::filesystem::create_directories(std::filesystem::path(folder) / "cfg");
        net::startup();
        FILE* file = std::fopen((std::string(folder) + "/cfg/configuration.json").c_str(), "w");
        require(file != nullptr);
        std::fputs(fuzzServerConfiguration().c_str(), file);
        std::fclose(file);
        require(chdir(folder) == 0);
        return new RaceServer(&serverTime);
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenceLog();
    RaceServer& race = server();
    FuzzedDataProvider input(data, size);

    std::wstring name;
    for (int i = input.ConsumeIntegralInRange<int>(0, 8); i > 0; --i)
        name.push_back(static_cast<wchar_t>(input.ConsumeIntegral<uint16_t>()));
    auto game = std::make_unique<Connection>(net::kInvalidSocket, race, serverTime, 0);
    game->driverInfo.firstName = name;
    RaceServerTestAccess::connections(race).push_back(std::move(game));

    auto owned = std::make_unique<Connection>(net::kInvalidSocket, race, serverTime, 0);
    Connection& monitor = *owned;
    monitor.isServerMonitor = true;
    monitor.setStateForTest(ConnectionState::Handshaking);
    RaceServerTestAccess::monitorConnections(race).push_back(std::move(owned));

    while (input.remaining_bytes() > 0) {
        const std::vector<uint8_t> frame =
            input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 512));
        UDPMessage message;
        message.data = frame.data();
        message.size = static_cast<int32_t>(frame.size());
        message.isUdp = false;
        monitor.onTcpMessage(message);
        require(monitor.isServerMonitor);
        if (monitor.state() == ConnectionState::Active && monitor.monitor.realtimeUpdateInterval > 0)
            race.sendMonitorRealtimeUpdate(monitor);
        serverTime += 3;
    }
    race.broadcastMonitorLeaderboard();

    RaceServerTestAccess::monitorConnections(race).clear();
    RaceServerTestAccess::connections(race).clear();
    return 0;
}
