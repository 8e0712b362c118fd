// The race-weekend description as clients read it at admission: exact bytes
// of the season, its rule blocks, event parts and weather, a server-like
// season through the readers, and readers fed malformed packets.
#include "racing/records/season_entity.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "racing/records/server_event_config.h"
#include "racing/records/timestamp_struct.h"
#include "tests/racing/records/packet_bytes.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using packettest::Bytes;
using packettest::packetOf;
using packettest::written;

namespace {

// The seven default rule blocks, 94 bytes.
Bytes defaultRuleBlocks() {
    // The 94 bytes add up per block: HUD 7, assists 16, graphics 6, realism 24, gameplay 9, online
    // 16 and race director 16. Multi-byte fields are little-endian.
    return Bytes()
        .raw({0x01, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02})  // HUD
        .raw({0x02, 0x02}).f32(0.0f).f32(1.0f).raw({0x02, 0x02, 0x02, 0x02, 0x02, 0x02})  // assists
        .raw({0x00, 0x05, 0x00, 0x05, 0x00, 0x04})  // graphics
        .raw({0x00, 0x00}).f32(-1.0f).u8(2).f32(1.0f).f32(1.0f)
        .raw({0x02, 0x02, 0x02, 0x01, 0x02, 0x02, 0x02, 0x02, 0x02})  // realism
        .raw({0x00, 0x00, 0x02, 0x64, 0x64}).i32(15)  // gameplay
        .raw({0x00, 0x00, 0x02, 0x02}).u16(300).raw({0x0A, 0x03})
        .raw({0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02})  // online
        .raw({0x00, 0x00, 0x00}).i32(100).i32(3000).i32(15).u8(3);  // race director
}

// Reads one record from a packet built from the bytes. It copies the packet out after the read, so
// the caller can check cursor and isFullyRead.
template <class R>
R readBack(const std::vector<uint8_t>& bytes, UDPPacket* out = nullptr) {
    UDPPacket packet = packetOf(bytes);
    R record;
    record.readFromPacket(packet);
    if (out) *out = packet;
    return record;
}

}  // namespace

TEST(SeasonPacket, DefaultSeasonIs104Bytes) {
    const auto bytes = written(SeasonEntity{});
    // 104 = 94 block bytes plus 10 zero bytes: four empty two-byte list counts and a two-byte
    // event count of zero.
    EXPECT_EQ(bytes.size(), 104u);
    EXPECT_BYTES(bytes, defaultRuleBlocks().raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).v);
}

TEST(SeasonPacket, EventRulesTravelNarrow) {
    EventRules rules;
    rules.qualifyStandingType = 2;
    rules.pitWindowLengthSec = -1;
    rules.driverStintTimeSec = 1800;
    rules.isRefuellingTimeFixed = true;
    rules.maxDriversCount = 3;
    rules.mandatoryPitstopCount = 2;
    rules.maxTotalDrivingTime = 7200;
    rules.isMandatoryPitstopTyreChangeRequired = true;
    rules.tyreSetCount = 50;
    const auto bytes = written(rules);
    // Wide members travel in fewer bytes, little-endian. 1800 = 0x0708 is sent as 08 07 and 7200 =
    // 0x1C20 as 20 1C. pitWindowLengthSec -1 is sent as two 0xFF bytes, and the superpole default
    // -1 as one 0xFF byte.
    EXPECT_BYTES(bytes, Bytes()
                            .raw({0x02, 0xFF})        // standing type, superpole -1
                            .raw({0xFF, 0xFF})        // pit window -1
                            .raw({0x08, 0x07})        // stint 1800
                            .raw({0x01, 0x01})        // refuelling allowed, time fixed
                            .raw({0x03, 0x02})        // drivers, pit stops
                            .raw({0x20, 0x1C})        // 7200
                            .raw({0x00, 0x01, 0x00})  // mandatory stop parts
                            .raw({0x01, 0x01})        // the two constants
                            .raw({0x32})              // 50 tyre sets
                            .v);

    const auto back = readBack<EventRules>(bytes);
    // The one-byte superpole value comes back unsigned as 255, while the two-byte pit window comes
    // back signed as -1.
    EXPECT_EQ(back.superpoleMaxCar, 255) << "zero-extended";
    EXPECT_EQ(back.pitWindowLengthSec, -1) << "sign-extended";
    EXPECT_EQ(back.driverStintTimeSec, 1800);
    EXPECT_EQ(back.maxTotalDrivingTime, 7200);
    EXPECT_EQ(back.tyreSetCount, 50);
    EXPECT_TRUE(back.isMandatoryPitstopTyreChangeRequired);
    EXPECT_FALSE(back.isMandatoryPitstopRefuellingRequired);

    // -1 in the two-byte total driving time comes back as 65535, while -3 in the one-byte tyre set
    // count survives as signed.
    rules.maxTotalDrivingTime = -1;
    rules.tyreSetCount = -3;
    const auto again = readBack<EventRules>(written(rules));
    EXPECT_EQ(again.maxTotalDrivingTime, 65535);
    EXPECT_EQ(again.tyreSetCount, -3);
}

