// The bodies that read the server's state, on an in-process server: the
// welcome data, a car's record with the drivers that sit in it, the current
// weather from its three sources, the diagnostics datagram and the ping.
// Expected bytes are built field by field here; only records with a packet
// form of their own go in with that form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "racing/control/session_manager.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "racing/records/rating_records.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/weekend_part.h"
#include "tests/support/game_wire.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using gamewire::Bytes;
using gamewire::Writer;

// Lets the record write itself through its own writeToPacket into a scratch packet and returns
// just those bytes, so expected bodies carry a record's packet form instead of rebuilding its
// fields here.
Bytes recordForm(const tqRacing::WritableRaceStructure& record) {
    UDPPacket packet;
    record.writeToPacket(packet);
    return packet.bytes;
}

// The UTF-8 form for ASCII text: a 16-bit byte count, then the bytes.
Writer& tqon(Writer& w, const std::string& text) {
    // Each char goes out as one byte, which matches its UTF-8 form only for ASCII text; the count
    // is the byte count narrowed to 16 bits.
    w.u16(static_cast<uint16_t>(text.size()));
    for (char c : text) w.u8(static_cast<uint8_t>(c));
    return w;
}

// Writes a session definition in the order the server sends it, with raceDay sent one less (day 1
// goes out as 0) and the hour, minute and round narrowed to a byte each.
Bytes descriptor(const tqRacing::SessionDef& d) {
    return Writer()
        .u8(static_cast<uint8_t>(d.dateHour))
        .u8(static_cast<uint8_t>(d.dateMinute))
        .u8(static_cast<uint8_t>(d.raceDay - 1))
        .f32(d.timeMultiplier)
        .u16(static_cast<uint16_t>(d.preSessionDuration))
        .i32(d.sessionDuration)
        .i32(d.overtimeDuration)
        .u8(static_cast<uint8_t>(d.round))
        .u8(d.sessionType)
        .f32(d.dynamicTrackMultiplier)
        .take();
}

// 7 surface values, the 9 weather values (cloud before rain), the time of day.
Bytes weatherBody(const TrackStatus& t, const tqRacing::WeatherStatus& w, float timeOfDay) {
    // Writes 17 floats, 68 bytes in all; the body tests below split a sent weather message back
    // into these 4-byte floats.
    return Writer()
        .f32(t.idealLineGrip).f32(t.outsideLineGrip).f32(t.wetLevel).f32(t.puddlesLevel)
        .f32(t.wetDryLineLevel).f32(t.marblesLevel).f32(t.rubberedGripLevel)
        .f32(w.ambientTemperature).f32(w.roadTemperature).f32(w.windSpeed).f32(w.windDirection)
        .f32(w.cloudLevel).f32(w.rainLevel).f32(w.sunLevel).f32(w.rainForecast10Min).f32(w.rainForecast30Min)
        .f32(timeOfDay)
        .take();
}

// A car record with no state received yet.
Bytes freshCarRecord(const ConnectedCar& car, const std::vector<tqRacing::DriverInfo>& drivers, uint8_t index) {
    // Car id, then pit slot and grid position each sent plus one (slot 0 goes out as 1), the car's
    // info record, the driver count and each driver's record, the current driver index, then zeros
    // for state not yet received.
    Writer w;
    w.u16(car.carId).u8(static_cast<uint8_t>(car.pitSlot + 1)).u8(static_cast<uint8_t>(car.gridPosition + 1));
    w.bytes(recordForm(car.carInfo)).u8(static_cast<uint8_t>(drivers.size()));
    for (const auto& driver : drivers) w.bytes(recordForm(driver));
    w.u8(index).u32(0).u32(0).u8(0).u8(0);
    for (int i = 0; i < 10; ++i) w.u8(0);  // dirt, damage zones
    // Ballast goes out narrowed to 16 bits, the restrictor as a float.
    w.u16(static_cast<uint16_t>(car.ballastKg)).f32(car.restrictor);
    return w.take();
}

