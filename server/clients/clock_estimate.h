// What the server knows of one client's clock, from the ping exchange and
// the client's car updates.
//
// Once a second the server pings the client; each pong echoes the ping's
// send time and carries the client's time. The round trip goes into a ring
// of the last 50 samples (a spike above three times the average is stored
// capped), and the mean of the ring gives the measured clock offset,
// `targetTimeOffset`. The offset actually used has two forms, chosen by
// `latencyMode`:
// - legacy (0): `legacyLatencyOffset`, which a smoothing pass every 50 ms
//   moves toward the measured offset at 3 ms a pass, jumping only when it
//   is a second or more away, so that the client's clock never leaps;
// - lockstep (any other value): the offset measured at the fastest round
//   trip seen (the reference pong), corrected by the drift that the car
//   updates show between the client's time stamps and the server's clock.
//
// Every time to or from the client passes through getTimeOffset. Times on
// the wire are 32-bit and wrap; all the arithmetic here wraps with them.
// The estimator knows nothing of sockets or of the server: the connection
// feeds it the pongs and car updates and applies what it reports.
#pragma once

#include <array>
#include <cstdint>

class ClockEstimate {
public:
    static constexpr int kPingHistorySize = 50;
    static constexpr int32_t kPingIntervalMs = 1000;

    // connectionId names the client in the estimator's log lines.
    ClockEstimate(uint16_t connectionId, int32_t latencyMode);

    // The client's UDP association: the ring is emptied and the next pong
    // takes a new lockstep reference. The offsets stay as they are.
    void reset();
    // One pong: sentTime is the echoed send time of the ping (a wire time),
    // clientTime the client's time when it answered, now the server time.
    // True when it became the new lockstep reference.
    bool onPong(int32_t sentTime, int32_t clientTime, double now);
    // One car update of the client, for the lockstep drift. True when it
    // counted (there is a reference and it is not a repeat), which is when
    // lockstepLatency has changed.
    bool trackCarUpdateLatency(uint8_t sequence, int32_t clientTimestamp, double now);
    // The client's clock jumped: the next pong takes a new lockstep reference.
    void dropReference() { lockstepReferencePing = -1; }
    // Moves the legacy offset toward the measured one (the 50 ms pass).
    void updateTimeOffset();

    // Whether the next ping is due at now: more than a second after the last.
    bool pingDue(double now) const;

    // The newest round-trip sample, 0 when none.
    int32_t getLastPing() const;
    int32_t getTimeOffset() const;
    // The lockstep offset minus the legacy one, wrapping.
    int32_t getLockstepOffsetDelta() const;
    // The reference round trip plus the drift since: the lockstep latency.
    int32_t lockstepLatency() const;
    double serverToClientTime(double serverTime) const;
    // The server time of a client time: the sum is taken in 64 bits and
    // placed next to serverNow, so it holds across 2^32 ms.
    double clientToServerTime(double clientTime, double serverNow) const;
    int32_t clientToServerTimeMs(int32_t clientTime) const;

    int32_t latencyMode;
    int32_t latency = 0;
    int32_t targetTimeOffset = 0;
    int32_t legacyLatencyOffset = 0;
    int32_t lastPingTime = 0;  // a wire time
    std::array<int32_t, kPingHistorySize> pingHistory{};  // all -1 once the client is associated; -1 is empty
    int32_t pingIndex = 0;
    int32_t currentAveragePing = 0;
    int32_t lockstepReferencePing = -1;
    double lockstepBaseOffset = 0;
    int32_t lastSequence = -1;
    double lastClientTimestamp = 0;
    double lastUpdateServerTime = 0;
    double lockstepAccumulatedLatencyError = 0;

private:
    uint16_t connectionId_;
};
