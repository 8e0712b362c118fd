// A TCP endpoint in one of two roles.
//
// Listener: listen() binds the port and starts an accept thread that pushes
// every accepted handle, with the address it came from, into a queue; the
// server step takes them with popAccepted() without blocking. While the
// queue holds its bound, the thread accepts nothing more: the connections
// wait in the system's backlog, and the handles the process holds stay
// bounded however fast strangers connect. The thread can also make each
// socket ready for its connection before it queues it (non-blocking, its
// buffer sizes, in the input watch), so a step that takes a burst of
// connects makes none of those calls.
//
// Connected socket (an accepted client, or the lobby link made by
// connectTo): the owner polls receivePackets(), which reads into a TCPBuffer
// and hands every complete length-framed message to the listeners.
// Frames are a 16-bit little-endian length and the payload, or 0xFFFF, a
// 32-bit length and the payload.
//
// Output is never cut and never waited for: a send appends the frame to
// the socket's outbox, which the process's TCP output thread sends (see
// tcp_output.h); what the socket does not take at once goes first when it
// can take more. A peer that lets the unsent output grow past its bound, a
// send error, and a received frame that can never fit the reassembly
// buffer all make the connection broken: every later receivePackets
// reports -1.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/log_gate.h"
#include "core/platform/concurrent_queue.h"
#include "core/platform/net.h"
#include "core/tcp_output.h"
#include "core/udp_packet.h"

// The reassembly buffer of a connected socket: the received stream's
// unconsumed bytes, at most kMaxFill of them. Its memory grows as the
// stream needs it.
class TCPBuffer {
public:
    static constexpr uint32_t kCapacity = 655360;
    static constexpr uint32_t kMaxFill = kCapacity - 1;

    TCPBuffer();

    uint32_t fill() const { return fill_; }
    // How many bytes the buffer can still take.
    uint32_t space() const { return kMaxFill - fill_; }
    // Appends the bytes; false, and nothing appended, when they do not fit.
    bool append(const uint8_t* data, uint32_t count);
    // Takes the first complete frame off the buffer and returns its payload;
    // nothing when no frame is complete. Frames with an empty payload are
    // removed on the way and never returned.
    std::optional<std::vector<uint8_t>> popFrame();
    // The whole size (lengths and payload) of the frame at the front when
    // its header is complete and the frame is larger than limit bytes; 0
    // otherwise.
    uint64_t oversizedFrame(uint64_t limit = kMaxFill) const;
    void clear() { fill_ = 0; }

private:
    // The front frame's header and payload sizes; false while the header
    // is incomplete.
    bool frontFrame(uint32_t& headerSize, uint64_t& payloadSize) const;

    std::vector<uint8_t> data_;
    uint32_t fill_ = 0;
};

class TCPSocket {
public:
    using Listener = std::function<void(const UDPMessage&)>;

    // The most bytes one read takes from the socket.
    static constexpr int kReadSize = 2048;
    // Output a peer may leave unread before the connection counts as broken;
    // several times the largest frame a receiver can take.
    static constexpr std::size_t kMaxPendingOutput = 4 * 1024 * 1024;
    // The lobby hello's two check bytes are the port modulo these numbers.
    static constexpr uint16_t kLobbyHelloCheckModulus1 = 251;
    static constexpr uint16_t kLobbyHelloCheckModulus2 = 241;
    static constexpr int kLobbyHelloSize = 256;
    // Connects the listener's queue holds before the accept thread takes
    // them; a burst of clients never has to wait for a SYN retry (the
    // system clamps it to its own maximum).
    static constexpr int kListenBacklog = 4096;

    // An accepted socket as the accept thread queued it.
    struct Accepted {
        SocketHandle handle = net::kInvalidSocket;
        SocketAddress peer{};  // all zero when the system did not give one
        // Made non-blocking and given the buffer sizes asked for with
        // setUpAcceptedSockets.
        bool ready = false;
        bool watched = false;  // in the input watch already
    };

    TCPSocket();
    ~TCPSocket();
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;

    // Makes this socket a listener on the port (0: any free port) and starts
    // the accept thread; false, with no thread, when bind or listen fails.
    bool listen(uint16_t port);
    // The next accepted handle, without blocking; false when none waits.
    bool popAccepted(SocketHandle& handle);
    // The same with the address the connection came from (all zero when the
    // system did not give one) and what the accept thread made ready of the
    // socket; to be adopted with setSocket(const Accepted&).
    bool popAccepted(Accepted& accepted);
    // Has the accept thread make every socket it accepts non-blocking, with
    // send and receive buffers of bufferBytes, and put it in the input
    // watch before it queues it. Before listen().
    void setUpAcceptedSockets(int32_t bufferBytes) { acceptedBufferBytes_ = bufferBytes; }
    // The most handles the accept queue holds before the accept thread
    // waits for the owner to take some; at least 1.
    void setAcceptQueueBound(std::size_t handles);

    // Creates a stream socket and connects it, blocking; true on success.
    bool connectTo(const SocketAddress& address);
    // The same, giving up after timeoutMs.
    bool connectTo(const SocketAddress& address, int timeoutMs);
    // Adopts an accepted handle as the connected socket (its peer's address
    // asked of the system when needed).
    void setSocket(SocketHandle handle);
    // The same for a socket the accept thread queued, with the address the
    // accept gave, as far as it made it ready: a socket in the input watch
    // already is not added again.
    void setSocket(const Accepted& accepted);
    void setBlocking(bool blocking);
    bool setReceiveBufferSize(int32_t bytes);
    bool setSendBufferSize(int32_t bytes);
    void addListener(Listener listener);
    // The largest frame (lengths and payload) the connection takes; the
    // receive buffer never holds more than that of a frame that is not
    // complete, and a frame declared larger breaks the connection. The
    // reassembly buffer's own bound when never set.
    void setFrameLimit(uint32_t bytes);
    // The gate that the socket's own lines pass (its error, its first
    // frames' sizes: the owner's budget for a peer that was never
    // admitted); nullptr: none. It must outlive the socket's reads.
    void setErrorLineGate(LogGate* gate) { errorLineGate_ = gate; }

