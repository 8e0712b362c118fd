// The system socket layer where a signal meets a blocking connect.
#include "core/platform/net.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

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

}  // namespace