TEST(SeasonPacket, CircuitIs19Bytes) {
    CircuitEntity circuit;
    circuit.enabled = false;
    circuit.pitNumber = 40;
    circuit.sectorCount = 4;
    circuit.formationTriggerNormalizedRangeStart = 0.5f;
    circuit.greenFlagTriggerNormalizedRangeStart = 0.75f;
    circuit.greenFlagTriggerNormalizedRangeEnd = 0.25f;
    circuit.baseGrip = 0.96f;
    const auto bytes = written(circuit);
    // The circuit takes 19 bytes: enabled, pitNumber (40 = 0x28) and sectorCount at one byte each,
    // then four floats. The default is enabled, 32 pits, 3 sectors, three zero ranges and grip
    // 1.0.
    EXPECT_BYTES(bytes, Bytes().raw({0x00, 0x28, 0x04}).f32(0.5f).f32(0.75f).f32(0.25f).f32(0.96f).v);
    EXPECT_BYTES(written(readBack<CircuitEntity>(bytes)), bytes);
    EXPECT_BYTES(written(CircuitEntity{}), Bytes().raw({0x01, 0x20, 0x03}).f32(0).f32(0).f32(0).f32(1.0f).v);
}

TEST(SeasonPacket, WeatherStatusSendsCloudBeforeRain) {
    WeatherStatus status;
    status.ambientTemperature = 21.5f;
    status.roadTemperature = 28.0f;
    status.windSpeed = 3.0f;
    status.windDirection = 90.0f;
    status.rainLevel = 0.25f;
    status.cloudLevel = 0.75f;
    status.sunLevel = 0.5f;
    status.rainForecast10Min = 0.125f;
    status.rainForecast30Min = 0.375f;
    const auto bytes = written(status);
    // The packet puts cloudLevel before rainLevel, and the reader must take them back in that
    // order into the matching members.
    EXPECT_BYTES(bytes, Bytes()
                            .f32(21.5f).f32(28.0f).f32(3.0f).f32(90.0f)
                            .f32(0.75f).f32(0.25f)  // cloud, rain
                            .f32(0.5f).f32(0.125f).f32(0.375f)
                            .v);
    const auto back = readBack<WeatherStatus>(bytes);
    EXPECT_EQ(back.cloudLevel, 0.75f);
    EXPECT_EQ(back.rainLevel, 0.25f);
    EXPECT_EQ(back.rainForecast30Min, 0.375f);
}

TEST(SeasonPacket, WeatherDataCarriesItsCoefficients) {
    WeatherData data;
    data.isDynamic = 1;
    data.seed = 99;  // not sent
    data.windHarmonic = 2;
    data.nHarmonics = 3;
    data.sineCoefficients = {0.5f, -0.25f};
    data.cosineCoefficients = {1.0f};
    const auto bytes = written(data);
    // seed is absent from the bytes. 48 fixed bytes (an int, six floats, two ints and three
    // floats) come first, then each coefficient list as a two-byte count followed by its floats.
    EXPECT_BYTES(bytes, Bytes()
                            .i32(1).f32(24.0f).f32(-1.0f).f32(5.0f).f32(15.0f).f32(-1.0f).f32(0.0f)
                            .i32(2).i32(3).f32(0.4f).f32(0.3f).f32(0.0f)
                            .u16(2).f32(0.5f).f32(-0.25f)
                            .u16(1).f32(1.0f)
                            .v);
    WeatherData back;
    // Pre-filled to show that reading appends, so 9.0 stays first.
    back.sineCoefficients = {9.0f};  // lists are appended to
    UDPPacket packet = packetOf(bytes);
    back.readFromPacket(packet);
    EXPECT_EQ(back.sineCoefficients, (std::vector<float>{9.0f, 0.5f, -0.25f}));
    EXPECT_EQ(back.cosineCoefficients, (std::vector<float>{1.0f}));
    // seed is not sent, and the reader sets it to -1.
    EXPECT_EQ(back.seed, -1);
    EXPECT_TRUE(packet.isFullyRead());
}

