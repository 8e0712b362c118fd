#include "tests/support/loopback.h"


SocketAddress loopback(uint16_t port) { return makeSocketAddress(L"127.0.0.1", port); }

namespace {

uint16_t bindEphemeral(net::SocketHandle socket) {
    if (socket == net::kInvalidSocket) return 0;
    uint16_t port = 0;
    if (net::bindAnyAddress(socket, 0) == 0) port = net::localPort(socket);
    net::closeSocket(socket);
    return port;
}

bool portFree(net::SocketHandle socket, uint16_t port) {
    if (socket == net::kInvalidSocket) return false;
    const bool free = net::bindAnyAddress(socket, port) == 0;
    net::closeSocket(socket);
    return free;
}

}  // namespace

uint16_t freeTcpPort() { return bindEphemeral(net::openTcp()); }
uint16_t freeUdpPort() { return bindEphemeral(net::openUdp()); }

uint16_t freeTcpAndUdpPort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t port = freeTcpPort();
        if (port != 0 && portFree(net::openUdp(), port)) return port;
    }
    return 0;
}
