// What a server monitor asked for when it registered, and when its next
// real-time update is due. A game connection keeps the defaults, which are
// also what a monitor that has not registered yet is served with:
// self-contained leaderboards, not extended, no real-time updates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct MonitorOptions {
    // The shortest time between two real-time updates, whatever interval
    // the monitor asked for (an interval below it is kept as asked).
    static constexpr int32_t kMinRealtimeIntervalMs = 50;
    // A monitor with more unsent output than this skips its real-time
    // updates until it has read most of it: each one replaces the last.
    static constexpr std::size_t kMaxUnsentForRealtime = 1024 * 1024;
    // The unsent output of all monitors together; past it the monitor that
    // holds the most is dropped.
    static constexpr std::size_t kMaxUnsentInAll = 32 * 1024 * 1024;

    std::wstring monitorDisplayName;  // serves log lines only
    // Real-time updates go out only while it is above 0.
    int32_t realtimeUpdateInterval = -1;
    double nextRealtimeUpdate = -1.0;  // server ms
    // The time from one real-time update to the next: the interval, at
    // least kMinRealtimeIntervalMs.
    int32_t realtimeSpacing() const {
        return realtimeUpdateInterval < kMinRealtimeIntervalMs ? kMinRealtimeIntervalMs : realtimeUpdateInterval;
    }
    bool sendSelfcontainingLeaderboards = true;
    bool sendExtendedLeaderboards = false;
    bool registerToAllEvents = false;  // stored, read by nothing
    // A registration asked for the full state; the poll sends it once,
    // after the step's last registration, however many came.
    bool monitorFullStateDue = false;
};
