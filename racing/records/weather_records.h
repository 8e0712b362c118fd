// Weather and car-dirt values passed between the weather simulation, the
// race server and the clients: WeatherData holds the parameters of the
// weekend's harmonic weather model, WeatherStatus one evaluated state, and
// CarDirtStatus the dirt on one car.
//
// Every JSON key is read with the "zero" rule (a missing key logs
// "Error reading <key>" on the record channel and gives 0); the readers then
// clamp, so a missing key can end at a lower bound rather than at 0.
// Clamps apply the lower bound first, then the upper one, in single
// precision.
#pragma once

#include <cstdint>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class WeatherData : public WritableRaceStructure {
public:
    WeatherData() : WritableRaceStructure(L"Rules/WeatherData/") {}

    void sanitize() override;
    // Coefficient lists are appended to, never cleared first.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    int32_t isDynamic = 0;  // 0 or 1
    // The seed the model was set up with, -1 when none was given; no JSON
    // key, not sent.
    int32_t seed = -1;
    float ambientTemperatureMean = 24.0f;  // degrees Celsius
    float windSpeed = -1.0f;
    float windSpeedMean = 5.0f;
    float windSpeedDeviation = 15.0f;
    float windDirection = -1.0f;  // degrees; negative means "draw one"
    float windDirectionChange = 0.0f;
    int32_t windHarmonic = 0;
    int32_t nHarmonics = 0;
    float weatherBaseMean = 0.4f;
    float weatherBaseDeviation = 0.3f;
    float variabilityDeviation = 0.0f;
    std::vector<float> sineCoefficients;
    std::vector<float> cosineCoefficients;
    // While set the model yields no rain; no JSON key, not sent.
    bool disableRain = false;
};

// sunLevel and the two rain forecasts have no JSON key: they travel only in
// the packet form.
class WeatherStatus : public WritableRaceStructure {
public:
    WeatherStatus() : WritableRaceStructure(L"Rules/WeatherStatus/") {}

    void sanitize() override;
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    float ambientTemperature = 26.0f;  // degrees Celsius
    float roadTemperature = 30.0f;     // degrees Celsius
    float windSpeed = 0.0f;
    float windDirection = 0.0f;  // degrees
    float rainLevel = 0.0f;      // 0..1
    float cloudLevel = 0.0f;     // 0..1
    float sunLevel = 1.0f;       // the model's sun term at the state's time
    float rainForecast10Min = 0.0f;  // rain level 600 s later
    float rainForecast30Min = 0.0f;  // rain level 1800 s later
};

// Five values in 0..1. The record's packet form carries only the first
// three; the car-dirt messages carry all five with their own writer.
class CarDirtStatus : public WritableRaceStructure {
public:
    CarDirtStatus() = default;

    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket& packet) const override;
    void readFromPacket(UDPPacket& packet) override;

    double pickup = 0.0;
    double dust = 0.0;
    double dirt = 0.0;
    double windshieldScratch = 0.0;
    double windshieldDirt = 0.0;
};

}  // namespace tqRacing
