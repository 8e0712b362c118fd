/*
 * Drives abusive traffic at a local server from a thread of its own, from loopback source hosts
 * kept apart by kind, until stopped. Each pass of the run loop ticks a set of junk TCP connections
 * that send garbage and then idle, a fixed set of drivers that join and either never read
 * (stalled) or join and leave again (storm), and bursts of newcomers that join once and are done.
 * Between ticks it sends junk datagrams to the game and LAN ports at the configured rates. Every
 * outcome lands in shared counters that the caller can read after stop().
 */
#include "bench/load/abuse_mix.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/loopback.h"

namespace load {

namespace {

using Clock = std::chrono::steady_clock;
using gamewire::Bytes;
using gamewire::Writer;
using std::chrono::milliseconds;

constexpr uint8_t kAccepted = 11, kRejected = 12, kDisconnect = 16, kAssociate = 19, kCarUpdate = 30;
constexpr uint8_t kCarInfoRequest = 34, kLanRequest = 191, kLanKindAnswered = 72;

// Both bounds are inclusive, so randomInt(random, 0, 3) gives one of four cases.
int randomInt(std::mt19937& random, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
}

Bytes randomBytes(std::mt19937& random, size_t count) {
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Nothing is sent for an empty buffer, and a short send is not retried, so only what the socket
// takes at once goes out.
void sendAll(net::SocketHandle socket, const Bytes& bytes) {
    if (!bytes.empty()) net::send(socket, bytes.data(), static_cast<int>(bytes.size()));
}

// Reads what waits without blocking; false once the server closed the
// connection. Complete frames go to the callback when one is given.
template <class OnFrame>
bool drain(net::SocketHandle socket, Bytes& stream, OnFrame onFrame) {
    // The socket must be non-blocking: the first loop reads until recv returns zero or less, and
    // the connection counts as open only when that last call failed with WouldBlock, so both an
    // orderly close and any other error count as closed.
    uint8_t buffer[8192];
    bool open = true;
    for (;;) {
        const int n = net::recv(socket, buffer, sizeof buffer);
        if (n > 0) {
            stream.insert(stream.end(), buffer, buffer + n);
            continue;
        }
        open = n != 0 && net::lastError() == net::wsa::WouldBlock;
        break;
    }
    for (;;) {
        if (stream.size() < 2) break;
        // Each frame is a two-byte little-endian length and then its body: the bytes 03 00 a b c
        // give one 3-byte frame, and all 5 bytes are erased.
        const size_t length = stream[0] | (stream[1] << 8);
        if (length == 0xFFFF || stream.size() < 2 + length) break;  // no long frames come before the accept
        onFrame(stream.data() + 2, length);
        stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(2 + length));
    }
    // Caps the buffer at 1 MiB so that a frame that never completes cannot grow it without bound.
    if (stream.size() > (1u << 20)) stream.clear();
    return open;
}

// One junk connection: it connects, does one thing and holds the
// connection for a while; then it is replaced.
struct JunkConnection {
    uint32_t source = loopbackHost(1);
    net::SocketHandle socket = net::kInvalidSocket;
    Clock::time_point closeAt;
    Bytes stream;

    // A failed connect leaves the socket invalid, so the next tick tries again.
    void open(const AbuseOptions& options, std::mt19937& random, AbuseCounts& counts, Clock::time_point now) {
        socket = connectFrom(source, options.tcpPort, 200);
        if (socket == net::kInvalidSocket) {
            close();
            return;
        }
        net::setNonBlocking(socket, true);
        ++counts.junkOpened;
        // Holds the connection 300 to 3000 ms after its one action, whatever the server answers.
        closeAt = now + milliseconds(randomInt(random, 300, 3000));
        switch (randomInt(random, 0, 3)) {
            case 0:  // random bytes
                sendAll(socket, randomBytes(random, static_cast<size_t>(randomInt(random, 1, 4096))));
                break;
            case 1: {  // a whole frame that is not a handshake
                Bytes payload = randomBytes(random, static_cast<size_t>(randomInt(random, 1, 64)));
                // Changes a first byte of 9 to 42, so this case never sends a frame whose first
                // byte is 9.
                if (payload[0] == 9) payload[0] = 42;
                sendAll(socket, gamewire::frame(payload));
                break;
            }
            case 2: {  // a frame that never ends
                // The header promises a body of up to 60000 bytes but at most half of it is sent:
                // for a length of 1000, 0 to 500 bytes follow the header and the rest never comes.
                const int length = randomInt(random, 100, 60000);
                Bytes head = Writer().u16(static_cast<uint16_t>(length)).take();
                const Bytes part = randomBytes(random, static_cast<size_t>(randomInt(random, 0, length / 2)));
                head.insert(head.end(), part.begin(), part.end());
                sendAll(socket, head);
                break;
            }
            default:  // nothing at all
                break;
        }
    }

