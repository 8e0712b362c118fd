// Weather and car-dirt records: their JSON text, the "zero" read rule with
// the read-time clamps, and the sanitize ranges.
#include "racing/records/weather_records.h"

#include <gtest/gtest.h>

#include "tests/racing/records/record_json_text.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using recordtest::readFromText;
using recordtest::toJsonText;

// The default model's text fixes both the key order and how floats are widened for output, since
// 0.4f prints as 0.4000000059604645 rather than 0.4. The members seed and disableRain never appear
// in the text.
TEST(WeatherData, DefaultWritesEveryKeyedMemberInOrder) {
    EXPECT_EQ(toJsonText(WeatherData{}), LR"({
    "isDynamic": 0,
    "ambientTemperatureMean": 24.0,
    "windSpeed": -1.0,
    "windSpeedMean": 5.0,
    "windSpeedDeviation": 15.0,
    "windDirection": -1.0,
    "windDirectionChange": 0.0,
    "windHarmonic": 0,
    "nHarmonics": 0,
    "weatherBaseMean": 0.4000000059604645,
    "weatherBaseDeviation": 0.30000001192092896,
    "variabilityDeviation": 0.0,
    "sineCoefficients": [],
    "cosineCoefficients": []
})");
}

// Reading an empty object logs one error per keyed member and leaves each one at zero, raised to
// its read-time lower bound where it has one. So ambientTemperatureMean ends at 10, not 0.
TEST(WeatherData, EmptyObjectLogsEveryKeyAndClampsTheMean) {
    LogCapture log;
    WeatherData data;
    data.seed = 42;
    data.disableRain = true;
    data.readFromJson(recordtest::parseJson(L"{}"));

    EXPECT_EQ(data.nHarmonics, 0);
    EXPECT_EQ(data.ambientTemperatureMean, 10.0f);
    EXPECT_EQ(data.windSpeedDeviation, 0.0f);
    EXPECT_EQ(data.weatherBaseMean, 0.0f);
    EXPECT_EQ(data.windDirection, 0.0f);
    // Keyless members are the model's own.
    EXPECT_EQ(data.seed, 42);
    EXPECT_TRUE(data.disableRain);
    // 14 matches the number of keys in the default text written above.
    EXPECT_EQ(log.count(L"Error reading"), 14);
    EXPECT_EQ(log.count(L"Error reading sineCoefficients"), 1);
    EXPECT_EQ(log.count(L"Error reading cosineCoefficients"), 1);
    EXPECT_EQ(log.count(L"Error reading nHarmonics"), 1);
}

// In the first case each clamped member is over its bound (50 to 35, -300 to -100, 60 to 50,
// nHarmonics 50 to 20). In the second each is under it (2.5 to 10, 250.5 to 100, -80 to -50, -3 to
// 0). The third passes through unchanged. windSpeedDeviation keeps both 15 and -4, so reading does
// not clamp it.
TEST(WeatherData, ReadClampsOnlyItsClampedMembers) {
    struct Case {
        const wchar_t* json;
        float ambientMean, windSpeed, windSpeedMean, windSpeedDeviation;
        int nHarmonics;
    };
    const Case cases[] = {
        {LR"({"ambientTemperatureMean": 50, "windSpeed": -300, "windSpeedMean": 60,
             "windSpeedDeviation": 15, "nHarmonics": 50})", 35.0f, -100.0f, 50.0f, 15.0f, 20},
        {LR"({"ambientTemperatureMean": 2.5, "windSpeed": 250.5, "windSpeedMean": -80,
             "windSpeedDeviation": -4, "nHarmonics": -3})", 10.0f, 100.0f, -50.0f, -4.0f, 0},
        {LR"({"ambientTemperatureMean": 21.5, "windSpeed": 7, "windSpeedMean": 3,
             "windSpeedDeviation": 0.5, "nHarmonics": 12})", 21.5f, 7.0f, 3.0f, 0.5f, 12},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps each read's missing-key errors apart, though the count is
        // not checked here.
        LogCapture log;
        auto data = readFromText<WeatherData>(c.json);
        EXPECT_EQ(data.ambientTemperatureMean, c.ambientMean) << c.json;
        EXPECT_EQ(data.windSpeed, c.windSpeed) << c.json;
        EXPECT_EQ(data.windSpeedMean, c.windSpeedMean) << c.json;
        EXPECT_EQ(data.windSpeedDeviation, c.windSpeedDeviation) << c.json;
        EXPECT_EQ(data.nHarmonics, c.nHarmonics) << c.json;
    }
}

