#include "core/tcp_socket.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "core/console.h"
#include "core/log.h"
#include "core/udp_socket.h"
#include "core/platform/thread_name.h"
#include "core/platform/thread_priority.h"

namespace {

std::atomic<int32_t> tcpBytesReceived{0};
std::atomic<int32_t> tcpFramesReceived{0};

// Every read lands here and is appended to its socket's buffer at once: one
// area per thread instead of one in every socket, so that a socket that
// never sends anything costs little more than its bookkeeping.
thread_local uint8_t receiveArea[TCPSocket::kReadSize];


constexpr uint16_t kLongFormMark = 0xFFFF;

// Back-off after a failed accept, so a listener that keeps failing (out of
// handles, say) does not spin.
constexpr int kFirstAcceptBackoffMs = 10;
constexpr int kLastAcceptBackoffMs = 1000;
// How long the accept thread waits before it looks at a full accept queue
// again.
constexpr int kFullQueueWaitMs = 1;

}  // namespace

// ---------------------------------------------------------------- TCPBuffer

TCPBuffer::TCPBuffer() = default;

bool TCPBuffer::append(const uint8_t* data, uint32_t count) {
    if (count > space()) return false;
    // The buffer grows with what a connection actually sends, up to its
    // capacity: most connections never need more than a few kilobytes, and
    // a connection that sends nothing costs nothing.
    if (fill_ + count > data_.size())
        data_.resize(std::min<std::size_t>(kCapacity, std::max<std::size_t>({fill_ + count, 2 * data_.size(), 4096})));
    if (count > 0) std::memcpy(data_.data() + fill_, data, count);
    fill_ += count;
    return true;
}

bool TCPBuffer::frontFrame(uint32_t& headerSize, uint64_t& payloadSize) const {
    if (fill_ < 2) return false;
    const uint16_t shortLength = static_cast<uint16_t>(data_[0] | (data_[1] << 8));
    if (shortLength != kLongFormMark) {
        headerSize = 2;
        payloadSize = shortLength;
        return true;
    }
    if (fill_ < 6) return false;
    headerSize = 6;
    payloadSize = uint64_t{data_[2]} | (uint64_t{data_[3]} << 8) | (uint64_t{data_[4]} << 16) |
                  (uint64_t{data_[5]} << 24);
    return true;
}

std::optional<std::vector<uint8_t>> TCPBuffer::popFrame() {
    for (;;) {
        uint32_t headerSize = 0;
        uint64_t payloadSize = 0;
        if (!frontFrame(headerSize, payloadSize)) return std::nullopt;
        const uint64_t total = headerSize + payloadSize;
        if (fill_ < total) return std::nullopt;
        std::optional<std::vector<uint8_t>> payload;
        if (payloadSize > 0) payload.emplace(data_.begin() + headerSize, data_.begin() + static_cast<std::ptrdiff_t>(total));
        const uint32_t rest = fill_ - static_cast<uint32_t>(total);
        if (rest > 0) std::memmove(data_.data(), data_.data() + total, rest);
        fill_ = rest;
        if (payload) return payload;
    }
}

uint64_t TCPBuffer::oversizedFrame(uint64_t limit) const {
    uint32_t headerSize = 0;
    uint64_t payloadSize = 0;
    if (!frontFrame(headerSize, payloadSize)) return 0;
    const uint64_t total = headerSize + payloadSize;
    return total > std::min<uint64_t>(limit, kMaxFill) ? total : 0;
}

// ---------------------------------------------------------------- TCPSocket

TCPSocket::TCPSocket() = default;

TCPSocket::~TCPSocket() {
    if (isListener_) {
        {
            std::lock_guard lock(stopMutex_);
            stopping_ = true;
        }
        stopSignal_.notify_all();
        // Shutting the listening socket down ends an accept in progress; it
        // is closed only after the thread has left it.
        if (listenSocket_ != net::kInvalidSocket) net::shutdownBoth(listenSocket_);
        if (acceptThread_.joinable()) acceptThread_.join();
        if (listenSocket_ != net::kInvalidSocket) net::closeSocket(listenSocket_);
        for (const Accepted& accepted : accepted_.takeAll()) {
            if (accepted.watched) net::unwatchInput(accepted.handle);
            net::closeSocket(accepted.handle);
        }
    }
    closeConnected();
}

void TCPSocket::closeConnected() {
    if (socket_ == net::kInvalidSocket) return;
    // The outbox hands over what is still waiting, leaves the input watch
    // and closes the handle, on the closer thread.
    closeInTheBackground(std::move(outbox_), inputWatched_);
    inputWatched_ = false;
    outbox_.reset();
    socket_ = net::kInvalidSocket;
}