    void close() {
        if (socket != net::kInvalidSocket) net::closeSocket(socket);
        socket = net::kInvalidSocket;
        stream.clear();
    }

    // The replacement happens here: once close() has run, the next tick opens a new connection
    // from the same source.
    void tick(const AbuseOptions& options, std::mt19937& random, AbuseCounts& counts, Clock::time_point now) {
        if (socket == net::kInvalidSocket) {
            open(options, random, counts, now);
            return;
        }
        if (!drain(socket, stream, [](const uint8_t*, size_t) {})) {
            ++counts.junkClosedByServer;
            close();
        } else if (now >= closeAt) {
            close();
        }
    }
};

// A driver of the abuse: a stalled reader, a storm driver or a newcomer of
// a burst.
struct AbuseDriver {
    // Phases run Idle, then AwaitAccept after join, then Driving after the accept, then back to
    // Idle through leave; a newcomer goes to Done instead and never rejoins.
    enum class Kind { Stalled, Storm, Newcomer };
    enum class Phase { Idle, AwaitAccept, Driving, Done };

    Kind kind = Kind::Storm;
    uint32_t source = loopbackHost(1);
    std::wstring playerId;
    int32_t raceNumber = 0;
    net::SocketHandle tcp = net::kInvalidSocket;
    net::SocketHandle udp = net::kInvalidSocket;
    Phase phase = Phase::Idle;
    Bytes stream;
    uint16_t connectionId = 0;
    uint16_t carId = 0;
    uint8_t sequence = 0;
    Clock::time_point nextAction, leaveAt, nextCarInfo, joinDeadline;
    Clock::time_point start = Clock::now();

    ~AbuseDriver() { close(); }

    void close() {
        if (tcp != net::kInvalidSocket) net::closeSocket(tcp);
        if (udp != net::kInvalidSocket) net::closeSocket(udp);
        tcp = udp = net::kInvalidSocket;
        stream.clear();
    }

    void join(const AbuseOptions& options, Clock::time_point now) {
        tcp = net::openTcp();
        udp = net::openUdp();
        bindLoopbackSource(tcp, source);
        bindLoopbackSource(udp, source);
        net::setNonBlocking(udp, true);
        // A small window, so that unread output piles up on the server.
        if (kind == Kind::Stalled) net::setReceiveBufferSize(tcp, 4096);
        // A failed connect sends the driver back to Idle, to try again after 500 ms.
        if (net::connectWithin(tcp, loopback(options.tcpPort), 500) != 0) {
            close();
            phase = Phase::Idle;
            nextAction = now + milliseconds(500);
            return;
        }
        net::setNonBlocking(tcp, true);
        gamewire::HandshakeRequest request;
        request.driver.firstName = L"Abuse";
        // Takes the last four characters of the player id, so the id must have at least four;
        // every id built in run() is far longer.
        request.driver.lastName = playerId.substr(playerId.size() - 4);
        request.driver.playerID = playerId;
        request.car.raceNumber = raceNumber;
        sendAll(tcp, gamewire::frame(gamewire::handshakeRequest(request)));
        phase = Phase::AwaitAccept;
        // If no answer has come within 5 seconds, the AwaitAccept case gives up.
        joinDeadline = now + milliseconds(5000);
    }

    void leave(std::mt19937& random, Clock::time_point now) {
        // The disconnect frame is sent on about half of all leaves, so the server sees both
        // announced leaves and bare closes.
        if (tcp != net::kInvalidSocket && random() % 2) sendAll(tcp, gamewire::frame({kDisconnect}));
        close();
        phase = kind == Kind::Newcomer ? Phase::Done : Phase::Idle;
        nextAction = now + milliseconds(randomInt(random, 200, 1000));
    }

    void sendUdp(const AbuseOptions& options, const Bytes& datagram) {
        net::sendTo(udp, datagram.data(), static_cast<int>(datagram.size()), loopback(options.udpPort));
    }