// The size check comes first so std::equal never reads past the end of a shorter body; an empty
// prefix always matches.
bool startsWith(const Bytes& bytes, const Bytes& prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Only the first name and player id are set, so two drivers built here differ in nothing else.
tqRacing::DriverInfo driver(const wchar_t* first, const wchar_t* playerId) {
    tqRacing::DriverInfo info;
    info.firstName = first;
    info.playerID = playerId;
    return info;
}

// Each test gets a fresh in-process server whose two config files give the server name and track
// that open the welcome data.
class ServerBodies : public ::testing::Test {
protected:
    // The options are built before the server, so the server starts with the two config files
    // already in place.
    ServerBodies() : srv(options()) {}

    static InProcessServer::Options options() {
        InProcessServer::Options o;
        o.cfgFiles["settings.json"] = "{\"serverName\": \"Bodies Test\"}";
        o.cfgFiles["event.json"] = "{\"track\": \"monza\"}";
        return o;
    }

    // Pushes the car straight into the server's list through the test access, with no handshake;
    // raceNumber is carId - 1000, so car 1001 is number 1, and the car is read back from the same
    // list.
    ConnectedCar& addCar(uint16_t carId, uint8_t pitSlot, uint8_t grid, int32_t entryListId = -1,
                         uint16_t drivingConnection = 0xFFFF) {
        tqRacing::CarInfo info;
        info.raceNumber = carId - 1000;
        RaceServerTestAccess::cars(srv.server())
            .push_back(std::make_unique<ConnectedCar>(info, carId, drivingConnection, pitSlot, grid, entryListId, false,
                                                      0, 0, 0.0f));
        return *srv->cars.back();
    }

    // A connection on an invalid socket, forced to Active with its password accepted, so the
    // server counts it as a driver of carId without any handshake.
    Connection& addConnection(int32_t carId, const tqRacing::DriverInfo& info) {
        RaceServerTestAccess::connections(srv.server())
            .push_back(std::make_unique<Connection>(net::kInvalidSocket, srv.server(), 0.0, 0));
        Connection& connection = *srv->connections.back();
        connection.carId = carId;
        connection.driverInfo = info;
        connection.setStateForTest(ConnectionState::Active);
        connection.passwordAccepted = 1;
        return connection;
    }

    // Each writer helper runs one server method on a fresh packet and keeps only the bytes it
    // wrote.
    Bytes initData(int32_t carId, uint16_t connectionId, int32_t offset) {
        UDPPacket packet;
        srv->writeInitData(packet, carId, connectionId, offset);
        return packet.bytes;
    }

    Bytes carInfo(const ConnectedCar& car) {
        UDPPacket packet;
        srv->writeCarInfo(packet, car);
        return packet.bytes;
    }

    Bytes currentWeather() {
        UDPPacket packet;
        srv->writeCurrentWeather(packet);
        return packet.bytes;
    }

    // Read at call time, so an expected body built in the same step as the server's write sees the
    // same time of day.
    float timeOfDay() { return static_cast<float>(srv->process.weatherSimulation->getTimeOfDaySeconds()); }

    // The expected body when the server sends the track and weather simulations' values unchanged.
    Bytes liveWeather() {
        return weatherBody(srv->process.trackServices->getTrackStatus(), srv->process.weatherSimulation->currentStatus,
                           timeOfDay());
    }

    // Declared before srv, so the capture is constructed before the server and outlives it.
    LogCapture log;
    InProcessServer srv;
};

TEST_F(ServerBodies, ASpectatorsInitDataIsTheWholeWelcomeWithTwoTrailingZeroBytes) {
    // Session 1 runs on the last definition with phase 1 ending at 20000 ms; the offset of 300
    // passed to initData comes off that end time.
    RaceServerTestAccess::session(srv.server()).sessionIndex = 1;
    RaceServerTestAccess::session(srv.server()).sessionState =
        SessionState(srv->process.sessionManager->sessionDefs.back());
    RaceServerTestAccess::session(srv.server()).sessionState.phases[1].isSet = true;
    RaceServerTestAccess::session(srv.server()).sessionState.phases[1].endTimeMS = 20000.0;
    // These two values come back as the bytes 7 and 9 after the session definitions.
    RaceServerTestAccess::config(srv.server()).configuration.dirtUpdateFrequencySeconds = 7;
    RaceServerTestAccess::config(srv.server()).configuration.dirtUpdateDeltaThreshold = 9;
    RaceServerTestAccess::config(srv.server()).settings.formationLapType = 1;
    // Cleared so the counts below see only the lines written by initData.
    log.clear();

    Writer w;
    // The -1 car id marks a spectator.
    w.i32(-1);
    tqon(w, "Bodies Test");
    tqon(w, "monza");
    // No car has been added, so the car count is zero.
    w.u8(0);  // no cars
    w.bytes(recordForm(srv->weekend.season));
    // The phase end goes out less the offset given to initData: 20000 - 300 = 19700.
    w.u8(1).u8(0).u8(1).f32(20000.0f - 300.0f).u8(0).u8(0).u8(0).u8(0).u8(0);
    w.bytes(descriptor(srv->session.sessionState.sessionDef));
    // The leaderboard of a session without cars.
    w.i32(0)
        .u8(3)
        .i32(0)
        .i32(0)
        .i32(0)
        .u8(0)
        .u16(0)
        .u8(srv->session.sessionState.sessionDef.sessionType == 10 ? 1 : 0)
        .u8(0);
    // The weekend's weather record comes first, then the weather as it stands now.
    w.bytes(recordForm(srv->weekend.weatherData));
    w.bytes(liveWeather());
    // Every session definition, in list order, after a one-byte count.
    const auto& definitions = srv->process.sessionManager->sessionDefs;
    w.u8(static_cast<uint8_t>(definitions.size()));
    for (const auto& definition : definitions) w.bytes(descriptor(definition));
    w.u8(7).u8(9);
    // A default-constructed track record, then a rating series named Standard with one default
    // entry.
    w.bytes(recordForm(tqRacing::MultiplayerTrackRecord()));
    tqRacing::MultiplayerCommunityCompetitionRatingSeries series;
    series.seriesName = L"Standard";
    series.entries.emplace_back();
    w.bytes(recordForm(series));
    w.u8(1).u8(0).u8(0);

    // Connection 17 need not exist: the spectator path only names it in the log line.
    EXPECT_EQ(initData(-1, 17, 300), w.take());
    EXPECT_EQ(log.count(L"Sending initData with -1 carIndex, meaning connectionId 17 enters as spectator"), 1);
}

TEST_F(ServerBodies, OneCarInitDataHeadHasCarIdPitBoxAndGridNumber) {
    Connection& connection = addConnection(1001, driver(L"Ann", L"S1"));
    // Pit slot 0 and grid 0, driven by the connection just added.
    ConnectedCar& car = addCar(1001, 0, 0, -1, connection.connectionId);
    log.clear();

    Writer head;
    head.i32(1001);
    tqon(head, "Bodies Test");
    tqon(head, "monza");
    // The head ends with the car record, index 0 because the only driver is the current one.
    head.u8(1).bytes(freshCarRecord(car, {connection.driverInfo}, 0));
    const Bytes bytes = initData(1001, connection.connectionId, 0);
    EXPECT_TRUE(startsWith(bytes, head.data()));
    // Offset 27 is 4 for the car id, 2+11 for "Bodies Test", 2+5 for "monza", 1 for the car count
    // and 2 for the record's car id; slot 0 arrives as 1.
    EXPECT_EQ(bytes[4 + 2 + 11 + 2 + 5 + 1 + 2], 1);  // pit box 1
    EXPECT_EQ(bytes[4 + 2 + 11 + 2 + 5 + 1 + 3], 1);  // grid number 1
    EXPECT_FALSE(log.contains(L"spectator"));
    // Grid position 0 is reported as grid number 1, as in the byte above.
    EXPECT_EQ(log.count(L"Assigning gridNumber 1 to new carId 1001"), 1);
}

TEST_F(ServerBodies, CarInfoWithoutEntryTakesTheDriversOfTheConnectionsOnTheCar) {
    Connection& first = addConnection(1001, driver(L"Ann", L"S1"));
    // A connection on another car is left out of car 1001's drivers.
    addConnection(1002, driver(L"Other", L"S3"));
    Connection& second = addConnection(1001, driver(L"Bob", L"S2"));
    Connection& gone = addConnection(1001, driver(L"Gone", L"S4"));
    // A dead connection on the car is left out too.
    gone.setStateForTest(ConnectionState::Dead);
    // The car is driven by the second live connection on it, so the expected current driver index
    // is 1.
    ConnectedCar& car = addCar(1001, 3, 4, -1, second.connectionId);

    EXPECT_EQ(carInfo(car), freshCarRecord(car, {first.driverInfo, second.driverInfo}, 1));
}

TEST_F(ServerBodies, CarInfoFromAnEntryListItem) {
    struct Case {
        const char* name;
        std::vector<tqRacing::DriverInfo> listed;
        bool overrideDriverInfo;
        std::vector<const wchar_t*> sentNames;  // first names of the drivers sent
        uint8_t currentDriver;
        bool noNameLine;
    };
    const std::vector<Case> cases = {
        {"one listed driver: the connection's profile", {driver(L"Listed", L"S1")}, false, {L"Conn"}, 0, false},
        {"override: the listed profile", {driver(L"Listed", L"S1")}, true, {L"Listed"}, 0, false},
        {"one listed driver not connected: the listed profile and a line",
         {driver(L"Listed", L"S9")},
         false,
         {L"Listed"},
         0,
         true},
        {"several drivers: the listed profiles, the driver's place as index",
         {driver(L"First", L"S2"), driver(L"Second", L"S1")},
         false,
         {L"First", L"Second"},
         1,
         false},
    };
    // Every case starts from empty lists and a single default entry-list item, so one case's cars
    // and connections never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RaceServerTestAccess::connections(srv.server()).clear();
        RaceServerTestAccess::cars(srv.server()).clear();
        RaceServerTestAccess::config(srv.server()).entryList.entries.assign(1, tqRacing::ServerEntryListItem());
        RaceServerTestAccess::config(srv.server()).entryList.entries[0].drivers = c.listed;
        RaceServerTestAccess::config(srv.server()).entryList.entries[0].overrideDriverInfo = c.overrideDriverInfo;
        // The connection's player id S1 is what the listed drivers are matched against.
        Connection& connection = addConnection(1001, driver(L"Conn", L"S1"));
        ConnectedCar& car = addCar(1001, 0, 0, 0, connection.connectionId);
        log.clear();

        std::vector<tqRacing::DriverInfo> sent;
        // "Conn" stands for the connection's own profile; any other name picks the listed driver
        // of that first name.
        for (const wchar_t* name : c.sentNames)
            sent.push_back(std::wstring(name) == L"Conn" ? connection.driverInfo
                                                         : *std::find_if(c.listed.begin(), c.listed.end(),
                                                                         [name](const tqRacing::DriverInfo& d) {
                                                                             return d.firstName == name;
                                                                         }));
        // Case four sends index 1 because S1, the connection's id, is the second listed driver.
        EXPECT_EQ(carInfo(car), freshCarRecord(car, sent, c.currentDriver));
        // Only the third case, whose listed S9 matches no connection, writes these lines.
        EXPECT_EQ(log.count(L"Couldn't locate driverInfo by connection for entryListId 0, could show <no name>"),
                  c.noNameLine ? 1 : 0);
        EXPECT_EQ(log.count(L"Couldn't determine current driver index"), c.noNameLine ? 1 : 0);
    }
}

