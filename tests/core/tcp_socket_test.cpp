// The TCP socket over loopback: the listener and its accept thread, framed
// messages both ways, reassembly across reads, output that the socket does
// not take at once, and the ways a connection breaks.
#include "core/tcp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "core/tcp_output.h"
#include "core/udp_socket.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/stopped_thread.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes pattern(std::size_t size, uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
    return out;
}

UDPPacket packetOf(const Bytes& bytes) {
    UDPPacket packet;
    packet.bytes = bytes;
    return packet;
}

// A listener on a free port and both ends of one connection through it, each
// end non-blocking and keeping the frames it receives.
struct Connected {
    Connected() {
        EXPECT_TRUE(listener.listen(0));
        EXPECT_TRUE(client->connectTo(loopback(listener.localPort())));
        const SocketHandle handle = waitAccepted(listener);
        EXPECT_NE(handle, net::kInvalidSocket);
        server.setSocket(handle);
        server.setBlocking(false);
        client->setBlocking(false);
        client->addListener([this](const UDPMessage& m) { atClient.emplace_back(m.data, m.data + m.size); });
        server.addListener([this](const UDPMessage& m) {
            EXPECT_FALSE(m.isUdp);
            EXPECT_EQ(m.from, SocketAddress{});
            atServer.emplace_back(m.data, m.data + m.size);
        });
    }

    TCPSocket listener;
    std::unique_ptr<TCPSocket> client = std::make_unique<TCPSocket>();
    TCPSocket server;
    std::vector<Bytes> atClient;
    std::vector<Bytes> atServer;
};

void clearTrafficStats() {
    int32_t a, b, c, d;
    TCPSocket::takeTrafficStats(a, b, c, d);
}

TEST(TCPSocketTest, FramesTravelBothWaysAndAreCounted) {
    LogCapture log;
    Connected c;
    clearTrafficStats();

    packetOf({9, 1, 2, 3}).sendOverTCP(*c.client);
    packetOf(pattern(70000, 5)).sendOverTCP(*c.client);
    ASSERT_TRUE(
        waitUntil([&] { return c.server.receivePackets(10) >= 0 && c.atServer.size() == 2; }, socketWait, socketPoll));
    EXPECT_EQ(c.atServer[0], (Bytes{9, 1, 2, 3}));
    EXPECT_EQ(c.atServer[1], pattern(70000, 5));

    packetOf({11}).sendOverTCP(c.server);
    ASSERT_TRUE(
        waitUntil([&] { return c.client->receivePackets(10) >= 0 && c.atClient.size() == 1; }, socketWait, socketPoll));
    EXPECT_EQ(c.atClient[0], (Bytes{11}));

    int32_t bytesSent, bytesReceived, framesSent, framesReceived;
    TCPSocket::takeTrafficStats(bytesSent, bytesReceived, framesSent, framesReceived);
    EXPECT_EQ(bytesSent, (2 + 4) + (6 + 70000) + (2 + 1));
    EXPECT_EQ(framesSent, 3);
    EXPECT_EQ(bytesReceived, 4 + 70000 + 1);
    EXPECT_EQ(framesReceived, 3);
    EXPECT_TRUE(log.contains(L"New TCP incoming pakSizeMax, 4 => 70000"));

    EXPECT_EQ(c.server.getPeerAddress(), loopback(c.client->localPort()));
}

// A step sends its frames inside a batch, which counts them once at its
// end: the statistics the step takes in the middle of it still hold every
// frame handed over so far, and none is counted twice or lost.
TEST(TCPSocketTest, FramesSentInABatchAreCountedOnceAndInTime) {
    Connected c;
    clearTrafficStats();
    int32_t bytesSent, bytesReceived, framesSent, framesReceived;
    {
        const TcpOutputBatch batch;
        packetOf({9, 1, 2, 3}).sendOverTCP(*c.client);
        packetOf({5}).sendOverTCP(c.server);
        TCPSocket::takeTrafficStats(bytesSent, bytesReceived, framesSent, framesReceived);
        EXPECT_EQ(framesSent, 2);
        EXPECT_EQ(bytesSent, (2 + 4) + (2 + 1));
        packetOf(pattern(300, 7)).sendOverTCP(*c.client);
    }
    packetOf({6}).sendOverTCP(c.server);
    TCPSocket::takeTrafficStats(bytesSent, bytesReceived, framesSent, framesReceived);
    EXPECT_EQ(framesSent, 2);
    EXPECT_EQ(bytesSent, (2 + 300) + (2 + 1));
    ASSERT_TRUE(
        waitUntil([&] { return c.server.receivePackets(10) >= 0 && c.atServer.size() == 2; }, socketWait, socketPoll));
    EXPECT_EQ(c.atServer[1], pattern(300, 7));
}

