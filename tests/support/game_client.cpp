/*
 * Drives the server's game ports from loopback with nonblocking sockets and polling. Sends go
 * straight out. pump pulls what has arrived: it drains TCP bytes into stream_, cuts whole frames
 * with splitFrames, then drains the UDP socket, appending each message to received_ with a
 * matching handedOut_ flag. collect, waitFor and waitForServerClose each loop over pump with 5 ms
 * sleeps until their condition or deadline is met. serverClosed_ latches once a TCP read reports
 * end of stream or an error other than would-block.
 */
#include "tests/support/game_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <cstring>
#include <thread>

#include "tests/support/loopback.h"

using Clock = std::chrono::steady_clock;

ScriptedGameClient::ScriptedGameClient(uint16_t serverTcpPort, uint16_t serverUdpPort, uint32_t sourceHostAddress)
    : serverTcpPort_(serverTcpPort), serverUdpPort_(serverUdpPort), source_(sourceHostAddress) {
    udp_ = net::openUdp();
    if (udp_ != net::kInvalidSocket) {
        // A nonzero source is bound on the UDP socket too, so the server sees datagrams from the
        // same host as the TCP connection.
        if (source_ != 0)
            bindLoopbackSource(udp_, source_);
        else
            net::bindAnyAddress(udp_, 0);
        net::setNonBlocking(udp_, true);
    }
}

ScriptedGameClient::~ScriptedGameClient() {
    if (tcp_ != net::kInvalidSocket) net::closeSocket(tcp_);
    if (udp_ != net::kInvalidSocket) net::closeSocket(udp_);
}

bool ScriptedGameClient::connect() {
    tcp_ = net::openTcp();
    if (tcp_ == net::kInvalidSocket) return false;
    // The source is bound before connecting, since a socket's local address cannot change once it
    // is connected.
    if (source_ != 0 && bindLoopbackSource(tcp_, source_) != 0) return false;
    if (net::connect(tcp_, loopback(serverTcpPort_)) != 0) return false;
    net::setNoDelay(tcp_);
    return net::setNonBlocking(tcp_, true);
}

