// The soak's server monitor: a game-port TCP client that passes the token
// handshake, registers for updates (real-time updates at an interval) and
// then follows the race on a thread of its own, reading every message the
// server pushes. Its requests and its reading of the replies are written
// from the monitor protocol (the type bytes, the framing) and the monitor
// schema's generated classes, not from the server's builders.
//
// It keeps counts and sizes only, so that a day of leaderboards does not
// pile up in the bench's memory; it parses every leaderboard and every
// real-time update, so that one that does not parse, or that misses cars,
// shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "bench/load/socket_events.h"
#include "core/platform/net.h"

namespace load {

struct MonitorStats {
    bool registered = false;
    uint64_t messages = 0;
    uint64_t leaderboards = 0, realtimeUpdates = 0, sessionStates = 0, carEntries = 0, connectionEntries = 0;
    uint64_t unparsed = 0;             // messages of a known type that did not parse
    size_t leaderboardBytes = 0, largestLeaderboard = 0;
    int leaderboardEntries = 0;        // of the last leaderboard
    int realtimeCars = 0;              // of the last real-time update
    int64_t largestLapCount = 0;       // the most laps of a car on the last leaderboard
    bool closedByServer = false;
};

class RaceMonitor {
public:
    RaceMonitor(uint16_t tcpPort, std::string token, int realtimeIntervalMs);
    ~RaceMonitor();

    // Connects, passes the handshake and registers, then follows on its
    // thread; false when the server did not take it.
    bool start();
    void stop();
    MonitorStats stats() const;

private:
    // Waits up to timeoutMs for the next whole frame; false without one.
    bool readFrame(std::string& payload, int timeoutMs);
    void follow();
    void onMessage(const std::string& payload);

    uint16_t tcpPort_;
    std::string token_;
    int interval_;
    net::SocketHandle socket_ = net::kInvalidSocket;
    SocketEvents events_;
    std::string stream_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    MonitorStats stats_;
};

}  // namespace load