// The step asks once which connections have input and reads only those; a
// socket that the poll passes over must really have nothing to read, and a
// close by the peer must count as input, or a dead client would never be
// noticed.
TEST(TCPSocketTest, PollInputFlagsTheSocketsWithInputOrAClose) {
    Connected quiet;
    Connected talking;
    Connected closing;
    ASSERT_EQ(talking.client->send(Bytes{1, 0, 42}.data(), 3), 3);
    closing.client.reset();
    std::vector<uint8_t> waiting;
    ASSERT_TRUE(waitUntil([&] {
        TCPSocket::pollInput({&quiet.server, &talking.server, &closing.server}, waiting);
        return waiting.size() == 3 && waiting[1] && waiting[2];
    }));
    EXPECT_EQ(waiting, (std::vector<uint8_t>{0, 1, 1}));
    EXPECT_FALSE(quiet.server.needsReceive(false));
    EXPECT_TRUE(quiet.server.needsReceive(true));

    EXPECT_GT(talking.server.receivePackets(10), 0);
    EXPECT_EQ(talking.atServer, (std::vector<Bytes>{{42}}));
    TCPSocket::pollInput({&talking.server}, waiting);
    EXPECT_EQ(waiting, (std::vector<uint8_t>{0}));
    closing.server.receivePackets(10);
    EXPECT_TRUE(closing.server.peerClosed());
}

TEST(TCPSocketTest, SendOverTCPPutsExactlyTheFrameOnTheWire) {
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    TCPSocket client;
    ASSERT_TRUE(client.connectTo(loopback(listener.localPort())));
    const SocketHandle raw = waitAccepted(listener);
    ASSERT_NE(raw, net::kInvalidSocket);

    packetOf({0x0B, 0x01, 0x02}).sendOverTCP(client);
    EXPECT_EQ(readRaw(raw, 5), (Bytes{0x03, 0x00, 0x0B, 0x01, 0x02}));

    const Bytes big = pattern(65535, 1);
    packetOf(big).sendOverTCP(client);
    Bytes expected{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    expected.insert(expected.end(), big.begin(), big.end());
    EXPECT_EQ(readRaw(raw, expected.size()), expected);
    net::closeSocket(raw);
}

TEST(TCPSocketTest, RandomStreamOfFramesCutIntoRandomReadsArrivesWholeAndInOrder) {
    LogCapture log;
    Connected c;
    std::mt19937 random(77);
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 300; ++i) {
        std::size_t size = std::uniform_int_distribution<std::size_t>(1, 3000)(random);
        if (i % 50 == 7) size = std::uniform_int_distribution<std::size_t>(65534, 90000)(random);
        sent.push_back(pattern(size, static_cast<uint8_t>(i)));
        const Bytes f = UDPPacket::frame(sent.back().data(), static_cast<uint32_t>(size));
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // The sender hands the stream over in pieces that ignore frame
    // boundaries, and the receiver polls between them with few reads.
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t n = std::min(std::uniform_int_distribution<std::size_t>(1, 5000)(random), stream.size() - at);
        ASSERT_EQ(c.client->send(stream.data() + at, static_cast<int>(n)), static_cast<int>(n));
        at += n;
        ASSERT_GE(c.client->receivePackets(1), 0);  // lets waiting output go
        ASSERT_GE(c.server.receivePackets(std::uniform_int_distribution<int>(1, 3)(random)), 0);
    }
    ASSERT_TRUE(waitUntil([&] {
        return c.client->receivePackets(1) >= 0 && c.server.receivePackets(10) >= 0 && c.atServer.size() == sent.size();
    }, socketWait, socketPoll));
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(c.atServer[i], sent[i]) << "frame " << i;
}

TEST(TCPSocketTest, LargeFrameToASlowReaderArrivesIntact) {
    LogCapture log;
    Connected c;
    // The buffer sizes of a game connection.
    for (TCPSocket* s : {c.client.get(), &c.server}) {
        s->setSendBufferSize(65356);
        s->setReceiveBufferSize(65356);
    }
    const std::vector<Bytes> frames = {pattern(600000, 1), {42}, pattern(65534, 2), pattern(70000, 3)};
    for (const auto& f : frames) packetOf(f).sendOverTCP(*c.client);
    EXPECT_GT(c.client->pendingOutputBytes(), 0u);  // the socket could not take it all at once

    int step = 0;
    ASSERT_TRUE(waitUntil([&] {
        EXPECT_GE(c.client->receivePackets(1), 0);
        if (++step % 2 == 0) {
            EXPECT_GE(c.server.receivePackets(1), 0);  // one read every other step
        }
        return c.atServer.size() == frames.size();
    }, std::chrono::milliseconds(20000), socketPoll));
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(c.atServer[i], frames[i]) << "frame " << i;
    // The output thread counts what the socket took right after it took it.
    EXPECT_TRUE(waitUntil([&] { return c.client->pendingOutputBytes() == 0; }, socketWait, socketPoll));
}

