// Loopback helpers for network tests: addresses on 127.0.0.1, ports that
// were free a moment ago (so tests can run side by side without fixed
// ports), and raw reads and writes on a socket, as a scripted peer does.
// Waiting goes through waitUntil (tests/support/wait.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/platform/net.h"
#include "core/tcp_socket.h"
#include "core/udp_socket.h"
#include "tests/support/wait.h"

// 127.0.0.1 at the port.
SocketAddress loopback(uint16_t port);

// 127.0.0.n for n = 1..: the loopback addresses that tests and the load
// generator send from when they play several hosts. Host byte order.
constexpr uint32_t loopbackHost(uint32_t n) { return 0x7F000000u + n; }

// Binds the socket to the loopback address (host byte order) on a port the
// system picks, so that what it sends comes from that address; 0 or -1.
int bindLoopbackSource(SocketHandle socket, uint32_t hostAddress);

// A TCP connection from the loopback source address to 127.0.0.1 at the
// port, within timeoutMs; kInvalidSocket when it did not connect. Its local
// port is picked by the connect, which may use a port again whose earlier
// connection waits out its TIME_WAIT.
SocketHandle connectFrom(uint32_t sourceHostAddress, uint16_t port, int timeoutMs = 2000);

// Closes the socket with a reset instead of an orderly close, so that the
// peer's next read fails (10054).
void resetAndClose(SocketHandle socket);

// A port that was free for a socket of that kind a moment ago, picked at
// random below the system's ephemeral range, where no outgoing connection
// takes it; another test can still pick it, so bind it soon.
uint16_t freeTcpPort();
uint16_t freeUdpPort();
// A port free for both TCP and UDP (game servers bind the same kind of pair).
uint16_t freeTcpAndUdpPort();

// Whether the process holds the port: a listening TCP socket on it, or a
// UDP socket bound to it. A free port that a test picked can be taken by
// another process (an outgoing connection's local port) before the server
// binds it; this tells the server's own socket from the other's.
bool holdsTcpListener(int pid, uint16_t port);
bool holdsUdpPort(int pid, uint16_t port);

// How long a socket test waits, and how often it looks: things on loopback
// arrive at once, so a wait polls every millisecond.
constexpr std::chrono::milliseconds socketWait{5000};
constexpr std::chrono::milliseconds socketPoll{1};

// The next connection the listener accepted, within 5 s; kInvalidSocket when
// none came.
SocketHandle waitAccepted(TCPSocket& listener);

// Exactly count bytes from a socket (made non-blocking), or what came before
// 5 s ran out.
std::vector<uint8_t> readRaw(SocketHandle handle, std::size_t count);

// All bytes onto a socket within 5 s; false when the peer did not take them.
bool writeRaw(SocketHandle handle, const std::vector<uint8_t>& bytes);

// One datagram into data, as the socket's blocking mode lets it wait: the
// datagram's full size, which is larger than capacity when it did not fit
// (the datagram is then gone and only its first capacity bytes were
// stored), or -1 (nothing waiting on a non-blocking socket, or an error).
int receiveDatagram(SocketHandle socket, void* data, int capacity, SocketAddress& from);
