#include "tests/support/game_wire.h"

#include <cstring>

namespace gamewire {

Writer& Writer::raw(const void* p, std::size_t n) {
    // Grown, then copied into: g++ 12 at -O2 takes an insert of a few bytes
    // at the end for a write past the vector (-Wstringop-overflow).
    const std::size_t at = data_.size();
    data_.resize(at + n);
    std::memcpy(data_.data() + at, p, n);
    return *this;
}

Writer& Writer::wide(const std::wstring& text) {
    u8(static_cast<uint8_t>(text.size()));
    for (wchar_t c : text) u32(static_cast<uint32_t>(c));
    return *this;
}

Writer& Writer::bytes(const Bytes& more) {
    data_.insert(data_.end(), more.begin(), more.end());
    return *this;
}

std::wstring Reader::wide() {
    const uint8_t count = u8();
    std::wstring text;
    for (int i = 0; i < count && ok_; ++i) text.push_back(static_cast<wchar_t>(u32()));
    return text;
}

Bytes frame(const Bytes& payload) {
    Writer w;
    if (payload.size() < 0xFFFF) {
        w.u16(static_cast<uint16_t>(payload.size()));
    } else {
        w.u16(0xFFFF).u32(static_cast<uint32_t>(payload.size()));
    }
    return w.bytes(payload).take();
}

Bytes driverForm(const Driver& d) {
    Writer w;
    w.wide(d.firstName).wide(d.secondName).wide(d.lastName).wide(d.nickName).wide(d.shortName);
    w.u8(d.weight).u16(d.nationality).u8(d.driverCategory);
    w.i32(0).i32(0).i32(0);  // helmet template, base colour, detail colour
    w.u8(0);                 // helmet material
    w.i32(0).f32(0.0f);      // glass colour, glass metallic
    w.i32(0).i32(0).i32(0).i32(0);  // gloves, suit, suit detail colours 1 and 2
    w.wide(d.playerID);
    return w.take();
}

Bytes carForm(const Car& c) {
    Writer w;
    w.i32(0).i32(0).i32(c.raceNumber);  // car guid, team guid, race number
    w.u8(0).u8(0).i32(-1);              // padding, aux light key and colour
    w.u8(0).i32(-1).i32(-1).i32(-1);    // skin template, three skin colours
    w.u8(0);                            // sponsor
    w.u8(0).u8(0).u8(0);                // skin materials
    w.i32(-1).i32(-1).u8(0).u8(0);      // rim colours and materials
    w.wide(c.customSkinName);
    w.u8(0);                            // banner template
    w.wide(c.teamName).u16(0);          // team name, nationality
    w.wide(c.displayName).wide(c.competitorName).u16(0);  // display name, competitor name and nationality
    w.u8(0).u8(c.carModelType).u8(c.cupCategory).u8(0);  // team template, model, cup, licence
    w.u8(0).u8(0).u8(0);  // endurance kit, two flags
    return w.take();
}

Bytes handshakeRequest(const HandshakeRequest& r) {
    Writer w;
    w.u8(kRequestConnection).u16(r.version).wide(r.password);
    w.bytes(driverForm(r.driver));
    w.u8(r.trackMedals).i8(r.safetyRating).i8(r.racecraftRating).i8(r.competitionRating);
    w.i16(r.rating).u16(0);
    w.bytes(carForm(r.car));
    return w.take();
}

Bytes udpAssociate(uint16_t connectionId) { return Writer().u8(kUdpAssociate).u16(connectionId).take(); }

Bytes pong(uint16_t connectionId, int32_t echoedServerTime, int32_t clientTime) {
    return Writer().u8(kPong).u16(connectionId).i32(echoedServerTime).i32(clientTime).take();
}

Bytes carUpdate(uint16_t connectionId, uint16_t carId, uint8_t sequence, uint32_t timestamp, int16_t delta) {
    Writer w;
    w.u8(kCarUpdate).u16(connectionId).u16(carId).u8(sequence).u32(timestamp);
    for (int i = 0; i < 9; ++i) w.f32(0.0f);
    for (int i = 0; i < 6; ++i) w.u8(0);
    w.u16(0).u8(0).u8(0).u8(0).f32(0.25f);
    for (int i = 0; i < 5; ++i) w.u8(0);
    w.i16(delta);
    return w.take();
}

std::optional<std::vector<uint16_t>> batchCars(const Bytes& datagram) {
    Reader r(datagram);
    if (r.u8() != kCarBatch) return std::nullopt;
    const uint8_t count = r.u8();
    std::vector<uint16_t> cars;
    for (uint8_t i = 0; i < count; ++i) {
        cars.push_back(r.u16());
        for (int b = 0; b < 61; ++b) r.u8();
    }
    if (!r.ok() || r.remaining() != 0) return std::nullopt;
    return cars;
}

std::optional<PingRequest> parsePingRequest(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kPingRequest) return std::nullopt;
    PingRequest ping;
    ping.serverTime = r.i32();
    ping.lastPing = r.u16();
    ping.averagePing = r.u16();
    ping.maxPing = r.u16();
    ping.averageLoad = r.u8();
    ping.maxLoad = r.u8();
    ping.averageQuality = r.u8();
    ping.minQuality = r.u8();
    if (!r.ok() || r.remaining() != 0) return std::nullopt;
    return ping;
}

Bytes chatRequest(const std::wstring& text, int32_t clientTime) {
    return Writer().u8(kChatRequest).wide(text).i32(clientTime).take();
}

std::optional<ChatLine> parseChatLine(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kChatMessage) return std::nullopt;
    ChatLine line;
    line.sender = r.wide();
    line.text = r.wide();
    line.time = r.i32();
    line.type = r.u8();
    if (!r.ok() || r.remaining() != 0) return std::nullopt;
    return line;
}

}  // namespace gamewire
