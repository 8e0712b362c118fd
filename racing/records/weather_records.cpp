/*
 * Range-checks and maps three weather records to JSON. The readers clamp some values as they read
 * them, while sanitize clamps a partly different set with partly different bounds. A record read
 * from JSON is therefore not guaranteed to be inside the sanitize ranges until sanitize runs.
 */
#include "racing/records/weather_records.h"

#include "racing/records/json_helpers.h"
#include "racing/records/json_number_lists.h"

namespace tqRacing {

namespace {

// Lower bound first, then upper, so a range given upside down ends at its
// upper bound.
template <class T>
T clampLowFirst(T v, T low, T high) {
    // Example: v 5, low 10, high 8 first rises to 10 and then falls to 8. A NaN fails both
    // comparisons and is returned unchanged.
    if (v < low) v = low;
    if (v > high) v = high;
    return v;
}

}  // namespace

// --- WeatherData ----------------------------------------------------------

void WeatherData::sanitize() {
    // This is the only place isDynamic is limited to 0..1, since readFromJson stores the int as
    // read, so a 2 stays 2 until sanitize.
    isDynamic = clampLowFirst(isDynamic, 0, 1);
    ambientTemperatureMean = clampLowFirst(ambientTemperatureMean, 10.0f, 35.0f);
    windSpeed = clampLowFirst(windSpeed, -100.0f, 100.0f);
    windSpeedMean = clampLowFirst(windSpeedMean, -50.0f, 50.0f);
    // sanitize also clamps the declared default: windSpeedDeviation 15 becomes 1.0.
    windSpeedDeviation = clampLowFirst(windSpeedDeviation, 0.0f, 1.0f);
    nHarmonics = clampLowFirst(nHarmonics, 0, 20);
    variabilityDeviation = clampLowFirst(variabilityDeviation, 0.0f, 1.0f);
}

void WeatherData::readFromJson(const JsonValue& value) {
    isDynamic = getJsonInt(value, L"isDynamic");
    // A missing key gives 0, which this clamp raises to 10.0.
    ambientTemperatureMean = clampLowFirst(getJsonFloat(value, L"ambientTemperatureMean"), 10.0f, 35.0f);
    windSpeed = clampLowFirst(getJsonFloat(value, L"windSpeed"), -100.0f, 100.0f);
    windSpeedMean = clampLowFirst(getJsonFloat(value, L"windSpeedMean"), -50.0f, 50.0f);
    // Unlike sanitize, the reader leaves windSpeedDeviation and variabilityDeviation unclamped, so
    // 15 read from JSON stays 15 here.
    windSpeedDeviation = getJsonFloat(value, L"windSpeedDeviation");
    windDirection = getJsonFloat(value, L"windDirection");
    windDirectionChange = getJsonFloat(value, L"windDirectionChange");
    // windHarmonic is stored as read, with no range check in either the reader or sanitize.
    windHarmonic = getJsonInt(value, L"windHarmonic");
    // Clamped only when given; a missing key gives 0, inside the range anyway.
    if (tryReadJsonInt(value, L"nHarmonics", nHarmonics)) {
        nHarmonics = clampLowFirst(nHarmonics, 0, 20);
    } else {
        logReadError(L"nHarmonics");
        nHarmonics = 0;
    }
    weatherBaseMean = getJsonFloat(value, L"weatherBaseMean");
    weatherBaseDeviation = getJsonFloat(value, L"weatherBaseDeviation");
    variabilityDeviation = getJsonFloat(value, L"variabilityDeviation");
    // Both coefficient lists grow with every read, so reading the same JSON twice doubles them.
    appendJsonFloatList(value, L"sineCoefficients", sineCoefficients);
    appendJsonFloatList(value, L"cosineCoefficients", cosineCoefficients);
}

void WeatherData::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // seed and disableRain are neither written nor read, so they keep their in-memory values
    // across a JSON round trip.
    writeJsonInt(writer, L"isDynamic", isDynamic);
    writeJsonFloat(writer, L"ambientTemperatureMean", ambientTemperatureMean);
    writeJsonFloat(writer, L"windSpeed", windSpeed);
    writeJsonFloat(writer, L"windSpeedMean", windSpeedMean);
    writeJsonFloat(writer, L"windSpeedDeviation", windSpeedDeviation);
    writeJsonFloat(writer, L"windDirection", windDirection);
    writeJsonFloat(writer, L"windDirectionChange", windDirectionChange);
    writeJsonInt(writer, L"windHarmonic", windHarmonic);
    writeJsonInt(writer, L"nHarmonics", nHarmonics);
    writeJsonFloat(writer, L"weatherBaseMean", weatherBaseMean);
    writeJsonFloat(writer, L"weatherBaseDeviation", weatherBaseDeviation);
    writeJsonFloat(writer, L"variabilityDeviation", variabilityDeviation);
    writeJsonDoubleList(writer, L"sineCoefficients", sineCoefficients);
    writeJsonDoubleList(writer, L"cosineCoefficients", cosineCoefficients);
    writer.EndObject();
}

