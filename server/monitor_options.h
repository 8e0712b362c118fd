// What a server monitor asked for when it registered, and when its next
// real-time update is due. A game connection keeps the defaults, which are
// also what a monitor that has not registered yet is served with:
// self-contained leaderboards, not extended, no real-time updates.
#pragma once

#include <cstdint>
#include <string>

struct MonitorOptions {
    std::wstring monitorDisplayName;  // serves log lines only
    // Real-time updates go out only while it is above 0.
    int32_t realtimeUpdateInterval = -1;
    double nextRealtimeUpdate = -1.0;  // server ms
    bool sendSelfcontainingLeaderboards = true;
    bool sendExtendedLeaderboards = false;
    bool registerToAllEvents = false;  // stored, read by nothing
    // A registration asked for the full state; the poll sends it once,
    // after the step's last registration, however many came.
    bool monitorFullStateDue = false;
};
