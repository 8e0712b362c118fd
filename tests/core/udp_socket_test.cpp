// The UDP socket over loopback: bounded non-blocking receive, the 2048-byte
// limit in both directions, and the traffic counters.
#include "core/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds a copy of each delivered datagram's bytes, its sender and its isUdp flag, so the tests can
// check them after receivePackets has returned.
struct Received {
    Bytes bytes;
    SocketAddress from;
    bool isUdp;
};

// A bound, non-blocking socket on a free port that keeps what it receives.
class Receiver {
public:
    // Non-blocking, so receivePackets returns 0 at once when nothing is waiting. Port 0 lets the
    // system pick a free port. The listener appends in delivery order, so index i in received is
    // the i-th datagram taken.
    Receiver() {
        socket.setBlocking(false);
        EXPECT_EQ(socket.bindToPort(0), 0);
        socket.addListener([this](const UDPMessage& m) {
            received.push_back({Bytes(m.data, m.data + m.size), m.from, m.isUdp});
        });
    }
    // Reads the port picked at bind time, so it is only meaningful after the constructor has bound
    // the socket.
    SocketAddress address() const { return loopback(socket.localPort()); }

    UDPSocket socket;
    std::vector<Received> received;
};

// Loopback delivery is practically immediate; a short pause makes it sure.
void letDatagramsArrive() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

// takeTrafficStats hands back the counters and resets them. The counters are shared by all
// sockets, so this drops whatever earlier sockets in the process counted.
void clearTrafficStats() {
    int32_t a, b, c, d;
    UDPSocket::takeTrafficStats(a, b, c, d);
}

// 60 datagrams, each carrying its index as first byte. With a cap of 50 per call, the first call
// takes 50, the second the remaining 10, and the third finds none.
TEST(UDPSocketTest, ReceivesAtMostTheGivenCountPerCall) {
    Receiver receiver;
    UDPSocket sender;
    // Bound so that the sender has a known port to compare with each datagram's from.
    ASSERT_EQ(sender.bindToPort(0), 0);
    for (uint8_t i = 0; i < 60; ++i) {
        const uint8_t data[2] = {i, 0xEE};
        sender.sendTo(data, 2, receiver.address());
    }
    letDatagramsArrive();

    EXPECT_EQ(receiver.socket.receivePackets(50), 50);
    ASSERT_EQ(receiver.received.size(), 50u);
    EXPECT_EQ(receiver.socket.receivePackets(50), 10);
    ASSERT_EQ(receiver.received.size(), 60u);
    EXPECT_EQ(receiver.socket.receivePackets(50), 0);

    for (uint8_t i = 0; i < 60; ++i) {
        EXPECT_EQ(receiver.received[i].bytes, (Bytes{i, 0xEE}));
        EXPECT_TRUE(receiver.received[i].isUdp);
        EXPECT_EQ(receiver.received[i].from, loopback(sender.localPort()));
    }
}

// The 100 ms bound holds only because the socket is non-blocking; a blocking receive would wait
// here.
TEST(UDPSocketTest, NothingWaitingReturnsZeroAtOnce) {
    Receiver receiver;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.socket.receivePackets(50), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(receiver.received.empty());
}