TEST_F(ServerBodies, AnEntryListIdOutsideTheListIsTreatedAsNoEntry) {
    RaceServerTestAccess::config(srv.server()).entryList.entries.assign(1, tqRacing::ServerEntryListItem());
    RaceServerTestAccess::config(srv.server()).entryList.entries[0].drivers = {driver(L"Listed", L"S1"),
                                                                               driver(L"Other", L"S2")};
    Connection& connection = addConnection(1001, driver(L"Conn", L"S1"));
    ConnectedCar& car = addCar(1001, 0, 0, 5, connection.connectionId);
    // Entry-list id 5 is past the one-item list, so the car is built from its connections as if it
    // had no entry.
    EXPECT_EQ(carInfo(car), freshCarRecord(car, {connection.driverInfo}, 0));
}

TEST_F(ServerBodies, CarInfoOfACarWithNobodyOnBoard) {
    // No connection and the default driving connection, so no drivers are sent and the index falls
    // back to 0.
    ConnectedCar& car = addCar(1003, 0, 2);
    log.clear();
    EXPECT_EQ(carInfo(car), freshCarRecord(car, {}, 0));
    EXPECT_EQ(log.count(L"Handshake: Found car for requested_car_id 1003, but no drivers onboard"), 1);
    EXPECT_EQ(log.count(L"Couldn't determine current driver index for car 1003, defaulting to 0"), 1);
}

