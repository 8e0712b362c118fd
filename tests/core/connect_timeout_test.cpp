// A connect that gives up: the lobby link must never wait on the system's
// own connect limit.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>

#include "core/platform/net.h"
#include "core/tcp_socket.h"
#include "tests/support/loopback.h"

using namespace std::chrono_literals;

TEST(ConnectTimeoutTest, ConnectsToAListenerAndKeepsTheBlockingMode) {
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    const net::SocketHandle socket = net::openTcp();
    ASSERT_EQ(net::connectWithin(socket, loopback(listener.localPort()), 2000), 0);
    EXPECT_EQ(net::lastError(), 0);
    EXPECT_EQ(fcntl(static_cast<int>(socket), F_GETFL, 0) & O_NONBLOCK, 0);
    net::closeSocket(socket);
}

TEST(ConnectTimeoutTest, RefusedAndNoAddressFailAtOnceWithTheirErrors) {
    // freeTcpPort gives a port with no listener, so a loopback connect to it is refused at once.
    const uint16_t closedPort = freeTcpPort();
    TCPSocket socket;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.connectTo(loopback(closedPort), 2000));
    EXPECT_EQ(socket.getLastError(), net::wsa::ConnectionRefused);
    // A default SocketAddress holds no usable address and is rejected without waiting.
    EXPECT_FALSE(socket.connectTo(SocketAddress{}, 2000));
    EXPECT_EQ(socket.getLastError(), net::wsa::AddressNotAvailable);
    // Both failures together must take under 1 s, far below the 2000 ms limits passed in.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(ConnectTimeoutTest, ListenerThatNeverAcceptsAndHasAFullBacklogTimesOut) {
    // A listener with a full backlog leaves later handshakes unanswered.
    const net::SocketHandle listener = net::openTcp();
    ASSERT_EQ(net::bindAnyAddress(listener, 0), 0);
    // A backlog of 0 lets the kernel queue very few handshakes, so one of the up to eight connects
    // below is expected to go unanswered.
    ASSERT_EQ(net::listen(listener, 0), 0);
    const SocketAddress address = loopback(net::localPort(listener));
    std::vector<net::SocketHandle> queued;
    bool timedOut = false;
    for (int i = 0; i < 8 && !timedOut; ++i) {
        const net::SocketHandle socket = net::openTcp();
        // Every socket is kept open until the end, so the earlier connects stay in the backlog and
        // fill it.
        queued.push_back(socket);
        const auto before = std::chrono::steady_clock::now();
        if (net::connectWithin(socket, address, 300) != 0) {
            EXPECT_EQ(net::lastError(), net::wsa::TimedOut);
            // The time taken must sit near the 300 ms limit: at least 250 ms, under 2 s.
            EXPECT_GE(std::chrono::steady_clock::now() - before, 250ms);
            EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
            timedOut = true;
        }
    }
    for (net::SocketHandle socket : queued) net::closeSocket(socket);
    net::closeSocket(listener);
    // Where every connect was answered, nothing could time out, so the test is skipped rather than
    // failed.
    if (!timedOut) GTEST_SKIP() << "this system answers every handshake on a full backlog";
}
