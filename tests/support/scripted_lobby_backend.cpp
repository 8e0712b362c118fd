/*
 * Stands in for the lobby in tests: little-endian builders and a bounds-checked reader make and
 * parse messages byte by byte, and a backend listens on loopback with one thread. That thread
 * polls a wake pipe, the listener and every open link. It splits each link's bytes into a 256-byte
 * hello and then length-prefixed frames, and answers each frame as the script says. Test-thread
 * calls read and act on the same links under one mutex. Waiters sleep on a condition variable that
 * the thread signals after every accept and every read. The destructor sets a stop flag, wakes the
 * thread, joins it, and only then closes descriptors.
 */
#include "tests/support/scripted_lobby_backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lobbytest {

// ------------------------------------------------------------------ bytes

Bytes& Bytes::u8(uint8_t x) {
    v.push_back(x);
    return *this;
}
// Low byte first: 0x1234 becomes 34 12; u32 is two u16 calls, so 0x11223344 becomes 44 33 22 11.
Bytes& Bytes::u16(uint16_t x) { return u8(static_cast<uint8_t>(x & 0xFF)).u8(static_cast<uint8_t>(x >> 8)); }
Bytes& Bytes::u32(uint32_t x) { return u16(static_cast<uint16_t>(x & 0xFFFF)).u16(static_cast<uint16_t>(x >> 16)); }
Bytes& Bytes::raw(const std::string& bytes) {
    v.insert(v.end(), bytes.begin(), bytes.end());
    return *this;
}
Bytes& Bytes::str8(const std::string& bytes) { return u8(static_cast<uint8_t>(bytes.size())).raw(bytes); }
Bytes& Bytes::tqon(const std::string& utf8) { return u16(static_cast<uint16_t>(utf8.size())).raw(utf8); }
// 1 + 1 + 4 + 4 + 1 gives the 11 bytes that commandOf compares and that parseRegistration skips.
Bytes& Bytes::header(uint8_t command) { return u8(0x3A).u8(command).i32(7).i32(6).u8(0); }