TEST_F(ServerBodies, AnEmptyPlayerIdMatchesNoListedDriver) {
    RaceServerTestAccess::config(srv.server()).entryList.entries.assign(1, tqRacing::ServerEntryListItem());
    RaceServerTestAccess::config(srv.server()).entryList.entries[0].drivers = {driver(L"Listed", L"")};
    Connection& connection = addConnection(1001, driver(L"Conn", L""));
    ConnectedCar& car = addCar(1001, 0, 0, 0, connection.connectionId);
    // Empty ids do not match, so the listed driver is sent as for a listed driver without a
    // connection, not the connection's profile.
    EXPECT_EQ(carInfo(car), freshCarRecord(car, {srv->config.entryList.entries[0].drivers[0]}, 0));
}

// Event inputs, then the values the server is expected to send for them.
struct StaticWeatherCase {
    float rain;
    float cloud;
    int32_t ambient;
    int32_t track;
    float expectedRain;
    float expectedWetDryLine;
    float expectedIdealGrip;
    float expectedAmbient;
    float expectedRoad;
};

TEST_F(ServerBodies, FixedConditionsAreComputedFromTheEventAlone) {
    // Fixed conditions with no randomness on the fixture's server, which is not registered to the
    // lobby.
    RaceServerTestAccess::config(srv.server()).eventConfig.isFixedConditionQualification = true;
    RaceServerTestAccess::config(srv.server()).eventConfig.weatherRandomness = 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The expected values show road temperature kept within 8 and 80 and ambient within 8 and 40,
    // rain capped at 1 and NaN read as 0, the wet/dry line at rain minus 0.3 from 0.3 up (0.34
    // gives 0.04, capped rain 1 gives 0.7), and ideal grip 0.89 at rain 0.5 and 1 against 1.0 at
    // 0.3 and 0.34.
    const std::vector<StaticWeatherCase> cases = {
        {0.5f, 0.1f, 50, 2, 0.5f, 0.5f - 0.3f, 0.89f, 40.0f, 8.0f},
        {0.3f, 0.2f, 20, 30, 0.3f, 0.0f, 1.0f, 20.0f, 30.0f},
        {0.34f, 0.2f, 5, 90, 0.34f, 0.34f - 0.3f, 1.0f, 8.0f, 80.0f},
        {2.0f, 1.5f, 26, 30, 1.0f, 0.7f, 0.89f, 26.0f, 30.0f},
        {nan, nan, 26, 30, 0.0f, 0.0f, 1.0f, 26.0f, 30.0f},
    };
    for (const StaticWeatherCase& c : cases) {
        SCOPED_TRACE(c.rain);
        RaceServerTestAccess::config(srv.server()).eventConfig.rain = c.rain;
        RaceServerTestAccess::config(srv.server()).eventConfig.cloudLevel = c.cloud;
        RaceServerTestAccess::config(srv.server()).eventConfig.ambientTemp = c.ambient;
        RaceServerTestAccess::config(srv.server()).eventConfig.trackTemp = c.track;
        // The cloud level as the server will see it: NaN becomes 0 and 1.5 is capped to 1.
        const float cloud = std::isnan(c.cloud) ? 0.0f : std::min(c.cloud, 1.0f);

        TrackStatus track;
        track.idealLineGrip = c.expectedIdealGrip;
        track.outsideLineGrip = 0.96f;
        track.wetLevel = c.expectedRain;
        track.puddlesLevel = c.expectedRain;
        track.wetDryLineLevel = c.expectedWetDryLine;
        track.marblesLevel = 1.0f - c.expectedRain;
        track.rubberedGripLevel = 1.0f;
        tqRacing::WeatherStatus weather;
        weather.ambientTemperature = c.expectedAmbient;
        weather.roadTemperature = c.expectedRoad;
        weather.windSpeed = 0.0f;
        weather.windDirection = 0.0f;
        weather.rainLevel = c.expectedRain;
        // Cloud comes from the simulation's own rain-to-cloud function, so the expectation follows
        // it rather than a fixed number.
        weather.cloudLevel = WeatherSimulation::cloudLevelForRain(c.expectedRain, cloud);
        // Sun is a fixed 0.8 and wind zero in every case.
        weather.sunLevel = 0.8f;
        weather.rainForecast10Min = c.expectedRain;
        weather.rainForecast30Min = c.expectedRain;
        EXPECT_EQ(currentWeather(), weatherBody(track, weather, timeOfDay()));
    }
}

