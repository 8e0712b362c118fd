// Binary forms of the weather and car-dirt records: WeatherStatus as nine
// floats (36 bytes), WeatherData as 48 bytes of model parameters and its two
// coefficient lists, CarDirtStatus as three bytes of 0..255.
#include <cmath>
#include <cstdint>

#include "core/udp_packet.h"
#include "racing/records/packet_lists.h"
#include "racing/records/weather_records.h"

namespace tqRacing {

namespace {

// Writes the list's length through writeListCount as a uint16_t, then as many floats as the count
// it hands back, so the number of floats follows that count rather than list.size().
void writeFloats(UDPPacket& packet, const std::vector<float>& list) {
    const std::size_t count = writeListCount<uint16_t>(packet, list.size());
    for (std::size_t i = 0; i < count; ++i) packet.write<float>(list[i]);
}

// Reads a uint16_t count through readListCount, which is given the float size and the name for its
// messages, then appends that many floats; entries already in the list stay in front of them, so a
// caller wanting only the packet's values starts from an empty list.
void readFloats(UDPPacket& packet, std::vector<float>& list, const wchar_t* name) {
    const std::size_t count = readListCount<uint16_t>(packet, sizeof(float), name);
    for (std::size_t i = 0; i < count; ++i) list.push_back(packet.read<float>());
}

// A 0..1 level as a byte: times 255, cut toward zero, low byte. A value far
// outside the range or NaN cannot make the conversion undefined.
uint8_t dirtByte(double level) {
    // For example 0.5 scales to 127.5, is cut to 127 and sent as 127; 1.2 scales to 306, whose low
    // byte is 50.
    const double scaled = level * 255.0;
    // NaN fails both comparisons and lands here, as does anything beyond ±1e15, which keeps the
    // int64_t conversion below within its range.
    if (!(scaled > -1e15 && scaled < 1e15)) return 0;
    return static_cast<uint8_t>(static_cast<int64_t>(scaled));
}

}  // namespace

// Twelve four-byte fields, three int32_t and nine floats, make the 48 fixed bytes; the sine list
// follows, then the cosine list, and readFromPacket must take them in this same order.
void WeatherData::writeToPacket(UDPPacket& packet) const {
    packet.write<int32_t>(isDynamic);
    packet.write<float>(ambientTemperatureMean);
    packet.write<float>(windSpeed);
    packet.write<float>(windSpeedMean);
    packet.write<float>(windSpeedDeviation);
    packet.write<float>(windDirection);
    packet.write<float>(windDirectionChange);
    packet.write<int32_t>(windHarmonic);
    packet.write<int32_t>(nHarmonics);
    packet.write<float>(weatherBaseMean);
    packet.write<float>(weatherBaseDeviation);
    packet.write<float>(variabilityDeviation);
    writeFloats(packet, sineCoefficients);
    writeFloats(packet, cosineCoefficients);
}

void WeatherData::readFromPacket(UDPPacket& packet) {
    isDynamic = packet.read<int32_t>();
    ambientTemperatureMean = packet.read<float>();
    windSpeed = packet.read<float>();
    windSpeedMean = packet.read<float>();
    windSpeedDeviation = packet.read<float>();
    windDirection = packet.read<float>();
    windDirectionChange = packet.read<float>();
    windHarmonic = packet.read<int32_t>();
    nHarmonics = packet.read<int32_t>();
    weatherBaseMean = packet.read<float>();
    weatherBaseDeviation = packet.read<float>();
    variabilityDeviation = packet.read<float>();
    readFloats(packet, sineCoefficients, L"WeatherData sine coefficient");
    readFloats(packet, cosineCoefficients, L"WeatherData cosine coefficient");
}

// Cloud before rain on the wire.
void WeatherStatus::writeToPacket(UDPPacket& packet) const {
    packet.write<float>(ambientTemperature);
    packet.write<float>(roadTemperature);
    packet.write<float>(windSpeed);
    packet.write<float>(windDirection);
    packet.write<float>(cloudLevel);
    packet.write<float>(rainLevel);
    packet.write<float>(sunLevel);
    packet.write<float>(rainForecast10Min);
    packet.write<float>(rainForecast30Min);
}

// Reads the nine floats in exactly the order writeToPacket writes them.
void WeatherStatus::readFromPacket(UDPPacket& packet) {
    ambientTemperature = packet.read<float>();
    roadTemperature = packet.read<float>();
    windSpeed = packet.read<float>();
    windDirection = packet.read<float>();
    cloudLevel = packet.read<float>();
    rainLevel = packet.read<float>();
    sunLevel = packet.read<float>();
    rainForecast10Min = packet.read<float>();
    rainForecast30Min = packet.read<float>();
}

void CarDirtStatus::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(dirtByte(pickup));
    packet.write<uint8_t>(dirtByte(dust));
    packet.write<uint8_t>(dirtByte(dirt));
}

void CarDirtStatus::readFromPacket(UDPPacket& packet) {
    // Each byte comes back as a fraction of 255, so a level survives the round trip only to within
    // 1/255: 0.5 is sent as 127 and read back as about 0.498.
    pickup = packet.read<uint8_t>() / 255.0;
    dust = packet.read<uint8_t>() / 255.0;
    dirt = packet.read<uint8_t>() / 255.0;
}

}  // namespace tqRacing
