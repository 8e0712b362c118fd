// Berkeley sockets behind the small set of calls the transport needs, with
// the Winsock conventions the rest of the server compares and logs: socket
// handles are 64-bit values with an all-ones invalid handle, calls return
// -1 on failure, and every failure records the calling thread's last error
// as a Winsock number (10035 would block, 10054 reset, ...). A successful
// connect or stream receive clears it, so that the error after a read tells
// how that read went; other successful calls leave it as it was.
//
// This header includes no system header; only net.cpp does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An IPv4 socket address as the system keeps it: address and port in
// network byte order. All zero means "no address".
struct SocketAddress {
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;     // network byte order

    bool operator==(const SocketAddress&) const = default;

    // The port in host byte order.
    uint16_t hostPort() const;
    // The address in host byte order (127.0.0.1 is 0x7F000001).
    uint32_t hostAddress() const;
    // The address as four dotted numbers, for the log ("127.0.0.1").
    std::wstring dottedAddress() const;
};

namespace net {

using SocketHandle = uint64_t;
inline constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};

// Winsock error numbers that callers compare against.
namespace wsa {
inline constexpr int Interrupted = 10004;
inline constexpr int BadHandle = 10009;
inline constexpr int AccessDenied = 10013;
inline constexpr int Fault = 10014;
inline constexpr int Invalid = 10022;
inline constexpr int TooManyHandles = 10024;
inline constexpr int WouldBlock = 10035;
inline constexpr int InProgress = 10036;
inline constexpr int Already = 10037;
inline constexpr int NotSocket = 10038;
inline constexpr int DestinationRequired = 10039;
inline constexpr int MessageSize = 10040;
inline constexpr int ProtocolType = 10041;
inline constexpr int NoProtocolOption = 10042;
inline constexpr int ProtocolNotSupported = 10043;
inline constexpr int OperationNotSupported = 10045;
inline constexpr int FamilyNotSupported = 10047;
inline constexpr int AddressInUse = 10048;
inline constexpr int AddressNotAvailable = 10049;
inline constexpr int NetworkDown = 10050;
inline constexpr int NetworkUnreachable = 10051;
inline constexpr int NetworkReset = 10052;
inline constexpr int ConnectionAborted = 10053;
inline constexpr int ConnectionReset = 10054;
inline constexpr int NoBufferSpace = 10055;
inline constexpr int IsConnected = 10056;
inline constexpr int NotConnected = 10057;
inline constexpr int Shutdown = 10058;
inline constexpr int TimedOut = 10060;
inline constexpr int ConnectionRefused = 10061;
inline constexpr int HostUnreachable = 10065;
}  // namespace wsa

// The calling thread's last socket error (0 when none has happened yet).
int lastError();
void setLastError(int code);
// The system's text for the calling thread's last failed call, with its
// Winsock number: "Address already in use (10048)".
std::string lastErrorText();
// The Winsock number for a system errno value; unknown values pass through.
int errorFromErrno(int errnoValue);

// Starting and stopping the socket library; nothing to do on this system.
bool startup();
void cleanup();

SocketHandle openUdp();
SocketHandle openTcp();
// Both return 0 or -1.
int shutdownBoth(SocketHandle socket);
int closeSocket(SocketHandle socket);

bool setNonBlocking(SocketHandle socket, bool nonBlocking);
bool setBroadcast(SocketHandle socket);
bool setReuseAddress(SocketHandle socket);
bool setNoDelay(SocketHandle socket);
// Both return 0 or -1.
int setReceiveBufferSize(SocketHandle socket, int bytes);
int setSendBufferSize(SocketHandle socket, int bytes);
// A receive buffer of the size, past the system's cap for ordinary
// processes when the process may (else up to that cap); the size granted.
int growReceiveBuffer(SocketHandle socket, int bytes);
// The receive buffer's size as the system reports it (0 when unknown).
int receiveBufferSize(SocketHandle socket);

