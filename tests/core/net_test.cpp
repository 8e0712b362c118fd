// The system socket layer: a signal meeting a blocking connect, and
// datagrams sent many to a call.
#include "core/platform/net.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace {

std::atomic<int> signalsCaught{0};
void countSignal(int) { signalsCaught.fetch_add(1); }

// A listener whose accept queue is full drops the next SYN, so a blocking
// connect to it waits for the retransmission; a signal without SA_RESTART
// interrupts that wait. Once the queue has room the connection completes,
// and the interrupted connect must report it as made.
TEST(NetTest, ASignalDuringABlockingConnectStillGivesTheConnection) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const SocketHandle listener = net::openTcp();
    ASSERT_EQ(net::bindAnyAddress(listener, 0), 0);
    ASSERT_EQ(net::listen(listener, 0), 0);
    const SocketAddress address = loopback(net::localPort(listener));
    const SocketHandle queued = net::openTcp();
    ASSERT_EQ(net::connect(queued, address), 0);  // fills the queue of one

    const SocketHandle client = net::openTcp();
    std::atomic<int> result{1};
    std::atomic<int> error{0};
    std::thread connecting([&] {
        result = net::connect(client, address);
        error = net::lastError();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pthread_kill(connecting.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), 1) << "the connect returned before the queue had room";
    const SocketHandle first = net::accept(listener);
    EXPECT_NE(first, net::kInvalidSocket);
    connecting.join();
    EXPECT_EQ(signalsCaught.load(), 1);
    EXPECT_EQ(result.load(), 0) << "error " << error.load();
    const SocketHandle second = net::accept(listener);
    EXPECT_NE(second, net::kInvalidSocket);

    for (SocketHandle s : {listener, queued, client, first, second})
        if (s != net::kInvalidSocket) net::closeSocket(s);
    sigaction(SIGUSR1, &previous, nullptr);
}

// Datagrams sent many to a call arrive in their order; the ones the socket
// refuses (no address, too large for a datagram) are lost one by one, also
// in the middle of a call and past its first call's worth, and the rest
// still go.
TEST(NetTest, SendToManyKeepsTheOrderAndLosesOnlyTheRefusedDatagrams) {
    const SocketHandle receiver = net::openUdp();
    ASSERT_EQ(net::bindAnyAddress(receiver, 0), 0);
    net::setReceiveBufferSize(receiver, 1 << 20);
    const SocketAddress to = loopback(net::localPort(receiver));
    const SocketHandle sender = net::openUdp();

    constexpr int kCount = 150;
    const std::vector<int> refused = {0, 10, 63, 64, 100, 149};
    const std::vector<uint8_t> oversized(70000, 0xEE);
    std::vector<std::vector<uint8_t>> bodies;
    std::vector<net::OutgoingDatagram> datagrams;
    for (int i = 0; i < kCount; ++i) bodies.push_back(std::vector<uint8_t>(1 + i % 9, static_cast<uint8_t>(i)));
    for (int i = 0; i < kCount; ++i) {
        net::OutgoingDatagram datagram{bodies[i].data(), static_cast<int>(bodies[i].size()), to};
        if (i == 10 || i == 100) datagram.to = SocketAddress{0, to.port};
        if (i == 0 || i == 63 || i == 64 || i == 149) datagram = {oversized.data(), 70000, to};
        datagrams.push_back(datagram);
    }
    EXPECT_EQ(net::sendToMany(sender, datagrams.data(), kCount), kCount - static_cast<int>(refused.size()));

    net::setNonBlocking(receiver, true);
    std::vector<int> arrived;
    uint8_t buffer[2048];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived.size() < kCount - refused.size() && std::chrono::steady_clock::now() < deadline) {
        SocketAddress from{};
        const int n = receiveDatagram(receiver, buffer, sizeof buffer, from);
        if (n < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ASSERT_GT(n, 0);
        const int index = buffer[0];
        EXPECT_EQ(n, 1 + index % 9);
        arrived.push_back(index);
    }
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i)
        if (std::find(refused.begin(), refused.end(), i) == refused.end()) expected.push_back(i);
    EXPECT_EQ(arrived, expected);
    net::closeSocket(sender);
    net::closeSocket(receiver);
}

}  // namespace