void TCPSocket::adopt(SocketHandle handle, bool watched) {
    closeConnected();
    buffer_.clear();
    broken_ = false;
    brokenReported_ = false;
    peerClosed_ = false;
    peerAddress_ = {};
    socket_ = handle;
    if (socket_ == net::kInvalidSocket) return;
    outbox_ = std::make_shared<TcpOutbox>(socket_);
    inputWatched_ = watched || net::watchInput(socket_);
}

bool TCPSocket::listen(uint16_t port) {
    isListener_ = true;
    listenSocket_ = net::openTcp();
    // Lets a restarted server bind its port while old connections linger.
    net::setReuseAddress(listenSocket_);
    if (net::bindAnyAddress(listenSocket_, port) != 0) {
        printConsole("ERROR: Could not bind TCP listener socket\n");
        return false;
    }
    if (net::listen(listenSocket_, kListenBacklog) != 0) return false;
    acceptThread_ = std::thread(&TCPSocket::acceptLoop, this);
    return true;
}

void TCPSocket::acceptLoop() {
    platform::nameThisThread("tcp accept");
    // Strangers' connects wake this thread thousands of times a second: it
    // takes them in its turn instead of pushing the step off its core.
    platform::runThisThreadInTheBackground();
    int backoffMs = 0;
    while (!stopping_) {
        if (accepted_.size() >= acceptQueueBound_.load(std::memory_order_relaxed)) {
            // The owner is behind: what connects now waits in the backlog.
            std::unique_lock lock(stopMutex_);
            stopSignal_.wait_for(lock, std::chrono::milliseconds(kFullQueueWaitMs), [this] { return stopping_.load(); });
            continue;
        }
        Accepted accepted;
        const bool setUp = acceptedBufferBytes_ > 0;
        accepted.handle = net::accept(listenSocket_, &accepted.peer, setUp);
        if (accepted.handle == net::kInvalidSocket) {
            // Nothing is queued for a failed accept.
            backoffMs = backoffMs == 0 ? kFirstAcceptBackoffMs : std::min(backoffMs * 2, kLastAcceptBackoffMs);
            std::unique_lock lock(stopMutex_);
            stopSignal_.wait_for(lock, std::chrono::milliseconds(backoffMs), [this] { return stopping_.load(); });
            continue;
        }
        backoffMs = 0;
        if (setUp) {
            // What the owner would do with each socket, done here off its
            // step; a buffer size the system refuses is left for the owner
            // to try again (and report).
            accepted.ready = net::setReceiveBufferSize(accepted.handle, acceptedBufferBytes_) == 0 &&
                             net::setSendBufferSize(accepted.handle, acceptedBufferBytes_) == 0;
            accepted.watched = net::watchInput(accepted.handle);
        }
        // No pause after an accept: the accept blocks while nothing waits,
        // so the thread cannot spin, and a burst of connects is taken as
        // fast as it comes instead of filling the backlog.
        accepted_.push(accepted);
    }
}

bool TCPSocket::popAccepted(SocketHandle& handle) {
    Accepted accepted;
    if (!popAccepted(accepted)) return false;
    // An owner that takes the bare handle adds it to the watch itself.
    if (accepted.watched) net::unwatchInput(accepted.handle);
    handle = accepted.handle;
    return true;
}

bool TCPSocket::popAccepted(Accepted& accepted) { return accepted_.tryPop(accepted); }

void TCPSocket::setAcceptQueueBound(std::size_t handles) {
    acceptQueueBound_.store(std::max<std::size_t>(handles, 1), std::memory_order_relaxed);
}

bool TCPSocket::connectTo(const SocketAddress& address) { return connectTo(address, -1); }

bool TCPSocket::connectTo(const SocketAddress& address, int timeoutMs) {
    adopt(net::openTcp());
    if (!net::setNoDelay(socket_)) printConsole("ERROR: Could not set TCP_NODELAY\n");
    const int result = timeoutMs < 0 ? net::connect(socket_, address) : net::connectWithin(socket_, address, timeoutMs);
    printConsole("TCP connect returns: %d\n", result);
    return result == 0;
}

void TCPSocket::setSocket(SocketHandle handle) { adopt(handle); }

void TCPSocket::setSocket(const Accepted& accepted) {
    adopt(accepted.handle, accepted.watched);
    if (socket_ != net::kInvalidSocket) peerAddress_ = accepted.peer;
}

