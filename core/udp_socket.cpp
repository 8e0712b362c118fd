#include <algorithm>
#include "core/udp_socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/console.h"
#include "core/log.h"
#include "core/text.h"
#include "core/platform/thread_name.h"

namespace {

// Atomic, since a datagram may be sent from a thread other than the tick.
std::atomic<int32_t> udpBytesSent{0};
std::atomic<int32_t> udpBytesReceived{0};
std::atomic<int32_t> udpDatagramsSent{0};
std::atomic<int32_t> udpDatagramsReceived{0};

}  // namespace

void initNetworking() {
    if (!net::startup()) printConsole("ERROR: WSAStartup failed\n");
}

void shutdownNetworking() { net::cleanup(); }

SocketAddress makeSocketAddress(const std::wstring& address, uint16_t port) {
    SocketAddress out;
    if (!net::parseIPv4(toNarrow(address), out.address)) out.address = 0xFFFFFFFFu;
    const uint8_t portBytes[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    std::memcpy(&out.port, portBytes, sizeof out.port);
    return out;
}

bool setSocketNonBlocking(SocketHandle socket, bool nonBlocking) { return net::setNonBlocking(socket, nonBlocking); }
bool setSocketBroadcast(SocketHandle socket) { return net::setBroadcast(socket); }
bool setSocketReuseAddress(SocketHandle socket) { return net::setReuseAddress(socket); }

// The queued datagrams of a socket: the owner fills one batch and hands it
// over at flushQueued; the sender thread takes what was handed over and
// sends it, many datagrams to a system call. The batches keep their memory, so a running relay allocates
// nothing per datagram.
class UDPSocket::Sender {
public:
    explicit Sender(SocketHandle socket) : socket_(socket), thread_([this] { run(); }) {}

    ~Sender() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void add(const uint8_t* data, int count, const SocketAddress& to) {
        uint8_t* at = room(count, to);
        if (count > 0) std::memcpy(at, data, static_cast<size_t>(count));
    }

    uint8_t* room(int count, const SocketAddress& to) {
        const size_t at = filling_.used;
        filling_.items.push_back({static_cast<uint32_t>(at), count, to});
        return filling_.take(static_cast<size_t>(count));
    }

    void flush() {
        if (filling_.items.empty()) return;
        {
            std::lock_guard lock(mutex_);
            if (handed_.items.empty())
                std::swap(handed_, filling_);
            else
                handed_.append(filling_);
        }
        filling_.clear();
        wake_.notify_one();
    }

private:
    struct Batch {
        struct Item {
            uint32_t offset;
            int32_t size;
            SocketAddress to;
        };
        // The first `used` bytes are the batch's; the storage past them is
        // kept (never cleared, never filled in advance) for the next ones.
        std::vector<uint8_t> bytes;
        size_t used = 0;
        std::vector<Item> items;

        uint8_t* take(size_t count) {
            if (bytes.size() < used + count) bytes.resize(std::max(used + count, bytes.size() * 2));
            uint8_t* at = bytes.data() + used;
            used += count;
            return at;
        }
        void clear() {
            used = 0;
            items.clear();
        }
        void append(const Batch& more) {
            const uint32_t base = static_cast<uint32_t>(used);
            for (Item item : more.items) {
                item.offset += base;
                items.push_back(item);
            }
            if (more.used > 0) std::memcpy(take(more.used), more.bytes.data(), more.used);
        }
    };

    void run() {
        platform::nameThisThread("udp output");
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !handed_.items.empty(); });
            if (handed_.items.empty()) return;  // stopping, and everything sent
            std::swap(handed_, sending_);
            lock.unlock();
            datagrams_.clear();
            for (const Batch::Item& item : sending_.items)
                datagrams_.push_back({sending_.bytes.data() + item.offset, item.size, item.to});
            net::sendToMany(socket_, datagrams_.data(), static_cast<int>(datagrams_.size()));
            sending_.clear();
            lock.lock();
        }
    }

    SocketHandle socket_;
    Batch filling_;  // the owner's
    Batch handed_;   // under mutex_
    Batch sending_;  // the thread's
    std::vector<net::OutgoingDatagram> datagrams_;  // the thread's
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

