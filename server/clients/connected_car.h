// One car on the server: its identity and livery, its place on the grid and
// in the pit, its balance of performance, the latest car state its driving
// client sent over UDP (58 bytes, kept field by field for the relay), the
// bits of state that TCP messages update, and the statistics of its
// updates. The handshake creates it; the removal pass drops it once no
// connection drives it any more.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/udp_packet.h"
#include "racing/records/car_info.h"
#include "racing/records/weather_records.h"

class ServerMonitorCarEntry;
class ServerMonitorRealtimeCarState;

class ConnectedCar {
public:
    // The car state of a car update, in bytes.
    static constexpr uint32_t kStateBytes = 58;
    // Updates per window of the sequence statistics.
    static constexpr int32_t kQualityWindow = 165;
    static constexpr float kMaxPlausibleSpeedKmh = 350.0f;
    static constexpr double kActivityWindowMs = 300000.0;

    ConnectedCar(const tqRacing::CarInfo& carInfo, uint16_t carId, uint16_t drivingConnectionID, uint8_t pitSlot,
                 uint8_t gridPosition, int32_t entryListId, bool firstSplitMarker, int32_t rating, int16_t ballastKg,
                 float restrictor);

    // Applies one car update whose header the caller has read and checked;
    // the packet's cursor stands at the car state. An outdated update of the
    // same driver is dropped (logged); a new driver is always accepted.
    void onCarUpdate(UDPPacket& packet, uint8_t sequence, int32_t clientTimestamp, int32_t timeOffset, double now,
                     uint16_t senderConnectionId, bool wideFutureTolerance);
    // The speed in m/s; 0 for an implausible one.
    float getSpeed() const;
    float getPacketQuality() const;
    bool checkActivity(bool byMovement, double now) const;
    bool checkDrivingState(bool skipMarker) const;
    // Sets the first-split marker once the car is between 60 % and 70 % of a lap.
    void updateSplineMarker();

    // This car as a monitor sees it (server/links/monitor_entries.cpp).
    void toMonitorCarEntry(ServerMonitorCarEntry& message) const;
    void toMonitorRealtimeCarState(ServerMonitorRealtimeCarState& message) const;

    // The connection that drives the car (kNoConnectionId: none yet), whether
    // a car update waits for the relay, and whether the car's first split of
    // the session counts; each changes only through the transitions below.
    uint16_t drivingConnectionID() const { return drivingConnectionID_; }
    bool updatePending() const { return updatePending_; }
    bool firstSplitMarker() const { return firstSplitMarker_; }

    // A driver swap: the next driver's connection drives the car; the last
    // driver's update is not relayed as the new one's.
    void handOverTo(uint16_t connectionId);
    // The first update of a car that no connection drives yet: its sender
    // drives it.
    void adoptDriver(uint16_t connectionId) { drivingConnectionID_ = connectionId; }
    // The relay sent the car's update to everyone it goes to.
    void markRelayed() { updatePending_ = false; }
    // A new session: whether the car's first split counts (not in a
    // standing start, where the formation lap must end first).
    void resetFirstSplitMarker(bool firstSplitCounts) { firstSplitMarker_ = firstSplitCounts; }
    // The first split that did not count was dropped: the next ones count.
    void onFirstSplitSkipped() { firstSplitMarker_ = true; }

    // Test seams: the fields as a test sets them up, without what leads there.
    void setUpdatePendingForTest(bool pending) { updatePending_ = pending; }
    void setDrivingConnectionForTest(uint16_t connectionId) { drivingConnectionID_ = connectionId; }

    uint8_t pitSlot;
    uint8_t gridPosition;
    uint16_t lastDrivingConnectionID = 0xFFFF;
    std::array<float, 3> vector1{};
    std::array<float, 3> vector2{};
    std::array<float, 3> vector3{};  // velocity, m/s
    uint8_t stateByteA = 0;
    uint8_t lastUpdateSequence = 0;
    std::array<uint8_t, 4> stateBytes1{};
    uint8_t stateByteB = 0;
    uint8_t stateByteC = 0;
    uint8_t stateByteD = 0;
    uint8_t stateByteE = 0;
    uint16_t stateWord = 0;
    int32_t clientTimestamp = 0;
    int32_t serverTimestamp = 0;  // a wire time
    float splinePosition = 0;
    std::array<uint8_t, 4> stateBytes2{};
    uint8_t stateByteF = 0;
    int32_t latency = 0;
    tqRacing::CarInfo carInfo;
    uint16_t carId;
    uint8_t tyreCompound = 0;
    uint8_t location = 0;
    double lastMovedTime = 0;
    tqRacing::CarDirtStatus dirtStatus;
    uint64_t carSystem = 0;
    std::array<float, 5> damageZones{};
    uint16_t currentLapFlags = 0;
    std::vector<int32_t> currentLapSplits;
    int32_t delta = 0;
    int32_t entryListId;
    int32_t lastTimeStamp = 0;
    int32_t rating;
    int16_t ballastKg;
    float restrictor;
    int32_t goodUpdates = 0;
    int32_t badUpdates = 0;
    float packetQuality = 1.0f;

private:
    // The quality after the current window: the ratio of bad updates is a
    // whole-number division, so any good update in the window keeps it.
    float qualityAfterWindow() const;

    uint16_t drivingConnectionID_;
    bool updatePending_ = false;
    bool firstSplitMarker_;
};
