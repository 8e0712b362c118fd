// The configuration.json of the fuzzers that run the race server in
// process: no lobby, no LAN discovery, and game ports that are free now.
// The server takes only ports 1 to 65535 as written (port 0 would listen
// wherever the system says), so the ports are picked here, as the tests pick
// theirs.
#pragma once

#include <cstdint>
#include <string>

#include "core/platform/net.h"

inline uint16_t freePortOf(net::SocketHandle socket) {
    if (socket == net::kInvalidSocket) return 0;
    uint16_t port = 0;
    if (net::bindAnyAddress(socket, 0) == 0) port = net::localPort(socket);
    net::closeSocket(socket);
    return port;
}

inline std::string fuzzServerConfiguration() {
    return "{\"tcpPort\": " + std::to_string(freePortOf(net::openTcp())) +
           ", \"udpPort\": " + std::to_string(freePortOf(net::openUdp())) +
           ", \"registerToLobby\": 0, \"lanDiscoveryEnabled\": 0}\n";
}