void TCPSocket::setBlocking(bool blocking) { setSocketNonBlocking(socket_, !blocking); }

bool TCPSocket::setReceiveBufferSize(int32_t bytes) {
    const int result = net::setReceiveBufferSize(socket_, bytes);
    if (result == 0) return true;
    logError(L"ERROR: Setting RECEIVE buffer on TCP socket to %d failed: %d", bytes, result);
    return false;
}

bool TCPSocket::setSendBufferSize(int32_t bytes) {
    const int result = net::setSendBufferSize(socket_, bytes);
    if (result == 0) return true;
    logError(L"ERROR: Setting SEND buffer on TCP socket to %d failed: %d", bytes, result);
    return false;
}

void TCPSocket::addListener(Listener listener) { listeners_.push_back(std::move(listener)); }

void TCPSocket::setFrameLimit(uint32_t bytes) { frameLimit_ = std::min(bytes, TCPBuffer::kMaxFill); }

void TCPSocket::markBroken(int error) {
    if (broken_) return;
    broken_ = true;
    brokenError_ = error;
}

void TCPSocket::checkOutbox() {
    if (outbox_ && outbox_->failed()) markBroken(outbox_->error());
}

bool TCPSocket::mayAppend(std::size_t count) {
    checkOutbox();
    if (broken_) return false;
    if (!outbox_) {
        markBroken(net::wsa::NotSocket);
        return false;
    }
    // What waits is at most what was handed over since the socket was last
    // seen to have taken all but what waited then: the count that the output
    // thread keeps (a cache line of its core) is read only near the limit.
    if (handedOver_ - takenSeen_ + count <= kMaxPendingOutput) return true;
    const std::size_t unsent = outbox_->unsent();
    takenSeen_ = handedOver_ - std::min<uint64_t>(unsent, handedOver_);
    if (unsent + count > kMaxPendingOutput) {
        markBroken(net::wsa::NoBufferSpace);
        return false;
    }
    return true;
}

bool TCPSocket::pendingOutputAtMost(std::size_t bytes) const {
    if (!outbox_ || handedOver_ - takenSeen_ <= bytes) return true;
    const std::size_t unsent = outbox_->unsent();
    takenSeen_ = handedOver_ - std::min<uint64_t>(unsent, handedOver_);
    return unsent <= bytes;
}

bool TCPSocket::sendOrKeep(const uint8_t* head, std::size_t headCount, const uint8_t* data, std::size_t count) {
    if (!mayAppend(headCount + count)) return false;
    if (outbox_->append(head, headCount, data, count)) {
        handedOver_ += headCount + count;
        return true;
    }
    checkOutbox();
    return false;
}

int TCPSocket::send(const uint8_t* data, int count) {
    countSentFrame(count);
    if (count <= 0) return 0;
    return sendOrKeep(nullptr, 0, data, static_cast<std::size_t>(count)) ? count : -1;
}

int TCPSocket::sendShared(const SharedBytes& frame) {
    const int count = static_cast<int>(frame->size());
    countSentFrame(count);
    if (count <= 0) return 0;
    if (!mayAppend(frame->size())) return -1;
    if (outbox_->appendShared(frame)) {
        handedOver_ += frame->size();
        return count;
    }
    checkOutbox();
    return -1;
}

int TCPSocket::sendFrame(const uint8_t* payload, uint32_t size) {
    uint8_t head[6];
    const std::size_t headCount = UDPPacket::writeFrameHeader(size, head);
    const int count = static_cast<int>(headCount + size);
    countSentFrame(count);
    return sendOrKeep(head, headCount, payload, size) ? count : -1;
}

int TCPSocket::sendLobbyHello(uint16_t port) {
    uint8_t hello[kLobbyHelloSize] = {};
    hello[0] = static_cast<uint8_t>(port);
    hello[1] = static_cast<uint8_t>(port >> 8);
    hello[2] = static_cast<uint8_t>(port % kLobbyHelloCheckModulus1);
    hello[3] = static_cast<uint8_t>(port % kLobbyHelloCheckModulus2);
    sendOrKeep(nullptr, 0, hello, sizeof hello);
    return 0;
}

int TCPSocket::getLastError() const { return net::lastError(); }

SocketAddress TCPSocket::getPeerAddress() const {
    if (socket_ == net::kInvalidSocket) return {};
    if (peerAddress_.address == 0) peerAddress_ = net::peerAddress(socket_);
    return peerAddress_;
}