// Example: payloads {1, 2} and {} give 02 00 01 02 00 00, which is what a reader sees when one
// send carries several frames.
Payload oneWrite(const std::vector<Payload>& payloads) {
    Payload bytes;
    for (const Payload& payload : payloads) {
        bytes.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
        bytes.push_back(static_cast<uint8_t>(payload.size() >> 8));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
    return bytes;
}

// For port 9600 (0x2580): 80 25, then 9600 % 251 = 62 and 9600 % 241 = 201, then 252 zeros.
Payload expectedHello(uint16_t tcpPort) {
    Payload hello(256, 0);
    hello[0] = static_cast<uint8_t>(tcpPort & 0xFF);
    hello[1] = static_cast<uint8_t>(tcpPort >> 8);
    hello[2] = static_cast<uint8_t>(tcpPort % 251);
    hello[3] = static_cast<uint8_t>(tcpPort % 241);
    return hello;
}

int commandOf(const Payload& payload) {
    // The expected header is built with the payload's own second byte, so the comparison checks
    // only the fixed bytes around the command; a payload shorter than 11 bytes fails the size
    // test.
    const Payload expected = Bytes{}.header(payload.size() > 1 ? payload[1] : 0).v;
    if (payload.size() < expected.size() || !std::equal(expected.begin(), expected.end(), payload.begin())) return -1;
    return payload[1];
}

// Only checks and does not advance. Once ok_ is false, every later read fails, so a parser can
// read all fields and test ok() once at the end.
bool FieldReader::take(std::size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

uint8_t FieldReader::u8() {
    if (!take(1)) return 0;
    return bytes_[at_++];
}
uint16_t FieldReader::u16() {
    if (!take(2)) return 0;
    const uint16_t x = static_cast<uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
    at_ += 2;
    return x;
}
uint32_t FieldReader::u32() {
    if (!take(4)) return 0;
    uint32_t x = 0;
    // Reading from the highest offset down and shifting left rebuilds the little-endian value: 44
    // 33 22 11 gives 0x11223344.
    for (int i = 3; i >= 0; --i) x = (x << 8) | bytes_[at_ + static_cast<std::size_t>(i)];
    at_ += 4;
    return x;
}
std::string FieldReader::str8() {
    // If the length byte itself was missing, n is 0 but ok_ is already false, so take fails and an
    // empty string comes back.
    const uint8_t n = u8();
    if (!take(n)) return {};
    std::string s(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return s;
}
std::string FieldReader::tqon() {
    const uint16_t n = u16();
    if (!take(n)) return {};
    std::string s(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
    at_ += n;
    return s;
}

bool parseRegistration(const Payload& payload, Registration& out) {
    if (commandOf(payload) != kRegister) return false;
    // Starts at 11, past the header that commandOf has just checked.
    FieldReader r(payload, 11);
    out.kind = r.u8();
    out.prefix = r.str8();
    out.tcpPort = r.u32();
    out.udpPort = r.u32();
    out.serverName = r.tqon();
    out.track = r.str8();
    out.carSlots = r.u8();
    out.password = r.u8();
    out.trackMedals = r.u8();
    out.safetyRating = r.u8();
    out.racecraftRating = r.u8();
    out.carGroup = r.u8();
    out.raceLocked = r.u8();
    out.prepLocked = r.u8();
    out.prematureDisconnects = r.u8();
    out.wine = r.u8();
    out.mandatoryPitstops = r.u8();
    out.mode = r.u8();
    // The layout depends on mode: 2 carries a region, 1 carries a rating range plus a region only
    // when the maximum is 7, and any other value carries neither.
    if (out.mode == 2) {
        out.region = r.str8();
    } else if (out.mode == 1) {
        out.ratingMin = r.u8();
        out.ratingMax = r.u8();
        if (out.ratingMax == 7) out.region = r.str8();
    }
    out.weatherRandomness = r.u8();
    const uint8_t sessions = r.u8();
    out.sessions.clear();
    for (uint8_t i = 0; i < sessions; ++i) {
        RegistrationSession s;
        s.sessionType = r.u8();
        s.raceDay = r.u8();
        s.dateHour = r.u8();
        s.durationMinutes = r.i16();
        s.preSessionDuration = r.i16();
        s.overtimeDuration = r.i16();
        s.timeMultiplier = r.u8();
        out.sessions.push_back(s);
    }
    out.currentSession = r.u8();
    out.publicIP = r.str8();
    out.longId = r.tqon();
    out.shortId = r.tqon();
    // ok() rejects a payload that ran short; atEnd() rejects one with bytes left over.
    return r.ok() && r.atEnd();
}

// ---------------------------------------------------------------- backend

namespace {

constexpr std::size_t kHelloSize = 256;

// Retries when interrupted and gives up silently on any other error or a zero send. MSG_NOSIGNAL
// keeps a peer that has gone from raising SIGPIPE in the test process.
void sendAll(int fd, const uint8_t* data, std::size_t count) {
    while (count > 0) {
        const ssize_t sent = ::send(fd, data, count, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        data += sent;
        count -= static_cast<std::size_t>(sent);
    }
}

}  // namespace

ScriptedLobbyBackend::ScriptedLobbyBackend() : ScriptedLobbyBackend(Script{}) {}

// Port 0 lets the system pick a free port, which getsockname then reports. The thread starts last,
// after every field it reads is set.
ScriptedLobbyBackend::ScriptedLobbyBackend(Script script) : script_(script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // If the pipe fails, both ends are -1. poll ignores a negative descriptor, so the thread then
    // stops only by seeing stopping_ after a timeout.
    if (::pipe(wakeFds_) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    thread_ = std::thread(&ScriptedLobbyBackend::run, this);
}

ScriptedLobbyBackend::~ScriptedLobbyBackend() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The wake byte makes poll return at once instead of after up to 50 ms. The join comes before
    // any close, so the thread never polls a closed descriptor.
    const uint8_t wake = 1;
    if (wakeFds_[1] >= 0) (void)::write(wakeFds_[1], &wake, 1);
    if (thread_.joinable()) thread_.join();
    for (Link& link : links_) {
        if (link.fd >= 0) ::close(link.fd);
    }
    ::close(listenFd_);
    if (wakeFds_[0] >= 0) ::close(wakeFds_[0]);
    if (wakeFds_[1] >= 0) ::close(wakeFds_[1]);
}

void ScriptedLobbyBackend::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = script;
}

void ScriptedLobbyBackend::run() {
    for (;;) {
        // The poll list is rebuilt each round under the lock, because links_ grows and descriptors
        // close from the test thread. linkOf maps poll entry i + 2 to its link index.
        std::vector<pollfd> wanted;
        std::vector<int> linkOf;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            wanted.push_back({wakeFds_[0], POLLIN, 0});
            wanted.push_back({listenFd_, POLLIN, 0});
            for (std::size_t i = 0; i < links_.size(); ++i) {
                if (links_[i].fd < 0) continue;
                wanted.push_back({links_[i].fd, POLLIN, 0});
                linkOf.push_back(static_cast<int>(i));
            }
        }
        // The 50 ms timeout rechecks stopping_ even if the wake byte never arrives.
        if (::poll(wanted.data(), wanted.size(), 50) < 0 && errno != EINTR) return;
        if (wanted[0].revents != 0) return;
        if (wanted[1].revents & POLLIN) acceptOne();
        for (std::size_t i = 2; i < wanted.size(); ++i) {
            if (wanted[i].revents == 0) continue;
            std::lock_guard lock(mutex_);
            // The test thread may have closed this link since poll returned, so its descriptor is
            // checked again under the lock.
            Link& link = links_[static_cast<std::size_t>(linkOf[i - 2])];
            if (link.fd < 0) continue;
            if (!readFrom(link)) {
                // A link that the backend closed itself (closedHere) never counts as closed by the
                // server, even when its read reports the end.
                link.closedByServer = !link.closedHere;
                ::close(link.fd);
                link.fd = -1;
            }
            changed_.notify_all();
        }
    }
}

// Accepts without the lock and appends under it. Links are never removed, so connection numbers
// stay stable for the test.
void ScriptedLobbyBackend::acceptOne() {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    Link link;
    link.fd = fd;
    links_.push_back(std::move(link));
    changed_.notify_all();
}

bool ScriptedLobbyBackend::readFrom(Link& link) {
    uint8_t buffer[4096];
    const ssize_t n = ::recv(link.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // A read with nothing waiting or an interrupted read keeps the link open; any other error ends
    // it.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (n == 0) return false;
    link.received.insert(link.received.end(), buffer, buffer + n);
    takeMessages(link);
    // takeMessages may have reset the link after its hello, and that shows here as a closed link.
    return link.fd >= 0;
}

void ScriptedLobbyBackend::takeMessages(Link& link) {
    // The hello may arrive over several reads. A first read of 300 bytes gives 256 hello bytes and
    // leaves 44 for framing.
    if (link.hello.size() < kHelloSize) {
        const std::size_t need = kHelloSize - link.hello.size();
        const std::size_t take = std::min(need, link.received.size());
        link.hello.insert(link.hello.end(), link.received.begin(), link.received.begin() + static_cast<std::ptrdiff_t>(take));
        link.received.erase(link.received.begin(), link.received.begin() + static_cast<std::ptrdiff_t>(take));
        if (link.hello.size() == kHelloSize && script_.resetAfterHello) {
            // A zero linger time makes close send a reset rather than an orderly end.
            linger hard{1, 0};
            ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            link.closedHere = true;
            ::close(link.fd);
            link.fd = -1;
            return;
        }
    }
    for (;;) {
        const Payload& in = link.received;
        if (in.size() < 2) return;
        std::size_t headerSize = 2;
        // A 16-bit length of 0xFFFF means a 32-bit length follows: FF FF 00 00 01 00 is a
        // 65536-byte payload behind a 6-byte header.
        uint64_t size = static_cast<uint64_t>(in[0] | (in[1] << 8));
        if (size == 0xFFFF) {
            if (in.size() < 6) return;
            headerSize = 6;
            size = uint64_t{in[2]} | (uint64_t{in[3]} << 8) | (uint64_t{in[4]} << 16) | (uint64_t{in[5]} << 24);
        }
        // An incomplete frame stays in received until more bytes come.
        if (in.size() < headerSize + size) return;
        Payload payload(in.begin() + static_cast<std::ptrdiff_t>(headerSize),
                        in.begin() + static_cast<std::ptrdiff_t>(headerSize + size));
        link.received.erase(link.received.begin(), link.received.begin() + static_cast<std::ptrdiff_t>(headerSize + size));
        // Empty frames are dropped: they are neither recorded nor answered.
        if (payload.empty()) continue;
        link.frames.push_back(payload);
        answer(link, payload);
    }
}

// Runs inside run's locked section, so script_ is read under the mutex. Replies are framed by
// hand: length 2 with result and reason, or length 1 with the keepalive acknowledgement.
void ScriptedLobbyBackend::answer(Link& link, const Payload& payload) {
    const int command = commandOf(payload);
    if (command == kRegister && script_.answerRegistration) {
        sendLocked(link, Bytes{}.u16(2).u8(kRegisterResult).u8(script_.registrationAnswer).v);
    } else if (command == kKeepalive && script_.acknowledgeKeepalives) {
        sendLocked(link, Bytes{}.u16(1).u8(kKeepaliveAck).v);
    }
}

// The caller holds mutex_; a link that is already closed is skipped.
void ScriptedLobbyBackend::sendLocked(Link& link, const Payload& bytes) {
    if (link.fd < 0) return;
    sendAll(link.fd, bytes.data(), bytes.size());
}

bool ScriptedLobbyBackend::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition runs under the lock, so the lambdas below read links_ directly. At the timeout
    // the condition's last value is returned.
    return changed_.wait_for(lock, timeout, condition);
}

int ScriptedLobbyBackend::connectionCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(links_.size());
}

bool ScriptedLobbyBackend::waitForConnections(int count, std::chrono::milliseconds timeout) {
    return waitFor([&] { return static_cast<int>(links_.size()) >= count; }, timeout);
}

Payload ScriptedLobbyBackend::hello(int connection) const {
    std::lock_guard lock(mutex_);
    if (connection < 0 || connection >= static_cast<int>(links_.size())) return {};
    return links_[static_cast<std::size_t>(connection)].hello;
}

std::vector<Payload> ScriptedLobbyBackend::frames(int connection) const {
    std::lock_guard lock(mutex_);
    if (connection < 0 || connection >= static_cast<int>(links_.size())) return {};
    return links_[static_cast<std::size_t>(connection)].frames;
}

std::vector<Payload> ScriptedLobbyBackend::framesWith(int connection, uint8_t command) const {
    std::vector<Payload> out;
    // The frames are copied under the lock by frames(), then filtered without it.
    for (Payload& p : frames(connection)) {
        if (commandOf(p) == command) out.push_back(std::move(p));
    }
    return out;
}

bool ScriptedLobbyBackend::waitForFrames(int connection, uint8_t command, std::size_t count,
                                         std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            // The link may not exist yet, so the index is checked on every wake-up.
            if (connection < 0 || connection >= static_cast<int>(links_.size())) return false;
            std::size_t n = 0;
            for (const Payload& p : links_[static_cast<std::size_t>(connection)].frames) {
                if (commandOf(p) == command) ++n;
            }
            return n >= count;
        },
        timeout);
}