    void tick(const AbuseOptions& options, std::mt19937& random, AbuseCounts& counts, Clock::time_point now) {
        switch (phase) {
            case Phase::Done:
                return;
            case Phase::Idle:
                if (now >= nextAction) join(options, now);
                return;
            case Phase::AwaitAccept: {
                bool accepted = false, refused = false;
                const bool open = drain(tcp, stream, [&](const uint8_t* data, size_t size) {
                    if (size == 0) return;
                    if (data[0] == kRejected) refused = true;
                    if (data[0] != kAccepted) return;
                    // Only the first 16 bytes at most go to the parser; a head that fails to parse
                    // or carries a negative car id counts as refused.
                    const auto head = gamewire::parseAcceptHead(Bytes(data, data + std::min<size_t>(size, 16)));
                    if (!head || head->carId < 0) {
                        refused = true;
                        return;
                    }
                    connectionId = head->connectionId;
                    carId = static_cast<uint16_t>(head->carId);
                    accepted = true;
                });
                if (accepted) {
                    // A newcomer that is admitted counts under stormJoins, since only stalled
                    // readers have a counter of their own.
                    ++(kind == Kind::Stalled ? counts.stalledAdmitted : counts.stormJoins);
                    // Sends the connection id by UDP right after the accept, before the first car
                    // update goes out 50 ms later.
                    sendUdp(options, Writer().u8(kAssociate).u16(connectionId).take());
                    phase = Phase::Driving;
                    nextAction = now + milliseconds(50);
                    nextCarInfo = now + milliseconds(1000);
                    // A stalled reader never reaches leaveAt; the others leave 1 to 3 seconds
                    // after the accept.
                    leaveAt = kind == Kind::Stalled ? Clock::time_point::max()
                                                    : now + milliseconds(randomInt(random, 1000, 3000));
                } else if (refused || !open || now >= joinDeadline) {
                    // A refusal counts as refused; a closed connection or a passed deadline counts
                    // as failed, for every kind of driver.
                    ++(refused ? counts.stormRefused : counts.stormFailed);
                    leave(random, now);
                }
                return;
            }
            case Phase::Driving:
                drive(options, random, now);
                return;
        }
    }

    void drive(const AbuseOptions& options, std::mt19937& random, Clock::time_point now) {
        // A stalled reader reads neither TCP nor UDP, so whatever the server sends it is left
        // unread; the other drivers empty both sockets on every tick.
        if (kind != Kind::Stalled && !drain(tcp, stream, [](const uint8_t*, size_t) {})) {
            leave(random, now);
            return;
        }
        if (kind != Kind::Stalled) {
            uint8_t datagram[4096];
            SocketAddress from{};
            while (receiveDatagram(udp, datagram, sizeof datagram, from) >= 0) {
            }
        }
        if (now >= leaveAt) {
            leave(random, now);
            return;
        }
        if (now >= nextAction) {
            Writer w;
            // The sequence byte wraps from 255 to 0, and the u32 after it holds the milliseconds
            // since this driver object was made.
            w.u8(kCarUpdate).u16(connectionId).u16(carId).u8(++sequence);
            w.u32(static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(now - start).count()));
            for (int i = 0; i < 9; ++i) w.f32(i == 6 ? 40.0f : 0.0f);
            for (int i = 0; i < 9; ++i) w.u8(0);
            w.u16(0).f32(0.5f);
            for (int i = 0; i < 5; ++i) w.u8(0);
            w.i16(0);
            sendUdp(options, w.take());
            // After the first update, updates go out every 55 ms for as long as the driver stays
            // in Driving.
            nextAction = now + milliseconds(55);
        }
        if (kind == Kind::Stalled && now >= nextCarInfo) {
            // Each answer is a TCP message that the stalled reader never takes.
            sendUdp(options, Writer().u8(kCarInfoRequest).u16(carId).u16(connectionId).take());
            nextCarInfo = now + milliseconds(1000);
        }
    }
};

// A datagram that the server must take in and drop: empty, short, oversized
// or random, never an association and never a LAN request it answers.
Bytes junkDatagram(std::mt19937& random, bool lan) {
    static const uint8_t knownIds[] = {0, 22, 23, 30, 34, 94, 95, 190, 191, 255};
    // Out of 100 draws, 25 give 0 to 3 bytes, 20 give an oversized datagram and 55 give 1 to 1400
    // random bytes.
    const int kind = randomInt(random, 0, 99);
    Bytes bytes;
    if (kind < 25) {
        bytes = randomBytes(random, static_cast<size_t>(randomInt(random, 0, 3)));
        if (!bytes.empty()) bytes[0] = knownIds[randomInt(random, 0, 9)];
    } else if (kind < 45) {
        // One oversized datagram in 50 is 9000 to 65000 bytes; the rest are 2049 to 9000.
        const int size = randomInt(random, 0, 49) == 0 ? randomInt(random, 9000, 65000) : randomInt(random, 2049, 9000);
        bytes = randomBytes(random, static_cast<size_t>(size));
    } else {
        bytes = randomBytes(random, static_cast<size_t>(randomInt(random, 1, 1400)));
        if (randomInt(random, 0, 1)) bytes[0] = knownIds[randomInt(random, 0, 9)];
    }
    // These rewrites run after every case, so no junk datagram starts with kAssociate and no LAN
    // datagram starts with the answered pair kLanRequest, kLanKindAnswered.
    if (!bytes.empty() && bytes[0] == kAssociate) bytes[0] = 0;
    if (lan && bytes.size() >= 2 && bytes[0] == kLanRequest && bytes[1] == kLanKindAnswered) bytes[1] = 0;
    return bytes;
}

}  // namespace

