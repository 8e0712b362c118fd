// Expected wire bytes for record packet tests, built field by field without
// the codec, and a hex form for readable failures.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/udp_packet.h"

namespace packettest {

struct Bytes {
    std::vector<uint8_t> v;

    Bytes& raw(std::initializer_list<uint8_t> list) {
        v.insert(v.end(), list);
        return *this;
    }
    Bytes& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    Bytes& u16(uint16_t x) { return u8(x & 0xFF).u8(x >> 8); }
    Bytes& u32(uint32_t x) { return u16(x & 0xFFFF).u16(x >> 16); }
    Bytes& i32(int32_t x) { return u32(static_cast<uint32_t>(x)); }
    Bytes& f32(float x) {
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        return u32(bits);
    }
    Bytes& f64(double x) {
        uint64_t bits;
        std::memcpy(&bits, &x, 8);
        return u32(static_cast<uint32_t>(bits)).u32(static_cast<uint32_t>(bits >> 32));
    }
    // The wide string form: a count byte, then 4 bytes per unit.
    Bytes& wstr(const std::wstring& text) {
        u8(static_cast<uint8_t>(text.size()));
        for (wchar_t c : text) u32(static_cast<uint32_t>(c) & 0xFFFF);
        return *this;
    }
    // The tqon form of ASCII or UTF-8 bytes.
    Bytes& tqon(const std::string& utf8) {
        u16(static_cast<uint16_t>(utf8.size()));
        v.insert(v.end(), utf8.begin(), utf8.end());
        return *this;
    }
    Bytes& append(const Bytes& other) {
        v.insert(v.end(), other.v.begin(), other.v.end());
        return *this;
    }
};

inline std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += (i % 16 == 0) ? '\n' : ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The bytes a record's writer appends to an empty packet.
template <class R>
std::vector<uint8_t> written(const R& record) {
    UDPPacket packet;
    record.writeToPacket(packet);
    return packet.bytes;
}

inline UDPPacket packetOf(const std::vector<uint8_t>& bytes) {
    UDPPacket packet;
    packet.bytes = bytes;
    return packet;
}

}  // namespace packettest

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(packettest::hex(actual), packettest::hex(expected))
