// The one message buffer of every channel: a little-endian byte buffer with
// a read cursor. Senders append fields and send the packet over TCP (with a
// length frame) or UDP; receivers wrap one datagram or frame and read the
// fields back.
//
// Every read is range-checked: a read past the end logs one error line,
// yields 0 or empty text and still advances the cursor by the field's
// declared size, so a handler of a truncated message sees zeros and never
// bytes from outside the packet.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/platform/net.h"

class TCPSocket;
class UDPSocket;

// One datagram or TCP frame as a socket hands it to its listeners; the bytes
// are valid only during the listener call.
struct UDPMessage {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    SocketAddress from{};  // all zero for a TCP frame
    bool isUdp = true;
};

// The number types a packet carries.
template <class T>
concept PacketNumber =
    std::is_same_v<T, uint8_t> || std::is_same_v<T, int8_t> || std::is_same_v<T, bool> ||
    std::is_same_v<T, uint16_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, uint32_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, float> ||
    std::is_same_v<T, double>;

class UDPPacket {
public:
    // The longest wide or 8-bit string (in units) and tqon string (in bytes).
    static constexpr uint32_t kMaxStringUnits = 254;
    static constexpr uint32_t kMaxTqonBytes = 65534;
    // The largest payload of the short frame form; larger ones use 0xFFFF
    // and a 32-bit length.
    static constexpr uint32_t kMaxShortFrame = 65534;
    // Writes the frame header for a payload of the size (2 or 6 bytes) and
    // returns its length.
    static std::size_t writeFrameHeader(uint32_t size, uint8_t* head);

    SocketAddress peer{};  // sender of a datagram, or where sendOverUDP sends
    std::vector<uint8_t> bytes;
    uint32_t cursor = 0;
    bool cameOverUdp = true;  // selects the wording of read errors only
    // Set by a reader that limits how often its peer's short records are
    // logged; a read past the end then fails without its error line.
    bool quietReadErrors = false;

    UDPPacket() = default;
    explicit UDPPacket(const UDPMessage& message);
    // Becomes a packet of the message, as the constructor makes one, keeping
    // the memory it already holds.
    void assign(const UDPMessage& message);

    uint32_t getSize() const { return static_cast<uint32_t>(bytes.size()); }
    // True when the packet is not empty and the cursor is at or past its end.
    bool isFullyRead() const;
    bool hasBytes(uint32_t count) const;
    // Whether a wide string's count byte and its units lie before the last
    // byte; a string ending exactly at the packet's end is refused.
    bool canReadString() const;

    template <PacketNumber T>
    void write(T value);
    template <PacketNumber T>
    T read();

    // Text over the limit logs an error and is written cut to the limit.
    void writeString(const std::wstring& text);        // count byte, 4-byte units
    void writeNarrowString(const std::wstring& text);  // length byte, low bytes
    void writeTqonString(const std::wstring& text);    // uint16 length, UTF-8

    std::wstring readString();
    std::string readTqonString();    // the UTF-8 bytes unchanged
    std::wstring readTqonWString();  // decoded from UTF-8

    // Hands one frame (short or long length form, then the bytes) to the
    // socket in one send.
    void sendOverTCP(TCPSocket& socket) const;
    // Sends the bytes as one datagram to peer; a packet larger than
    // maxSize is logged and not sent.
    void sendOverUDP(UDPSocket& socket, int maxSize) const;
    // The same through the socket's send queue (UDPSocket::queueTo).
    void queueOverUDP(UDPSocket& socket, int maxSize) const;

    // Consistency markers of the record packet forms; switched off, so they
    // write, read and report nothing.
    void writeCanary(int) {}
    void readCanary(const wchar_t*, int) {}

    // The frame sendOverTCP sends for a payload of this size.
    static std::vector<uint8_t> frame(const uint8_t* data, uint32_t size);

private:
    // True when count bytes lie behind the cursor; otherwise logs the range
    // error and moves the cursor past the field.
    bool claim(uint64_t count);
    void advance(uint64_t count);
    void appendRaw(const void* data, std::size_t count);
};

extern template void UDPPacket::write<uint8_t>(uint8_t);
extern template void UDPPacket::write<int8_t>(int8_t);
extern template void UDPPacket::write<bool>(bool);
extern template void UDPPacket::write<uint16_t>(uint16_t);
extern template void UDPPacket::write<int16_t>(int16_t);
extern template void UDPPacket::write<uint32_t>(uint32_t);
extern template void UDPPacket::write<int32_t>(int32_t);
extern template void UDPPacket::write<uint64_t>(uint64_t);
extern template void UDPPacket::write<float>(float);
extern template void UDPPacket::write<double>(double);
extern template uint8_t UDPPacket::read<uint8_t>();
extern template int8_t UDPPacket::read<int8_t>();
extern template bool UDPPacket::read<bool>();
extern template uint16_t UDPPacket::read<uint16_t>();
extern template int16_t UDPPacket::read<int16_t>();
extern template uint32_t UDPPacket::read<uint32_t>();
extern template int32_t UDPPacket::read<int32_t>();
extern template uint64_t UDPPacket::read<uint64_t>();
extern template float UDPPacket::read<float>();
extern template double UDPPacket::read<double>();
