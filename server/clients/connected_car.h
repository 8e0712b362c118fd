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

    bool updatePending = false;
    uint8_t pitSlot;
    uint8_t gridPosition;
    uint16_t drivingConnectionID;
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
    bool firstSplitMarker;
    int32_t goodUpdates = 0;
    int32_t badUpdates = 0;
    float packetQuality = 1.0f;

private:
    // The quality after the current window: the ratio of bad updates is a
    // whole-number division, so any good update in the window keeps it.
    float qualityAfterWindow() const;
};
