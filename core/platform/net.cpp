/*
 * Gives a POSIX socket layer Winsock-style behaviour. Handles are plain int descriptors, and
 * failures return -1 while storing a per-thread code, which failed() derives from errno through
 * errorFromErrno and callers read through lastError and lastErrorText. It covers opening TCP and
 * UDP sockets, setting options, binding, listening, accepting, blocking and time-limited connects,
 * and single, gathered and batched sends and receives through sendmmsg and recvmmsg. Readiness is
 * found either by poll over a list of handles or through one process-wide epoll set: watchInput
 * and unwatchInput fill that set, and pollWatchedReadable and watchedWithInput query it.
 * SocketAddress keeps address and port in network byte order, as sockaddr_in does.
 */
#include "core/platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

// Both fields are stored in network byte order, exactly as sockaddr_in holds them; these two give
// them back in host order.
uint16_t SocketAddress::hostPort() const { return ntohs(port); }
uint32_t SocketAddress::hostAddress() const { return ntohl(address); }

// Takes the host-order value most significant byte first, so 0xC0A80001 gives 192.168.0.1.
std::wstring SocketAddress::dottedAddress() const {
    const uint32_t a = hostAddress();
    return std::to_wstring(a >> 24) + L"." + std::to_wstring((a >> 16) & 0xFF) + L"." +
           std::to_wstring((a >> 8) & 0xFF) + L"." + std::to_wstring(a & 0xFF);
}