// Output appended while a batch lives goes out when the batch ends, every
// frame to its socket and in order, also from a batch inside another.
TEST(TCPSocketTest, OutputOfABatchLeavesWhenTheBatchEnds) {
    Connected first;
    Connected second;
    {
        const TcpOutputBatch batch;
        packetOf({1}).sendOverTCP(*first.client);
        {
            const TcpOutputBatch inner;
            packetOf({2}).sendOverTCP(*second.client);
        }
        packetOf({3}).sendOverTCP(*first.client);
        packetOf({}).sendOverTCP(*second.client);  // a frame without payload is still two bytes
        packetOf({4}).sendOverTCP(*second.client);
    }
    ASSERT_TRUE(waitUntil([&] {
        return first.server.receivePackets(10) >= 0 && second.server.receivePackets(10) >= 0 &&
               first.atServer.size() == 2 && second.atServer.size() == 2;
    }, socketWait, socketPoll));
    EXPECT_EQ(first.atServer, (std::vector<Bytes>{{1}, {3}}));
    EXPECT_EQ(second.atServer, (std::vector<Bytes>{{2}, {4}}));
}

// Output is sent by one thread for every socket: a peer that stops reading,
// even behind a socket left in blocking mode, must hold up neither the
// sender nor the output of the other sockets, and gets all its output once
// it reads again.
TEST(TCPSocketTest, APeerThatStopsReadingHoldsUpNeitherTheSenderNorOtherSockets) {
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    TCPSocket stalled;  // left blocking, as connectTo leaves it
    ASSERT_TRUE(stalled.connectTo(loopback(listener.localPort())));
    const SocketHandle stalledPeer = waitAccepted(listener);
    stalled.setSendBufferSize(4096);
    Connected other;

    const Bytes big = pattern(500000, 9);  // fits a receiver's reassembly buffer
    // The middle frame is shared with the other socket: sent from one copy,
    // and cut by the stalled socket at any byte like the others.
    const SharedBytes shared = std::make_shared<const Bytes>(UDPPacket::frame(big.data(), big.size()));
    const auto started = Clock::now();
    packetOf(big).sendOverTCP(stalled);
    EXPECT_EQ(stalled.sendShared(shared), static_cast<int>(big.size() + 6));
    packetOf(big).sendOverTCP(stalled);
    packetOf({1, 2, 3}).sendOverTCP(*other.client);
    other.client->sendShared(shared);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500)) << "a send waited for the peer";
    ASSERT_TRUE(waitUntil([&] { return other.server.receivePackets(10) >= 0 && other.atServer.size() == 2; },
                          socketWait, socketPoll));
    EXPECT_EQ(other.atServer[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(other.atServer[1], big);
    EXPECT_GT(stalled.pendingOutputBytes(), 0u);

    const Bytes received = readRaw(stalledPeer, 3 * (big.size() + 6));
    ASSERT_EQ(received.size(), 3 * (big.size() + 6));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::equal(big.begin(), big.end(), received.begin() + static_cast<std::ptrdiff_t>(i * (big.size() + 6) + 6)));
    EXPECT_TRUE(waitUntil([&] { return stalled.pendingOutputBytes() == 0; }, socketWait, socketPoll));
    net::closeSocket(stalledPeer);
}

TEST(TCPSocketTest, FrameThatFillsTheReceiveBufferIsFollowedByTheNextIntact) {
    LogCapture log;
    Connected c;
    const Bytes largest = pattern(TCPBuffer::kMaxFill - 6, 4);
    packetOf(largest).sendOverTCP(*c.client);
    packetOf({7, 8, 9}).sendOverTCP(*c.client);
    ASSERT_TRUE(waitUntil([&] {
        return c.client->receivePackets(1) >= 0 && c.server.receivePackets(10) >= 0 && c.atServer.size() == 2;
    }, socketWait, socketPoll));
    EXPECT_EQ(c.atServer[0], largest);
    EXPECT_EQ(c.atServer[1], (Bytes{7, 8, 9}));
    EXPECT_FALSE(log.contains(L"out of memory"));
}