// Reading a list appends to what the member already holds: 3 existing values plus the 2 numbers
// gives 5, with the new ones at index 3 and 4. A scalar where a list is expected logs one error
// and adds nothing.
TEST(WeatherData, CoefficientListsAreAppendedTo) {
    LogCapture log;
    WeatherData data;
    data.sineCoefficients = {0.1f, 0.2f, 0.3f};
    // An element that is no number has no value to append and is skipped.
    data.readFromJson(recordtest::parseJson(LR"({"sineCoefficients": [1, "x", 2.5], "cosineCoefficients": 4})"));
    ASSERT_EQ(data.sineCoefficients.size(), 5u);
    EXPECT_EQ(data.sineCoefficients[3], 1.0f);
    EXPECT_EQ(data.sineCoefficients[4], 2.5f);
    EXPECT_TRUE(data.cosineCoefficients.empty());
    EXPECT_EQ(log.count(L"Error reading sineCoefficients"), 0);
    EXPECT_EQ(log.count(L"Error reading cosineCoefficients"), 1);
}

// Every keyed member is set off its default and inside the read clamps, for example 18.5 lies
// between 10 and 35 and nHarmonics 7 is at most 20, so nothing is clamped on the way back.
// Comparing the text covers the scalars. The list compares check that exact floats such as 1e-7
// survive.
TEST(WeatherData, WrittenModelReadsBackWhole) {
    WeatherData data;
    data.isDynamic = 1;
    data.ambientTemperatureMean = 18.5f;
    data.windSpeed = 3.25f;
    data.windSpeedMean = -2.0f;
    data.windSpeedDeviation = 0.7f;
    data.windDirection = 270.0f;
    data.windDirectionChange = 0.1f;
    data.windHarmonic = 3;
    data.nHarmonics = 7;
    data.weatherBaseMean = 0.55f;
    data.weatherBaseDeviation = 0.15f;
    data.variabilityDeviation = 0.05f;
    data.sineCoefficients = {0.3f, -0.125f};
    data.cosineCoefficients = {1e-7f};

    LogCapture log;
    auto read = readFromText<WeatherData>(toJsonText(data));
    EXPECT_EQ(toJsonText(read), toJsonText(data));
    EXPECT_EQ(read.sineCoefficients, data.sineCoefficients);
    EXPECT_EQ(read.cosineCoefficients, data.cosineCoefficients);
    EXPECT_EQ(log.count(L"Error reading"), 0);
}

// sanitize pulls each value into range: isDynamic 5 to 1, variabilityDeviation -0.5 to 0,
// nHarmonics 21 to 20 and windSpeedMean -51 to -50. It also cuts windSpeedDeviation to 1, a bound
// that reading does not apply. ambientTemperatureMean 24 and windSpeed -1 are already in range.
TEST(WeatherData, SanitizeRanges) {
    WeatherData data;
    data.isDynamic = 5;
    data.variabilityDeviation = -0.5f;
    data.nHarmonics = 21;
    data.windSpeedMean = -51.0f;
    data.sanitize();
    EXPECT_EQ(data.windSpeedDeviation, 1.0f);  // the default 15.0
    EXPECT_EQ(data.isDynamic, 1);
    EXPECT_EQ(data.variabilityDeviation, 0.0f);
    EXPECT_EQ(data.nHarmonics, 20);
    EXPECT_EQ(data.windSpeedMean, -50.0f);
    EXPECT_EQ(data.ambientTemperatureMean, 24.0f);
    EXPECT_EQ(data.windSpeed, -1.0f);
}

// Only six members are keyed. sunLevel and both forecasts are set here but still left out of the
// text, and the defaults 26 and 30 for the temperatures are written as they are.
TEST(WeatherStatus, WritesKeyedMembersWithCloudBeforeRain) {
    WeatherStatus status;
    status.cloudLevel = 0.25f;
    status.rainLevel = 0.5f;
    status.sunLevel = 0.3f;
    status.rainForecast10Min = 0.6f;
    status.rainForecast30Min = 0.7f;
    EXPECT_EQ(toJsonText(status), LR"({
    "ambientTemperature": 26.0,
    "roadTemperature": 30.0,
    "windSpeed": 0.0,
    "windDirection": 0.0,
    "cloudLevel": 0.25,
    "rainLevel": 0.5
})");
}