    // At most maxReads reads, dispatching every complete frame; the number
    // of reads made, or -1 when the connection is broken (an orderly close
    // by the peer is not an error).
    int receivePackets(int maxReads);
    // Hands one whole frame to the output thread. count on success, -1 when
    // the connection is broken.
    int send(const uint8_t* data, int count);
    // The same for a payload that still needs its frame header.
    int sendFrame(const uint8_t* payload, uint32_t size);
    // The same for a whole frame that other sockets send too; its bytes are
    // not copied.
    int sendShared(const SharedBytes& frame);
    // The 256 unframed bytes that open the lobby link: the port, its two
    // check bytes, zeros. Returns 0.
    int sendLobbyHello(uint16_t port);

    // The calling thread's last socket error as a Winsock number; 10035
    // means the operation would block.
    int getLastError() const;
    // The connected peer's IPv4 address, all zero when not connected;
    // asked of the system once per connection.
    SocketAddress getPeerAddress() const;
    // The local port of the listener, or of the connected socket.
    uint16_t localPort() const;
    // Whether a read found the stream closed by the peer (a 0-byte read).
    bool peerClosed() const { return peerClosed_; }
    // Output handed over and not yet taken by the socket.
    std::size_t pendingOutputBytes() const { return outbox_ ? outbox_->unsent() : 0; }
    // Counts every byte handed over by this socket's owner, so that the owner
    // can tell whether what it handed over up to a mark has been taken: the
    // mark after a send is outputMark(), and takenUpTo(mark) holds once the
    // socket took every byte up to it.
    uint64_t outputMark() const { return handedOver_; }
    bool takenUpTo(uint64_t mark) const { return pendingOutputBytes() <= handedOver_ - std::min(mark, handedOver_); }
    // Whether at most bytes of output wait. The count that the output thread
    // keeps (a cache line of its core) is read only when what was handed
    // over since the socket was last seen to take its output is more.
    bool pendingOutputAtMost(std::size_t bytes) const;
    // Whether receivePackets has something to do: input, a close or an error
    // waiting (inputWaiting, from pollInput), or a broken connection (also
    // one that the output thread found) to report.
    bool needsReceive(bool inputWaiting) const {
        return inputWaiting || broken_ || (outbox_ && outbox_->failed());
    }
    // The connected handle and whether it is in the input watch, for a caller
    // that asks the watch for many sockets at once.
    SocketHandle handle() const { return socket_; }
    bool inputWatched() const { return inputWatched_; }
    // Asks the system in one call which of the connected sockets have input,
    // a close or an error waiting; flags in the sockets' order.
    static void pollInput(const std::vector<const TCPSocket*>& sockets, std::vector<uint8_t>& waiting);

    // The process-wide counters of every TCP socket since the last call;
    // the counters restart from 0.
    static void takeTrafficStats(int32_t& bytesSent, int32_t& bytesReceived, int32_t& framesSent,
                                 int32_t& framesReceived);

private:
    void acceptLoop();
    // Makes the handle the connected socket, with a fresh outbox and state;
    // watched: the handle is in the input watch already.
    void adopt(SocketHandle handle, bool watched = false);
    // Hands bytes to the outbox after the output waiting there; false when
    // the connection is broken.
    bool sendOrKeep(const uint8_t* head, std::size_t headCount, const uint8_t* data, std::size_t count);
    // Whether count more bytes may go to the outbox; marks the connection
    // broken when not.
    bool mayAppend(std::size_t count);
    // Takes on a send error that the output thread found.
    void checkOutbox();
    void markBroken(int error);
    void closeConnected();
    void dispatch(const std::vector<uint8_t>& payload);

    // Filled by the accept thread, emptied by the owner.
    platform::ConcurrentQueue<Accepted> accepted_;
    int32_t acceptedBufferBytes_ = 0;  // 0: accepted sockets are queued as they come
    std::atomic<std::size_t> acceptQueueBound_{SIZE_MAX};
    std::vector<Listener> listeners_;
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    SocketHandle socket_ = net::kInvalidSocket;
    SocketHandle listenSocket_ = net::kInvalidSocket;
    bool isListener_ = false;
    TCPBuffer buffer_;
    uint32_t frameLimit_ = TCPBuffer::kMaxFill;
    mutable SocketAddress peerAddress_{};  // once known
    uint32_t fillHighWater_ = 0;
    int32_t largestFrame_ = 0;

    std::shared_ptr<TcpOutbox> outbox_;  // while a connected socket is open
    bool inputWatched_ = false;          // in the input watch (pollInput)
    bool broken_ = false;
    bool peerClosed_ = false;
    bool brokenReported_ = false;
    LogGate* errorLineGate_ = nullptr;
    int brokenError_ = 0;
    uint64_t handedOver_ = 0;  // bytes appended to the outbox, ever
    // Of those, the ones the socket had taken when mayAppend or
    // pendingOutputAtMost last read what waits (fewer when a new outbox was
    // adopted since).
    mutable uint64_t takenSeen_ = 0;
};