TEST_F(ServerBodies, FixedConditionsNeedAPrivateServerAndNoRandomness) {
    RaceServerTestAccess::config(srv.server()).eventConfig.isFixedConditionQualification = true;
    RaceServerTestAccess::config(srv.server()).eventConfig.rain = 0.8f;
    // Live values that differ from the event's 0.8 rain, so a fixed-condition body could not pass
    // for the live one.
    srv->process.trackServices->trackStatus.wetLevel = 0.25f;
    srv->process.weatherSimulation->currentStatus.rainLevel = 0.125f;

    // Any randomness turns the fixed conditions off.
    RaceServerTestAccess::config(srv.server()).eventConfig.weatherRandomness = 1;
    EXPECT_EQ(currentWeather(), liveWeather());

    RaceServerTestAccess::config(srv.server()).eventConfig.weatherRandomness = 0;
    RaceServerTestAccess::config(srv.server()).configuration.registerToLobby = true;  // no password: a public server
    ASSERT_TRUE(srv->isPublicServer());
    EXPECT_EQ(currentWeather(), liveWeather());

    // With the flag off, the live values are sent whatever the server type.
    RaceServerTestAccess::config(srv.server()).eventConfig.isFixedConditionQualification = false;
    RaceServerTestAccess::config(srv.server()).configuration.registerToLobby = false;
    EXPECT_EQ(currentWeather(), liveWeather());
}