// --- WeatherStatus --------------------------------------------------------

void WeatherStatus::sanitize() {
    // The sanitize lower bounds are 10 for both temperatures, while readFromJson allows down to 3.
    // A road temperature of 5 read from JSON therefore stays 5 until sanitize raises it to 10.
    ambientTemperature = clampLowFirst(ambientTemperature, 10.0f, 45.0f);
    roadTemperature = clampLowFirst(roadTemperature, 10.0f, 60.0f);
    windSpeed = clampLowFirst(windSpeed, -100.0f, 100.0f);
    cloudLevel = clampLowFirst(cloudLevel, 0.0f, 1.0f);
    rainLevel = clampLowFirst(rainLevel, 0.0f, 1.0f);
}

void WeatherStatus::readFromJson(const JsonValue& value) {
    // A missing temperature reads as 0 and is raised to 3.0 here.
    ambientTemperature = clampLowFirst(getJsonFloat(value, L"ambientTemperature"), 3.0f, 45.0f);
    roadTemperature = clampLowFirst(getJsonFloat(value, L"roadTemperature"), 3.0f, 60.0f);
    windSpeed = clampLowFirst(getJsonFloat(value, L"windSpeed"), -100.0f, 100.0f);
    // windDirection is the one WeatherStatus value that is clamped neither here nor in sanitize.
    windDirection = getJsonFloat(value, L"windDirection");
    // Cloud and rain use the same 0..1 range here as in sanitize, so for these two, reading and
    // sanitizing agree.
    cloudLevel = clampLowFirst(getJsonFloat(value, L"cloudLevel"), 0.0f, 1.0f);
    rainLevel = clampLowFirst(getJsonFloat(value, L"rainLevel"), 0.0f, 1.0f);
}

void WeatherStatus::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonFloat(writer, L"ambientTemperature", ambientTemperature);
    writeJsonFloat(writer, L"roadTemperature", roadTemperature);
    writeJsonFloat(writer, L"windSpeed", windSpeed);
    writeJsonFloat(writer, L"windDirection", windDirection);
    writeJsonFloat(writer, L"cloudLevel", cloudLevel);
    writeJsonFloat(writer, L"rainLevel", rainLevel);
    writer.EndObject();
}

// --- CarDirtStatus --------------------------------------------------------

void CarDirtStatus::readFromJson(const JsonValue& value) {
    // The five dirt values are taken as read, with no clamp to 0..1 in this reader.
    pickup = getJsonDoubleOrZero(value, L"pickup");
    dust = getJsonDoubleOrZero(value, L"dust");
    dirt = getJsonDoubleOrZero(value, L"dirt");
    windshieldScratch = getJsonDoubleOrZero(value, L"windshieldScratch");
    windshieldDirt = getJsonDoubleOrZero(value, L"windshieldDirt");
}

void CarDirtStatus::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    // Each double goes through writeJsonFloat, in the same key order the reader uses.
    writeJsonFloat(writer, L"pickup", pickup);
    writeJsonFloat(writer, L"dust", dust);
    writeJsonFloat(writer, L"dirt", dirt);
    writeJsonFloat(writer, L"windshieldScratch", windshieldScratch);
    writeJsonFloat(writer, L"windshieldDirt", windshieldDirt);
    writer.EndObject();
}

}  // namespace tqRacing
