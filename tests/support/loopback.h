// Loopback helpers for network tests: addresses on 127.0.0.1 and ports that
// were free a moment ago, so tests can run side by side without fixed ports.
#pragma once

#include <cstdint>

#include "core/platform/net.h"
#include "core/udp_socket.h"

// 127.0.0.1 at the port.
SocketAddress loopback(uint16_t port);

// A port that the system just handed out for a socket of that kind and that
// is closed again; another process can still take it, so bind it soon.
uint16_t freeTcpPort();
uint16_t freeUdpPort();
// A port free for both TCP and UDP (game servers bind the same kind of pair).
uint16_t freeTcpAndUdpPort();