// After a round trip the members without keys hold the reader's values (sunLevel 1, forecasts 0),
// whatever was written. Only sanitize then raises ambientTemperature to its bound.
TEST(WeatherStatus, KeylessMembersComeBackWithTheReaderDefaults) {
    WeatherStatus written;
    written.ambientTemperature = 5.0f;  // below sanitize's 10, above reading's 3
    written.sunLevel = 0.2f;
    written.rainForecast10Min = 0.4f;
    written.rainForecast30Min = 0.9f;
    auto read = readFromText<WeatherStatus>(toJsonText(written));
    EXPECT_EQ(read.ambientTemperature, 5.0f);
    EXPECT_EQ(read.sunLevel, 1.0f);
    EXPECT_EQ(read.rainForecast10Min, 0.0f);
    EXPECT_EQ(read.rainForecast30Min, 0.0f);

    read.sanitize();
    EXPECT_EQ(read.ambientTemperature, 10.0f);
}

// The empty object logs six errors, one per keyed member. The temperatures end at the read lower
// bound of 3, windSpeed at 0, and the keyless sunLevel at 1. In the second read each value is
// clamped (50 to 45, 75 to 60, -120 to -100, 1.5 to 1, -0.2 to 0), except windDirection, which
// keeps 725.
TEST(WeatherStatus, ReadClampsAndMissingKeysEndAtTheLowerBound) {
    LogCapture log;
    auto empty = readFromText<WeatherStatus>(L"{}");
    EXPECT_EQ(empty.ambientTemperature, 3.0f);
    EXPECT_EQ(empty.roadTemperature, 3.0f);
    EXPECT_EQ(empty.windSpeed, 0.0f);
    EXPECT_EQ(empty.sunLevel, 1.0f);
    EXPECT_EQ(log.count(L"Error reading"), 6);

    auto high = readFromText<WeatherStatus>(LR"({"ambientTemperature": 50, "roadTemperature": 75,
        "windSpeed": -120, "windDirection": 725, "cloudLevel": 1.5, "rainLevel": -0.2})");
    EXPECT_EQ(high.ambientTemperature, 45.0f);
    EXPECT_EQ(high.roadTemperature, 60.0f);
    EXPECT_EQ(high.windSpeed, -100.0f);
    EXPECT_EQ(high.windDirection, 725.0f);
    EXPECT_EQ(high.cloudLevel, 1.0f);
    EXPECT_EQ(high.rainLevel, 0.0f);
}

// sanitize clamps road temperature to 60, wind speed to 100, and cloud and rain to 0..1. It leaves
// windDirection at -90 and the default ambient 26 untouched.
TEST(WeatherStatus, SanitizeRanges) {
    WeatherStatus status;
    status.roadTemperature = 61.0f;
    status.windSpeed = 101.0f;
    status.cloudLevel = -0.1f;
    status.rainLevel = 1.01f;
    status.windDirection = -90.0f;
    status.sanitize();
    EXPECT_EQ(status.roadTemperature, 60.0f);
    EXPECT_EQ(status.windSpeed, 100.0f);
    EXPECT_EQ(status.cloudLevel, 0.0f);
    EXPECT_EQ(status.rainLevel, 1.0f);
    EXPECT_EQ(status.windDirection, -90.0f);
    EXPECT_EQ(status.ambientTemperature, 26.0f);
}

// The five doubles are written under their own keys and read back to identical text.
TEST(CarDirtStatus, FiveDoublesUnderTheirOwnKeys) {
    CarDirtStatus dirt;
    dirt.pickup = 0.1;
    dirt.dust = 0.2;
    dirt.dirt = 1.0;
    dirt.windshieldScratch = 0.5;
    dirt.windshieldDirt = 0.75;
    const wchar_t* text = LR"({
    "pickup": 0.1,
    "dust": 0.2,
    "dirt": 1.0,
    "windshieldScratch": 0.5,
    "windshieldDirt": 0.75
})";
    EXPECT_EQ(toJsonText(dirt), text);

    LogCapture log;
    auto read = readFromText<CarDirtStatus>(text);
    EXPECT_EQ(toJsonText(read), text);
    EXPECT_EQ(log.count(L"Error reading"), 0);

    auto partial = readFromText<CarDirtStatus>(LR"({"dust": 0.3})");
    EXPECT_EQ(partial.dust, 0.3);
    EXPECT_EQ(partial.pickup, 0.0);
    // The capture is shared with the full read above, which logged nothing, so all 4 errors are
    // from the four keys missing in the partial object.
    EXPECT_EQ(log.count(L"Error reading"), 4);
}
