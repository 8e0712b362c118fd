/*
 * Writers append little-endian fields to bytes, and readers go through claim. When a field does
 * not fit, claim logs unless quietReadErrors is set, and it still moves the cursor by the field's
 * size through the saturating advance. Numbers are copied raw, so the static assertion holds the
 * build to little-endian hosts. Each string carries a length prefix and is cut to its limit
 * without splitting a surrogate pair or a UTF-8 character. For TCP, frame and writeFrameHeader put
 * a 2- or 6-byte length before the payload. UDP sends first check the packet against a size limit.
 */
#include "core/udp_packet.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/log.h"
#include "core/tcp_socket.h"
#include "core/text.h"
#include "core/udp_socket.h"

static_assert(std::endian::native == std::endian::little, "the wire is little-endian and numbers are copied raw");

namespace {

// Masking with 0xFC00 keeps the top six bits, which are 110110 only for 0xD800..0xDBFF.
bool isHighSurrogate(wchar_t unit) { return (static_cast<uint32_t>(unit) & 0xFC00) == 0xD800; }

// The number of units of a wide text cut to at most limit units, never
// between the two halves of a surrogate pair.
std::size_t cutUnits(const std::wstring& text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // A high surrogate as the last kept unit would lose its low half, so it goes too: with limit
    // 254 and a high surrogate at index 253, 253 units are kept.
    if (limit > 0 && isHighSurrogate(text[limit - 1])) return limit - 1;
    return limit;
}

// The length of UTF-8 text cut to at most limit bytes at a character start.
std::size_t cutUtf8(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

UDPPacket::UDPPacket(const UDPMessage& message)
    : peer(message.from), cursor(0), cameOverUdp(message.isUdp) {
    // The bytes are copied because a message's data is valid only during the listener call; a null
    // or empty message leaves the packet empty.
    if (message.data && message.size > 0) bytes.assign(message.data, message.data + message.size);
}

void UDPPacket::assign(const UDPMessage& message) {
    peer = message.from;
    cursor = 0;
    cameOverUdp = message.isUdp;
    // Reset so that a reused packet does not keep the previous reader's quiet setting.
    quietReadErrors = false;
    if (message.data && message.size > 0)
        bytes.assign(message.data, message.data + message.size);
    else
        bytes.clear();
}

// An empty packet never counts as fully read, even though its cursor is at its end.
bool UDPPacket::isFullyRead() const { return !bytes.empty() && cursor >= bytes.size(); }

// The sum is widened to 64 bits so that a saturated cursor plus count cannot wrap.
bool UDPPacket::hasBytes(uint32_t count) const { return bytes.size() >= uint64_t{cursor} + count; }

bool UDPPacket::canReadString() const {
    const uint64_t size = bytes.size();
    if (uint64_t{cursor} + 1 >= size) return false;
    const uint64_t n = bytes[cursor];
    // For example, in a 9-byte packet at cursor 0 with count 2, 0 + 1 + 8 = 9 is not below 9, so
    // the string is refused.
    return uint64_t{cursor} + 1 + 4 * n < size;
}

void UDPPacket::advance(uint64_t count) {
    // Saturates, so no run of failed reads can wrap the cursor back into the
    // packet.
    cursor = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{cursor} + count, UINT32_MAX));
}

bool UDPPacket::claim(uint64_t count) {
    // The sum of a 32-bit cursor and count is taken in 64 bits and cannot wrap.
    if (uint64_t{cursor} + count <= bytes.size()) return true;
    const int at = static_cast<int>(cursor);
    // A quiet reader still has its cursor moved, so its later reads fail the same way.
    if (quietReadErrors) {
        advance(count);
        return false;
    }
    if (bytes.empty()) {
        if (cameOverUdp)
            logError(L"ERROR: UDPPacket over UDP data read out of range: %d but packet is empty", at);
        else
            logError(L"ERROR: UDPPacket over TCP data read out of range: %d but packet is empty", at);
    } else {
        const int size = static_cast<int>(bytes.size());
        const int id = bytes[0];
        if (cameOverUdp)
            logError(L"ERROR: UDPPacket over UDP data read out of range: %d size %d, possible ID [%d]\n", at, size, id);
        else
            logError(L"ERROR: UDPPacket over TCP data read out of range: %d size %d, possible ID [%d]\n", at, size, id);
    }
    // After a failure the cursor lies past the end, so every later read also fails and yields
    // zero.
    advance(count);
    return false;
}