bool ScriptedGameClient::connectFrom(const char* localAddress) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, localAddress, &local.sin_addr) != 1) return false;
    // The constructor's UDP socket is replaced so that datagrams leave from the same address as
    // the TCP connection.
    if (udp_ != net::kInvalidSocket) net::closeSocket(udp_);
    udp_ = net::openUdp();
    if (udp_ == net::kInvalidSocket ||
        ::bind(static_cast<int>(udp_), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return false;
    net::setNonBlocking(udp_, true);
    tcp_ = net::openTcp();
    if (tcp_ == net::kInvalidSocket ||
        ::bind(static_cast<int>(tcp_), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return false;
    if (net::connect(tcp_, loopback(serverTcpPort_)) != 0) return false;
    net::setNoDelay(tcp_);
    return net::setNonBlocking(tcp_, true);
}

bool ScriptedGameClient::sendRaw(const gamewire::Bytes& bytes) {
    std::size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // A nonblocking send can take part of the bytes or none. The loop resends the rest, sleeping 1
    // ms on would-block, gives up after 5 seconds, and returns false if any byte is left.
    while (sent < bytes.size() && Clock::now() < deadline) {
        const int n = net::send(tcp_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (net::lastError() == net::wsa::WouldBlock) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            return false;
        }
    }
    return sent == bytes.size();
}

bool ScriptedGameClient::sendFrame(const gamewire::Bytes& payload) { return sendRaw(gamewire::frame(payload)); }

bool ScriptedGameClient::sendDatagram(const gamewire::Bytes& datagram) {
    return net::sendTo(udp_, datagram.data(), static_cast<int>(datagram.size()), loopback(serverUdpPort_)) ==
           static_cast<int>(datagram.size());
}

bool ScriptedGameClient::sendHandshake(const gamewire::HandshakeRequest& request) {
    return sendFrame(gamewire::handshakeRequest(request));
}

bool ScriptedGameClient::associate(uint16_t connectionId) { return sendDatagram(gamewire::udpAssociate(connectionId)); }

void ScriptedGameClient::closeTcp() {
    if (tcp_ == net::kInvalidSocket) return;
    net::closeSocket(tcp_);
    tcp_ = net::kInvalidSocket;
}

void ScriptedGameClient::closeTcpSending() {
    if (tcp_ != net::kInvalidSocket) ::shutdown(static_cast<int>(tcp_), SHUT_WR);
}

uint16_t ScriptedGameClient::udpPort() const { return net::localPort(udp_); }

void ScriptedGameClient::pump() {
    pumpAtMost(std::numeric_limits<std::size_t>::max());
    uint8_t buffer[4096];
    if (udp_ != net::kInvalidSocket) {
        for (;;) {
            SocketAddress from{};
            const int n = receiveDatagram(udp_, buffer, sizeof buffer, from);
            if (n < 0) break;
            // Each datagram is one whole message with overUdp set; no framing applies.
            received_.push_back({true, gamewire::Bytes(buffer, buffer + std::min<int>(n, sizeof buffer))});
            handedOut_.push_back(false);
        }
    }
}

std::size_t ScriptedGameClient::pumpAtMost(std::size_t count) {
    uint8_t buffer[4096];
    std::size_t taken = 0;
    // Reads stop at count bytes in total, so pumpAtMost(1) takes one byte per call and a frame
    // builds up over several calls; each recv is also limited to the 4096-byte buffer.
    while (tcp_ != net::kInvalidSocket && !serverClosed_ && taken < count) {
        const int n = net::recv(tcp_, buffer, static_cast<int>(std::min(count - taken, sizeof buffer)));
        if (n > 0) {
            stream_.insert(stream_.end(), buffer, buffer + n);
            taken += static_cast<std::size_t>(n);
            continue;
        }
        // A read of 0 bytes means the server closed the connection, and any error other than
        // would-block is treated the same way. No further reads happen after either.
        if (n == 0 || net::lastError() != net::wsa::WouldBlock) serverClosed_ = true;
        break;
    }
    splitFrames();
    return taken;
}

void ScriptedGameClient::splitFrames() {
    for (;;) {
        if (stream_.size() < 2) return;
        // The length is little-endian, and 0xFFFF means a 32-bit length follows. Bytes 05 00
        // followed by five payload bytes give a 2-byte header and a 5-byte message; with fewer
        // than 7 bytes buffered, the loop returns and waits for more.
        uint64_t length = stream_[0] | (stream_[1] << 8);
        std::size_t header = 2;
        if (length == 0xFFFF) {
            if (stream_.size() < 6) return;
            uint32_t longLength;
            std::memcpy(&longLength, stream_.data() + 2, 4);
            length = longLength;
            header = 6;
        }
        if (stream_.size() < header + length) return;
        received_.push_back({false, gamewire::Bytes(stream_.begin() + header, stream_.begin() + header + length)});
        handedOut_.push_back(false);
        stream_.erase(stream_.begin(), stream_.begin() + header + length);
    }
}

// Always waits out the whole timeout and pumps at least once, so it also catches messages that
// arrive late.
const std::vector<ScriptedGameClient::Message>& ScriptedGameClient::collect(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    do {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return received_;
}

std::optional<ScriptedGameClient::Message> ScriptedGameClient::waitFor(uint8_t id, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pump();
        // The scan starts at the oldest message each time, so repeated waits for one id return its
        // messages in arrival order, each only once.
        for (std::size_t i = 0; i < received_.size(); ++i) {
            if (handedOut_[i] || received_[i].id() != id) continue;
            handedOut_[i] = true;
            return received_[i];
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ScriptedGameClient::waitForServerClose(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pump();
        if (serverClosed_) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
