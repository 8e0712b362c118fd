// Byte-exact wire forms of the packet codec: numbers, the three string forms
// at and past their limits, the read range check, and the TCP frame forms.
#include "core/udp_packet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One case of a write test: a name for the trace, a writer run on a fresh packet, the exact bytes
// expected in packet.bytes, and an optional reader. A null readBack, as the narrow cases use,
// makes the string loop skip both the read and the fully-read check.
struct WriteCase {
    const char* name;
    std::function<void(UDPPacket&)> write;
    Bytes expected;
    // Reads the field back from the written bytes; true when it matches.
    std::function<bool(UDPPacket&)> readBack;
};

// Both lambdas capture the value by copy, so the case outlives this call. The reader compares
// read<T>() with == and no tolerance, so float and double cases rely on the value coming back bit
// for bit from the bytes written.
template <class T>
WriteCase number(const char* name, T value, Bytes expected) {
    return {name, [value](UDPPacket& p) { p.write<T>(value); }, std::move(expected),
            [value](UDPPacket& p) { return p.read<T>() == value; }};
}

// Builds an expected wide form: the given head, which is the count byte, then `units` four-byte
// units, each the low byte followed by three zeros. For example, wideUnits({0xFE}, 254, 'x') is 1
// + 254 * 4 = 1017 bytes.
Bytes wideUnits(const Bytes& head, std::size_t units, uint8_t low) {
    Bytes out = head;
    for (std::size_t i = 0; i < units; ++i) out.insert(out.end(), {low, 0, 0, 0});
    return out;
}

// Keeps only the captured lines flagged as errors, in the order they were logged, so the
// comparisons ignore any other output.
std::vector<std::wstring> errorLines(const LogCapture& log) {
    std::vector<std::wstring> out;
    for (const auto& line : log.lines())
        if (line.error) out.push_back(line.text);
    return out;
}

// The expected bytes are little-endian, so 0x1234 is 34 12. Negative integers are two's
// complement, so -2 as int16 is FE FF. Floating values are their IEEE-754 bit patterns, for
// example 1.0f is 00 00 80 3F.
TEST(UDPPacketTest, NumbersAreWrittenLittleEndianAndReadBack) {
    const std::vector<WriteCase> cases = {
        number<uint8_t>("uint8", 0xAB, {0xAB}),
        number<int8_t>("int8", -2, {0xFE}),
        number<bool>("bool true", true, {0x01}),
        number<bool>("bool false", false, {0x00}),
        number<uint16_t>("uint16", 0x1234, {0x34, 0x12}),
        number<int16_t>("int16", -2, {0xFE, 0xFF}),
        number<uint32_t>("uint32", 0x12345678u, {0x78, 0x56, 0x34, 0x12}),
        number<int32_t>("int32", -1, {0xFF, 0xFF, 0xFF, 0xFF}),
        number<int32_t>("int32 min", INT32_MIN, {0x00, 0x00, 0x00, 0x80}),
        number<uint64_t>("uint64", 0x0102030405060708ull, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}),
        number<float>("float 1", 1.0f, {0x00, 0x00, 0x80, 0x3F}),
        number<float>("float -2.5", -2.5f, {0x00, 0x00, 0x20, 0xC0}),
        number<double>("double 1", 1.0, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}),
        number<double>("double -0.1", -0.1, {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0xBF}),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UDPPacket packet;
        c.write(packet);
        EXPECT_EQ(packet.bytes, c.expected);
        EXPECT_TRUE(c.readBack(packet));
        // After readBack this holds only if the read took exactly as many bytes as the write
        // produced.
        EXPECT_TRUE(packet.isFullyRead());
    }
}

// A bool takes one byte on read: 0x02 reads as true and the next byte, 0x00, as false.
TEST(UDPPacketTest, BoolReadsAnyNonZeroByteAsTrue) {
    UDPPacket packet;
    packet.bytes = {0x02, 0x00};
    EXPECT_TRUE(packet.read<bool>());
    EXPECT_FALSE(packet.read<bool>());
}