TEST(SeasonPacket, TimestampAndCarDirtForms) {
    TimestampStruct unset;
    // An unset timestamp is a single zero byte; a set one adds an eight-byte double.
    EXPECT_BYTES(written(unset), Bytes().u8(0).v);
    TimestampStruct set;
    set.isSet = true;
    set.value = 1234.5;
    EXPECT_BYTES(written(set), Bytes().u8(1).f64(1234.5).v);
    EXPECT_EQ(readBack<TimestampStruct>(written(set)).value, 1234.5);
    TimestampStruct garbage;
    garbage.value = 7.0;
    UDPPacket zero = packetOf({0x00});
    // Reading the zero byte also resets value to -1.0, so the 7.0 held before is dropped.
    garbage.readFromPacket(zero);
    EXPECT_FALSE(garbage.isSet);
    EXPECT_EQ(garbage.value, -1.0);

    CarDirtStatus dirt;
    dirt.pickup = 1.0;
    dirt.dust = 0.5;
    dirt.dirt = 0.0;
    dirt.windshieldDirt = 1.0;  // not in this form
    // Each level is scaled to one byte of 0-255: 1.0 gives 0xFF, 0.5 gives 0x7F and 0 gives 0.
    // windshieldDirt is not written.
    EXPECT_BYTES(written(dirt), Bytes().raw({0xFF, 0x7F, 0x00}).v);
    dirt.pickup = std::nan("");
    dirt.dust = 1e300;
    // NaN and 1e300 still produce exactly three bytes.
    EXPECT_EQ(written(dirt).size(), 3u) << "no undefined conversion for wild values";
}

TEST(SeasonPacket, RaceSendsOnlyItsSessionCount) {
    RaceEntity race;
    race.eventType = 255;
    race.sessions.resize(3);
    race.sessions[1].sessionDuration = 1;
    const auto bytes = written(race);
    // Only eventType, EventRules and a two-byte session count are sent, with no session contents.
    EXPECT_BYTES(bytes, Bytes().u8(255).append(Bytes{written(EventRules{})}).u16(3).v);

    UDPPacket packet;
    const auto back = readBack<RaceEntity>(bytes, &packet);
    ASSERT_EQ(back.sessions.size(), 3u);
    // The reader makes that many default sessions, so the written sessionDuration 1 comes back as
    // 600.
    EXPECT_EQ(back.sessions[1].sessionDuration, 600) << "default sessions";
    EXPECT_EQ(back.eventType, 255);
    EXPECT_TRUE(packet.isFullyRead());
}

TEST(SeasonPacket, LongTrackNameIsCutAndTheFormStaysWhole) {
    EventEntity event;
    event.trackName = std::wstring(300, L't');
    event.circuit.pitNumber = 7;
    event.startupWeatherStatus.cloudLevel = 0.5f;
    LogCapture log;
    const auto bytes = written(event);
    // A 300-character name is cut to 254, the length byte reads 254, and one warning quoting 300
    // is logged.
    EXPECT_EQ(bytes[0], 254);
    EXPECT_EQ(log.count(L"writeString called with wstring length over 255 (300)"), 1);

    UDPPacket packet;
    const auto back = readBack<EventEntity>(bytes, &packet);
    EXPECT_EQ(back.trackName, std::wstring(254, L't'));
    EXPECT_EQ(back.circuit.pitNumber, 7);
    EXPECT_EQ(back.startupWeatherStatus.cloudLevel, 0.5f);
    EXPECT_TRUE(packet.isFullyRead());
    // The cut name still leaves the rest of the event readable, and the read ends exactly at the
    // last byte.
    EXPECT_EQ(packet.cursor, bytes.size());
}