AbuseMix::AbuseMix(const AbuseOptions& options) : options_(options) {}

// Joins the thread before the members go, since run() uses options_ and counts_.
AbuseMix::~AbuseMix() { stop(); }

void AbuseMix::start() { thread_ = std::thread([this] { run(); }); }

void AbuseMix::stop() {
    // run() checks this flag once per pass, so stop() waits at most about one pass plus its 1 ms
    // sleep.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void AbuseMix::run() {
    std::mt19937 random(options_.seed);
    // Each kind of abuse comes from addresses of its own (127.0.1.x and up),
    // a few hosts' worth, none of them the racing clients'.
    std::vector<JunkConnection> junk(static_cast<size_t>(options_.junkConnections));
    for (size_t i = 0; i < junk.size(); ++i) junk[i].source = loopbackHost(0x0300 + 1 + static_cast<uint32_t>(i % 16));
    std::vector<std::unique_ptr<AbuseDriver>> drivers;
    // Stalled readers take the first stalledReaders slots and storm drivers the rest, each with
    // its own source host, player id and race number.
    for (int i = 0; i < options_.stalledReaders + options_.stormDrivers; ++i) {
        auto driver = std::make_unique<AbuseDriver>();
        driver->kind = i < options_.stalledReaders ? AbuseDriver::Kind::Stalled : AbuseDriver::Kind::Storm;
        driver->source = loopbackHost(0x0100 + 1 + static_cast<uint32_t>(i));
        driver->playerId = L"S7656119" + std::to_wstring(70000000 + i);
        driver->raceNumber = 900 + i;
        drivers.push_back(std::move(driver));
    }
    std::vector<std::unique_ptr<AbuseDriver>> newcomers;
    int burst = 0;

    const net::SocketHandle flood = net::openUdp();
    net::bindAnyAddress(flood, 0);
    net::setNonBlocking(flood, true);
    const auto started = Clock::now();
    auto nextBurst = started + std::chrono::seconds(options_.burstEverySeconds);
    uint64_t sent = 0, lanSent = 0;

    while (!stopping_) {
        const auto now = Clock::now();
        for (auto& connection : junk) connection.tick(options_, random, counts_, now);
        for (auto& driver : drivers) driver->tick(options_, random, counts_, now);
        for (auto& driver : newcomers) driver->tick(options_, random, counts_, now);

        if (now >= nextBurst) {
            // Clearing the list destroys the last burst's newcomers, and their destructors close
            // any sockets they still hold.
            newcomers.clear();
            for (int i = 0; i < options_.burstNewcomers; ++i) {
                auto driver = std::make_unique<AbuseDriver>();
                driver->kind = AbuseDriver::Kind::Newcomer;
                driver->source = loopbackHost(0x0200 + 1 + static_cast<uint32_t>(i % 8));
                // A pool of forty players that come back again and again.
                const int player = (burst * options_.burstNewcomers + i) % 40;
                driver->playerId = L"S7656119" + std::to_wstring(60000000 + player);
                driver->raceNumber = 800 + player;
                // Setting nextAction to now makes each newcomer join on its next tick.
                driver->nextAction = now;
                newcomers.push_back(std::move(driver));
            }
            ++burst;
            nextBurst = now + std::chrono::seconds(options_.burstEverySeconds);
        }

        const double seconds = std::chrono::duration<double>(now - started).count();
        // The target is a running total rather than a per-pass amount: after 2.5 s at 1000 per
        // second, 2500 datagrams are due in all, so a slow pass is made up by sending more in the
        // next one.
        for (; sent < static_cast<uint64_t>(seconds * options_.datagramsPerSecond); ++sent) {
            const Bytes datagram = junkDatagram(random, false);
            net::sendTo(flood, datagram.data(), static_cast<int>(datagram.size()), loopback(options_.udpPort));
            ++counts_.datagrams;
        }
        for (; lanSent < static_cast<uint64_t>(seconds * options_.lanDatagramsPerSecond); ++lanSent) {
            const Bytes datagram = junkDatagram(random, true);
            net::sendTo(flood, datagram.data(), static_cast<int>(datagram.size()), loopback(options_.lanPort));
            ++counts_.lanDatagrams;
        }
        uint8_t echo[2048];
        SocketAddress from{};
        // Replies to the flood are read and dropped, so they cannot fill the socket's receive
        // buffer.
        while (receiveDatagram(flood, echo, sizeof echo, from) >= 0) {
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    net::closeSocket(flood);
}

}  // namespace load
