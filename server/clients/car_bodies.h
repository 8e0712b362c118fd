// The message bodies that carry a car on the server (car_bodies.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "core/udp_packet.h"
#include "racing/records/driver_info.h"

class ConnectedCar;

// A car's record with the given drivers (in messages 35, 11 and 75); logs
// the grid number it sends.
void writeConnectedCar(UDPPacket& packet, const ConnectedCar& car, const std::vector<tqRacing::DriverInfo>& drivers,
                       int32_t currentDriverIndex);
// A car's ballast and restrictor (message 83).
void writeBopUpdate(UDPPacket& packet, const ConnectedCar& car);
