/*
 * Implements the clock estimator. onPong turns each pong into a round-trip sample, a ring mean and
 * a measured offset, and may take a new lockstep reference. trackCarUpdateLatency adds up the
 * lockstep drift from car updates, and updateTimeOffset steps the legacy offset toward the
 * measured one. The getters and the time conversions read these fields through getTimeOffset, all
 * in wrapping 32-bit milliseconds.
 */
#include "server/clients/clock_estimate.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/log.h"
#include "core/numeric.h"
#include "server/wire/wire_time.h"

namespace {

constexpr int32_t kOffsetJumpMs = 1000;  // a measured offset this far away is taken at once
constexpr int32_t kOffsetSnapMs = 2;     // this close, it is taken as it is
constexpr int32_t kOffsetStepMs = 3;     // otherwise the legacy offset moves this much per pass

}  // namespace

ClockEstimate::ClockEstimate(uint16_t connectionId, int32_t latencyMode)
    : latencyMode(latencyMode), connectionId_(connectionId) {}

void ClockEstimate::reset() {
    pingHistory.fill(-1);
    pingIndex = 0;
    currentAveragePing = 0;
    lockstepReferencePing = -1;
    lastSequence = -1;
    lockstepAccumulatedLatencyError = 0;
}

bool ClockEstimate::onPong(int32_t sentTime, int32_t clientTime, double now) {
    const int32_t rtt = wireTimeDiff(wireTime32(now), sentTime);
    bool newReference = false;
    // A pong becomes the reference when there is none or when its round trip beats latency, which
    // in legacy mode is the ring mean. The drift state restarts with it. With now 10000, rtt 40
    // and clientTime 9000, the base offset is 10000 - (20 + 9000) = 980.
    if (lockstepReferencePing < 0 || rtt < latency) {
        lockstepReferencePing = rtt;
        lastSequence = -1;
        lockstepAccumulatedLatencyError = 0;
        lastClientTimestamp = 0;
        lastUpdateServerTime = 0;
        latency = rtt;
        lockstepBaseOffset = now - (rtt * 0.5 + clientTime);
        newReference = true;
    }

    int32_t sample = rtt;
    // Three times the mean is taken in 64 bits. With a mean of 30, a 200 ms round trip is stored
    // as 90. While the mean is 0, no sample is capped.
    const int64_t cap = 3 * static_cast<int64_t>(currentAveragePing);
    if (currentAveragePing != 0 && rtt > cap) {
        sample = static_cast<int32_t>(std::min<int64_t>(cap, std::numeric_limits<int32_t>::max()));
        logMessage(L"Received Ping spike from connectionId %d; %d vs. avg %d ms, is capped to %d",
                   static_cast<int>(connectionId_), rtt, currentAveragePing, sample);
    }
    // The index moves before the write, so it points at the newest sample, which getLastPing
    // reads.
    pingIndex = (pingIndex + 1) % kPingHistorySize;
    pingHistory[pingIndex] = sample;

    int64_t sum = 0;
    int32_t count = 0;
    for (const int32_t slot : pingHistory) {
        if (slot < 0) continue;
        sum += slot;
        ++count;
    }
    // Whole milliseconds throughout, the mean and its half too (both
    // integer divisions): the offset and the latency travel as whole
    // milliseconds, and the rounding down is part of the offsets that the
    // clients have always been given.
    if (count > 0) currentAveragePing = static_cast<int32_t>(sum / count);

    if (latencyMode == 0) latency = currentAveragePing;
    // With a mean of 45 the half is 22, so now 10000 and clientTime 9000 give a target of 978.
    targetTimeOffset = wireTime32(now - (static_cast<double>(clientTime) + currentAveragePing / 2));
    return newReference;
}

bool ClockEstimate::trackCarUpdateLatency(uint8_t sequence, int32_t clientTimestamp, double now) {
    if (lockstepReferencePing < 0) return false;
    // An update whose sequence equals the last one is a repeat and is skipped.
    if (lastSequence >= 0 && sequence == lastSequence % 256) return false;
    if (lastSequence >= 0) {
        // The drift grows by how much more time the client's stamps show than the server's clock.
        // For example, 50 ms on the client against 48 ms on the server adds 2.
        const int32_t clientElapsed = wireTimeDiff(clientTimestamp, wireTime32(lastClientTimestamp));
        lockstepAccumulatedLatencyError += clientElapsed - (now - lastUpdateServerTime);
    }
    lastSequence = sequence;
    lastClientTimestamp = clientTimestamp;
    lastUpdateServerTime = now;
    return true;
}

void ClockEstimate::updateTimeOffset() {
    const int32_t diff = wireTimeDiff(targetTimeOffset, legacyLatencyOffset);
    // The absolute value of INT32_MIN does not fit in an int32, so that difference counts as the
    // largest distance and jumps.
    const int32_t distance = diff == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max()
                                                                         : std::abs(diff);
    if (distance >= kOffsetJumpMs) {
        legacyLatencyOffset = targetTimeOffset;
        logMessage(L"Reset time offset for connection %d, new offset %d, diff %d", static_cast<int>(connectionId_),
                   legacyLatencyOffset, diff);
    } else if (distance <= kOffsetSnapMs) {
        legacyLatencyOffset = targetTimeOffset;
    } else {
        // With a target of 100 and a legacy offset of 90, the offset becomes 93. At a distance of
        // 2 or less it snaps to the target.
        legacyLatencyOffset =
            wireTime32(static_cast<int64_t>(legacyLatencyOffset) + (diff > 0 ? kOffsetStepMs : -kOffsetStepMs));
    }
}

bool ClockEstimate::pingDue(double now) const { return wireTimeDiff(wireTime32(now), lastPingTime) > kPingIntervalMs; }

int32_t ClockEstimate::getLastPing() const { return std::max(pingHistory[pingIndex], 0); }

int32_t ClockEstimate::getTimeOffset() const {
    if (latencyMode != 0) return wireTime32(lockstepAccumulatedLatencyError + lockstepBaseOffset);
    return legacyLatencyOffset;
}

int32_t ClockEstimate::getLockstepOffsetDelta() const {
    return wireTimeDiff(wireTime32(lockstepAccumulatedLatencyError + lockstepBaseOffset), legacyLatencyOffset);
}

int32_t ClockEstimate::lockstepLatency() const {
    return saturatingInt32(lockstepReferencePing + lockstepAccumulatedLatencyError);
}

double ClockEstimate::serverToClientTime(double serverTime) const { return serverTime - getTimeOffset(); }

double ClockEstimate::clientToServerTime(double clientTime, double serverNow) const {
    return unwrapNear(clientTime + getTimeOffset(), serverNow);
}

int32_t ClockEstimate::clientToServerTimeMs(int32_t clientTime) const {
    return wireTime32(static_cast<int64_t>(clientTime) + getTimeOffset());
}
