// The body of the ping that the step sends to every game client once a
// second (the diagnostics body is with the welcome data in init_data.cpp).
#include <algorithm>
#include <cmath>

#include "server/race_server.h"
#include "server/wire/wire_time.h"

namespace {

// A statistic × 100, truncated, held in a byte.
uint8_t percentByte(float value) {
    const float percent = value * 100.0f;
    if (!(percent > 0.0f)) return 0;
    return static_cast<uint8_t>(std::min(percent, 255.0f));
}

}  // namespace

void RaceServer::writePingRequest(UDPPacket& packet, uint16_t lastPing) {
    packet.write<int32_t>(wireTime32(*process.serverTime));
    packet.write<uint16_t>(lastPing);
    packet.write<uint16_t>(stats.averagePing);
    packet.write<uint16_t>(stats.maxPing);
    packet.write<uint8_t>(percentByte(stats.averageLoad));
    packet.write<uint8_t>(percentByte(stats.maxLoad));
    packet.write<uint8_t>(percentByte(stats.averagePacketQuality));
    packet.write<uint8_t>(percentByte(stats.minPacketQuality));
}