void UDPPacket::appendRaw(const void* data, std::size_t count) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + count);
}

template <PacketNumber T>
void UDPPacket::write(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        // A bool goes out as one byte, 0 or 1, not as its raw object representation.
        bytes.push_back(value ? 1 : 0);
    } else {
        appendRaw(&value, sizeof value);
    }
}

template <PacketNumber T>
T UDPPacket::read() {
    // A failed claim yields zero (false, 0.0), and the cursor has already moved past the field.
    if (!claim(sizeof(T))) return T{};
    T value;
    if constexpr (std::is_same_v<T, bool>) {
        // Any nonzero byte reads as true.
        value = bytes[cursor] != 0;
    } else {
        // memcpy reads at any alignment.
        std::memcpy(&value, bytes.data() + cursor, sizeof value);
    }
    advance(sizeof(T));
    return value;
}

// One explicit instantiation for each PacketNumber type, matching the extern declarations of the
// header.
template void UDPPacket::write<uint8_t>(uint8_t);
template void UDPPacket::write<int8_t>(int8_t);
template void UDPPacket::write<bool>(bool);
template void UDPPacket::write<uint16_t>(uint16_t);
template void UDPPacket::write<int16_t>(int16_t);
template void UDPPacket::write<uint32_t>(uint32_t);
template void UDPPacket::write<int32_t>(int32_t);
template void UDPPacket::write<uint64_t>(uint64_t);
template void UDPPacket::write<float>(float);
template void UDPPacket::write<double>(double);
template uint8_t UDPPacket::read<uint8_t>();
template int8_t UDPPacket::read<int8_t>();
template bool UDPPacket::read<bool>();
template uint16_t UDPPacket::read<uint16_t>();
template int16_t UDPPacket::read<int16_t>();
template uint32_t UDPPacket::read<uint32_t>();
template int32_t UDPPacket::read<int32_t>();
template uint64_t UDPPacket::read<uint64_t>();
template float UDPPacket::read<float>();
template double UDPPacket::read<double>();

void UDPPacket::writeString(const std::wstring& text) {
    if (text.size() > kMaxStringUnits)
        logError(L"ERROR: UDPPacket::writeString called with wstring length over 255 (%llu)\n",
                 static_cast<unsigned long long>(text.size()));
    // The count is the number of units kept after the cut, so it always fits the one count byte.
    const std::size_t n = cutUnits(text, kMaxStringUnits);
    // The units as write<uint32_t> writes them, in one resize: a leaderboard
    // message writes thousands of them.
    const std::size_t start = bytes.size();
    bytes.resize(start + 1 + 4 * n);
    uint8_t* out = bytes.data() + start;
    *out++ = static_cast<uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i, out += 4) {
        // Each unit goes out as a 32-bit value whose upper two bytes are zero; readString reads
        // only the lower two.
        const uint32_t unit = static_cast<uint32_t>(text[i]) & 0xFFFF;
        std::memcpy(out, &unit, sizeof unit);
    }
}

void UDPPacket::writeNarrowString(const std::wstring& text) {
    const std::string narrow = toNarrow(text);
    if (narrow.size() > kMaxStringUnits)
        logError(L"ERROR: UDPPacket::writeString called with string length over 255 (%llu)\n",
                 static_cast<unsigned long long>(narrow.size()));
    // The cut is plain, since each narrowed byte is one unit.
    const std::size_t n = std::min<std::size_t>(narrow.size(), kMaxStringUnits);
    bytes.push_back(static_cast<uint8_t>(n));
    appendRaw(narrow.data(), n);
}

