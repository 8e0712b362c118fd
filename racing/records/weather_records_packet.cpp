// Binary forms of the weather and car-dirt records.
// Placeholder: until the packet layouts are written these forms add no
// bytes and consume none, like a record without a packet form.
#include "racing/records/weather_records.h"

namespace tqRacing {

void WeatherData::writeToPacket(UDPPacket&) const {}
void WeatherData::readFromPacket(UDPPacket&) {}

void WeatherStatus::writeToPacket(UDPPacket&) const {}
void WeatherStatus::readFromPacket(UDPPacket&) {}

void CarDirtStatus::writeToPacket(UDPPacket&) const {}
void CarDirtStatus::readFromPacket(UDPPacket&) {}

}  // namespace tqRacing