TEST(UDPSocketTest, DatagramsOver2048BytesAreNeitherSentNorReceived) {
    LogCapture log;
    Receiver receiver;
    UDPSocket sender;

    UDPPacket tooLarge;
    tooLarge.bytes.assign(2049, 0x11);
    tooLarge.peer = receiver.address();
    // With a limit of 2048, the 2049-byte packet is refused and logged instead of sent.
    tooLarge.sendOverUDP(sender, 2048);
    EXPECT_TRUE(log.contains(L"ERROR: Trying to send a packet with size 2049 over UDP socket"));

    UDPPacket largest;
    largest.bytes.assign(2048, 0x22);
    largest.peer = receiver.address();
    largest.sendOverUDP(sender, 2048);
    letDatagramsArrive();
    // Exactly one arrives, the 2048-byte one, which shows the 2049-byte packet never left.
    EXPECT_EQ(receiver.socket.receivePackets(50), 1);
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_EQ(receiver.received[0].bytes, Bytes(2048, 0x22));

    // Sent around the packet check: discarded whole, never delivered cut,
    // and the datagram behind it comes in the same call.
    const Bytes raw(2049, 0x33);
    // sendTo skips the size check, so the receiver must deal with the 2049-byte datagram. It is
    // dropped, and the call returns 1 because only the 3-byte datagram counts.
    sender.sendTo(raw.data(), static_cast<int>(raw.size()), receiver.address());
    const uint8_t small[3] = {1, 2, 3};
    sender.sendTo(small, 3, receiver.address());
    letDatagramsArrive();
    EXPECT_EQ(receiver.socket.receivePackets(50), 1);
    ASSERT_EQ(receiver.received.size(), 2u);
    EXPECT_EQ(receiver.received[1].bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(receiver.socket.receivePackets(50), 0);
}

TEST(UDPSocketTest, AFloodOfOversizedDatagramsCostsACallAtMostItsCount) {
    Receiver receiver;
    // 1 << 20 is 1,048,576 bytes, enough to hold seven 4000-byte datagrams and the small one, so
    // the kernel drops none before the receiver reads.
    ASSERT_TRUE(receiver.socket.setReceiveBufferSize(1 << 20));
    UDPSocket sender;
    const Bytes raw(4000, 0x44);
    for (int i = 0; i < 7; ++i) sender.sendTo(raw.data(), static_cast<int>(raw.size()), receiver.address());
    const uint8_t small[2] = {9, 9};
    sender.sendTo(small, 2, receiver.address());
    letDatagramsArrive();
    // Five discarded end the first call; the second discards two and takes
    // the valid one.
    EXPECT_EQ(receiver.socket.receivePackets(5), 0);
    EXPECT_TRUE(receiver.received.empty());
    EXPECT_EQ(receiver.socket.receivePackets(5), 1);
    ASSERT_EQ(receiver.received.size(), 1u);
    EXPECT_EQ(receiver.received[0].bytes, (Bytes{9, 9}));
}

// Each datagram is counted as its payload plus 28: 10 becomes 38 and 1000 becomes 1028. The failed
// send from the closed socket adds another 38, giving 1104 bytes and 3 sends, while only 2 are
// received.
TEST(UDPSocketTest, CountersAdd28BytesPerDatagramAcrossSockets) {
    Receiver receiver;
    UDPSocket sender;
    clearTrafficStats();

    const Bytes ten(10, 1), thousand(1000, 2);
    sender.sendTo(ten.data(), 10, receiver.address());
    sender.sendTo(thousand.data(), 1000, receiver.address());
    UDPSocket closed;
    closed.close();
    EXPECT_LT(closed.sendTo(ten.data(), 10, receiver.address()), 0);  // counted all the same
    letDatagramsArrive();
    EXPECT_EQ(receiver.socket.receivePackets(50), 2);

    int32_t bytesSent, bytesReceived, sent, received;
    UDPSocket::takeTrafficStats(bytesSent, bytesReceived, sent, received);
    EXPECT_EQ(bytesSent, 38 + 1028 + 38);
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(bytesReceived, 38 + 1028);
    EXPECT_EQ(received, 2);

    // A second take returns zeros, showing that taking resets every counter.
    UDPSocket::takeTrafficStats(bytesSent, bytesReceived, sent, received);
    EXPECT_EQ(bytesSent, 0);
    EXPECT_EQ(bytesReceived, 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(received, 0);
}

// The relay's send queue: nothing leaves before the flush, then everything
// in queue order, byte for byte, and closing the socket still sends what
// was queued.
TEST(UDPSocketTest, QueuedDatagramsLeaveAfterTheFlushInQueueOrder) {
    Receiver receiver;
    UDPSocket sender;
    ASSERT_EQ(sender.bindToPort(0), 0);
    clearTrafficStats();
    // Few enough that the receiver's buffer holds them all at once.
    constexpr int kCount = 100;
    for (int i = 0; i < kCount; ++i) {
        // Lengths cycle 1..7 and the fill byte is the index, so both order and size can be
        // checked. For example, i = 8 gives two bytes of 8.
        const Bytes datagram(static_cast<size_t>(1 + i % 7), static_cast<uint8_t>(i));
        sender.queueTo(datagram.data(), static_cast<int>(datagram.size()), receiver.address());
    }
    letDatagramsArrive();
    // Queued datagrams do not go out until flushQueued.
    EXPECT_EQ(receiver.socket.receivePackets(50), 0);

    sender.flushQueued();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls until all 100 have arrived or 5 s pass, sleeping 1 ms only after a call that took
    // none.
    while (receiver.received.size() < kCount && std::chrono::steady_clock::now() < deadline) {
        if (receiver.socket.receivePackets(50) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(receiver.received.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(receiver.received[static_cast<size_t>(i)].bytes,
                  Bytes(static_cast<size_t>(1 + i % 7), static_cast<uint8_t>(i)));
    int32_t bytesSent, bytesReceived, sent, received;
    UDPSocket::takeTrafficStats(bytesSent, bytesReceived, sent, received);
    // The flush counts each queued datagram once: 100.
    EXPECT_EQ(sent, kCount);

    const uint8_t last[3] = {7, 7, 7};
    sender.queueTo(last, 3, receiver.address());
    // Closing sends the datagram still queued, so it arrives even without a flush.
    sender.close();
    letDatagramsArrive();
    EXPECT_EQ(receiver.socket.receivePackets(50), 1);
    EXPECT_EQ(receiver.received.back().bytes, (Bytes{7, 7, 7}));
}

// The relay writes its datagrams in place in the queue: mixed with copied
// ones, over flushes that reuse the queue's storage (a round larger than the
// last among them), each arrives as written, in queue order, and is counted.
TEST(UDPSocketTest, DatagramsWrittenInPlaceInTheQueueLeaveAsWritten) {
    Receiver receiver;
    UDPSocket sender;
    ASSERT_EQ(sender.bindToPort(0), 0);
    clearTrafficStats();
    std::vector<Bytes> expected;
    // Every third datagram (i % 3 == 0) is copied in by queueTo; the rest are written through
    // queueRoom. The third round of 60 is larger than both earlier rounds. Sizes are 1 + (round +
    // i) % 300; for example, round 60 with i = 59 gives 120 bytes of value 119.
    for (const int round : {30, 5, 60}) {
        for (int i = 0; i < round; ++i) {
            const Bytes datagram(static_cast<size_t>(1 + (round + i) % 300), static_cast<uint8_t>(round + i));
            if (i % 3 == 0) {
                sender.queueTo(datagram.data(), static_cast<int>(datagram.size()), receiver.address());
            } else {
                // queueRoom reserves size bytes in the queue for the given peer and returns where
                // to write them. The bytes must be written before the flush sends them.
                uint8_t* room = sender.queueRoom(static_cast<int>(datagram.size()), receiver.address());
                ASSERT_NE(room, nullptr);
                std::copy(datagram.begin(), datagram.end(), room);
            }
            expected.push_back(datagram);
        }
        sender.flushQueued();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (receiver.received.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            if (receiver.socket.receivePackets(50) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Counts are cumulative over rounds, so each round's datagrams must all arrive before the
        // next round is queued.
        ASSERT_EQ(receiver.received.size(), expected.size());
    }
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(receiver.received[i].bytes, expected[i]) << i;
    int32_t bytesSent, bytesReceived, sent, received;
    UDPSocket::takeTrafficStats(bytesSent, bytesReceived, sent, received);
    EXPECT_EQ(sent, static_cast<int32_t>(expected.size()));

    UDPSocket closed;
    closed.close();
    // A closed socket gives no room.
    EXPECT_EQ(closed.queueRoom(4, receiver.address()), nullptr);
}

TEST(UDPSocketTest, DatagramToTheAllZeroAddressIsRefusedNotLoopedBack) {
    // All zero is "no address" (a connection not yet associated); it must
    // not reach a socket of this machine.
    Receiver receiver;
    UDPSocket sender;
    clearTrafficStats();
    const uint8_t data[4] = {20, 1, 2, 3};
    // Only the address is zeroed; the port is the receiver's, so any delivery would show up in
    // received.
    const SocketAddress noAddress{0, receiver.address().port};
    // Refused with -1 and AddressNotAvailable, yet still counted: 4 bytes + 28 = 32, one send.
    EXPECT_EQ(sender.sendTo(data, 4, noAddress), -1);
    EXPECT_EQ(net::lastError(), net::wsa::AddressNotAvailable);
    letDatagramsArrive();
    EXPECT_EQ(receiver.socket.receivePackets(50), 0);
    EXPECT_TRUE(receiver.received.empty());

    int32_t bytesSent, bytesReceived, sent, received;
    UDPSocket::takeTrafficStats(bytesSent, bytesReceived, sent, received);
    EXPECT_EQ(sent, 1);  // counted all the same
    EXPECT_EQ(bytesSent, 4 + 28);
}

TEST(UDPSocketTest, SocketAddressesFromDottedText) {
    const SocketAddress loopback = makeSocketAddress(L"127.0.0.1", 9999);
    uint8_t raw[6];
    std::memcpy(raw, &loopback.address, 4);
    std::memcpy(raw + 4, &loopback.port, 2);
    // Address and port are stored in network byte order: 9999 is 0x270F, so its bytes are 0x27
    // then 0x0F. hostPort and hostAddress convert back to host order.
    EXPECT_EQ(Bytes(raw, raw + 6), (Bytes{127, 0, 0, 1, 0x27, 0x0F}));
    EXPECT_EQ(loopback.hostPort(), 9999);
    EXPECT_EQ(loopback.hostAddress(), 0x7F000001u);

    // A hostname, three parts, an octet over 255, empty text and a trailing space each yield
    // 0xFFFFFFFF.
    for (const wchar_t* text : {L"localhost", L"1.2.3", L"256.1.1.1", L"", L"10.0.0.1 "}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
        EXPECT_EQ(makeSocketAddress(text, 1).address, 0xFFFFFFFFu);
    }
}

TEST(UDPSocketTest, FailuresAreLoggedWithTheirTexts) {
    LogCapture log;
    Receiver first;
    UDPSocket second;
    // The port is already held by the first socket, so the bind fails with -1 and the log names
    // the port and the result.
    EXPECT_EQ(second.bindToPort(first.socket.localPort()), -1);
    EXPECT_TRUE(log.contains(L"UDPSocket::bindToPort failed for port " + std::to_wstring(first.socket.localPort()) +
                             L" (-1)"));

    UDPSocket closed;
    closed.close();
    // Every option call on a closed socket fails, and each failure writes its own line.
    // receivePackets on it returns 0.
    closed.enableBroadcast();
    closed.enableReuseAddress();
    EXPECT_FALSE(closed.setReceiveBufferSize(65536));
    EXPECT_FALSE(closed.setSendBufferSize(4096));
    EXPECT_TRUE(log.contains(L"Couldn't setup UDP broadcasting socket (SO_BROADCAST failed)"));
    EXPECT_TRUE(log.contains(L"Couldn't setup UDP broadcasting socket (SO_REUSEADDR failed)"));
    EXPECT_TRUE(log.contains(L"ERROR: Setting RECEIVE buffer on UDP socket to 65536 failed\n"));
    EXPECT_TRUE(log.contains(L"ERROR: Setting SEND buffer on UDP socket to 4096 failed\n"));
    EXPECT_EQ(closed.receivePackets(50), 0);

    log.clear();
    UDPSocket open;
    open.enableBroadcast();
    open.enableReuseAddress();
    EXPECT_TRUE(open.setReceiveBufferSize(65536));
    EXPECT_TRUE(open.setSendBufferSize(65536));
    // The same calls on an open socket succeed and log nothing.
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