void UDPPacket::writeTqonString(const std::wstring& text) {
    // The limit is in UTF-8 bytes, so a text with fewer wide units can still exceed it.
    const std::string utf8 = wideToUtf8(text);
    if (utf8.size() > kMaxTqonBytes)
        logError(L"ERROR: UDPPacket::writeTqonString called with byte length over 65k (%llu)\n",
                 static_cast<unsigned long long>(utf8.size()));
    // The cut keeps the length at or below 65534, so it fits the uint16 prefix.
    const std::size_t n = cutUtf8(utf8, kMaxTqonBytes);
    write<uint16_t>(static_cast<uint16_t>(n));
    appendRaw(utf8.data(), n);
}

std::wstring UDPPacket::readString() {
    if (!claim(1)) return {};
    const uint32_t n = bytes[cursor];
    advance(1);
    // The count byte is already consumed, so a missing body moves the cursor by 1 + 4 * count in
    // all.
    if (!claim(4ull * n)) return {};
    std::wstring text(n, L'\0');
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* unit = bytes.data() + cursor + 4 * i;
        // Bytes 2 and 3 of each unit are ignored.
        text[i] = static_cast<wchar_t>(unit[0] | (unit[1] << 8));
    }
    advance(4ull * n);
    return text;
}

std::string UDPPacket::readTqonString() {
    if (!claim(2)) return {};
    // A little-endian uint16 is built by hand; claim(2) has already made both bytes present.
    const uint32_t n = bytes[cursor] | (bytes[cursor + 1] << 8);
    advance(2);
    if (!claim(n)) return {};
    // The bytes are copied without validation; readTqonWString stops decoding at the first invalid
    // sequence.
    std::string text(reinterpret_cast<const char*>(bytes.data()) + cursor, n);
    advance(n);
    return text;
}

std::wstring UDPPacket::readTqonWString() { return utf8ToWide(readTqonString()); }

std::size_t UDPPacket::writeFrameHeader(uint32_t size, uint8_t* head) {
    // 0xFFFF marks the long form, so 65534 is the largest short length; size 70000 gives FF FF 70
    // 11 01 00.
    if (size <= kMaxShortFrame) {
        head[0] = static_cast<uint8_t>(size);
        head[1] = static_cast<uint8_t>(size >> 8);
        return 2;
    }
    head[0] = 0xFF;
    head[1] = 0xFF;
    for (int i = 0; i < 4; ++i) head[2 + i] = static_cast<uint8_t>(size >> (8 * i));
    return 6;
}

std::vector<uint8_t> UDPPacket::frame(const uint8_t* data, uint32_t size) {
    // Sized once and filled in place: the header is written straight into
    // the frame and the payload copied behind it, so no insert ever has to
    // grow the vector (the sum is taken in 64 bits and cannot wrap).
    const std::size_t headCount = size <= kMaxShortFrame ? 2 : 6;
    std::vector<uint8_t> out(headCount + std::size_t{size});
    writeFrameHeader(size, out.data());
    // An empty payload never touches data.
    if (size > 0) std::memcpy(out.data() + headCount, data, size);
    return out;
}

void UDPPacket::sendOverTCP(TCPSocket& socket) const { socket.sendFrame(bytes.data(), getSize()); }

void UDPPacket::sendOverUDP(UDPSocket& socket, int maxSize) const {
    // A negative maxSize is taken as 0, so every non-empty packet is refused.
    if (bytes.size() > static_cast<std::size_t>(std::max(maxSize, 0))) {
        logError(L"ERROR: Trying to send a packet with size %d over UDP socket", static_cast<int>(bytes.size()));
        return;
    }
    socket.sendTo(bytes.data(), static_cast<int>(bytes.size()), peer);
}

void UDPPacket::queueOverUDP(UDPSocket& socket, int maxSize) const {
    if (bytes.size() > static_cast<std::size_t>(std::max(maxSize, 0))) {
        logError(L"ERROR: Trying to send a packet with size %d over UDP socket", static_cast<int>(bytes.size()));
        return;
    }
    // The datagram is only queued here; it goes out after the socket's flushQueued.
    socket.queueTo(bytes.data(), static_cast<int>(bytes.size()), peer);
}