UDPSocket::UDPSocket() : socket_(net::openUdp()) {}

UDPSocket::~UDPSocket() { close(); }

void UDPSocket::stopSender() {
    flushQueued();
    sender_.reset();
}

void UDPSocket::close() {
    stopSender();
    if (socket_ != net::kInvalidSocket) {
        net::shutdownBoth(socket_);
        net::closeSocket(socket_);
        socket_ = net::kInvalidSocket;
    }
    listeners_.clear();
}

void UDPSocket::addListener(Listener listener) { listeners_.push_back(std::move(listener)); }

void UDPSocket::setBlocking(bool blocking) { setSocketNonBlocking(socket_, !blocking); }

void UDPSocket::enableBroadcast() {
    if (!setSocketBroadcast(socket_)) logError(L"Couldn't setup UDP broadcasting socket (SO_BROADCAST failed)");
}

void UDPSocket::enableReuseAddress() {
    if (!setSocketReuseAddress(socket_)) logError(L"Couldn't setup UDP broadcasting socket (SO_REUSEADDR failed)");
}

bool UDPSocket::setReceiveBufferSize(int32_t bytes) {
    if (net::setReceiveBufferSize(socket_, bytes) == 0) return true;
    logError(L"ERROR: Setting RECEIVE buffer on UDP socket to %d failed\n", bytes);
    return false;
}

bool UDPSocket::setSendBufferSize(int32_t bytes) {
    if (net::setSendBufferSize(socket_, bytes) == 0) return true;
    logError(L"ERROR: Setting SEND buffer on UDP socket to %d failed\n", bytes);
    return false;
}

int32_t UDPSocket::growReceiveBuffer(int32_t bytes) { return net::growReceiveBuffer(socket_, bytes); }

int UDPSocket::bindToPort(uint16_t port) {
    const int result = net::bindAnyAddress(socket_, port);
    if (result != 0) logError(L"UDPSocket::bindToPort failed for port %d (%d)", static_cast<int>(port), result);
    return result;
}

uint16_t UDPSocket::localPort() const { return net::localPort(socket_); }

int UDPSocket::receiveBatch(net::IncomingDatagram* datagrams, int asked) {
    if (receiveArea_.empty()) receiveArea_.resize(static_cast<size_t>(kReceiveBatch) * kMaxDatagram);
    for (int i = 0; i < asked; ++i)
        datagrams[i] = {receiveArea_.data() + static_cast<size_t>(i) * kMaxDatagram, kMaxDatagram, 0, false, {}};
    return net::receiveMany(socket_, datagrams, asked);
}

int UDPSocket::receivePackets(int maxCount) {
    net::IncomingDatagram datagrams[kReceiveBatch];
    int dispatched = 0;
    int discarded = 0;
    int receivedBytes = 0;
    while (dispatched < maxCount && discarded < maxCount) {
        // Never more than either count still allows, so neither is passed.
        const int asked = std::min({kReceiveBatch, maxCount - dispatched, maxCount - discarded});
        const int received = receiveBatch(datagrams, asked);
        if (received <= 0) break;
        for (int i = 0; i < received; ++i) {
            const net::IncomingDatagram& datagram = datagrams[i];
            if (datagram.cut) {
                // Cut by the receive: discarded whole, and the next datagram
                // is read, so that an oversized datagram cannot hold back the
                // real traffic behind it. At most maxCount are discarded per
                // call, so a flood of them cannot hold the caller either.
                net::setLastError(net::wsa::MessageSize);
                ++discarded;
                continue;
            }
            const UDPMessage message{datagram.data, datagram.size, datagram.from, true};
            for (const auto& listener : listeners_) listener(message);
            receivedBytes += datagram.size + kHeaderBytes;
            ++dispatched;
        }
        if (received < asked) break;  // nothing more waits
    }
    countReceived(dispatched, receivedBytes);
    return dispatched;
}

