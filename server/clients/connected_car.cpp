/*
 * Applies one car update from a driving client's UDP datagram to its car. An outdated update from
 * the same sender is dropped. Otherwise the update feeds the sequence counters behind the windowed
 * packet quality, and its client timestamp is mapped into server wire time, with a log line if it
 * is too far ahead. The car state is then read field by field and the update is flagged for relay.
 * The const helpers turn the stored state into speed, activity and driving checks, and one mutator
 * latches the first-split marker.
 */
#include "server/clients/connected_car.h"

#include <cmath>

#include "core/log.h"
#include "server/clients/connection.h"
#include "server/wire/wire_time.h"

namespace {

// Allowed lead of an update's server timestamp over now, in ms; the wide value applies when the
// caller passes wideFutureTolerance.
constexpr double kFutureToleranceMs = 5.0;
constexpr double kWideFutureToleranceMs = 25.0;
constexpr uint8_t kOnTrackLocation = 1;
// A lap flagged with this bit in currentLapFlags makes the non-movement activity check fail.
constexpr uint16_t kHasCutFlag = 0x0001;
// Any car whose carSystem has this bit set does not count as driving.
constexpr uint64_t kCarSystemNotDriving = 0x20;
constexpr int32_t kMaxActiveDelta = 10000;
// Open bounds of the spline window: positions of exactly 0.6 or 0.7 do not set the marker.
constexpr float kMarkerStart = 0.6f;
constexpr float kMarkerEnd = 0.7f;

template <std::size_t N>
void readBytes(UDPPacket& packet, std::array<uint8_t, N>& out) {
    // Reads in array order, each read advancing the packet cursor.
    for (uint8_t& byte : out) byte = packet.read<uint8_t>();
}

template <std::size_t N>
void readFloats(UDPPacket& packet, std::array<float, N>& out) {
    for (float& value : out) value = packet.read<float>();
}

}  // namespace

ConnectedCar::ConnectedCar(const tqRacing::CarInfo& carInfo, uint16_t carId, uint16_t drivingConnectionID,
                           uint8_t pitSlot, uint8_t gridPosition, int32_t entryListId, bool firstSplitMarker,
                           int32_t rating, int16_t ballastKg, float restrictor)
    : pitSlot(pitSlot),
      gridPosition(gridPosition),
      carInfo(carInfo),
      carId(carId),
      entryListId(entryListId),
      rating(rating),
      ballastKg(ballastKg),
      restrictor(restrictor),
      drivingConnectionID_(drivingConnectionID),
      firstSplitMarker_(firstSplitMarker) {}

void ConnectedCar::handOverTo(uint16_t connectionId) {
    drivingConnectionID_ = connectionId;
    updatePending_ = false;
}

