// Arbitrary backend frames through the lobby client's frame loop: the input
// is a run of frames, each a length byte and that many bytes (the rest of
// the input when it is shorter), handed to the client as its socket would.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/silent_log.h"
#include "lobby/bv2_lobby_client.h"

namespace {

BV2LobbyClient& client() {
    static BV2LobbyClient* instance = [] {
        LobbyServerHooks hooks;
        hooks.connectedDrivers = [] {
            return std::vector<LobbyDriverEntry>{{1001, L"S1", uint8_t{3}}, {-1, L"SPEC", std::nullopt}};
        };
        hooks.sessionStatus = [](double) { return LobbySessionStatus{1, 5, 60000}; };
        // Touch what a competition event holds, so bad lists show.
        hooks.competitionEvent = [](const TqonCpEvent& event) {
            std::size_t total = event.serverName.size() + event.track.size();
            for (const auto& s : event.sessions) total += s.sessionType.size();
            for (const auto& e : event.entries) {
                for (const auto& d : e.drivers) total += d.firstName.size() + d.lastName.size() + d.playerId.size();
            }
            volatile std::size_t sink = total;
            (void)sink;
        };
        hooks.banPlayer = [](const std::wstring&, const std::wstring&) {};
        hooks.serverMessage = [](const std::wstring&, const std::wstring&) {};
        hooks.exitProcess = [](int) {};
        LobbyTimings timings;
        timings.maxQueuedReports = 64;
        return new BV2LobbyClient(hooks, timings);
    }();
    return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    silenceLog();
    BV2LobbyClient& lobby = client();
    lobby.state.store(LobbyState::Registering);
    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = data[at++];
        const std::size_t take = length < size - at ? length : size - at;
        const UDPMessage frame{data + at, static_cast<int32_t>(take), SocketAddress{}, false};
        lobby.onLobbyMessage(frame);
        at += take;
    }
    return 0;
}
