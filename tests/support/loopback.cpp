#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

SocketAddress loopback(uint16_t port) { return makeSocketAddress(L"127.0.0.1", port); }

int bindLoopbackSource(SocketHandle socket, uint32_t hostAddress) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(hostAddress);
    local.sin_port = 0;
    return ::bind(static_cast<int>(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

SocketHandle connectFrom(uint32_t sourceHostAddress, uint16_t port, int timeoutMs) {
    const SocketHandle socket = net::openTcp();
    if (socket == net::kInvalidSocket) return socket;
    // The local port is picked by the connect, not the bind, so the system
    // may use a port again while an earlier connection of it waits out its
    // TIME_WAIT: a test that connects and closes by the ten thousand does
    // not run out of ports after the first few seconds.
    const int late = 1;
    ::setsockopt(static_cast<int>(socket), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
    if (bindLoopbackSource(socket, sourceHostAddress) != 0 || net::connectWithin(socket, loopback(port), timeoutMs) != 0) {
        net::closeSocket(socket);
        return net::kInvalidSocket;
    }
    return socket;
}

void resetAndClose(SocketHandle socket) {
    const linger reset{1, 0};
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    net::closeSocket(socket);
}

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

// The ports the system hands out by itself (the local port of an outgoing
// connection, a bind to port 0) come from its ephemeral range. A port below
// that range is taken only by a process that names it, so a port picked
// there stays free until the server binds it, unless another test picks the
// same one in that moment; ports from the ephemeral range were seen taken by
// the outgoing connections of tests running beside. The range is read from
// the system; when it leaves too little room, the system picks.
struct PortRange {
    uint16_t first = 0, last = 0;  // empty when first == 0
};

PortRange portsOutsideTheEphemeralRange() {
    constexpr unsigned kLowest = 10000, kEnough = 2000;
    unsigned ephemeralFirst = 32768, ephemeralLast = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> ephemeralFirst >> ephemeralLast;
    if (ephemeralFirst >= kLowest + kEnough) return {static_cast<uint16_t>(kLowest), static_cast<uint16_t>(ephemeralFirst - 1)};
    if (ephemeralLast + kEnough <= 65535) return {static_cast<uint16_t>(ephemeralLast + 1), 65535};
    return {};
}

uint16_t pickFreePort(net::SocketHandle (*open)()) {
    static const PortRange range = portsOutsideTheEphemeralRange();
    static thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    if (range.first != 0) {
        std::uniform_int_distribution<unsigned> port(range.first, range.last);
        for (int attempt = 0; attempt < 200; ++attempt) {
            const auto candidate = static_cast<uint16_t>(port(random));
            if (portFree(open(), candidate)) return candidate;
        }
    }
    return bindEphemeral(open());
}

// The inodes of the process's open sockets, from its fd links ("socket:[N]").
std::set<std::string> socketInodes(int pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// Whether one of the tables (/proc/net/tcp and the like) has a socket of the
// process on the local port, in the state given (hex; empty: any state).
bool tableHolds(const std::set<std::string>& inodes, const std::vector<std::string>& tables, uint16_t port,
                const std::string& state) {
    for (const std::string& table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            if (!state.empty() && st != state) continue;
            if (inodes.count(inode)) return true;
        }
    }
    return false;
}

}  // namespace

bool holdsTcpListener(int pid, uint16_t port) {
    return tableHolds(socketInodes(pid), {"/proc/net/tcp", "/proc/net/tcp6"}, port, "0A");
}

bool holdsUdpPort(int pid, uint16_t port) {
    return tableHolds(socketInodes(pid), {"/proc/net/udp", "/proc/net/udp6"}, port, "");
}


uint16_t freeTcpPort() { return pickFreePort(net::openTcp); }
uint16_t freeUdpPort() { return pickFreePort(net::openUdp); }

uint16_t freeTcpAndUdpPort() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const uint16_t port = freeTcpPort();
        if (port != 0 && portFree(net::openUdp(), port)) return port;
    }
    return 0;
}

SocketHandle waitAccepted(TCPSocket& listener) {
    SocketHandle handle = net::kInvalidSocket;
    waitUntil([&] { return listener.popAccepted(handle); }, socketWait, socketPoll);
    return handle;
}

std::vector<uint8_t> readRaw(SocketHandle handle, std::size_t count) {
    net::setNonBlocking(handle, true);
    std::vector<uint8_t> out;
    uint8_t chunk[4096];
    waitUntil(
        [&] {
            for (;;) {
                const int want = static_cast<int>(std::min<std::size_t>(sizeof chunk, count - out.size()));
                if (want == 0) return true;
                const int n = net::recv(handle, chunk, want);
                if (n <= 0) return false;
                out.insert(out.end(), chunk, chunk + n);
            }
        },
        socketWait, socketPoll);
    return out;
}

bool writeRaw(SocketHandle handle, const std::vector<uint8_t>& bytes) {
    std::size_t at = 0;
    return waitUntil(
        [&] {
            while (at < bytes.size()) {
                const int n = net::send(handle, bytes.data() + at, static_cast<int>(bytes.size() - at));
                if (n <= 0) return false;
                at += static_cast<std::size_t>(n);
            }
            return true;
        },
        socketWait, socketPoll);
}

int receiveDatagram(SocketHandle socket, void* data, int capacity, SocketAddress& from) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // MSG_TRUNC makes the call return the datagram's real size, so a
    // datagram cut to the buffer can be told from one that fitted.
    const ssize_t received = ::recvfrom(static_cast<int>(socket), data, static_cast<size_t>(capacity), MSG_TRUNC,
                                        reinterpret_cast<sockaddr*>(&address), &length);
    if (received < 0) return -1;
    from = SocketAddress{address.sin_addr.s_addr, address.sin_port};
    return static_cast<int>(received);
}