namespace {

// The season as the server builds it: one event from the event
// configuration with a practice, a qualifying and a race, and a few rule
// members set away from their defaults.
SeasonEntity serverLikeSeason() {
    ServerEventConfig config;
    config.track = L"zandvoort";
    config.ambientTemp = 18;
    config.rain = 0.2f;
    for (const wchar_t* type : {L"P", L"Q", L"R"}) {
        ServerSessionConfig session;
        session.sessionType = type;
        config.sessions.push_back(session);
    }
    SeasonEntity season;
    EventEntity event;
    std::vector<SessionDef> defs;
    // Fills the event from the configuration. The test below shows this includes eventType 255 and
    // the startup weather from ambientTemp and rain.
    config.buildEventEntity(event, defs);
    event.circuit.formationTriggerNormalizedRangeStart = 0.8f;
    event.startupWeatherData.sineCoefficients = {0.1f, 0.2f};
    season.events.push_back(event);
    season.realismRules.damageRate = 0.5f;
    season.assistRules.stabilityControlLevelMax = 0.25f;
    season.onlineRules.maxPing = 250;
    season.raceDirectorRules.humanRaceDirector = 1;
    season.eventOnlineReference = 42;  // never sent
    return season;
}

}  // namespace

TEST(SeasonPacket, ServerLikeSeasonRoundTripsThroughTheReaders) {
    const SeasonEntity season = serverLikeSeason();
    const auto bytes = written(season);
    // 94 bytes of blocks, four empty override lists, the event count, then
    // the event: name, circuit, graphics, no cars, race part with three
    // sessions and no session bytes, status, data with two coefficients.
    const std::size_t eventBytes = (1 + 9 * 4) + 19 + 6 + 2 + (1 + 18 + 2) + 36 + (48 + 2 + 8 + 2);
    EXPECT_EQ(bytes.size(), 94u + 8 + 2 + eventBytes);
    // Byte 102 is the low byte of the event count, which follows the 94 block bytes and four list
    // counts.
    EXPECT_EQ(bytes[94 + 8], 1) << "one event";

    LogCapture log;
    UDPPacket packet;
    const auto back = readBack<SeasonEntity>(bytes, &packet);
    // A well-formed season logs nothing.
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(packet.cursor, bytes.size());
    EXPECT_BYTES(written(back), bytes);
    ASSERT_EQ(back.events.size(), 1u);
    const EventEntity& event = back.events[0];
    EXPECT_EQ(event.trackName, L"zandvoort");
    EXPECT_EQ(event.race.eventType, 255);
    EXPECT_EQ(event.race.sessions.size(), 3u);
    EXPECT_TRUE(event.carSet.cars.empty());
    EXPECT_EQ(event.startupWeatherStatus.ambientTemperature, 18.0f);
    EXPECT_EQ(event.startupWeatherStatus.rainLevel, 0.2f);
    EXPECT_EQ(event.circuit.formationTriggerNormalizedRangeStart, 0.8f);
    EXPECT_EQ(back.realismRules.damageRate, 0.5f);
    EXPECT_EQ(back.onlineRules.maxPing, 250);
    EXPECT_EQ(back.raceDirectorRules.humanRaceDirector, 1);
    // eventOnlineReference is not in the bytes, and the reader sets it to -1.
    EXPECT_EQ(back.eventOnlineReference, -1);
}

TEST(SeasonPacket, CarSetWithDriversRoundTrips) {
    CarSet set;
    CarEntity car;
    car.info.raceNumber = 12;
    car.info.teamName = L"Team";
    for (const wchar_t* id : {L"1", L"2"}) {
        DriverEntity driver;
        driver.info.playerID = id;
        car.drivers.push_back(driver);
    }
    set.cars.push_back(car);
    set.cars.push_back(CarEntity{});
    auto bytes = written(set);
    // The car count is two bytes, and 2 is its low byte.
    EXPECT_EQ(bytes[0], 2);
    bytes.push_back(0);  // the form is followed by more fields in a message
    const auto back = readBack<CarSet>(bytes);
    ASSERT_EQ(back.cars.size(), 2u);
    ASSERT_EQ(back.cars[0].drivers.size(), 2u);
    EXPECT_EQ(back.cars[0].drivers[1].info.playerID, L"2");
    EXPECT_EQ(back.cars[0].info.teamName, L"Team");
    // A driver made by the reader gets its own path.
    EXPECT_EQ(back.cars[0].drivers[0].path, L"RaceStructures/DriverEntity/");
}