TEST(TCPSocketTest, PeerThatNeverReadsBreaksTheConnectionPastTheBound) {
    LogCapture log;
    Connected c;
    c.client->setSendBufferSize(4096);
    c.server.setReceiveBufferSize(4096);
    const UDPPacket big = packetOf(pattern(500000, 7));
    int result = 0;
    for (int i = 0; i < 40 && result >= 0; ++i) {
        const std::vector<uint8_t> framed = UDPPacket::frame(big.bytes.data(), big.getSize());
        result = c.client->send(framed.data(), static_cast<int>(framed.size()));
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c.client->receivePackets(10), -1);
    EXPECT_EQ(c.client->getLastError(), net::wsa::NoBufferSpace);
    EXPECT_EQ(log.count(L"TCP socket error detected 10055 "), 1);
    EXPECT_EQ(c.client->receivePackets(10), -1);  // stays broken, logged once
    EXPECT_EQ(log.count(L"TCP socket error detected"), 1);
}

TEST(TCPSocketTest, PeerResetGivesMinusOneAndOrderlyCloseDoesNot) {
    LogCapture log;
    {
        TCPSocket listener;
        ASSERT_TRUE(listener.listen(0));
        TCPSocket client;
        ASSERT_TRUE(client.connectTo(loopback(listener.localPort())));
        client.setBlocking(false);
        const SocketHandle raw = waitAccepted(listener);
        // Closing a socket with unread input resets the connection.
        packetOf({1, 2, 3}).sendOverTCP(client);
        ASSERT_EQ(readRaw(raw, 1), Bytes{3});  // the rest stays unread
        net::closeSocket(raw);
        ASSERT_TRUE(waitUntil([&] { return client.receivePackets(10) < 0; }, socketWait, socketPoll));
        EXPECT_EQ(client.getLastError(), net::wsa::ConnectionReset);
        EXPECT_TRUE(log.contains(L"TCP socket error detected 10054 "));
    }
    {
        Connected c;
        packetOf({5, 6}).sendOverTCP(*c.client);
        c.client.reset();
        ASSERT_TRUE(waitUntil([&] { return c.server.receivePackets(10) >= 0 && c.atServer.size() == 1; }, socketWait,
                              socketPoll));
        EXPECT_EQ(c.atServer[0], (Bytes{5, 6}));
        for (int i = 0; i < 3; ++i) EXPECT_GE(c.server.receivePackets(10), 0);
    }
}

TEST(TCPSocketTest, PeerThatClosedIsFoundBrokenOnceASendFails) {
    // A monitor whose front end went away is no failure at the next read,
    // but becomes one once a send has made the socket report the error.
    LogCapture log;
    Connected c;
    c.client.reset();
    for (int i = 0; i < 3; ++i) EXPECT_GE(c.server.receivePackets(10), 0);
    ASSERT_TRUE(waitUntil([&] {
        packetOf({40, 1, 2, 3}).sendOverTCP(c.server);
        return c.server.receivePackets(10) < 0;
    }, std::chrono::milliseconds(2000), socketPoll));
    EXPECT_EQ(c.server.getLastError(), net::wsa::ConnectionReset);
    EXPECT_EQ(log.count(L"TCP socket error detected 10054 "), 1);
}