TEST_F(ServerBodies, SimracerConditionsSoftenTheWaterLevels) {
    RaceServerTestAccess::config(srv.server()).eventConfig.simracerWeatherConditions = true;
    TrackStatus& track = srv->process.trackServices->trackStatus;
    track.wetLevel = 1.0f;
    track.puddlesLevel = 0.5f;
    track.wetDryLineLevel = 0.0f;
    track.idealLineGrip = 0.9f;
    tqRacing::WeatherStatus& weather = srv->process.weatherSimulation->currentStatus;
    weather.rainLevel = 1.0f;
    weather.rainForecast10Min = 0.25f;
    weather.rainForecast30Min = 2.0f;
    weather.cloudLevel = 0.7f;

    // The softening curve: s(1) = tanh(0.9 * 0.7616) = tanh(0.6854), about 0.5950, and s(0) = 0.
    const auto s = [](float x) { return std::tanh(0.9f * std::tanh(x)); };
    // Copies, so only the three water levels of the track and the three rain values differ in the
    // expected body; grip and cloud go out as they are.
    TrackStatus sentTrack = track;
    sentTrack.wetLevel = s(1.0f);
    sentTrack.puddlesLevel = s(0.5f);
    sentTrack.wetDryLineLevel = s(0.0f);
    tqRacing::WeatherStatus sentWeather = weather;
    sentWeather.rainLevel = s(1.0f);
    sentWeather.rainForecast10Min = s(0.25f);
    sentWeather.rainForecast30Min = s(2.0f);
    EXPECT_NEAR(sentTrack.wetLevel, 0.5950f, 0.0001f);

    // Within a few units of the last place: the curve may be evaluated at
    // compile time here and at run time in the server.
    const Bytes expected = weatherBody(sentTrack, sentWeather, timeOfDay());
    const Bytes sent = currentWeather();
    // Equal lengths first, so the float-by-float read below stays within both bodies.
    ASSERT_EQ(sent.size(), expected.size());
    gamewire::Reader sentFloats(sent);
    gamewire::Reader expectedFloats(expected);
    // 68 bytes give 17 floats, each compared within a few units of the last place.
    for (size_t i = 0; i < expected.size() / 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FLOAT_EQ(sentFloats.f32(), expectedFloats.f32());
    }
    // The simulations keep their own values.
    EXPECT_EQ(track.wetLevel, 1.0f);
    EXPECT_EQ(weather.rainLevel, 1.0f);
}