namespace net {

namespace {

// Each thread keeps its own code, so a failure on one thread never overwrites what another thread
// reads through lastError.
thread_local int threadLastError = 0;
// The system's own number behind threadLastError, for its text.
thread_local int threadLastErrno = 0;

// A handle above INT32_MAX cannot be a descriptor and becomes -1, so the system call gets an
// invalid descriptor rather than a truncated number.
int fd(SocketHandle socket) {
    return socket > static_cast<SocketHandle>(INT32_MAX) ? -1 : static_cast<int>(socket);
}

// A negative result from socket or accept4 becomes kInvalidSocket.
SocketHandle handle(int fd) { return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd); }

// Records errno as the thread's last error and passes the failure on.
int failed() {
    // The raw errno is kept so lastErrorText can show the system's text; returning -1 lets callers
    // write return failed().
    threadLastErrno = errno;
    threadLastError = errorFromErrno(errno);
    return -1;
}

// Waits for a connect that a signal interrupted; 0 once connected, else -1
// with errno set to why it failed. A non-blocking socket does not wait: it
// reports the connection as still in progress.
int waitForConnection(int socketFd) {
    const int flags = ::fcntl(socketFd, F_GETFL);
    // A non-blocking socket's connect goes on in the background, so the same EINPROGRESS a fresh
    // non-blocking connect gives is reported, and connect turns it into InProgress through
    // failed().
    if (flags >= 0 && (flags & O_NONBLOCK)) {
        errno = EINPROGRESS;
        return -1;
    }
    pollfd waiting{socketFd, POLLOUT, 0};
    int ready;
    do {
        // The socket becomes writable once the connect has finished either way, so the wait has no
        // time limit, and a signal only restarts it.
        ready = ::poll(&waiting, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the connect's outcome: 0 when it succeeded, otherwise the errno it failed
    // with, which goes into errno for failed() to record.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

// The fields are already in network order, so they are copied without conversion.
sockaddr_in toSockaddr(const SocketAddress& address) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = address.address;
    out.sin_port = address.port;
    return out;
}

// Winsock refuses the any-address as a destination, where this system would
// take it for the local host; all zero means "no address" here.
bool refuseNoAddress(const SocketAddress& to) {
    if (to.address != 0) return false;
    threadLastError = wsa::AddressNotAvailable;
    return true;
}

// The option is passed as an int. Returns 0 on success, or -1 with the error recorded.
int setIntOption(SocketHandle socket, int level, int name, int value) {
    if (setsockopt(fd(socket), level, name, &value, sizeof value) != 0) return failed();
    return 0;
}

}  // namespace

int lastError() { return threadLastError; }

// Shows the system text of the last recorded errno followed by its Winsock-style code in
// parentheses; "unknown error" when no system failure has been recorded on this thread.
std::string lastErrorText() {
    if (threadLastErrno == 0) return "unknown error";
    return std::string(std::strerror(threadLastErrno)) + " (" + std::to_string(threadLastError) + ")";
}
// Only the code changes; lastErrorText keeps the text of the last system failure.
void setLastError(int code) { threadLastError = code; }

// Errno values without a counterpart pass through unchanged, so a caller may see a raw errno where
// a Winsock code is expected. EBADF maps to NotSocket, as an invalid handle does under Winsock.
int errorFromErrno(int e) {
    switch (e) {
        case 0: return 0;
        case EINTR: return wsa::Interrupted;
        case EBADF: return wsa::NotSocket;
        case EACCES:
        case EPERM: return wsa::AccessDenied;
        case EFAULT: return wsa::Fault;
        case EINVAL: return wsa::Invalid;
        case EMFILE:
        case ENFILE: return wsa::TooManyHandles;
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
        case EWOULDBLOCK: return wsa::WouldBlock;
        case EINPROGRESS: return wsa::InProgress;
        case EALREADY: return wsa::Already;
        case ENOTSOCK: return wsa::NotSocket;
        case EDESTADDRREQ: return wsa::DestinationRequired;
        case EMSGSIZE: return wsa::MessageSize;
        case EPROTOTYPE: return wsa::ProtocolType;
        case ENOPROTOOPT: return wsa::NoProtocolOption;
        case EPROTONOSUPPORT: return wsa::ProtocolNotSupported;
        case EOPNOTSUPP: return wsa::OperationNotSupported;
        case EAFNOSUPPORT: return wsa::FamilyNotSupported;
        case EADDRINUSE: return wsa::AddressInUse;
        case EADDRNOTAVAIL: return wsa::AddressNotAvailable;
        case ENETDOWN: return wsa::NetworkDown;
        case ENETUNREACH: return wsa::NetworkUnreachable;
        case ENETRESET: return wsa::NetworkReset;
        case ECONNABORTED: return wsa::ConnectionAborted;
        // A send to a peer that has gone away: Winsock reports a reset.
        case EPIPE:
        case ECONNRESET: return wsa::ConnectionReset;
        case ENOBUFS:
        case ENOMEM: return wsa::NoBufferSpace;
        case EISCONN: return wsa::IsConnected;
        case ENOTCONN: return wsa::NotConnected;
        case ESHUTDOWN: return wsa::Shutdown;
        case ETIMEDOUT: return wsa::TimedOut;
        case ECONNREFUSED: return wsa::ConnectionRefused;
        case EHOSTUNREACH: return wsa::HostUnreachable;
        default: return e;
    }
}

// Nothing needs setting up or tearing down here; both exist so callers keep the same call
// sequence.
bool startup() { return true; }
void cleanup() {}

SocketHandle openUdp() {
    // SOCK_CLOEXEC keeps the socket out of any program started with exec. A failure records the
    // error and gives kInvalidSocket through handle(-1).
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) failed();
    return handle(s);
}

SocketHandle openTcp() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (s < 0) failed();
    return handle(s);
}

int shutdownBoth(SocketHandle socket) { return ::shutdown(fd(socket), SHUT_RDWR) == 0 ? 0 : failed(); }

// An out-of-range handle is refused with NotSocket before close is tried, so no other descriptor
// number is closed by mistake.
int closeSocket(SocketHandle socket) {
    if (fd(socket) < 0) {
        threadLastError = wsa::NotSocket;
        return -1;
    }
    return ::close(fd(socket)) == 0 ? 0 : failed();
}