TEST(TCPSocketTest, ReadsReportWouldBlockAndConnectReportsRefused) {
    Connected c;
    EXPECT_EQ(c.server.receivePackets(10), 1);
    EXPECT_EQ(c.server.getLastError(), net::wsa::WouldBlock);

    // A read that brings data clears an earlier error, as the lobby link's
    // first read relies on.
    packetOf({4}).sendOverTCP(*c.client);
    ASSERT_TRUE(waitUntil([&] {
        net::setLastError(net::wsa::NotConnected);
        return c.server.receivePackets(1) == 1 && c.atServer.size() == 1;
    }, socketWait, socketPoll));
    EXPECT_EQ(c.server.getLastError(), 0);

    uint16_t closedPort;
    {
        TCPSocket gone;
        ASSERT_TRUE(gone.listen(0));
        closedPort = gone.localPort();
    }
    testing::internal::CaptureStdout();
    TCPSocket client;
    EXPECT_FALSE(client.connectTo(loopback(closedPort)));
    EXPECT_EQ(client.getLastError(), net::wsa::ConnectionRefused);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TCP connect returns: -1\n");

    // All zero is no address, even with a listener on the port.
    testing::internal::CaptureStdout();
    TCPSocket toNowhere;
    EXPECT_FALSE(toNowhere.connectTo(SocketAddress{0, loopback(c.listener.localPort()).port}));
    EXPECT_EQ(toNowhere.getLastError(), net::wsa::AddressNotAvailable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TCP connect returns: -1\n");
}

TEST(TCPSocketTest, FrameThatCanNeverFitIsAConnectionError) {
    LogCapture log;
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    TCPSocket client;
    ASSERT_TRUE(client.connectTo(loopback(listener.localPort())));
    client.setBlocking(false);
    const SocketHandle raw = waitAccepted(listener);
    ASSERT_TRUE(writeRaw(raw, {0x02, 0x00, 0xAB, 0xCD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}));
    std::vector<Bytes> frames;
    client.addListener([&](const UDPMessage& m) { frames.emplace_back(m.data, m.data + m.size); });
    ASSERT_TRUE(waitUntil([&] { return client.receivePackets(10) < 0; }, socketWait, socketPoll));
    EXPECT_EQ(frames, (std::vector<Bytes>{{0xAB, 0xCD}}));
    EXPECT_EQ(client.getLastError(), net::wsa::MessageSize);
    EXPECT_TRUE(log.contains(L"ERROR: TCPBuffer out of memory PACKET SIZE:4294967295  CURSOR:9\n"));
    net::closeSocket(raw);
}

TEST(TCPSocketTest, BufferSizeFailuresLogTheSizeAndTheSystemResult) {
    LogCapture log;
    TCPSocket unconnected;
    EXPECT_FALSE(unconnected.setReceiveBufferSize(65356));
    EXPECT_FALSE(unconnected.setSendBufferSize(4096));
    std::vector<std::wstring> errors;
    for (const auto& line : log.lines())
        if (line.error) errors.push_back(line.text);
    EXPECT_EQ(errors, (std::vector<std::wstring>{L"ERROR: Setting RECEIVE buffer on TCP socket to 65356 failed: -1",
                                                 L"ERROR: Setting SEND buffer on TCP socket to 4096 failed: -1"}));

    Connected c;
    log.clear();
    EXPECT_TRUE(c.server.setReceiveBufferSize(65356));
    EXPECT_TRUE(c.server.setSendBufferSize(65356));
    EXPECT_TRUE(log.lines().empty());
}

TEST(TCPSocketTest, LobbyHelloIsTheTwoHundredFiftySixBytesUnframed) {
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    TCPSocket lobby;
    ASSERT_TRUE(lobby.connectTo(loopback(listener.localPort())));
    const SocketHandle raw = waitAccepted(listener);
    clearTrafficStats();
    EXPECT_EQ(lobby.sendLobbyHello(9601), 0);
    Bytes expected(256, 0);
    expected[0] = 9601 & 0xFF;
    expected[1] = 9601 >> 8;
    expected[2] = static_cast<uint8_t>(9601 % TCPSocket::kLobbyHelloCheckModulus1);
    expected[3] = static_cast<uint8_t>(9601 % TCPSocket::kLobbyHelloCheckModulus2);
    EXPECT_EQ(readRaw(raw, 256), expected);
    uint8_t more;
    EXPECT_EQ(net::recv(raw, &more, 1), -1);  // nothing after it
    EXPECT_EQ(net::lastError(), net::wsa::WouldBlock);
    net::closeSocket(raw);
}

TEST(TCPSocketTest, ListenerStopsCleanlyWithOrWithoutClients) {
    const auto start = Clock::now();
    {
        TCPSocket listener;
        ASSERT_TRUE(listener.listen(0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the thread is inside accept
    }
    {
        TCPSocket listener;
        ASSERT_TRUE(listener.listen(0));
        TCPSocket client;
        ASSERT_TRUE(client.connectTo(loopback(listener.localPort())));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }  // the handle left in the queue is closed with the listener
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(TCPSocketTest, FailedAcceptQueuesNothingAndTheConnectionComesLater) {
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    const SocketHandle first = net::openTcp(), second = net::openTcp();
    ASSERT_NE(first, net::kInvalidSocket);
    ASSERT_NE(second, net::kInvalidSocket);

    // The sockets of earlier tests are closed in the background: none may
    // free a descriptor below the limit meanwhile.
    ASSERT_TRUE(waitUntil([] { return pendingCloses() == 0; }, socketWait, socketPoll));
    // An accept that waits has already taken the descriptor it will hand
    // out, so the limit is set while the accept thread waits: the waiting
    // accept still takes the first connection, and every accept after it
    // fails while the second one waits in the backlog.
    pid_t acceptThread = -1;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (acceptThread < 0) acceptThread = findThread(getpid(), "tcp accept");
            return acceptThread > 0 && currentSystemCall(getpid(), acceptThread) == SYS_accept4;
        },
        std::chrono::seconds(5)))
        << "the accept thread never waited in accept";
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int firstConnected = net::connect(first, loopback(listener.localPort()));
    const SocketHandle takenByTheWaitingAccept = waitAccepted(listener);
    const int secondConnected = net::connect(second, loopback(listener.localPort()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SocketHandle handle = net::kInvalidSocket;
    const bool queuedWhileOut = listener.popAccepted(handle);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    ASSERT_EQ(firstConnected, 0);
    ASSERT_EQ(secondConnected, 0);
    EXPECT_NE(takenByTheWaitingAccept, net::kInvalidSocket);
    EXPECT_FALSE(queuedWhileOut);
    const SocketHandle accepted = waitAccepted(listener);
    EXPECT_NE(accepted, net::kInvalidSocket);
    EXPECT_FALSE(listener.popAccepted(handle));  // one connection, one handle
    for (const SocketHandle socket : {takenByTheWaitingAccept, accepted, first, second}) net::closeSocket(socket);
}

// The descriptors the process holds now.
int openDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// With room for one handle in the accept queue, a second connection waits
// in the system's backlog and holds no descriptor of the process; reset
// there by its peer (127.0.0.77), it comes once the first is taken, with
// the address it came from, which the socket itself can no longer tell.
TEST(TCPSocketTest, AFullAcceptQueueLeavesConnectionsInTheBacklogAndTheirAddressIsKept) {
    TCPSocket listener;
    listener.setAcceptQueueBound(1);
    ASSERT_TRUE(listener.listen(0));
    // The sockets of earlier tests, closed in the background, are gone.
    ASSERT_TRUE(waitUntil([] { return pendingCloses() == 0; }, socketWait, socketPoll));
    const int before = openDescriptors();
    const SocketHandle first = net::openTcp();
    ASSERT_EQ(net::connect(first, loopback(listener.localPort())), 0);
    // The client's socket and the handle the accept thread queued.
    ASSERT_TRUE(waitUntil([&] { return openDescriptors() == before + 2; }, socketWait, socketPoll));
    const SocketHandle second = connectFrom(loopbackHost(77), listener.localPort());
    ASSERT_NE(second, net::kInvalidSocket);
    const uint16_t secondPort = net::localPort(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(openDescriptors(), before + 3) << "only the client's own socket: the second is not accepted";
    resetAndClose(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    TCPSocket::Accepted accepted;
    ASSERT_TRUE(listener.popAccepted(accepted));
    EXPECT_EQ(accepted.peer, loopback(net::localPort(first)));
    net::closeSocket(accepted.handle);
    net::closeSocket(first);
    ASSERT_TRUE(waitUntil([&] { return listener.popAccepted(accepted); }, socketWait, socketPoll));
    EXPECT_EQ(accepted.peer.hostAddress(), loopbackHost(77));
    EXPECT_EQ(accepted.peer.hostPort(), secondPort);
    EXPECT_EQ(net::peerAddress(accepted.handle), SocketAddress{}) << "reset before it was accepted";
    TCPSocket adopted;
    adopted.setSocket(accepted);
    EXPECT_EQ(adopted.getPeerAddress(), accepted.peer);
    EXPECT_EQ(adopted.receivePackets(1), -1);
    EXPECT_EQ(adopted.getLastError(), net::wsa::ConnectionReset);
}

// A listener that sets up what it accepts hands each socket over
// non-blocking, with the buffer sizes asked for and in the input watch;
// adopted as it is, the socket is read through the watch and leaves it when
// it is closed, so the next connection (often on the same descriptor) is
// watched in its turn. A socket taken as a bare handle is out of the watch,
// for its owner to add.
TEST(TCPSocketTest, AListenerThatSetsUpAcceptedSocketsHandsThemOverReadyAndWatched) {
    constexpr int kBufferBytes = 65356;
    const auto bufferSize = [](SocketHandle handle, int option) {
        int value = 0;
        socklen_t length = sizeof value;
        getsockopt(static_cast<int>(handle), SOL_SOCKET, option, &value, &length);
        return value;
    };
    const SocketHandle sized = net::openTcp();
    ASSERT_EQ(net::setReceiveBufferSize(sized, kBufferBytes), 0);
    ASSERT_EQ(net::setSendBufferSize(sized, kBufferBytes), 0);
    TCPSocket listener;
    listener.setUpAcceptedSockets(kBufferBytes);
    ASSERT_TRUE(listener.listen(0));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TCPSocket client;
        ASSERT_TRUE(client.connectTo(loopback(listener.localPort())));
        TCPSocket::Accepted accepted;
        ASSERT_TRUE(waitUntil([&] { return listener.popAccepted(accepted); }, socketWait, socketPoll));
        EXPECT_EQ(accepted.peer, loopback(client.localPort()));
        EXPECT_TRUE(accepted.ready);
        EXPECT_TRUE(accepted.watched);
        EXPECT_NE(fcntl(static_cast<int>(accepted.handle), F_GETFL, 0) & O_NONBLOCK, 0);
        EXPECT_EQ(bufferSize(accepted.handle, SO_RCVBUF), bufferSize(sized, SO_RCVBUF));
        EXPECT_EQ(bufferSize(accepted.handle, SO_SNDBUF), bufferSize(sized, SO_SNDBUF));
        EXPECT_FALSE(net::watchInput(accepted.handle)) << "in the watch already";

        TCPSocket server;
        std::vector<Bytes> received;
        server.addListener([&](const UDPMessage& m) { received.emplace_back(m.data, m.data + m.size); });
        server.setSocket(accepted);
        EXPECT_EQ(server.getPeerAddress(), accepted.peer);
        std::vector<uint8_t> waiting;
        TCPSocket::pollInput({&server}, waiting);
        EXPECT_EQ(waiting, (std::vector<uint8_t>{0}));
        // Non-blocking: one read that finds nothing, and no wait for input.
        EXPECT_EQ(server.receivePackets(1), 1);
        EXPECT_TRUE(received.empty());
        ASSERT_EQ(client.send(Bytes{1, 0, 42}.data(), 3), 3);
        ASSERT_TRUE(waitUntil([&] {
            TCPSocket::pollInput({&server}, waiting);
            return waiting == std::vector<uint8_t>{1};
        }));
        EXPECT_GT(server.receivePackets(10), 0);
        EXPECT_EQ(received, (std::vector<Bytes>{{42}}));
    }
    ASSERT_TRUE(waitUntil([] { return pendingCloses() == 0; }, socketWait, socketPoll));

    TCPSocket client;
    ASSERT_TRUE(client.connectTo(loopback(listener.localPort())));
    SocketHandle handle;
    ASSERT_TRUE(waitUntil([&] { return listener.popAccepted(handle); }, socketWait, socketPoll));
    EXPECT_TRUE(net::watchInput(handle)) << "out of the watch";
    net::unwatchInput(handle);
    net::closeSocket(handle);
    net::closeSocket(sized);
}

TEST(TCPSocketTest, ListenerRebindsItsPortWhileOldConnectionsLinger) {
    uint16_t port;
    {
        Connected c;
        port = c.listener.localPort();
        // The server side closes first, so its end lingers in TIME_WAIT.
        c.server.setSocket(net::kInvalidSocket);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.client.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    TCPSocket again;
    EXPECT_TRUE(again.listen(port));
}

TEST(TCPSocketTest, ListenerWhoseBindFailsStartsNoAcceptThread) {
    TCPSocket first;
    ASSERT_TRUE(first.listen(0));
    testing::internal::CaptureStdout();
    {
        TCPSocket second;
        EXPECT_FALSE(second.listen(first.localPort()));
        SocketHandle handle;
        EXPECT_FALSE(second.popAccepted(handle));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Could not bind TCP listener socket\n");

    // The first listener still takes connections, and only valid handles.
    TCPSocket client;
    ASSERT_TRUE(client.connectTo(loopback(first.localPort())));
    const SocketHandle handle = waitAccepted(first);
    EXPECT_NE(handle, net::kInvalidSocket);
    TCPSocket adopted;
    adopted.setSocket(handle);
    EXPECT_EQ(adopted.getPeerAddress(), loopback(client.localPort()));
}

}  // namespace

// Under a frame limit the socket takes a frame of exactly the limit, and a
// frame announced one byte larger breaks the connection after the first
// read, having kept no more than the limit of it.
TEST(TCPSocketTest, FrameLimitTakesAFrameOfTheLimitAndBreaksOnALargerOne) {
    constexpr uint32_t kLimit = 5000;
    struct Case {
        uint32_t frameBytes;  // lengths and payload
        bool dispatched;
    };
    for (const Case& k : {Case{kLimit, true}, Case{kLimit + 1, false}, Case{655360, false}}) {
        SCOPED_TRACE(k.frameBytes);
        LogCapture log;
        TCPSocket listener;
        ASSERT_TRUE(listener.listen(0));
        TCPSocket receiver;
        ASSERT_TRUE(receiver.connectTo(loopback(listener.localPort())));
        receiver.setBlocking(false);
        receiver.setFrameLimit(kLimit);
        std::vector<Bytes> frames;
        receiver.addListener([&](const UDPMessage& m) { frames.emplace_back(m.data, m.data + m.size); });
        const SocketHandle raw = waitAccepted(listener);
        // The frame's header and the first 4000 bytes of its payload: enough
        // to complete a frame of the limit once the rest follows.
        const bool longForm = k.frameBytes - 2 >= 0xFFFF;
        const uint32_t payload = k.frameBytes - (longForm ? 6 : 2);
        const Bytes body = pattern(payload, 3);
        Bytes head;
        if (longForm)
            head = {0xFF, 0xFF, static_cast<uint8_t>(payload), static_cast<uint8_t>(payload >> 8),
                    static_cast<uint8_t>(payload >> 16), static_cast<uint8_t>(payload >> 24)};
        else
            head = {static_cast<uint8_t>(payload), static_cast<uint8_t>(payload >> 8)};
        Bytes first = head;
        first.insert(first.end(), body.begin(), body.begin() + 4000);
        ASSERT_TRUE(writeRaw(raw, first));
        if (!k.dispatched) {
            ASSERT_TRUE(waitUntil([&] { return receiver.receivePackets(10) < 0; }, socketWait, socketPoll));
            EXPECT_EQ(receiver.getLastError(), net::wsa::MessageSize);
            EXPECT_TRUE(frames.empty());
            EXPECT_TRUE(log.contains(L"ERROR: TCPBuffer out of memory PACKET SIZE:" + std::to_wstring(k.frameBytes)));
        } else {
            ASSERT_TRUE(writeRaw(raw, Bytes(body.begin() + 4000, body.end())));
            ASSERT_TRUE(waitUntil([&] { return receiver.receivePackets(10) >= 0 && frames.size() == 1; }, socketWait,
                                  socketPoll));
            EXPECT_EQ(frames[0], body);
            EXPECT_GE(receiver.receivePackets(10), 0);
        }
        net::closeSocket(raw);
    }
}

// A limit lifted while frames wait behind the one that lifted it (a
// handshake followed at once by a large message): nothing is lost.
TEST(TCPSocketTest, FramesBehindTheLimitArriveOnceItIsLifted) {
    LogCapture log;
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    TCPSocket receiver;
    ASSERT_TRUE(receiver.connectTo(loopback(listener.localPort())));
    receiver.setBlocking(false);
    receiver.setFrameLimit(100);
    std::vector<Bytes> frames;
    receiver.addListener([&](const UDPMessage& m) {
        frames.emplace_back(m.data, m.data + m.size);
        receiver.setFrameLimit(TCPBuffer::kMaxFill);
    });
    const SocketHandle raw = waitAccepted(listener);
    const Bytes small = pattern(60, 1);
    const Bytes large = pattern(30000, 2);
    Bytes stream = {60, 0};
    stream.insert(stream.end(), small.begin(), small.end());
    stream.push_back(static_cast<uint8_t>(large.size()));
    stream.push_back(static_cast<uint8_t>(large.size() >> 8));
    stream.insert(stream.end(), large.begin(), large.end());
    ASSERT_TRUE(writeRaw(raw, stream));
    ASSERT_TRUE(waitUntil([&] { return receiver.receivePackets(10) >= 0 && frames.size() == 2; }, socketWait,
                          socketPoll));
    EXPECT_EQ(frames[0], small);
    EXPECT_EQ(frames[1], large);
    EXPECT_FALSE(log.contains(L"out of memory"));
    net::closeSocket(raw);
}

// 200 connects in a row, none accepted by hand meanwhile: each completes at
// once, none waits for the second SYN that a full backlog costs (1 s).
TEST(TCPSocketTest, ListenerTakesABurstOfConnectsWithoutRetries) {
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    std::vector<SocketHandle> clients;
    auto slowest = std::chrono::nanoseconds(0);
    for (int i = 0; i < 200; ++i) {
        const SocketHandle socket = net::openTcp();
        const auto start = Clock::now();
        ASSERT_EQ(net::connectWithin(socket, loopback(listener.localPort()), 900), 0) << "connect " << i;
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
        clients.push_back(socket);
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(500));
    int accepted = 0;
    SocketHandle handle;
    ASSERT_TRUE(waitUntil([&] {
        while (listener.popAccepted(handle)) {
            net::closeSocket(handle);
            ++accepted;
        }
        return accepted == 200;
    }, socketWait, socketPoll));
    for (SocketHandle socket : clients) net::closeSocket(socket);
}