// The expected bytes give the three forms. The wide form is a one-byte count, then four bytes per
// UTF-16 unit. The narrow form is a one-byte count, then the low byte of each unit. The tqon form
// is a two-byte little-endian byte count, then UTF-8. The limits are 254 units for wide and narrow
// strings and 65534 bytes for tqon.
TEST(UDPPacketTest, StringFormsAtAndPastTheirLimits) {
    LogCapture log;
    // The 253 x and the pair make 255 units. A cut to 254 would split the pair, so both of its
    // units are dropped and the count becomes 0xFD.
    const std::wstring pairAtCut = std::wstring(253, L'x') + L"\xD83D\xDE00";  // 255 units, a pair at 254
    std::string tqonPastLimit(65533, 'a');
    const std::vector<WriteCase> cases = {
        {"wide Ab", [](UDPPacket& p) { p.writeString(L"Ab"); }, {0x02, 0x41, 0, 0, 0, 0x62, 0, 0, 0},
         [](UDPPacket& p) { return p.readString() == L"Ab"; }},
        {"wide empty", [](UDPPacket& p) { p.writeString(L""); }, {0x00},
         [](UDPPacket& p) { return p.readString().empty(); }},
        {"wide euro", [](UDPPacket& p) { p.writeString(L"\x20AC"); }, {0x01, 0xAC, 0x20, 0, 0},
         [](UDPPacket& p) { return p.readString() == L"\x20AC"; }},
        {"wide 254", [](UDPPacket& p) { p.writeString(std::wstring(254, L'x')); }, wideUnits({0xFE}, 254, 'x'),
         [](UDPPacket& p) { return p.readString() == std::wstring(254, L'x'); }},
        {"wide 255 cut to 254", [](UDPPacket& p) { p.writeString(std::wstring(255, L'x')); },
         wideUnits({0xFE}, 254, 'x'), [](UDPPacket& p) { return p.readString() == std::wstring(254, L'x'); }},
        {"wide cut keeps a surrogate pair whole", [pairAtCut](UDPPacket& p) { p.writeString(pairAtCut); },
         wideUnits({0xFD}, 253, 'x'), [](UDPPacket& p) { return p.readString() == std::wstring(253, L'x'); }},
        {"narrow Ab", [](UDPPacket& p) { p.writeNarrowString(L"Ab"); }, {0x02, 0x41, 0x62}, nullptr},
        {"narrow keeps the low byte", [](UDPPacket& p) { p.writeNarrowString(L"\x0141\x00E9"); },
         {0x02, 0x41, 0xE9}, nullptr},
        {"narrow 255 cut to 254", [](UDPPacket& p) { p.writeNarrowString(std::wstring(255, L'n')); },
         [] { Bytes b{0xFE}; b.insert(b.end(), 254, 'n'); return b; }(), nullptr},
        {"tqon e-acute", [](UDPPacket& p) { p.writeTqonString(L"\x00E9"); }, {0x02, 0x00, 0xC3, 0xA9},
         [](UDPPacket& p) { return p.readTqonWString() == L"\x00E9"; }},
        {"tqon pair", [](UDPPacket& p) { p.writeTqonString(L"\xD83D\xDE00"); }, {0x04, 0x00, 0xF0, 0x9F, 0x98, 0x80},
         [](UDPPacket& p) { return p.readTqonWString() == L"\xD83D\xDE00"; }},
        {"tqon 65534", [](UDPPacket& p) { p.writeTqonString(std::wstring(65534, L'a')); },
         [] { Bytes b{0xFE, 0xFF}; b.insert(b.end(), 65534, 'a'); return b; }(),
         [](UDPPacket& p) { return p.readTqonString() == std::string(65534, 'a'); }},
        {"tqon 65535 cut to 65534", [](UDPPacket& p) { p.writeTqonString(std::wstring(65535, L'a')); },
         [] { Bytes b{0xFE, 0xFF}; b.insert(b.end(), 65534, 'a'); return b; }(),
         [](UDPPacket& p) { return p.readTqonString() == std::string(65534, 'a'); }},
        {"tqon cut at a character start",
         [](UDPPacket& p) { p.writeTqonString(std::wstring(65533, L'a') + L"\x00E9"); },
         [] { Bytes b{0xFD, 0xFF}; b.insert(b.end(), 65533, 'a'); return b; }(),
         [](UDPPacket& p) { return p.readTqonWString() == std::wstring(65533, L'a'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UDPPacket packet;
        c.write(packet);
        EXPECT_EQ(packet.bytes, c.expected);
        // Only cases with a reader check that the string reads back and fills the packet.
        if (c.readBack) {
            EXPECT_TRUE(c.readBack(packet));
            EXPECT_TRUE(packet.isFullyRead());
        }
    }
}

// At the limit, no writer logs anything. Past it, each writer logs one error with the length it
// received. For tqon that length is the UTF-8 byte count, not the unit count: 40000 units of
// U+00E9 at two bytes each give 80000.
TEST(UDPPacketTest, OverLongStringsLogTheirErrorWithTheLength) {
    LogCapture log;
    UDPPacket packet;
    packet.writeString(std::wstring(254, L'x'));
    packet.writeNarrowString(std::wstring(254, L'x'));
    packet.writeTqonString(std::wstring(65534, L'x'));
    EXPECT_TRUE(errorLines(log).empty());

    packet.writeString(std::wstring(300, L'x'));
    packet.writeNarrowString(std::wstring(255, L'x'));
    packet.writeTqonString(std::wstring(40000, L'\x00E9'));  // 80000 bytes
    EXPECT_EQ(errorLines(log), (std::vector<std::wstring>{
                                   L"ERROR: UDPPacket::writeString called with wstring length over 255 (300)\n",
                                   L"ERROR: UDPPacket::writeString called with string length over 255 (255)\n",
                                   L"ERROR: UDPPacket::writeTqonString called with byte length over 65k (80000)\n",
                               }));
}

// A count of 2, then the units 41 00 FF FF and 42 00 12 34. Only the low two bytes of each unit
// make the character, giving "AB". The cursor ends at 1 + 2 * 4 = 9.
TEST(UDPPacketTest, WideReaderIgnoresTheHighHalfOfEachUnit) {
    UDPPacket packet;
    packet.bytes = {0x02, 0x41, 0x00, 0xFF, 0xFF, 0x42, 0x00, 0x12, 0x34};
    EXPECT_EQ(packet.readString(), L"AB");
    EXPECT_EQ(packet.cursor, 9u);
}

// readTqonString gives the UTF-8 bytes undecoded; readTqonWString decodes them to UTF-16 units.
TEST(UDPPacketTest, TqonReaderReturnsTheRawBytes) {
    UDPPacket packet;
    packet.bytes = {0x02, 0x00, 0xC3, 0xA9};
    EXPECT_EQ(packet.readTqonString(), "\xC3\xA9");
}

// One out-of-range read: the bytes and transport flag, the cursor where the read starts, a reader
// that checks for a zero or empty result, the single error line expected, and the cursor after the
// failure.
struct RangeCase {
    const char* name;
    Bytes bytes;
    bool overUdp;
    uint32_t startCursor;
    std::function<bool(UDPPacket&)> readYieldsNothing;
    std::wstring error;
    uint32_t cursorAfter;
};

// A failed read still moves the cursor by the size it asked for: a uint32 at 1 ends at 5, and a
// double at 1 ends at 9. For strings, the count is read first. With bytes {9,3,41,...} the count 3
// takes the cursor to 2, and twelve unit bytes do not fit, so the cursor ends at 14. With tqon
// length 10 at 3, only 3 bytes are left, so the cursor ends at 13. An empty packet gets its own
// message without a newline.
TEST(UDPPacketTest, ReadPastTheEndLogsYieldsNothingAndMovesTheCursorPast) {
    const std::vector<RangeCase> cases = {
        {"uint32 with two bytes left over UDP", {7, 1, 2}, true, 1, [](UDPPacket& p) { return p.read<uint32_t>() == 0; },
         L"ERROR: UDPPacket over UDP data read out of range: 1 size 3, possible ID [7]\n", 5},
        {"uint32 with two bytes left over TCP", {7, 1, 2}, false, 1, [](UDPPacket& p) { return p.read<int32_t>() == 0; },
         L"ERROR: UDPPacket over TCP data read out of range: 1 size 3, possible ID [7]\n", 5},
        {"double at the end", {200}, true, 1, [](UDPPacket& p) { return p.read<double>() == 0.0; },
         L"ERROR: UDPPacket over UDP data read out of range: 1 size 1, possible ID [200]\n", 9},
        {"empty over UDP", {}, true, 0, [](UDPPacket& p) { return p.read<uint16_t>() == 0; },
         L"ERROR: UDPPacket over UDP data read out of range: 0 but packet is empty", 2},
        {"empty over TCP", {}, false, 0, [](UDPPacket& p) { return p.read<uint8_t>() == 0; },
         L"ERROR: UDPPacket over TCP data read out of range: 0 but packet is empty", 1},
        {"wide string whose units are missing", {9, 3, 0x41, 0, 0, 0}, true, 1,
         [](UDPPacket& p) { return p.readString().empty(); },
         L"ERROR: UDPPacket over UDP data read out of range: 2 size 6, possible ID [9]\n", 14},
        {"wide string without its count", {9}, false, 1, [](UDPPacket& p) { return p.readString().empty(); },
         L"ERROR: UDPPacket over TCP data read out of range: 1 size 1, possible ID [9]\n", 2},
        {"tqon string whose bytes are missing", {5, 10, 0, 'a', 'b', 'c'}, true, 1,
         [](UDPPacket& p) { return p.readTqonWString().empty(); },
         L"ERROR: UDPPacket over UDP data read out of range: 3 size 6, possible ID [5]\n", 13},
        {"tqon string with half its length", {5, 10}, true, 1, [](UDPPacket& p) { return p.readTqonString().empty(); },
         L"ERROR: UDPPacket over UDP data read out of range: 1 size 2, possible ID [5]\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        UDPPacket packet;
        packet.bytes = c.bytes;
        packet.cameOverUdp = c.overUdp;
        packet.cursor = c.startCursor;
        EXPECT_TRUE(c.readYieldsNothing(packet));
        EXPECT_EQ(errorLines(log), std::vector<std::wstring>{c.error});
        EXPECT_EQ(packet.cursor, c.cursorAfter);
        // A non-empty packet counts as fully read once the cursor is at or past its end. An empty
        // packet never does.
        EXPECT_EQ(packet.isFullyRead(), !c.bytes.empty());
    }
}

// The uint32 at cursor 1 fails and moves the cursor to 5. The uint8 fails and moves it to 6.
// readString fails on its count and moves it to 7, with no unit reads after that. That makes three
// errors, and 0xAA and 0xBB are never returned.
TEST(UDPPacketTest, EveryLaterReadFailsTheSameWayAndSeesNoOutsideBytes) {
    LogCapture log;
    UDPPacket packet;
    packet.bytes = {1, 0xAA, 0xBB};
    EXPECT_EQ(packet.read<uint8_t>(), 1);
    EXPECT_EQ(packet.read<uint32_t>(), 0u);
    EXPECT_EQ(packet.read<uint8_t>(), 0);
    EXPECT_EQ(packet.readString(), L"");
    EXPECT_EQ(log.count(L"out of range"), 3);
    EXPECT_EQ(packet.cursor, 7u);
}

// UINT32_MAX - 3 plus 8 would wrap past zero. The cursor stops at UINT32_MAX and stays there on
// later failed reads.
TEST(UDPPacketTest, FailedReadsNeverWrapTheCursorBackIntoThePacket) {
    LogCapture log;
    UDPPacket packet;
    packet.bytes = {0xFF, 0xFF};
    packet.cursor = UINT32_MAX - 3;
    EXPECT_EQ(packet.read<uint64_t>(), 0u);
    EXPECT_EQ(packet.cursor, UINT32_MAX);
    EXPECT_EQ(packet.read<uint16_t>(), 0u);
    EXPECT_EQ(packet.cursor, UINT32_MAX);
}

// hasBytes(n) holds when cursor + n is at most the size, so at cursor 3 of 3 only hasBytes(0)
// holds. An empty packet is not fully read even with its cursor moved.
TEST(UDPPacketTest, FullyReadAndRangeTests) {
    UDPPacket empty;
    EXPECT_FALSE(empty.isFullyRead());
    empty.cursor = 4;
    EXPECT_FALSE(empty.isFullyRead());

    UDPPacket packet;
    packet.bytes = {1, 2, 3};
    EXPECT_FALSE(packet.isFullyRead());
    EXPECT_TRUE(packet.hasBytes(3));
    EXPECT_FALSE(packet.hasBytes(4));
    packet.cursor = 2;
    EXPECT_TRUE(packet.hasBytes(1));
    EXPECT_FALSE(packet.hasBytes(2));
    packet.cursor = 3;
    EXPECT_TRUE(packet.isFullyRead());
    EXPECT_TRUE(packet.hasBytes(0));
}

// canReadString is true only when the whole string fits and at least one byte follows it.
// {1,'x',0,0,0} fits exactly, so it gives false; adding 9 gives true. {7,0,9} at cursor 1 is an
// empty string followed by 9, so it gives true. A cursor past the end gives false.
TEST(UDPPacketTest, StringTestsRefuseAStringThatEndsThePacket) {
    struct Case {
        Bytes bytes;
        uint32_t cursor;
        bool expected;
    };
    const std::vector<Case> cases = {
        {{1, 'x', 0, 0, 0}, 0, false},
        {{1, 'x', 0, 0, 0, 9}, 0, true},
        {{0}, 0, false},
        {{0, 9}, 0, true},
        {{7, 0, 9}, 1, true},
        {{7, 2, 'x', 0, 0, 0, 9}, 1, false},
        {{2, 'a', 0, 0, 0, 'b', 0, 0, 0}, 0, false},
        {{2, 'a', 0, 0, 0, 'b', 0, 0, 0, 9}, 0, true},
        {{}, 0, false},
        {{2, 'a', 0, 0, 0, 'b', 0, 0, 0, 9}, 12, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        UDPPacket packet;
        packet.bytes = cases[i].bytes;
        packet.cursor = cases[i].cursor;
        EXPECT_EQ(packet.canReadString(), cases[i].expected);
    }
}

// A packet built from a message takes its bytes, sender and transport flag, with the cursor at 0.
// A copy keeps the cursor, so it goes on reading where the original stopped. A default packet is
// marked as UDP with a default peer.
TEST(UDPPacketTest, PacketFromAMessageTakesItsSenderAndTransport) {
    const uint8_t data[] = {9, 0x34, 0x12};
    const SocketAddress from{0x0100007F, 0x5025};
    UDPPacket packet(UDPMessage{data, 3, from, false});
    EXPECT_EQ(packet.bytes, (Bytes{9, 0x34, 0x12}));
    EXPECT_EQ(packet.peer, from);
    EXPECT_FALSE(packet.cameOverUdp);
    EXPECT_EQ(packet.cursor, 0u);
    EXPECT_EQ(packet.read<uint8_t>(), 9);

    UDPPacket copy(packet);
    EXPECT_EQ(copy.cursor, 1u);
    EXPECT_EQ(copy.read<uint16_t>(), 0x1234);
    EXPECT_EQ(copy.peer, from);
    EXPECT_FALSE(copy.cameOverUdp);  // its read errors still name TCP

    UDPPacket fresh;
    EXPECT_TRUE(fresh.cameOverUdp);
    EXPECT_EQ(fresh.peer, SocketAddress{});
}

// Up to 65534 bytes, a frame starts with a two-byte little-endian length. From 65535 on, FF FF
// comes first, then a four-byte little-endian length: 70000 is 0x00011170, written 70 11 01 00. FF
// FF is never a short length, so 65535 itself takes the long form.
TEST(UDPPacketTest, FramesUseTheShortFormUpTo65534Bytes) {
    struct Case {
        uint32_t size;
        Bytes header;
    };
    const std::vector<Case> cases = {
        {0, {0x00, 0x00}},
        {3, {0x03, 0x00}},
        {65534, {0xFE, 0xFF}},
        {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
        {70000, {0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes payload(c.size);
        // A varying pattern, so the check below needs the payload copied in order and whole after
        // the header.
        for (uint32_t i = 0; i < c.size; ++i) payload[i] = static_cast<uint8_t>(i * 7);
        const Bytes framed = UDPPacket::frame(payload.data(), c.size);
        ASSERT_EQ(framed.size(), c.header.size() + c.size);
        EXPECT_EQ(Bytes(framed.begin(), framed.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), framed.begin() + static_cast<std::ptrdiff_t>(c.header.size())));
    }
}

}  // namespace