void ConnectedCar::onCarUpdate(UDPPacket& packet, uint8_t sequence, int32_t timestamp, int32_t timeOffset, double now,
                               uint16_t senderConnectionId, bool wideFutureTolerance) {
    if (senderConnectionId == lastDrivingConnectionID) {
        // An equal timestamp counts as outdated too. The return comes before any counter or field
        // changes, so a dropped update leaves no trace in the statistics.
        if (wireTimeDiff(timestamp, lastTimeStamp) <= 0) {
            logMessageChannel(11, L"Dropped outdated car_update paket for carId %d, clientTimestamp %d vs lastTimeStamp %d",
                              static_cast<int>(carId), timestamp, lastTimeStamp);
            return;
        }
    } else {
        // Taking over from the initial kNoConnectionId is not logged.
        if (lastDrivingConnectionID != kNoConnectionId)
            logMessage(L"Changing lastDrivingConnectionID %d to %d (carId %d", static_cast<int>(lastDrivingConnectionID),
                       static_cast<int>(senderConnectionId), static_cast<int>(carId));
        lastDrivingConnectionID = senderConnectionId;
    }

    // In sequence means exactly one more, without wrapping: 0 after 255 is out.
    if (static_cast<int>(sequence) == static_cast<int>(lastUpdateSequence) + 1)
        ++goodUpdates;
    else
        ++badUpdates;
    // The window closes on the 166th counted update (total above 165). Then the quality is folded
    // in and both counters restart.
    if (goodUpdates + badUpdates > kQualityWindow) {
        packetQuality = qualityAfterWindow();
        goodUpdates = 0;
        badUpdates = 0;
    }

    lastTimeStamp = timestamp;
    lastUpdateSequence = sequence;
    clientTimestamp = timestamp;
    // Widening to 64 bits first keeps the addition from overflowing int32 before wireTime32
    // reduces it.
    serverTimestamp = wireTime32(static_cast<int64_t>(timestamp) + timeOffset);

    const int32_t nowMs = wireTime32(now);
    const int32_t ahead = wireTimeDiff(serverTimestamp, nowMs);
    // A timestamp too far ahead is only logged; the update is still applied.
    if (ahead > (wideFutureTolerance ? kWideFutureToleranceMs : kFutureToleranceMs))
        logError(L"onCarUpdate (%d): timestamp is %d ms in the future: %d (now: %d offset: %d)", static_cast<int>(carId),
                 ahead, serverTimestamp, nowMs, timeOffset);

    // The read order must follow the wire layout of the car state exactly, or every later field
    // shifts.
    readFloats(packet, vector1);
    readFloats(packet, vector2);
    readFloats(packet, vector3);
    readBytes(packet, stateBytes1);
    stateByteB = packet.read<uint8_t>();
    stateByteC = packet.read<uint8_t>();
    stateWord = packet.read<uint16_t>();
    stateByteA = packet.read<uint8_t>();
    stateByteD = packet.read<uint8_t>();
    stateByteE = packet.read<uint8_t>();
    splinePosition = packet.read<float>();
    readBytes(packet, stateBytes2);
    stateByteF = packet.read<uint8_t>();
    delta = packet.read<int16_t>();
    // Set last, so an update dropped above leaves the flag as it was.
    updatePending_ = true;
}

float ConnectedCar::getSpeed() const {
    // Magnitude of the velocity; for example 100 m/s is 360 km/h, above 350, so the result is 0.
    const float speed = std::sqrt(vector3[0] * vector3[0] + vector3[1] * vector3[1] + vector3[2] * vector3[2]);
    // Also 0 for a state that holds no number.
    if (!(speed * 3.6f <= kMaxPlausibleSpeedKmh)) return 0.0f;
    return speed;
}

float ConnectedCar::qualityAfterWindow() const {
    const int32_t total = goodUpdates + badUpdates;
    // A whole-number division, kept as the clients and monitors have always
    // seen the figure: the ratio is 0 while any update of the window came in
    // sequence, and 1 only when none did, which drops the quality to 0 for
    // good. A fractional ratio would change the quality that the pings, the
    // diagnostics and the statistics report.
    return (1.0f - static_cast<float>(badUpdates / total)) * packetQuality;
}

float ConnectedCar::getPacketQuality() const {
    // With nothing counted in the current window, including right after a reset, this reports 1
    // rather than the stored packetQuality.
    if (goodUpdates + badUpdates <= 0) return 1.0f;
    return qualityAfterWindow();
}

bool ConnectedCar::checkActivity(bool byMovement, double now) const {
    // Active if the car moved within the last 300,000 ms.
    if (byMovement) return now - lastMovedTime <= kActivityWindowMs;
    return location == kOnTrackLocation && (currentLapFlags & kHasCutFlag) == 0 && delta <= kMaxActiveDelta;
}

bool ConnectedCar::checkDrivingState(bool skipMarker) const {
    const bool driving = location == kOnTrackLocation && (carSystem & kCarSystemNotDriving) == 0;
    // skipMarker drops the first-split marker from the test.
    return skipMarker ? driving : driving && firstSplitMarker_;
}

void ConnectedCar::updateSplineMarker() {
    // Only sets the marker, never clears it; clearing happens only through resetFirstSplitMarker.
    if (!firstSplitMarker_ && splinePosition > kMarkerStart && splinePosition < kMarkerEnd) firstSplitMarker_ = true;
}
