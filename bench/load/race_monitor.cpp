/*
 * Runs the soak's monitor connection in two stages. start connects with a blocking connect,
 * switches the socket to non-blocking, sends the token handshake and reads the acceptance itself,
 * then sends one register request and hands all further reading to a thread running follow.
 * readFrame serves both stages: it cuts whole length-prefixed frames off the front of stream_ and
 * refills stream_ from the socket when events_ reports it ready. follow passes each frame to
 * onMessage, which updates stats_ under mutex_. start polls stats() until the registered flag
 * turns true, and that flag is the handoff between the two threads.
 */
#include "bench/load/race_monitor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "bvl_server_protocol.pb.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/loopback.h"

namespace load {

namespace {

// The game handshake's acceptance, the monitor's one request and the types
// of the messages to a monitor.
constexpr uint8_t kAccepted = 11;
// The type byte of the outgoing request; it has the same value as kRegistrationResult, which is
// read only from incoming frames.
constexpr uint8_t kRegisterForUpdates = 1;
constexpr uint8_t kRegistrationResult = 1, kSessionState = 3, kCarEntry = 4, kConnectionEntry = 5,
                  kRealtimeUpdate = 6, kLeaderboardUpdate = 7;

// Parses everything after the leading type byte; follow drops empty frames before onMessage, so
// size() - 1 does not wrap here.
template <class Message>
bool parseBehindType(const std::string& payload, Message& out) {
    return out.ParseFromArray(payload.data() + 1, static_cast<int>(payload.size() - 1));
}

}  // namespace

RaceMonitor::RaceMonitor(uint16_t tcpPort, std::string token, int realtimeIntervalMs)
    : tcpPort_(tcpPort), token_(std::move(token)), interval_(realtimeIntervalMs) {}

// stop joins the reader before the socket is closed, so follow cannot read a closed handle.
RaceMonitor::~RaceMonitor() {
    stop();
    if (socket_ != net::kInvalidSocket) net::closeSocket(socket_);
}

// Alternates parsing and refilling. With stream_ holding 05 00 and three payload bytes, the length
// is 5, so it waits for two more bytes. It returns false on timeout, on stopping_, or when the
// server closes; only the close also sets stats_.closedByServer.
bool RaceMonitor::readFrame(std::string& payload, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<uint64_t> ready;
    for (;;) {
        // A whole frame in what came: a 16-bit length, or 0xFFFF and a
        // 32-bit one, then the payload.
        if (stream_.size() >= 2) {
            // Little-endian 16-bit length: bytes 0x34 0x12 give 0x1234.
            size_t length = static_cast<uint8_t>(stream_[0]) | (static_cast<uint8_t>(stream_[1]) << 8);
            size_t header = 2;
            bool whole = true;
            if (length == 0xFFFF) {
                whole = stream_.size() >= 6;
                if (whole) {
                    uint32_t longLength;
                    // memcpy reads the 32-bit length without an unaligned load.
                    std::memcpy(&longLength, stream_.data() + 2, 4);
                    length = longLength;
                    header = 6;
                }
            }
            if (whole && stream_.size() >= header + length) {
                // Copies just the payload and erases header and payload, leaving any following
                // frame at the front for the next call.
                payload.assign(stream_, header, length);
                stream_.erase(0, header + length);
                return true;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end || stopping_) return false;
        // Waits at most the time left before the deadline; the ready list is not inspected because
        // the monitor has one socket.
        events_.wait(std::chrono::duration_cast<std::chrono::microseconds>(end - now).count(), ready);
        char buffer[65536];
        // Drains the non-blocking socket until WouldBlock, so every arrived byte is buffered
        // before parsing again.
        for (;;) {
            const int n = net::recv(socket_, buffer, sizeof buffer);
            if (n > 0) {
                stream_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // Zero from recv is an orderly close; any error except WouldBlock is treated the same
            // way.
            if (n == 0 || net::lastError() != net::wsa::WouldBlock) {
                std::lock_guard lock(mutex_);
                stats_.closedByServer = true;
                return false;
            }
            break;
        }
    }
}

bool RaceMonitor::start() {
    socket_ = net::openTcp();
    // connect runs before setNonBlocking, so it blocks until the connection is made.
    if (socket_ == net::kInvalidSocket || net::connect(socket_, loopback(tcpPort_)) != 0) return false;
    net::setNonBlocking(socket_, true);
    events_.add(socket_, 0);
    gamewire::HandshakeRequest handshake;
    // Widens the token byte by byte into the wide password field.
    handshake.password = std::wstring(token_.begin(), token_.end());
    const gamewire::Bytes hello = gamewire::frame(gamewire::handshakeRequest(handshake));
    net::send(socket_, hello.data(), static_cast<int>(hello.size()));
    std::string payload;
    // No thread exists yet, so the acceptance is read here; a reply that is empty or not type 11
    // counts as refusal.
    if (!readFrame(payload, 10000) || payload.empty() || static_cast<uint8_t>(payload[0]) != kAccepted) return false;

    ServerMonitorConnectionRequest request;
    request.set_displayname("soak monitor");
    request.set_realtimecarupdateinterval(interval_);
    request.set_sendselfcontainingleaderboards(true);
    request.set_sendextendedleaderboards(true);
    const std::string body = request.SerializeAsString();
    // A monitor request is its type byte followed by the serialized message, then framed like any
    // game frame.
    std::string frame(1, static_cast<char>(kRegisterForUpdates));
    frame += body;
    const gamewire::Bytes framed = gamewire::frame(gamewire::Bytes(frame.begin(), frame.end()));
    net::send(socket_, framed.data(), static_cast<int>(framed.size()));
    // From here on, only follow reads the socket; start only polls stats().
    thread_ = std::thread([this] { follow(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (stats().registered) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The reader thread keeps running after this false until stop or the destructor joins it.
    return false;
}

void RaceMonitor::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

MonitorStats RaceMonitor::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

// Reads of 200 ms let the loop notice stopping_ quickly; a server close ends it, and a plain
// timeout retries.
void RaceMonitor::follow() {
    std::string payload;
    while (!stopping_) {
        if (!readFrame(payload, 200)) {
            if (stats().closedByServer) return;
            continue;
        }
        if (!payload.empty()) onMessage(payload);
    }
}

void RaceMonitor::onMessage(const std::string& payload) {
    const uint8_t type = static_cast<uint8_t>(payload[0]);
    std::lock_guard lock(mutex_);
    ++stats_.messages;
    switch (type) {
        case kRegistrationResult: {
            ServerMonitorHandshakeResult result;
            if (!parseBehindType(payload, result)) ++stats_.unparsed;
            // Assigned from result whether or not parsing succeeded.
            stats_.registered = result.success();
            return;
        }
        case kSessionState: ++stats_.sessionStates; return;
        case kCarEntry: ++stats_.carEntries; return;
        case kConnectionEntry: ++stats_.connectionEntries; return;
        case kRealtimeUpdate: {
            ServerMonitorRealtimeUpdate update;
            ++stats_.realtimeUpdates;
            if (!parseBehindType(payload, update)) {
                ++stats_.unparsed;
                return;
            }
            stats_.realtimeCars = update.cars_size();
            return;
        }
        case kLeaderboardUpdate: {
            ServerMonitorLeaderboard board;
            ++stats_.leaderboards;
            // Byte sizes include the type byte.
            stats_.leaderboardBytes = payload.size();
            stats_.largestLeaderboard = std::max(stats_.largestLeaderboard, payload.size());
            if (!parseBehindType(payload, board)) {
                ++stats_.unparsed;
                return;
            }
            stats_.leaderboardEntries = board.entries_size();
            // Keeps the highest lap count of this board only; an empty board gives 0.
            int64_t most = 0;
            for (const ServerMonitorLeaderboardEntry& entry : board.entries())
                most = std::max<int64_t>(most, entry.lapcount());
            stats_.largestLapCount = most;
            return;
        }
        default: return;
    }
}

}  // namespace load
