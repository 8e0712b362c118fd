// Every packet reader over arbitrary bytes, in an order the input chooses.
// A read that fits returns exactly the bytes behind the cursor; one that
// does not yields zero or empty text; the cursor only ever moves forward by
// the field's declared size; texts read back survive a write and a re-read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/udp_packet.h"
#include "silent_log.h"

namespace {

// Any broken expectation aborts, which the fuzzer reports as a crash together with the input that
// caused it.
void require(bool condition) {
    if (!condition) std::abort();
}

// The cursor expected after a read of width bytes, clamped at UINT32_MAX so the 64-bit sum cannot
// wrap; for example, cursor 4 and width 8 give 12.
uint32_t after(uint32_t cursor, uint64_t width) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{cursor} + width, UINT32_MAX));
}

template <class T>
void readNumber(UDPPacket& packet) {
    const uint32_t before = packet.cursor;
    const bool fits = packet.hasBytes(sizeof(T));
    // The cursor advances by sizeof(T) even when the value does not fit: a uint32_t read at cursor
    // 6 of an 8-byte packet moves the cursor to 10 and yields zero.
    const T value = packet.read<T>();
    require(packet.cursor == after(before, sizeof(T)));
    if constexpr (std::is_same_v<T, bool>) {
        // Any nonzero byte reads as true, and a bool that does not fit reads as false.
        require(fits ? value == (packet.bytes[before] != 0) : !value);
    } else {
        T expected{};
        if (fits) std::memcpy(&expected, packet.bytes.data() + before, sizeof(T));
        // The values are compared by bytes, so float and double NaNs count as equal when their
        // bits match, and a read that does not fit must give all-zero bytes.
        require(std::memcmp(&value, &expected, sizeof(T)) == 0);
    }
}

void readWide(UDPPacket& packet) {
    const uint32_t before = packet.cursor;
    const bool promised = packet.canReadString();
    // The layout is one count byte and then four bytes per unit, so count 2 at cursor 0 needs 9
    // bytes.
    const uint64_t size = packet.getSize();
    const bool hasCount = before < size;
    const uint64_t n = hasCount ? packet.bytes[before] : 0;
    const bool fits = hasCount && uint64_t{before} + 1 + 4 * n <= size;
    // A true canReadString needs at least one byte after the string, which is stricter than fits:
    // with count 2 at cursor 0, a 9-byte packet fits but must not be promised.
    require(!promised || (fits && uint64_t{before} + 1 + 4 * n < size));
    const std::wstring text = packet.readString();
    // With no count byte left, the cursor still moves by one.
    require(packet.cursor == (hasCount ? after(before, 1 + 4 * n) : after(before, 1)));
    if (!fits) {
        require(text.empty());
        return;
    }
    require(text.size() == n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* unit = packet.bytes.data() + before + 1 + 4 * i;
        // Each character is the unit's low two bytes, little-endian; the upper two bytes are
        // ignored.
        require(static_cast<uint32_t>(text[i]) == static_cast<uint32_t>(unit[0] | (unit[1] << 8)));
    }
    // The write-and-reread check runs only up to kMaxStringUnits units.
    if (n <= UDPPacket::kMaxStringUnits) {
        UDPPacket copy;
        copy.writeString(text);
        require(copy.getSize() == 1 + 4 * n);
        require(copy.readString() == text && copy.isFullyRead() == true);
    }
}

// The wide string test on its own, without the read that follows it.
void readWideTest(UDPPacket& packet) {
    const uint64_t size = packet.getSize();
    const uint32_t at = packet.cursor;
    const bool promised = packet.canReadString();
    require(!promised || (at < size && uint64_t{at} + 1 + 4 * uint64_t{packet.bytes[at]} < size));
}

void readTqon(UDPPacket& packet, bool wide) {
    const uint32_t before = packet.cursor;
    const uint64_t size = packet.getSize();
    const bool hasLength = uint64_t{before} + 2 <= size;
    // A two-byte little-endian length precedes n raw bytes, so bytes 03 00 need three more bytes.
    const uint64_t n = hasLength ? (packet.bytes[before] | (packet.bytes[before + 1] << 8)) : 0;
    const bool fits = hasLength && uint64_t{before} + 2 + n <= size;
    if (!wide) {
        const std::string text = packet.readTqonString();
        require(packet.cursor == after(before, hasLength ? 2 + n : 2));
        require(fits ? text.size() == n && std::memcmp(text.data(), packet.bytes.data() + before + 2, n) == 0
                     : text.empty());
        return;
    }
    const std::wstring text = packet.readTqonWString();
    require(packet.cursor == after(before, hasLength ? 2 + n : 2));
    if (!fits) {
        require(text.empty());
        return;
    }
    // Every decoded unit must fit in 16 bits, its re-encoding must be no longer than the n bytes
    // it came from, and it must read back unchanged.
    for (wchar_t unit : text) require(static_cast<uint32_t>(unit) <= 0xFFFF);
    UDPPacket copy;
    copy.writeTqonString(text);
    require(copy.getSize() <= 2 + n);
    require(copy.readTqonWString() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenceLog();
    FuzzedDataProvider input(data, size);
    const bool overUdp = input.ConsumeBool();
    // The input supplies the UDP flag, then up to 48 operation bytes, then the packet's bytes.
    const std::vector<uint8_t> operations = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 48));
    const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
    UDPPacket packet(UDPMessage{bytes.data(), static_cast<int32_t>(bytes.size()), SocketAddress{}, overUdp});
    require(packet.bytes == bytes && packet.cursor == 0 && packet.cameOverUdp == overUdp);

    for (uint8_t operation : operations) {
        const uint32_t before = packet.cursor;
        switch (operation % 17) {
            case 0: readNumber<uint8_t>(packet); break;
            case 1: readNumber<int8_t>(packet); break;
            case 2: readNumber<bool>(packet); break;
            case 3: readNumber<uint16_t>(packet); break;
            case 4: readNumber<int16_t>(packet); break;
            case 5: readNumber<uint32_t>(packet); break;
            case 6: readNumber<int32_t>(packet); break;
            case 7: readNumber<uint64_t>(packet); break;
            case 8: readNumber<float>(packet); break;
            case 9: readNumber<double>(packet); break;
            case 10: readWide(packet); break;
            case 11: readTqon(packet, false); break;
            case 12: readTqon(packet, true); break;
            case 13: readWideTest(packet); break;
            // Here operation >> 4 is the width asked for: operation 14 asks for 0 bytes, and
            // operation 31 (31 % 17 is 14) asks for 1 byte.
            case 14: require(packet.hasBytes(operation >> 4) == (uint64_t{packet.cursor} + (operation >> 4) <= bytes.size())); break;
            // The result of readCanary is not checked; only the cursor rules below apply to it.
            case 15: packet.readCanary(L"fuzz", 1); break;
            case 16: {
                UDPPacket copy(packet);
                require(copy.cursor == packet.cursor && copy.bytes == packet.bytes);
                break;
            }
        }
        require(packet.cursor >= before);
        // An empty packet never counts as fully read, even at cursor 0.
        require(packet.isFullyRead() == (!bytes.empty() && packet.cursor >= bytes.size()));
    }
    return 0;
}
