// A non-blocking IPv4 datagram socket. The owner polls it with
// receivePackets, which hands every datagram, on arrival and without a copy,
// to the listeners. Datagrams go out at once (sendTo) or, for the relay,
// through a send queue that a thread of the socket empties. Also the socket library start and stop, IPv4 addresses
// from text, the option helpers shared with the TCP socket, and the
// process-wide UDP traffic counters (every datagram counts its size plus 28
// bytes of IPv4 and UDP headers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/net.h"
#include "core/udp_packet.h"

// Starts the socket library; on failure prints "ERROR: WSAStartup failed\n"
// and returns.
void initNetworking();
void shutdownNetworking();

// The address of a dotted-decimal text (no name lookup) and a port; any
// other text gives 255.255.255.255.
SocketAddress makeSocketAddress(const std::wstring& address, uint16_t port);

bool setSocketNonBlocking(SocketHandle socket, bool nonBlocking);
bool setSocketBroadcast(SocketHandle socket);
bool setSocketReuseAddress(SocketHandle socket);

class UDPSocket {
public:
    // Datagrams larger than this are discarded, never delivered cut.
    static constexpr int kMaxDatagram = 2048;
    // Bytes of IPv4 and UDP headers counted with each datagram.
    static constexpr int kHeaderBytes = 28;

    using Listener = std::function<void(const UDPMessage&)>;

    UDPSocket();
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    // Shuts the socket down, closes it and drops every listener.
    void close();
    void addListener(Listener listener);
    void setBlocking(bool blocking);
    void enableBroadcast();
    void enableReuseAddress();
    bool setReceiveBufferSize(int32_t bytes);
    bool setSendBufferSize(int32_t bytes);
    // A receive buffer of at least the size where the system allows it,
    // without a line when it does not; the size granted.
    int32_t growReceiveBuffer(int32_t bytes);
    int32_t receiveBufferBytes() const { return net::receiveBufferSize(socket_); }
    // 0 on success, -1 (logged) on failure.
    int bindToPort(uint16_t port);
    // The bound port, 0 when unbound.
    uint16_t localPort() const;

    // Dispatches at most maxCount waiting datagrams; never blocks on a
    // non-blocking socket. A datagram over kMaxDatagram bytes is discarded
    // and the next one read (at most maxCount discarded per call). Returns
    // the number dispatched.
    int receivePackets(int maxCount);
    // What drainPackets did.
    struct DrainCounts {
        int dispatched = 0;
        int discarded = 0;  // refused by the filter, or over kMaxDatagram
        bool empty = false;  // nothing more was waiting
    };
    // Reads at most maxCount more waiting datagrams while keepGoing (asked
    // before each batch) says so: those whose sender admit takes are
    // dispatched like receivePackets does, the others are dropped unread.
    // For a flood: a few checks a datagram instead of its handling.
    DrainCounts drainPackets(int maxCount, const std::function<bool(const SocketAddress&)>& admit,
                             const std::function<bool()>& keepGoing);
    // Counts the datagram, then sends it; the system result.
    int sendTo(const uint8_t* data, int count, const SocketAddress& to);
    // Counts the datagram and queues a copy of it; flushQueued hands what
    // was queued to the socket's sender thread, which sends it in queue
    // order, and adds the queued datagrams to the process-wide counters. For the relay: its hundreds of datagrams a step would
    // otherwise hold the step for as long as the system takes to send them.
    void queueTo(const uint8_t* data, int count, const SocketAddress& to);
    // The same for a datagram that the caller writes in place: counts it and
    // queues room for its count bytes, to be filled before the next queue
    // call, so that the relay writes each datagram once instead of writing
    // and then copying it. nullptr (and nothing queued) where queueTo would
    // queue nothing.
    uint8_t* queueRoom(int count, const SocketAddress& to);
    void flushQueued();

    // The process-wide counters of every UDP socket since the last call;
    // the counters restart from 0.
    static void takeTrafficStats(int32_t& bytesSent, int32_t& bytesReceived, int32_t& datagramsSent,
                                 int32_t& datagramsReceived);

private:
    class Sender;
    // Stops the sender thread after it sent everything handed to it.
    void stopSender();

    // Adds datagrams read to the process-wide counters, once per batch.
    static void countReceived(int datagrams, int bytes);

    SocketHandle socket_;
    std::unique_ptr<Sender> sender_;
    // Queued since the last flush, not yet in the process-wide counters.
    int32_t queuedDatagrams_ = 0;
    int32_t queuedBytes_ = 0;
    std::vector<Listener> listeners_;
    // The receive buffers of one call: datagrams are taken many at a time.
    static constexpr int kReceiveBatch = 16;
    std::vector<uint8_t> receiveArea_;
    // Reads up to `asked` (at most kReceiveBatch) waiting datagrams into the
    // receive area; what net::receiveMany returns.
    int receiveBatch(net::IncomingDatagram* datagrams, int asked);
};