bool ScriptedLobbyBackend::closedByServer(int connection) const {
    std::lock_guard lock(mutex_);
    if (connection < 0 || connection >= static_cast<int>(links_.size())) return false;
    return links_[static_cast<std::size_t>(connection)].closedByServer;
}

bool ScriptedLobbyBackend::waitForClose(int connection, std::chrono::milliseconds timeout) {
    return waitFor(
        [&] {
            return connection >= 0 && connection < static_cast<int>(links_.size()) &&
                   links_[static_cast<std::size_t>(connection)].closedByServer;
        },
        timeout);
}

void ScriptedLobbyBackend::sendFrame(int connection, const Payload& payload) {
    Bytes framed;
    // 65535 itself would read as the escape, so it and anything larger take 0xFFFF and a 32-bit
    // length: 70000 becomes FF FF 70 11 01 00.
    if (payload.size() <= 65534) {
        framed.u16(static_cast<uint16_t>(payload.size()));
    } else {
        framed.u16(0xFFFF).u32(static_cast<uint32_t>(payload.size()));
    }
    framed.v.insert(framed.v.end(), payload.begin(), payload.end());
    sendRaw(connection, framed.v);
}

void ScriptedLobbyBackend::sendRaw(int connection, const Payload& bytes) {
    std::lock_guard lock(mutex_);
    if (connection < 0 || connection >= static_cast<int>(links_.size())) return;
    sendLocked(links_[static_cast<std::size_t>(connection)], bytes);
}

void ScriptedLobbyBackend::closeConnection(int connection) {
    std::lock_guard lock(mutex_);
    if (connection < 0 || connection >= static_cast<int>(links_.size())) return;
    Link& link = links_[static_cast<std::size_t>(connection)];
    if (link.fd < 0) return;
    // closedHere keeps this orderly end from counting as the server's close. The descriptor set to
    // -1 makes run skip the link from then on.
    link.closedHere = true;
    ::shutdown(link.fd, SHUT_RDWR);
    ::close(link.fd);
    link.fd = -1;
}

void ScriptedLobbyBackend::resetConnection(int connection) {
    std::lock_guard lock(mutex_);
    if (connection < 0 || connection >= static_cast<int>(links_.size())) return;
    Link& link = links_[static_cast<std::size_t>(connection)];
    if (link.fd < 0) return;
    // Same zero-linger reset as after a hello, but on the test's command.
    linger hard{1, 0};
    ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    link.closedHere = true;
    ::close(link.fd);
    link.fd = -1;
}

}  // namespace lobbytest