UDPSocket::DrainCounts UDPSocket::drainPackets(int maxCount, const std::function<bool(const SocketAddress&)>& admit,
                                               const std::function<bool()>& keepGoing) {
    net::IncomingDatagram datagrams[kReceiveBatch];
    DrainCounts counts;
    int read = 0;
    while (read < maxCount && keepGoing()) {
        const int asked = std::min(kReceiveBatch, maxCount - read);
        const int received = receiveBatch(datagrams, asked);
        if (received <= 0) {
            counts.empty = true;
            break;
        }
        read += received;
        // Counted as received whatever becomes of them: the traffic
        // statistics tell what reached the socket.
        int receivedBytes = 0;
        for (int i = 0; i < received; ++i) receivedBytes += datagrams[i].size + kHeaderBytes;
        countReceived(received, receivedBytes);
        for (int i = 0; i < received; ++i) {
            const net::IncomingDatagram& datagram = datagrams[i];
            if (datagram.cut || !admit(datagram.from)) {
                ++counts.discarded;
                continue;
            }
            const UDPMessage message{datagram.data, datagram.size, datagram.from, true};
            for (const auto& listener : listeners_) listener(message);
            ++counts.dispatched;
        }
        if (received < asked) {
            counts.empty = true;
            break;
        }
    }
    return counts;
}

int UDPSocket::sendTo(const uint8_t* data, int count, const SocketAddress& to) {
    udpDatagramsSent.fetch_add(1, std::memory_order_relaxed);
    udpBytesSent.fetch_add(count + kHeaderBytes, std::memory_order_relaxed);
    return net::sendTo(socket_, data, count, to);
}

void UDPSocket::queueTo(const uint8_t* data, int count, const SocketAddress& to) {
    // Counted like sendTo, whether or not the send will succeed.
    ++queuedDatagrams_;
    queuedBytes_ += count + kHeaderBytes;
    if (count < 0 || socket_ == net::kInvalidSocket) return;
    if (!sender_) sender_ = std::make_unique<Sender>(socket_);
    sender_->add(data, count, to);
}

uint8_t* UDPSocket::queueRoom(int count, const SocketAddress& to) {
    ++queuedDatagrams_;
    queuedBytes_ += count + kHeaderBytes;
    if (count < 0 || socket_ == net::kInvalidSocket) return nullptr;
    if (!sender_) sender_ = std::make_unique<Sender>(socket_);
    return sender_->room(count, to);
}

void UDPSocket::flushQueued() {
    // Counted here, once for all the datagrams queued since the last flush:
    // a locked add for each, right after its bytes were written, waits for
    // those writes to be done, and the relay queues hundreds a step.
    if (queuedDatagrams_ != 0) {
        udpDatagramsSent.fetch_add(queuedDatagrams_, std::memory_order_relaxed);
        udpBytesSent.fetch_add(queuedBytes_, std::memory_order_relaxed);
        queuedDatagrams_ = 0;
        queuedBytes_ = 0;
    }
    if (sender_) sender_->flush();
}

void UDPSocket::countReceived(int datagrams, int bytes) {
    if (datagrams == 0) return;
    udpDatagramsReceived.fetch_add(datagrams, std::memory_order_relaxed);
    udpBytesReceived.fetch_add(bytes, std::memory_order_relaxed);
}

void UDPSocket::takeTrafficStats(int32_t& bytesSent, int32_t& bytesReceived, int32_t& datagramsSent,
                                 int32_t& datagramsReceived) {
    bytesSent = udpBytesSent.exchange(0);
    bytesReceived = udpBytesReceived.exchange(0);
    datagramsSent = udpDatagramsSent.exchange(0);
    datagramsReceived = udpDatagramsReceived.exchange(0);
}
