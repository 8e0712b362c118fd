// Waiting for many non-blocking sockets at once (epoll), so that the load
// generator's clients read a datagram the moment it arrives and its relay
// delays measure the server, not the generator's polling.
#pragma once

#include <cstdint>
#include <vector>

#include "core/platform/net.h"

namespace load {

class SocketEvents {
public:
    SocketEvents();
    ~SocketEvents();
    SocketEvents(const SocketEvents&) = delete;
    SocketEvents& operator=(const SocketEvents&) = delete;

    // Watches the socket for input; the tag comes back when it is readable.
    bool add(net::SocketHandle socket, uint64_t tag);
    void remove(net::SocketHandle socket);
    // Waits at most timeoutMicros (0: do not wait) and fills ready with the
    // tags of the readable sockets; returns their number.
    int wait(int64_t timeoutMicros, std::vector<uint64_t>& ready);

private:
    int fd_ = -1;
};

// The process's CPU time (user + system) and resident memory, read from
// /proc for a process id.
struct ProcessUsage {
    double cpuSeconds = 0;
    double residentMiB = 0;
    bool ok = false;
};
ProcessUsage processUsage(int pid);

}  // namespace load