// Binds to every local IPv4 address on the port (host byte order); 0 or -1.
int bindAnyAddress(SocketHandle socket, uint16_t port);
int listen(SocketHandle socket, int backlog);
// A new connected socket, or kInvalidSocket. peer (when given) receives the
// address the connection came from; the system knows it even for a
// connection that was reset before it was accepted, when asking the socket
// for its peer no longer works. nonBlocking: the new socket is made
// non-blocking in the same call.
SocketHandle accept(SocketHandle socket, SocketAddress* peer = nullptr, bool nonBlocking = false);
// connect and sendTo refuse the all-zero address (10049), as Winsock does.
int connect(SocketHandle socket, const SocketAddress& to);
// connect that gives up after timeoutMs (10060 timed out) instead of waiting
// for the system's own limit; the socket keeps its blocking mode. 0 or -1.
int connectWithin(SocketHandle socket, const SocketAddress& to, int timeoutMs);
// The bound port in host byte order, 0 when unbound or on failure.
uint16_t localPort(SocketHandle socket);
// The connected peer's address; all zero on failure.
SocketAddress peerAddress(SocketHandle socket);

// Bytes taken or received, or -1. A send never raises SIGPIPE; recv returns
// 0 when the peer closed the connection in order.
int send(SocketHandle socket, const void* data, int count);
int recv(SocketHandle socket, void* data, int capacity);
// One run of bytes of a sendGathered call.
struct OutgoingPiece {
    const void* data;
    std::size_t count;
};
// Sends the pieces one after the other as one stream, in one call that
// never waits, whatever the socket's blocking mode: the bytes taken (maybe
// fewer than all), or -1, with 10035 (would block) when the socket can take
// nothing now.
int64_t sendGathered(SocketHandle socket, const OutgoingPiece* pieces, int count);
int sendTo(SocketHandle socket, const void* data, int count, const SocketAddress& to);
// One datagram of a sendToMany batch.
struct OutgoingDatagram {
    const void* data;
    int count;
    SocketAddress to;
};
// Sends the datagrams in their order, as each sendTo would, but many to a
// system call: a thread that sends to many peers is interrupted once per
// call instead of once per datagram. A datagram the socket refuses is lost,
// as with sendTo, and the next one is sent. Returns the number sent.
int sendToMany(SocketHandle socket, const OutgoingDatagram* datagrams, int count);
// One datagram of a receiveMany call: the caller's buffer, and what came.
struct IncomingDatagram {
    uint8_t* data;
    int capacity;
    int size;            // bytes stored
    bool cut;            // larger than capacity: only its first capacity bytes were stored
    SocketAddress from;
};
// Receives up to count datagrams that are waiting, in one call that never
// waits: the number received, or -1 (10035 when none was waiting).
int receiveMany(SocketHandle socket, IncomingDatagram* datagrams, int count);

// Asks the system in one call, without waiting, which of the sockets have
// input, a close by the peer or an error waiting; readable[i] answers for
// sockets[i]. On failure every flag is set, so that a caller that reads
// only the flagged sockets still reads them all. Returns 0 or -1.
int pollReadable(const SocketHandle* sockets, int count, uint8_t* readable);
// The input watch: sockets whose input is asked of the system by one call
// that costs per socket with input, not per socket watched (a step asks it
// of every connection). watchInput is false when the socket cannot be
// watched; a socket must leave the watch before it is closed.
bool watchInput(SocketHandle socket);
void unwatchInput(SocketHandle socket);
// Like pollReadable, for watched sockets only. Returns 0 or -1.
int pollWatchedReadable(const SocketHandle* sockets, int count, uint8_t* readable);
// The watched sockets that have input, a close or an error waiting, in one
// call that costs per such socket: stores at most capacity of them in ready
// and returns their count, or -1 when the call failed or filled capacity
// (some may be left out: the caller then asks every socket).
int watchedWithInput(SocketHandle* ready, int capacity);

// Waits at most timeoutMs for one of the sockets to take output (or to
// report an error); writable[i] answers for sockets[i]. On failure every
// flag is set. Returns 0 or -1.
int waitWritable(const SocketHandle* sockets, int count, uint8_t* writable, int timeoutMs);

// A dotted-decimal IPv4 address (four numbers 0..255, nothing else) in
// network byte order; false when the text is not one.
bool parseIPv4(const std::string& text, uint32_t& networkOrder);

}  // namespace net

using SocketHandle = net::SocketHandle;
