// The abuse that the load generator runs beside the racing clients, on a
// thread of its own:
// - junk connections to the game TCP port, a fixed number open at any time,
//   each doing one thing until it closes and another takes its place:
//   random bytes, a wrong first frame, a frame that is never finished, or
//   nothing at all;
// - datagrams to the game UDP port and the LAN discovery port: empty and
//   short ones, oversized ones and random ones;
// - stalled readers: drivers that are admitted, keep driving over UDP and
//   asking for car infos, and never read their TCP socket again;
// - a reconnect storm: drivers that join, drive a moment and leave, again
//   and again, and every few seconds a burst of newcomers at once (refused
//   while the grid is full).
//
// Each kind comes from loopback addresses of its own (127.0.1.x, 127.0.2.x,
// 127.0.3.x), apart from the racing clients'. No datagram it sends is an
// association (id 19): the flood's datagrams come from 127.0.0.1, and a
// random association from an address that the server sees as a client's
// could take that client's UDP address, which no remote attacker can do.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace load {

struct AbuseOptions {
    uint16_t tcpPort = 0;
    uint16_t udpPort = 0;
    uint16_t lanPort = 8999;
    int junkConnections = 200;
    int datagramsPerSecond = 3000;  // to the game port
    int lanDatagramsPerSecond = 200;
    int stalledReaders = 5;
    int stormDrivers = 5;
    int burstNewcomers = 20;
    int burstEverySeconds = 5;
    uint32_t seed = 1;
};

struct AbuseCounts {
    std::atomic<uint64_t> junkOpened{0};
    std::atomic<uint64_t> junkClosedByServer{0};
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> lanDatagrams{0};
    std::atomic<uint64_t> stalledAdmitted{0};
    std::atomic<uint64_t> stormJoins{0};
    std::atomic<uint64_t> stormRefused{0};
    std::atomic<uint64_t> stormFailed{0};
};

class AbuseMix {
public:
    explicit AbuseMix(const AbuseOptions& options);
    ~AbuseMix();  // stops the thread
    void start();
    void stop();
    const AbuseCounts& counts() const { return counts_; }

private:
    void run();

    AbuseOptions options_;
    AbuseCounts counts_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace load
