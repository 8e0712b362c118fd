// The game protocol as a test writes and reads it: little-endian numbers,
// the wide string form (a count byte, then one 4-byte unit per character)
// and the client's message bodies, built here byte by byte from the
// protocol's tables and never with the server's own writers or readers, so
// that a wrong body on either side fails a test.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace gamewire {

using Bytes = std::vector<uint8_t>;

// Message ids the scripted client uses.
inline constexpr uint8_t kRequestConnection = 9;
inline constexpr uint8_t kConnectionAccepted = 11;
inline constexpr uint8_t kConnectionRejected = 12;
inline constexpr uint8_t kDisconnect = 16;
inline constexpr uint8_t kUdpAssociate = 19;
inline constexpr uint8_t kPingRequest = 20;
inline constexpr uint8_t kPong = 22;
inline constexpr uint8_t kCarUpdate = 30;
inline constexpr uint8_t kCarBatch = 57;
inline constexpr uint8_t kChatRequest = 42;
inline constexpr uint8_t kChatMessage = 43;
inline constexpr uint8_t kServerDiagnostics = 190;

class Writer {
public:
    Writer& u8(uint8_t v) { return raw(&v, 1); }
    Writer& i8(int8_t v) { return raw(&v, 1); }
    Writer& u16(uint16_t v) { return raw(&v, 2); }
    Writer& i16(int16_t v) { return raw(&v, 2); }
    Writer& u32(uint32_t v) { return raw(&v, 4); }
    Writer& i32(int32_t v) { return raw(&v, 4); }
    Writer& f32(float v) { return raw(&v, 4); }
    Writer& f64(double v) { return raw(&v, 8); }
    // The wide form: a count byte, then each character as a 4-byte unit.
    Writer& wide(const std::wstring& text);
    Writer& bytes(const Bytes& more);
    const Bytes& data() const { return data_; }
    Bytes take() { return std::move(data_); }

private:
    // The host is little-endian, like the wire.
    Writer& raw(const void* p, std::size_t n);
    Bytes data_;
};

class Reader {
public:
    explicit Reader(const Bytes& data) : data_(data) {}
    uint8_t u8() { return get<uint8_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    int16_t i16() { return get<int16_t>(); }
    int32_t i32() { return get<int32_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    float f32() { return get<float>(); }
    std::wstring wide();
    // False once a read went past the end.
    bool ok() const { return ok_; }
    std::size_t remaining() const { return ok_ ? data_.size() - at_ : 0; }

private:
    template <class T>
    T get() {
        T value{};
        if (at_ + sizeof(T) > data_.size()) {
            ok_ = false;
            at_ = data_.size();
            return value;
        }
        std::memcpy(&value, data_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }
    const Bytes& data_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// A TCP frame: a 16-bit length and the payload, or 0xFFFF, a 32-bit length
// and the payload for one of 65,535 bytes or more.
Bytes frame(const Bytes& payload);

// The profile of the driver that a handshake request carries.
struct Driver {
    std::wstring firstName = L"Test";
    std::wstring secondName;
    std::wstring lastName = L"Driver";
    std::wstring nickName;
    std::wstring shortName = L"TDR";
    uint8_t weight = 82;
    uint16_t nationality = 0;
    uint8_t driverCategory = 0;
    std::wstring playerID = L"S76561190000000001";
};

// The car a handshake request asks for.
struct Car {
    int32_t raceNumber = 7;
    uint8_t carModelType = 0;
    uint8_t cupCategory = 0;
    std::wstring teamName;
    std::wstring displayName;
    std::wstring customSkinName;
    std::wstring competitorName;
};

struct HandshakeRequest {
    uint16_t version = 256;
    std::wstring password;
    Driver driver;
    uint8_t trackMedals = 3;
    int8_t safetyRating = 80;
    int8_t racecraftRating = 80;
    int8_t competitionRating = 80;
    int16_t rating = 1500;
    Car car;
};

// Message 9 with its whole body.
Bytes handshakeRequest(const HandshakeRequest& request);
// The driver's and the car's packet forms.
Bytes driverForm(const Driver& driver);
Bytes carForm(const Car& car);
// Message 19.
Bytes udpAssociate(uint16_t connectionId);
// Message 22: the echoed server time and the client's own time.
Bytes pong(uint16_t connectionId, int32_t echoedServerTime, int32_t clientTime);

// Message 30 with a plain car state; the delta field tells who sent it.
Bytes carUpdate(uint16_t connectionId, uint16_t carId, uint8_t sequence, uint32_t timestamp, int16_t delta);
// The car ids of one message 57 (each record: the car id and 61 bytes);
// nothing unless the datagram is exactly that.
std::optional<std::vector<uint16_t>> batchCars(const Bytes& datagram);

// The body of a ping (message 20) as the client reads it.
struct PingRequest {
    int32_t serverTime = 0;
    uint16_t lastPing = 0;
    uint16_t averagePing = 0;
    uint16_t maxPing = 0;
    uint8_t averageLoad = 0;
    uint8_t maxLoad = 0;
    uint8_t averageQuality = 0;
    uint8_t minQuality = 0;
};
// Nothing unless the bytes are exactly one whole message 20.
std::optional<PingRequest> parsePingRequest(const Bytes& message);

// Message 42: the chat text and the client's own time.
Bytes chatRequest(const std::wstring& text, int32_t clientTime = 1);

// A chat line (message 43) as the client reads it.
struct ChatLine {
    std::wstring sender, text;
    int32_t time = 0;
    uint8_t type = 0;
};
// Nothing unless the bytes are exactly one whole message 43.
std::optional<ChatLine> parseChatLine(const Bytes& message);

}  // namespace gamewire