TEST_F(ServerBodies, DiagnosticsCarryStateWeatherConnectionsAndCars) {
    // 65432.75 is exact as a float, so the timestamp compares byte for byte.
    srv.clock = 65432.75;
    // Session 0 with its phase 0 ending at 70000 ms.
    RaceServerTestAccess::session(srv.server()).sessionIndex = 0;
    RaceServerTestAccess::session(srv.server()).sessionState = srv->process.sessionManager->getSessionState();
    RaceServerTestAccess::session(srv.server()).sessionState.phases[0].isSet = true;
    RaceServerTestAccess::session(srv.server()).sessionState.phases[0].endTimeMS = 70000.0;
    Connection& connection = addConnection(1001, driver(L"Ann", L"S123"));
    // A latency of 70000 exceeds 16 bits and is expected as 65535; the spectator's -5 is expected
    // as 0.
    connection.clock.latency = 70000;
    Connection& spectator = addConnection(-1, driver(L"Spec", L"S5"));
    spectator.clock.latency = -5;
    // The expected state bytes are 2 for the Active connection and 1 for this Handshaking one.
    spectator.setStateForTest(ConnectionState::Handshaking);
    ConnectedCar& car = addCar(1001, 0, 0, -1, connection.connectionId);
    car.latency = 45;

    Writer w;
    w.f32(65432.75f);
    w.u8(1);  // still waiting for drivers
    w.u8(0).u8(1).f32(70000.0f).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);
    w.bytes(descriptor(srv->session.sessionState.sessionDef));
    w.bytes(liveWeather());
    // Two connections, each with its id, car id (the spectator's -1 sent as 65535), state, player
    // id and latency.
    w.u8(2);
    w.u16(connection.connectionId).u16(1001).u8(2);
    tqon(w, "S123");
    w.u16(65535);
    w.u16(spectator.connectionId).u16(65535).u8(1);
    tqon(w, "S5");
    w.u16(0);
    // One car, with its id and the latency 45 set above.
    w.u8(1).u16(1001).u16(45);

    UDPPacket packet;
    // The status write reports success as well as filling the packet.
    EXPECT_TRUE(srv->writeServerStatus(packet));
    EXPECT_EQ(packet.bytes, w.take());
}

TEST_F(ServerBodies, PingCarriesTheLoadStatisticsClampedIntoBytes) {
    // The clock goes out as a 32-bit integer, its fraction dropped: 123456.7 becomes 123456.
    srv.clock = 123456.7;
    RaceServerTestAccess::stats(srv.server()).averagePing = 30;
    RaceServerTestAccess::stats(srv.server()).maxPing = 80;
    RaceServerTestAccess::stats(srv.server()).averageLoad = 3.0f;
    RaceServerTestAccess::stats(srv.server()).maxLoad = std::numeric_limits<float>::quiet_NaN();
    RaceServerTestAccess::stats(srv.server()).averagePacketQuality = 0.987f;
    RaceServerTestAccess::stats(srv.server()).minPacketQuality = -0.5f;
    // The 42 is the argument to writePingRequest. Loads and qualities are scaled to hundredths and
    // clamped into a byte: load 3.0 (300) becomes 255, NaN becomes 0, quality 0.987 becomes 98 and
    // -0.5 becomes 0.
    const Bytes expected = Writer().i32(123456).u16(42).u16(30).u16(80).u8(255).u8(0).u8(98).u8(0).take();
    UDPPacket packet;
    srv->writePingRequest(packet, 42);
    EXPECT_EQ(packet.bytes, expected);
}

}  // namespace