// Each list count is checked against the bytes left before any element is
// made, so a few bytes cannot ask for thousands of events or cars.
TEST(SeasonPacket, CountsBeyondThePacketAreCapped) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::function<std::size_t(const std::vector<uint8_t>&)> elementsRead;
    };
    // The events case has eight zero bytes for the four empty lists, then 0xFFFF events with only
    // three bytes left. The realism case claims 65535 overrides but holds one 24-byte block.
    const Case cases[] = {
        {"events", defaultRuleBlocks().raw({0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3}).v,
         [](const auto& b) { return readBack<SeasonEntity>(b).events.size(); }},
        {"realism overrides", defaultRuleBlocks().u16(65535).append(Bytes{written(RealismRules{})}).v,
         [](const auto& b) { return readBack<SeasonEntity>(b).realismOverrides.size(); }},
        {"cars", Bytes().u16(60000).raw({1, 2, 3}).v, [](const auto& b) { return readBack<CarSet>(b).cars.size(); }},
        {"drivers", Bytes{written(CarInfo{})}.u16(65535).v,
         [](const auto& b) { return readBack<CarEntity>(b).drivers.size(); }},
        {"coefficients", Bytes{written(WeatherData{})}.v,
         [](const auto& b) {
             auto bytes = b;
             bytes[48] = 0xFF;
             bytes[49] = 0xFF;
             return readBack<WeatherData>(bytes).sineCoefficients.size();
         }},
    };
    // The expected counts, in case order. Only the realism case has room for a whole element.
    const std::size_t expected[] = {0, 1, 0, 0, 0};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        LogCapture log;
        EXPECT_EQ(cases[i].elementsRead(cases[i].bytes), expected[i]);
        // Each capped count logs exactly one "does not fit in the" line.
        EXPECT_EQ(log.count(L"does not fit in the"), 1);
        EXPECT_LT(log.lines().size(), 10u) << "a capped count logs once, not per element";
    }
}

// Every prefix of a real season is a malformed packet; none may read past
// its end (the sanitizers watch) or stop the reader.
TEST(SeasonPacket, EveryTruncationReadsSafely) {
    auto season = serverLikeSeason();
    CarEntity car;
    car.drivers.resize(1);
    season.events[0].carSet.cars.push_back(car);
    season.gameplayOverrides.resize(2);
    const auto bytes = written(season);
    LogCapture log;
    // Covers every prefix length from 0 to one short of the full size. The log is cleared on each
    // pass, so lines do not pile up over hundreds of reads.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        SeasonEntity back;
        UDPPacket packet = packetOf({bytes.begin(), bytes.begin() + n});
        back.readFromPacket(packet);
        // A truncated packet can never yield more events than the whole season holds.
        ASSERT_LE(back.events.size(), 1u);
        log.clear();
    }
}

TEST(SeasonPacket, OverlongListsSendAsManyElementsAsTheirCountSays) {
    SeasonEntity season;
    // The list count is two bytes, so 70000 elements are sent as 0xFFFF at bytes 96-97, the second
    // count after the realism one. Only 65535 nine-byte gameplay blocks follow, giving 104 + 65535
    // × 9 bytes.
    season.gameplayOverrides.resize(70000);
    const auto bytes = written(season);
    EXPECT_EQ(bytes[94 + 2], 0xFF);
    EXPECT_EQ(bytes[94 + 3], 0xFF);
    EXPECT_EQ(bytes.size(), 104u + 65535u * 9u);
    UDPPacket packet;
    const auto back = readBack<SeasonEntity>(bytes, &packet);
    EXPECT_EQ(back.gameplayOverrides.size(), 65535u);
    EXPECT_TRUE(back.events.empty());
    // Because the sent count matches the blocks sent, the reader ends exactly at the last byte,
    // with no events after them.
    EXPECT_EQ(packet.cursor, bytes.size());
}
