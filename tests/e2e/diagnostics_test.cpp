// The real bvlServer sends its diagnostics datagram to a local UDP port once
// a second when the configuration names that port.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/udp_socket.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;

// One datagram the receiver got: a copy of its bytes and the sender's port and address as the
// listener reports them.
struct Datagram {
    std::vector<uint8_t> bytes;
    uint16_t fromPort = 0;
    uint32_t fromAddress = 0;
};

TEST(Diagnostics, ADatagramStarting190ReachesTheConfiguredLocalPortAboutOnceASecond) {
    UDPSocket receiver;
    receiver.setBlocking(false);
    // Port 0 lets the system choose a free port; the server is then told that port.
    ASSERT_EQ(receiver.bindToPort(0), 0);
    const uint16_t port = receiver.localPort();
    ASSERT_NE(port, 0);
    std::vector<Datagram> received;
    receiver.addListener([&](const UDPMessage& message) {
        received.push_back({std::vector<uint8_t>(message.data, message.data + message.size), message.from.hostPort(),
                            message.from.hostAddress()});
    });

    ServerProcess::Options options;
    options.configurationMembers = "\"serverDiagnosticsUdpPort\": " + std::to_string(port);
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    const auto deadline = std::chrono::steady_clock::now() + 4500ms;
    // Polls until four datagrams have arrived or 4.5 s have passed, whichever comes first.
    while (std::chrono::steady_clock::now() < deadline && received.size() < 4) {
        receiver.receivePackets(10);
        std::this_thread::sleep_for(5ms);
    }

    // At least three datagrams give at least two gaps to check.
    ASSERT_GE(received.size(), 3u) << server.log();
    std::vector<float> serverTimes;
    for (const Datagram& datagram : received) {
        ASSERT_GE(datagram.bytes.size(), 6u);
        EXPECT_EQ(datagram.bytes[0], 190);
        EXPECT_EQ(datagram.fromPort, server.udpPort());  // sent through the game socket
        EXPECT_EQ(datagram.fromAddress, 0x7F000001u);
        float time;
        // Bytes 1 to 4 hold a float server time; memcpy reads it without assuming alignment.
        std::memcpy(&time, datagram.bytes.data() + 1, sizeof time);
        serverTimes.push_back(time);
        EXPECT_LE(datagram.bytes[5], 7);  // a session phase
    }
    for (size_t i = 1; i < serverTimes.size(); ++i) {
        SCOPED_TRACE(i);
        // The gap must lie between 999 and 1300, so the times read as milliseconds: 1000.0 then
        // 2004.5 passes.
        EXPECT_GT(serverTimes[i] - serverTimes[i - 1], 999.0f);
        EXPECT_LT(serverTimes[i] - serverTimes[i - 1], 1300.0f);
    }
}

}  // namespace
