// The clock estimate of one client on its own, without a server or a
// socket: pongs into round trips, averages, references and offsets in both
// latency modes, the spike cap, the lockstep drift of car updates, the
// legacy offset's smoothing, and all of it where the 32-bit wire times wrap.
#include "server/clients/clock_estimate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "server/wire/wire_time.h"
#include "tests/support/log_capture.h"

namespace {

constexpr uint16_t kId = 7;
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr double k2pow31 = 2147483648.0;
constexpr double k2pow32 = 4294967296.0;

struct Pong {
    int32_t sent;
    int32_t client;
    double now;
    // What the estimate shows after it.
    bool newReference;
    int32_t lastPing;
    int32_t average;
    int32_t latency;
    int32_t reference;
    int32_t target;
};

void runPongs(int32_t latencyMode, const std::vector<Pong>& pongs) {
    ClockEstimate clock(kId, latencyMode);
    clock.reset();
    for (size_t i = 0; i < pongs.size(); ++i) {
        const Pong& p = pongs[i];
        SCOPED_TRACE("pong " + std::to_string(i + 1));
        EXPECT_EQ(clock.onPong(p.sent, p.client, p.now), p.newReference);
        EXPECT_EQ(clock.getLastPing(), p.lastPing);
        EXPECT_EQ(clock.currentAveragePing, p.average);
        EXPECT_EQ(clock.latency, p.latency);
        EXPECT_EQ(clock.lockstepReferencePing, p.reference);
        EXPECT_EQ(clock.targetTimeOffset, p.target);
    }
}

// In legacy mode the latency is the ring's mean, so a pong faster than the
// mean is a new reference; in lockstep mode the latency is the reference's
// round trip, and only a faster one replaces it. The target offset is the
// server time minus the client time and half the mean (halved as integers).
TEST(ClockEstimate, PongsGiveRoundTripsAverageReferenceAndTargetOffset) {
    LogCapture log;
    // Each row: sent, client time, now; new reference, last ping, average, latency, reference ping, target.
    runPongs(0, {{1000, 500, 1100.0, true, 100, 100, 100, 100, 1100 - (500 + 50)},
                 {2000, 1400, 2140.0, false, 140, 120, 120, 100, 2140 - (1400 + 60)},
                 {3000, 2500, 3110.0, true, 110, 116, 116, 110, 3110 - (2500 + 58)},
                 {4000, 3000, 4400.0, false, 348, 174, 174, 110, 4400 - (3000 + 87)},  // 400 capped to 3 x 116
                 {5000, 4000, 5522.0, false, 522, 244, 244, 110, 5522 - (4000 + 122)}});  // 3 x 174 is no spike
    runPongs(1, {{1000, 500, 1100.0, true, 100, 100, 100, 100, 1100 - (500 + 50)},
                 {2000, 1400, 2140.0, false, 140, 120, 100, 100, 2140 - (1400 + 60)},
                 {3000, 2500, 3110.0, false, 110, 116, 100, 100, 3110 - (2500 + 58)},
                 {4000, 3000, 4400.0, false, 348, 174, 100, 100, 4400 - (3000 + 87)},
                 {5000, 4000, 5090.0, true, 90, 157, 90, 90, 5090 - (4000 + 78)}});
    EXPECT_EQ(log.count(L"Received Ping spike from connectionId 7; 400 vs. avg 116 ms, is capped to 348"), 2);
    EXPECT_EQ(log.lines().size(), 2u) << "one spike in each run, nothing else";
}

TEST(ClockEstimate, TheReferencePongSetsTheLockstepOffsetAndClearsTheDrift) {
    ClockEstimate clock(kId, 1);
    clock.reset();
    clock.onPong(1000, 400, 1040.0);
    EXPECT_DOUBLE_EQ(clock.lockstepBaseOffset, 1040.0 - (20.0 + 400.0));
    clock.trackCarUpdateLatency(1, 1000, 2000.0);
    clock.trackCarUpdateLatency(2, 1100, 2130.0);
    EXPECT_EQ(clock.lockstepAccumulatedLatencyError, -30.0);
    EXPECT_EQ(clock.getTimeOffset(), 620 - 30);

    EXPECT_FALSE(clock.onPong(3000, 2000, 3050.0)) << "slower than the reference";
    EXPECT_EQ(clock.lockstepAccumulatedLatencyError, -30.0) << "kept while the reference stands";
    EXPECT_TRUE(clock.onPong(4000, 3000, 4030.0));
    EXPECT_DOUBLE_EQ(clock.lockstepBaseOffset, 4030.0 - (15.0 + 3000.0));
    EXPECT_EQ(clock.lockstepAccumulatedLatencyError, 0.0);
    EXPECT_EQ(clock.lastSequence, -1);
    EXPECT_EQ(clock.getTimeOffset(), 1015);
    EXPECT_TRUE(clock.trackCarUpdateLatency(3, 3100, 4100.0)) << "the first update after a reference starts afresh";
    EXPECT_EQ(clock.lockstepAccumulatedLatencyError, 0.0);
}

// The ring is empty until the first pong after the association, and the
// association starts it again: the next pong is taken as it is, however
// slow, and becomes the reference.
TEST(ClockEstimate, TheFirstSampleAfterTheAssociationStandsAlone) {
    LogCapture log;
    ClockEstimate clock(kId, 0);
    clock.reset();
    EXPECT_EQ(clock.getLastPing(), 0) << "an empty ring reads 0";
    EXPECT_EQ(clock.currentAveragePing, 0);
    EXPECT_TRUE(clock.onPong(0, 0, 5000.0));
    EXPECT_EQ(clock.currentAveragePing, 5000) << "no spike without an average";
    EXPECT_TRUE(log.lines().empty());

    clock.onPong(10000, 0, 10020.0);
    clock.reset();
    EXPECT_EQ(clock.getLastPing(), 0);
    EXPECT_EQ(clock.lockstepReferencePing, -1);
    EXPECT_TRUE(clock.onPong(20000, 0, 20900.0)) << "slower than the latency, but the first after the reset";
    EXPECT_EQ(clock.lockstepReferencePing, 900);
    EXPECT_EQ(clock.currentAveragePing, 900) << "the old samples are gone";
    EXPECT_TRUE(log.lines().empty()) << "the average started again from nothing";
}

struct Update {
    uint8_t sequence;
    int32_t clientTimestamp;
    double now;
    bool counted;
    double error;  // the accumulated error after it
};

TEST(ClockEstimate, CarUpdatesAccumulateTheDriftOncePerSequence) {
    const struct {
        const char* name;
        int32_t referenceClientTime;  // of the reference pong, sent at 1000 and back at 1040
        std::vector<Update> updates;
    } cases[] = {
        {"client clock keeps pace",
         400,
         {{5, 1000, 2000.0, true, 0.0}, {6, 1050, 2050.0, true, 0.0}, {7, 1100, 2100.0, true, 0.0}}},
        {"a repeat counts once, a late one shows",
         400,
         {{5, 1000, 2000.0, true, 0.0},
          {5, 1100, 2100.0, false, 0.0},
          {6, 1150, 2160.0, true, -10.0},
          {7, 1200, 2205.5, true, -5.5}}},
        {"the sequence wraps from 255 to 0",
         400,
         {{254, 1000, 2000.0, true, 0.0}, {255, 1040, 2040.0, true, 0.0}, {0, 1090, 2080.0, true, 10.0},
          {0, 1200, 2200.0, false, 10.0}}},
        {"client time stamps wrap past 2^31",
         kMax - 500,
         {{1, kMax - 20, 2000.0, true, 0.0}, {2, kMin + 9, 2025.0, true, 5.0}, {3, kMin + 39, 2060.0, true, 0.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClockEstimate clock(kId, 1);
        clock.reset();
        EXPECT_FALSE(clock.trackCarUpdateLatency(1, 100, 500.0)) << "no reference yet";
        EXPECT_EQ(clock.lastSequence, -1);
        ASSERT_TRUE(clock.onPong(1000, c.referenceClientTime, 1040.0));
        for (size_t i = 0; i < c.updates.size(); ++i) {
            const Update& u = c.updates[i];
            SCOPED_TRACE("update " + std::to_string(i + 1));
            EXPECT_EQ(clock.trackCarUpdateLatency(u.sequence, u.clientTimestamp, u.now), u.counted);
            EXPECT_DOUBLE_EQ(clock.lockstepAccumulatedLatencyError, u.error);
            EXPECT_EQ(clock.lockstepLatency(), static_cast<int32_t>(40 + u.error));
        }
    }
}

TEST(ClockEstimate, TheLockstepOffsetIsTruncatedTowardZeroAndWrapped) {
    const struct {
        double base;
        double error;
        int32_t legacy;
        int32_t offset;
        int32_t delta;
    } cases[] = {
        {620.0, -10.5, 600, 609, 9},
        {-100.0, -0.5, 0, -100, -100},
        {-100.0, 0.9, 0, -99, -99},
        {k2pow32 + 77.0, 0.0, 70, 77, 7},
        {k2pow31 + 5.0, 0.0, kMax, kMin + 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " + " + std::to_string(c.error));
        ClockEstimate clock(kId, 2);
        clock.lockstepBaseOffset = c.base;
        clock.lockstepAccumulatedLatencyError = c.error;
        clock.legacyLatencyOffset = c.legacy;
        EXPECT_EQ(clock.getTimeOffset(), c.offset);
        EXPECT_EQ(clock.getLockstepOffsetDelta(), c.delta);
        clock.latencyMode = 0;
        EXPECT_EQ(clock.getTimeOffset(), c.legacy) << "legacy mode uses the legacy offset";
        EXPECT_EQ(clock.getLockstepOffsetDelta(), c.delta) << "the delta does not depend on the mode";
    }
}

// A client whose time stamps run away makes the drift as large as it likes;
// the car's latency value saturates instead of overflowing.
TEST(ClockEstimate, ARunawayDriftSaturatesTheLockstepLatency) {
    ClockEstimate clock(kId, 1);
    clock.reset();
    clock.onPong(1000, 0, 1040.0);
    int32_t stamp = 0;
    clock.trackCarUpdateLatency(0, stamp, 2000.0);
    for (int i = 1; i <= 10; ++i) {
        stamp = wireTime32(static_cast<int64_t>(stamp) + kMax);
        clock.trackCarUpdateLatency(static_cast<uint8_t>(i), stamp, 2000.0 + i);
    }
    EXPECT_GT(clock.lockstepAccumulatedLatencyError, 1e10);
    EXPECT_EQ(clock.lockstepLatency(), kMax);
    clock.lockstepAccumulatedLatencyError = -1e12;
    EXPECT_EQ(clock.lockstepLatency(), kMin);
}

struct Smoothing {
    int32_t legacy;
    int32_t target;
    std::vector<int32_t> passes;  // the legacy offset after each pass
    bool logsReset;
};

TEST(ClockEstimate, TheLegacyOffsetStepsSnapsAndJumpsAlsoWhereTheOffsetsWrap) {
    const Smoothing cases[] = {
        {0, 2, {2}, false},
        {0, -2, {-2}, false},
        {0, 3, {3}, false},
        {0, 7, {3, 6, 7}, false},
        {0, 999, {3}, false},
        {0, -999, {-3}, false},
        {0, 1000, {1000}, true},
        {0, -1000, {-1000}, true},
        {kMax - 1, kMin + 1, {kMin + 1}, false},                      // 3 ms apart across the wrap
        {kMax, kMin + 9, {kMin + 2, kMin + 5, kMin + 8, kMin + 9}, false},  // 10 ms apart across the wrap
        {kMin + 1, kMax - 4, {kMax - 1, kMax - 4}, false},                // 6 ms apart, downward across the wrap
        {0, kMin, {kMin}, true},  // half the ring away: a jump, never a step
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.legacy) + " -> " + std::to_string(c.target));
        LogCapture log;
        ClockEstimate clock(kId, 0);
        clock.legacyLatencyOffset = c.legacy;
        clock.targetTimeOffset = c.target;
        for (const int32_t expected : c.passes) {
            clock.updateTimeOffset();
            EXPECT_EQ(clock.legacyLatencyOffset, expected);
        }
        if (!c.logsReset) {
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_EQ(log.lines().size(), 1u);
        const int32_t diff = wireTimeDiff(c.target, c.legacy);
        EXPECT_EQ(log.lines()[0].text, L"Reset time offset for connection 7, new offset " + std::to_wstring(c.target) +
                                           L", diff " + std::to_wstring(diff));
    }
}

// Pongs, offsets, conversions and the ping cadence just before and after
// the server clock passes 2^31 and 2^32 ms.
TEST(ClockEstimate, WireTimesHoldWhereTheServerClockWraps) {
    for (const double mark : {k2pow31, k2pow32, k2pow32 + k2pow31, 3 * k2pow32}) {
        SCOPED_TRACE(mark);
        const double before = mark - 50.0;
        const double now = mark + 50.0;
        for (const int32_t mode : {0, 1}) {
            SCOPED_TRACE(mode);
            ClockEstimate clock(kId, mode);
            clock.reset();
            EXPECT_TRUE(clock.onPong(wireTime32(before), 500, now));
            EXPECT_EQ(clock.getLastPing(), 100) << "the round trip wraps with the clock";
            EXPECT_EQ(clock.latency, 100);
            EXPECT_EQ(clock.targetTimeOffset, wireTime32(now - 550.0));
            clock.legacyLatencyOffset = clock.targetTimeOffset;
            // The client's clock reads 550 now: 500 when the pong left, plus half the round trip.
            EXPECT_EQ(clock.getTimeOffset(), wireTime32(now - 550.0));
            EXPECT_EQ(wireTime32(clock.serverToClientTime(now)), 550);
            EXPECT_EQ(clock.clientToServerTime(550.0, now), now);
            EXPECT_EQ(clock.clientToServerTime(560.25, now + 3.0), now + 10.25) << "placed next to the server time";
            EXPECT_EQ(clock.clientToServerTimeMs(550), wireTime32(now));

            clock.lastPingTime = wireTime32(before);
            EXPECT_FALSE(clock.pingDue(before + 1000.0)) << "a second is not more than a second";
            EXPECT_TRUE(clock.pingDue(before + 1001.0));
        }
    }
}

}  // namespace