bool setNonBlocking(SocketHandle socket, bool nonBlocking) {
    const int flags = fcntl(fd(socket), F_GETFL, 0);
    // failed() returns -1, so this comparison is false: the error is recorded and false returned.
    if (flags < 0) return failed() == 0;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd(socket), F_SETFL, wanted) != 0) return failed() == 0;
    return true;
}

// Each option is switched on with the value 1; false, with lastError set, when the system refuses
// it.
bool setBroadcast(SocketHandle socket) { return setIntOption(socket, SOL_SOCKET, SO_BROADCAST, 1) == 0; }
bool setReuseAddress(SocketHandle socket) { return setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1) == 0; }
bool setNoDelay(SocketHandle socket) { return setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1) == 0; }

// The system may adjust the size asked for; receiveBufferSize reads back what was granted.
int setReceiveBufferSize(SocketHandle socket, int bytes) {
    return setIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

int setSendBufferSize(SocketHandle socket, int bytes) { return setIntOption(socket, SOL_SOCKET, SO_SNDBUF, bytes); }

// SO_RCVBUFFORCE may exceed the system maximum but needs privilege; when it is refused, the capped
// SO_RCVBUF is tried instead. The granted size is read back, so the result is the real size
// whichever path applied.
int growReceiveBuffer(SocketHandle socket, int bytes) {
    if (setIntOption(socket, SOL_SOCKET, SO_RCVBUFFORCE, bytes) != 0) setIntOption(socket, SOL_SOCKET, SO_RCVBUF, bytes);
    return receiveBufferSize(socket);
}

int receiveBufferSize(SocketHandle socket) {
    int granted = 0;
    socklen_t length = sizeof granted;
    // 0 when the size cannot be read.
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return 0;
    return granted;
}

// Binds to every local IPv4 interface; port 0 lets the system pick one, which localPort reads
// back.
int bindAnyAddress(SocketHandle socket, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return failed();
    return 0;
}

int listen(SocketHandle socket, int backlog) { return ::listen(fd(socket), backlog) == 0 ? 0 : failed(); }

// Close-on-exec and the optional non-blocking mode are set in the accept call itself. peer gets
// the zero address unless a full IPv4 address came back, and is left alone on failure.
SocketHandle accept(SocketHandle socket, SocketAddress* peer, bool nonBlocking) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int s = ::accept4(fd(socket), reinterpret_cast<sockaddr*>(&address), &length,
                            SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    if (s < 0) {
        failed();
    } else if (peer) {
        *peer = address.sin_family == AF_INET && length >= sizeof address
                    ? SocketAddress{address.sin_addr.s_addr, address.sin_port}
                    : SocketAddress{};
    }
    return handle(s);
}

// Success clears the thread's code to 0, so a caller reading lastError afterwards sees no stale
// failure.
int connect(SocketHandle socket, const SocketAddress& to) {
    if (refuseNoAddress(to)) return -1;
    const sockaddr_in address = toSockaddr(to);
    if (::connect(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return failed();
        // A signal cut the wait short, but the connection goes on; calling
        // connect again would only report EALREADY. Wait for it to finish.
        if (waitForConnection(fd(socket)) != 0) return failed();
    }
    threadLastError = 0;
    return 0;
}

// Makes the socket non-blocking for the call and restores its own flags afterwards on every path
// that got them. An immediate success skips the wait. A negative timeout does not wait: -1 becomes
// a poll timeout of 0, so a connect not yet done reports TimedOut.
int connectWithin(SocketHandle socket, const SocketAddress& to, int timeoutMs) {
    if (refuseNoAddress(to)) return -1;
    const int flags = fcntl(fd(socket), F_GETFL, 0);
    if (flags < 0) return failed();
    if ((flags & O_NONBLOCK) == 0 && fcntl(fd(socket), F_SETFL, flags | O_NONBLOCK) != 0) return failed();
    const sockaddr_in address = toSockaddr(to);
    int result = ::connect(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    int error = result == 0 ? 0 : errno;
    if (error == EINPROGRESS || error == EINTR) {
        // The connection goes on in the background; wait for it to finish,
        // without connecting a second time.
        pollfd wanted{fd(socket), POLLOUT, 0};
        int ready;
        do {
            // After a signal, the poll starts again with the full timeout.
            ready = ::poll(&wanted, 1, timeoutMs < 0 ? 0 : timeoutMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) {
            // Nothing happened within the time: ETIMEDOUT, which maps to TimedOut.
            error = ETIMEDOUT;
        } else if (ready < 0) {
            error = errno;
        } else {
            socklen_t length = sizeof error;
            // Once the socket is writable, SO_ERROR tells whether the connect succeeded (0) or why
            // it failed.
            if (getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
    }
    fcntl(fd(socket), F_SETFL, flags);
    // The code is set directly rather than through failed(), since errno may no longer hold this
    // failure; threadLastErrno therefore keeps its earlier value.
    if (error != 0) {
        threadLastError = errorFromErrno(error);
        return -1;
    }
    threadLastError = 0;
    return 0;
}

// Returns 0, with the error recorded, when the local address cannot be read.
uint16_t localPort(SocketHandle socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        failed();
        return 0;
    }
    return ntohs(address.sin_port);
}

// Returns the zero address when there is no peer or the peer is not IPv4.
SocketAddress peerAddress(SocketHandle socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET) {
        failed();
        return {};
    }
    return SocketAddress{address.sin_addr.s_addr, address.sin_port};
}

// MSG_NOSIGNAL turns a send to a closed peer into EPIPE (reported as ConnectionReset) instead of
// SIGPIPE, which by default ends the process. Interrupted sends are retried.
int send(SocketHandle socket, const void* data, int count) {
    ssize_t sent;
    do {
        sent = ::send(fd(socket), data, static_cast<size_t>(count), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? failed() : static_cast<int>(sent);
}

// Sends at most the first 64 pieces in one sendmsg, without blocking even on a blocking socket.
// The byte count may end inside a piece: with pieces of 100 and 50 bytes and 120 sent, the first
// went whole and 20 bytes of the second.
int64_t sendGathered(SocketHandle socket, const OutgoingPiece* pieces, int count) {
    constexpr int kMostPieces = 64;
    iovec vectors[kMostPieces];
    const int used = std::min(count, kMostPieces);
    for (int i = 0; i < used; ++i) vectors[i] = iovec{const_cast<void*>(pieces[i].data), pieces[i].count};
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<size_t>(used);
    ssize_t sent;
    do {
        sent = ::sendmsg(fd(socket), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent < 0 ? failed() : static_cast<int64_t>(sent);
}

// A result of 0 means the peer closed its side in order; the code is cleared on every success.
int recv(SocketHandle socket, void* data, int capacity) {
    ssize_t received;
    do {
        received = ::recv(fd(socket), data, static_cast<size_t>(capacity), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return failed();
    threadLastError = 0;
    return static_cast<int>(received);
}

int sendTo(SocketHandle socket, const void* data, int count, const SocketAddress& to) {
    if (refuseNoAddress(to)) return -1;
    const sockaddr_in address = toSockaddr(to);
    const ssize_t sent = ::sendto(fd(socket), data, static_cast<size_t>(count), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return sent < 0 ? failed() : static_cast<int>(sent);
}

namespace {

// One datagram of a sendmmsg or recvmmsg call: its address and its bytes.
void pointMessage(mmsghdr& message, sockaddr_in& address, iovec& piece) {
    // The header is zeroed first so no control data or flags remain; it points into address and
    // piece, which must outlive the system call.
    message = mmsghdr{};
    message.msg_hdr.msg_name = &address;
    message.msg_hdr.msg_namelen = sizeof(sockaddr_in);
    message.msg_hdr.msg_iov = &piece;
    message.msg_hdr.msg_iovlen = 1;
}

}  // namespace

// Sends in batches of up to 64 and returns how many datagrams went. A datagram with no address or
// a negative count ends its batch before itself and is skipped when it comes first. With five
// datagrams and the third lacking an address, 0 and 1 go, 2 is skipped, then 3 and 4 go, and the
// result is 4.
int sendToMany(SocketHandle socket, const OutgoingDatagram* datagrams, int count) {
    constexpr int kPerCall = 64;
    sockaddr_in addresses[kPerCall];
    iovec pieces[kPerCall];
    mmsghdr messages[kPerCall];
    int sent = 0;
    int next = 0;
    while (next < count) {
        // Gathers the next datagrams up to the call's size; one without an
        // address is refused here, as sendTo refuses it.
        int gathered = 0;
        while (next + gathered < count && gathered < kPerCall) {
            const OutgoingDatagram& datagram = datagrams[next + gathered];
            if (refuseNoAddress(datagram.to) || datagram.count < 0) break;
            addresses[gathered] = toSockaddr(datagram.to);
            pieces[gathered] = iovec{const_cast<void*>(datagram.data), static_cast<size_t>(datagram.count)};
            pointMessage(messages[gathered], addresses[gathered], pieces[gathered]);
            ++gathered;
        }
        if (gathered == 0) {
            ++next;  // the refused one
            continue;
        }
        int taken;
        do {
            taken = ::sendmmsg(fd(socket), messages, static_cast<unsigned>(gathered), MSG_NOSIGNAL);
        } while (taken < 0 && errno == EINTR);
        // When nothing was taken, the first datagram of the batch is dropped, so a datagram that
        // keeps failing cannot stall the loop.
        if (taken <= 0) {
            // The first of them failed: it is lost, and the ones after it
            // are gathered again.
            if (taken < 0) failed();
            next += 1;
            continue;
        }
        // A short batch moves next past the sent ones only; the rest, starting with the one that
        // failed, are gathered again.
        sent += taken;
        next += taken;
    }
    return sent;
}

// Receives up to min(count, 64) datagrams in one recvmmsg without waiting. Returns how many
// arrived, or -1 with WouldBlock when none is waiting. A negative capacity counts as 0.
int receiveMany(SocketHandle socket, IncomingDatagram* datagrams, int count) {
    constexpr int kMostPerCall = 64;
    const int asked = std::clamp(count, 0, kMostPerCall);
    sockaddr_in addresses[kMostPerCall];
    iovec pieces[kMostPerCall];
    mmsghdr messages[kMostPerCall];
    for (int i = 0; i < asked; ++i) {
        pieces[i] = iovec{datagrams[i].data, static_cast<size_t>(std::max(datagrams[i].capacity, 0))};
        pointMessage(messages[i], addresses[i], pieces[i]);
    }
    int received;
    do {
        received = ::recvmmsg(fd(socket), messages, static_cast<unsigned>(asked), MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return failed();
    for (int i = 0; i < received; ++i) {
        // size is the number of bytes placed in the buffer; cut tells that the datagram was longer
        // than the capacity.
        datagrams[i].size = static_cast<int>(messages[i].msg_len);
        datagrams[i].cut = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        datagrams[i].from = SocketAddress{addresses[i].sin_addr.s_addr, addresses[i].sin_port};
    }
    return received;
}

// Checks once without waiting. Any event, an error or hang-up included, marks a socket readable,
// so its recv reports it. If poll itself fails, every socket is marked so the caller tries each.
int pollReadable(const SocketHandle* sockets, int count, uint8_t* readable) {
    std::vector<pollfd> fds(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) fds[static_cast<size_t>(i)] = pollfd{fd(sockets[i]), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(fds.data(), fds.size(), 0);
    } while (ready < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i) readable[i] = ready < 0 || fds[static_cast<size_t>(i)].revents != 0;
    return ready < 0 ? failed() : 0;
}

namespace {

// The static is created once, on first use, even across threads; if creation fails it stays -1 and
// every watch call fails.
int inputWatch() {
    // Process-wide and never closed: it outlives every socket in it.
    static const int watch = epoll_create1(EPOLL_CLOEXEC);
    return watch;
}

}  // namespace

// The set is level-triggered, so a socket stays reported until its data is read, and EPOLLRDHUP
// reports a peer's close as input. Watching a socket a second time fails and gives false.
bool watchInput(SocketHandle socket) {
    if (inputWatch() < 0 || fd(socket) < 0) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd(socket);
    return epoll_ctl(inputWatch(), EPOLL_CTL_ADD, fd(socket), &event) == 0;
}

void unwatchInput(SocketHandle socket) {
    if (inputWatch() >= 0 && fd(socket) >= 0) epoll_ctl(inputWatch(), EPOLL_CTL_DEL, fd(socket), nullptr);
}

// Answers with one epoll_wait for the watched sockets instead of polling each. ready is a
// per-thread table indexed by descriptor and grown on demand. Invalid handles are marked readable
// so the caller tries them and sees the failure; sockets that are not watched read as not
// readable.
int pollWatchedReadable(const SocketHandle* sockets, int count, uint8_t* readable) {
    constexpr int kMostEvents = 1024;
    thread_local std::vector<epoll_event> events(kMostEvents);
    thread_local std::vector<uint8_t> ready;  // by descriptor
    int found;
    do {
        found = epoll_wait(inputWatch(), events.data(), kMostEvents, 0);
    } while (found < 0 && errno == EINTR);
    // A full answer may have left sockets out: then every one is asked.
    if (found < 0 || found == kMostEvents) return pollReadable(sockets, count, readable);
    for (int i = 0; i < found; ++i) {
        const auto descriptor = static_cast<size_t>(events[static_cast<size_t>(i)].data.fd);
        if (descriptor >= ready.size()) ready.resize(descriptor + 1, 0);
        ready[descriptor] = 1;
    }
    for (int i = 0; i < count; ++i) {
        const int descriptor = fd(sockets[i]);
        readable[i] = descriptor < 0 || (static_cast<size_t>(descriptor) < ready.size() && ready[descriptor]);
    }
    // Only the entries set in this call are reset, which keeps the table all zero for the next
    // call without clearing the whole of it.
    for (int i = 0; i < found; ++i) ready[static_cast<size_t>(events[static_cast<size_t>(i)].data.fd)] = 0;
    return 0;
}

// Lists up to capacity-1 watched sockets that have input. It returns -1 when capacity is not
// positive, when there is no set, when epoll_wait fails, or when the answer fills capacity, since
// then some sockets may be missing: with a capacity of 64 and 64 events, the result is -1.
int watchedWithInput(SocketHandle* ready, int capacity) {
    thread_local std::vector<epoll_event> events;
    if (capacity <= 0 || inputWatch() < 0) return -1;
    events.resize(static_cast<size_t>(capacity));
    int found;
    do {
        found = epoll_wait(inputWatch(), events.data(), capacity, 0);
    } while (found < 0 && errno == EINTR);
    if (found < 0) return failed();
    if (found == capacity) return -1;
    for (int i = 0; i < found; ++i) ready[i] = handle(events[static_cast<size_t>(i)].data.fd);
    return found;
}

// A negative timeout waits without limit. Any event marks a socket, so a broken one counts as
// writable and its send reports the error.
int waitWritable(const SocketHandle* sockets, int count, uint8_t* writable, int timeoutMs) {
    std::vector<pollfd> fds(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) fds[static_cast<size_t>(i)] = pollfd{fd(sockets[i]), POLLOUT, 0};
    const int ready = ::poll(fds.data(), fds.size(), timeoutMs);
    // An interrupted wait counts as a failure: the caller simply tries them all.
    for (int i = 0; i < count; ++i) writable[i] = ready < 0 || fds[static_cast<size_t>(i)].revents != 0;
    return ready < 0 ? failed() : 0;
}

// Accepts only the dotted-decimal form inet_pton takes, and gives the address in network order, as
// SocketAddress holds it; networkOrder is untouched on failure.
bool parseIPv4(const std::string& text, uint32_t& networkOrder) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    networkOrder = address.s_addr;
    return true;
}

}  // namespace net
