// A lobby backend for tests, on 127.0.0.1 at a free port: it accepts the
// server's connections, records each one's 256-byte hello and every framed
// message after it, and answers as a test scripts it (by default: accept a
// registration, acknowledge every keepalive). It builds and parses the
// messages from their byte layout by hand, with plain sockets, sharing no
// code with the lobby client, so that a wrong byte on either side shows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lobbytest {

using Payload = std::vector<uint8_t>;

// Command bytes as the backend sees them.
inline constexpr uint8_t kRegister = 200;
inline constexpr uint8_t kUnregister = 201;
inline constexpr uint8_t kSessionUpdate = 203;
inline constexpr uint8_t kLapCompleted = 208;
inline constexpr uint8_t kConnectedDrivers = 209;
inline constexpr uint8_t kWreckerReport = 210;
inline constexpr uint8_t kCpResults = 211;
inline constexpr uint8_t kJoinInfo = 215;
inline constexpr uint8_t kKeepalive = 242;
inline constexpr uint8_t kRegisterResult = 239;
inline constexpr uint8_t kRequestDrivers = 241;
inline constexpr uint8_t kCpEvent = 243;
inline constexpr uint8_t kBanPlayer = 244;
inline constexpr uint8_t kServerMessage = 245;
inline constexpr uint8_t kRequestJoinInfo = 246;
inline constexpr uint8_t kKeepaliveAck = 253;

// Little-endian bytes, field by field.
struct Bytes {
    Payload v;

    Bytes& u8(uint8_t x);
    Bytes& u16(uint16_t x);
    Bytes& i16(int16_t x) { return u16(static_cast<uint16_t>(x)); }
    Bytes& u32(uint32_t x);
    Bytes& i32(int32_t x) { return u32(static_cast<uint32_t>(x)); }
    Bytes& raw(const std::string& bytes);
    // An 8-bit length, then the bytes.
    Bytes& str8(const std::string& bytes);
    // A 16-bit length, then the (UTF-8) bytes.
    Bytes& tqon(const std::string& utf8);
    // The 11 bytes in front of every message the server sends.
    Bytes& header(uint8_t command);
};

// The bytes of several frames as the backend writes them at once: each a
// 16-bit length and its payload.
Payload oneWrite(const std::vector<Payload>& payloads);

// The 256 bytes that open a server's link: its TCP port, the port modulo
// 251 and modulo 241, then zeros.
Payload expectedHello(uint16_t tcpPort);

// The command of a server message (its second byte), or -1 when the payload
// does not start with the server's 11-byte header.
int commandOf(const Payload& payload);

// Reads fields off a payload; a read past the end sets ok to false.
class FieldReader {
public:
    explicit FieldReader(const Payload& payload, std::size_t from = 0) : bytes_(payload), at_(from) {}
    uint8_t u8();
    uint16_t u16();
    int16_t i16() { return static_cast<int16_t>(u16()); }
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    std::string str8();
    std::string tqon();
    bool ok() const { return ok_; }
    bool atEnd() const { return at_ == bytes_.size(); }
    std::size_t position() const { return at_; }

private:
    bool take(std::size_t n);
    const Payload& bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// A registration, field by field (texts as their raw bytes).
struct RegistrationSession {
    uint8_t sessionType = 0, raceDay = 0, dateHour = 0;
    int16_t durationMinutes = 0, preSessionDuration = 0, overtimeDuration = 0;
    uint8_t timeMultiplier = 0;
};

struct Registration {
    uint8_t kind = 0;
    std::string prefix;
    uint32_t tcpPort = 0, udpPort = 0;
    std::string serverName, track;
    uint8_t carSlots = 0, password = 0, trackMedals = 0, safetyRating = 0, racecraftRating = 0, carGroup = 0;
    uint8_t raceLocked = 0, prepLocked = 0, prematureDisconnects = 0, wine = 0, mandatoryPitstops = 0, mode = 0;
    uint8_t ratingMin = 0, ratingMax = 0;
    std::string region;
    uint8_t weatherRandomness = 0;
    std::vector<RegistrationSession> sessions;
    uint8_t currentSession = 0;
    std::string publicIP, longId, shortId;
};

// Parses a whole registration payload (header included); false when it is
// not one or has bytes missing or left over.
bool parseRegistration(const Payload& payload, Registration& out);

class ScriptedLobbyBackend {
public:
    struct Script {
        bool answerRegistration = true;
        uint8_t registrationAnswer = 0;  // the reason byte; 0 accepts
        bool acknowledgeKeepalives = true;
        // Resets each new connection right after its hello.
        bool resetAfterHello = false;
    };

    ScriptedLobbyBackend();
    explicit ScriptedLobbyBackend(Script script);
    ~ScriptedLobbyBackend();
    ScriptedLobbyBackend(const ScriptedLobbyBackend&) = delete;
    ScriptedLobbyBackend& operator=(const ScriptedLobbyBackend&) = delete;

    uint16_t port() const { return port_; }
    void setScript(Script script);

    // Connections in the order they came, from 0.
    int connectionCount() const;
    bool waitForConnections(int count, std::chrono::milliseconds timeout);
    // The first 256 bytes of the connection; fewer until they all came.
    Payload hello(int connection) const;
    // Every framed message of the connection after its hello, in order.
    std::vector<Payload> frames(int connection) const;
    // The server's messages with this command on the connection.
    std::vector<Payload> framesWith(int connection, uint8_t command) const;
    // Waits until the connection has at least count messages with the command.
    bool waitForFrames(int connection, uint8_t command, std::size_t count, std::chrono::milliseconds timeout);
    // Whether the server closed the connection.
    bool closedByServer(int connection) const;
    bool waitForClose(int connection, std::chrono::milliseconds timeout);

    // Sends one payload as a frame (16-bit length, or 0xFFFF and a 32-bit one).
    void sendFrame(int connection, const Payload& payload);
    void sendRaw(int connection, const Payload& bytes);
    // Ends the connection in order, or with a reset.
    void closeConnection(int connection);
    void resetConnection(int connection);

private:
    struct Link {
        int fd = -1;
        Payload received;  // bytes not yet taken as hello or frames
        Payload hello;
        std::vector<Payload> frames;
        bool closedByServer = false;
        bool closedHere = false;
    };

    void run();
    void acceptOne();
    // Reads what is there; false when the connection ended.
    bool readFrom(Link& link);
    void takeMessages(Link& link);
    void answer(Link& link, const Payload& payload);
    void sendLocked(Link& link, const Payload& bytes);
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Script script_;
    std::vector<Link> links_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace lobbytest