uint16_t TCPSocket::localPort() const {
    const SocketHandle socket = isListener_ ? listenSocket_ : socket_;
    if (socket == net::kInvalidSocket) return 0;
    return net::localPort(socket);
}

void TCPSocket::dispatch(const std::vector<uint8_t>& payload) {
    const int32_t size = static_cast<int32_t>(payload.size());
    tcpBytesReceived.fetch_add(size, std::memory_order_relaxed);
    tcpFramesReceived.fetch_add(1, std::memory_order_relaxed);
    if (size > largestFrame_) {
        std::optional<ScopedLogGate> gate;
        if (errorLineGate_) gate.emplace(*errorLineGate_);
        logMessage(L"New TCP incoming pakSizeMax, %d => %d", largestFrame_, size);
        largestFrame_ = size;
    }
    const UDPMessage message{payload.data(), size, SocketAddress{}, false};
    for (const auto& listener : listeners_) listener(message);
}

void TCPSocket::pollInput(const std::vector<const TCPSocket*>& sockets, std::vector<uint8_t>& waiting) {
    std::vector<SocketHandle> handles;
    handles.reserve(sockets.size());
    bool allWatched = true;
    for (const TCPSocket* socket : sockets) {
        handles.push_back(socket->socket_);
        allWatched = allWatched && socket->inputWatched_;
    }
    waiting.assign(sockets.size(), 1);
    if (allWatched)
        net::pollWatchedReadable(handles.data(), static_cast<int>(handles.size()), waiting.data());
    else
        net::pollReadable(handles.data(), static_cast<int>(handles.size()), waiting.data());
    // A socket without a handle has nothing to poll; its receive reports that.
    for (size_t i = 0; i < sockets.size(); ++i)
        if (sockets[i]->socket_ == net::kInvalidSocket) waiting[i] = 1;
}

int TCPSocket::receivePackets(int maxReads) {
    checkOutbox();
    int reads = 0;
    while (!broken_ && reads < maxReads) {
        // A read never takes more than the buffer can hold, so no received
        // byte is ever dropped; a front frame that fits always completes.
        // Under a frame limit the buffer holds no more than the limit.
        const uint32_t space = std::min(buffer_.space(), frameLimit_ > buffer_.fill() ? frameLimit_ - buffer_.fill() : 0u);
        const int room = static_cast<int>(std::min<uint32_t>(kReadSize, space));
        const int received = room > 0 ? net::recv(socket_, receiveArea, room) : 0;
        const int readError = received < 0 ? net::lastError() : 0;
        if (received == 0 && room > 0) peerClosed_ = true;
        if (received > 0) {
            buffer_.append(receiveArea, static_cast<uint32_t>(received));
            if (buffer_.fill() > fillHighWater_) {
                std::optional<ScopedLogGate> gate;
                if (errorLineGate_) gate.emplace(*errorLineGate_);
                logMessage(L"TCPQueue now: %d", static_cast<int>(buffer_.fill()));
                fillHighWater_ = buffer_.fill();
            }
        }
        int frames = 0;
        while (auto payload = buffer_.popFrame()) {
            ++frames;
            dispatch(*payload);
        }
        if (const uint64_t declared = buffer_.oversizedFrame(frameLimit_); declared > 0) {
            logError(L"ERROR: TCPBuffer out of memory PACKET SIZE:%u  CURSOR:%u\n",
                     static_cast<unsigned>(std::min<uint64_t>(declared, UINT32_MAX)),
                     static_cast<unsigned>(buffer_.fill()));
            markBroken(net::wsa::MessageSize);
            break;
        }
        if (frames == 0 && received < 0 && readError != net::wsa::WouldBlock) {
            markBroken(readError);
            break;
        }
        ++reads;
        if (received <= 0 && frames == 0) break;
    }
    if (broken_) {
        // A broken connection stays broken, as a failed socket does; the
        // error is logged when it is first reported.
        if (!brokenReported_) {
            std::optional<ScopedLogGate> gate;
            if (errorLineGate_) gate.emplace(*errorLineGate_);
            logError(L"TCP socket error detected %d ", brokenError_);
        }
        brokenReported_ = true;
        net::setLastError(brokenError_);
        return -1;
    }
    return reads;
}

void TCPSocket::takeTrafficStats(int32_t& bytesSent, int32_t& bytesReceived, int32_t& framesSent,
                                 int32_t& framesReceived) {
    takeSentFrameCounts(framesSent, bytesSent);
    bytesReceived = tcpBytesReceived.exchange(0);
    framesReceived = tcpFramesReceived.exchange(0);
}
