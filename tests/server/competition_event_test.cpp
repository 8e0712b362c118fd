// A competition event and the backend's bans applied to an in-process
// server, for what a peer cannot see: the weekend state behind the event
// (settings, checks, rule blocks, results, triggers, formation lap) and the
// disqualification behind a ban.
#include <gtest/gtest.h>

#include "lobby/bv2_lobby_client.h"
#include "lobby/tqon_protocol.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/control/weekend_results.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

// The start-up weekend is monza with one 10-minute practice session, so the event's spa track and
// two sessions are told apart from it afterwards.
constexpr char kWeekend[] =
    R"({"track": "monza", "sessions": [{"hourOfDay": 12, "dayOfWeekend": 1, "timeMultiplier": 1,
        "sessionType": "P", "sessionDurationMinutes": 10}]})";

// The settings carry a password the event does not set, which lets the test see what the event
// leaves alone next to what it replaces (name, car slots).
InProcessServer::Options options() {
    InProcessServer::Options o;
    o.cfgFiles["event.json"] = kWeekend;
    o.cfgFiles["settings.json"] = R"({"serverName": "Home", "maxCarSlots": 12, "password": "pw"})";
    return o;
}

// Builds an event with values the server must correct: 60 degrees comes back as 45 and a 2-second
// pre-race wait as 5. raceMinutes sets the race session's length, so the formation-lap choice can
// be tested on either side of its threshold.
TqonCpEvent raceEvent(uint16_t raceMinutes) {
    TqonCpEvent event;
    event.serverName = L"Comp";
    event.track = L"spa";
    event.ambientTemp = 60;  // above what the weather can run
    event.preRaceWaitingTimeSeconds = 2;
    event.weatherRandomness = 3;
    // The log checked below shows the practice row as start 17:00, multiplier 2 and 20 minutes,
    // which becomes a duration of 1200 seconds.
    event.sessions = {{1, 17, 2, L"P", 20}, {3, 14, 1, L"R", raceMinutes}};
    TqonCpEntry entry;
    // A non-ASCII first name checks that the wide text reaches the entry list unchanged.
    entry.drivers = {{L"Ren\u00E9", L"Roth", 2, L"S1"}};
    entry.raceNumber = 7;
    event.entries = {entry};
    event.endPosition = event.frameSize = 100;
    return event;
}

// Members initialise in declaration order. log comes first so it captures the start-up, and server
// binds into clients only after clients is built.
class CompetitionEventTest : public ::testing::Test {
protected:
    LogCapture log;
    RaceClients clients{options()};
    RaceServer& server = clients.srv.server();
};

TEST_F(CompetitionEventTest, TheEventReplacesTheWeekendAsCheckedAndAsARaceNeeds) {
    // A stored result and a car reservation are placed before the event so the test can see that
    // the event clears both.
    RaceServerTestAccess::weekend(server).weekendResults->storeSessionResult(server.process.sessionManager->getSessionState().sessionDef, {},
                                                      {}, {}, true);
    RaceServerTestAccess::weekend(server).carReservations.push_back({L"S9", 1005, 9, 50, false});

    server.applyCompetitionEvent(raceEvent(42));

    EXPECT_EQ(server.config.settings.serverName, L"Comp");
    // The event raises the slots from the configured 12 to 50.
    EXPECT_EQ(server.config.settings.maxCarSlots, 50);
    EXPECT_EQ(server.config.settings.password, L"pw") << "other settings stay";
    EXPECT_FALSE(server.config.settings.shortFormationLap) << "a 42-minute race takes the full formation lap";
    // The 60 degrees of the event is capped at 45.
    EXPECT_EQ(server.config.eventConfig.ambientTemp, 45);
    // The 2-second wait is raised to 5, and the raise is logged with the old value.
    EXPECT_EQ(server.config.eventConfig.preRaceWaitingTimeSeconds, 5);
    EXPECT_TRUE(log.contains(L"preRaceWaitingTimeSeconds (2) has been set to 5s"));
    ASSERT_EQ(server.config.entryList.entries.size(), 1u);
    EXPECT_EQ(server.config.entryList.entries[0].drivers[0].firstName, L"Ren\u00E9");
    // The only entry of the new list takes index 0, whatever ids the old list used.
    EXPECT_EQ(server.config.entryList.entries[0].entryListId, 0);

    ASSERT_EQ(server.weekend.season.events.size(), 1u);
    const tqRacing::EventEntity& event = server.weekend.season.events.front();
    EXPECT_EQ(event.trackName, L"spa");
    EXPECT_EQ(server.weekend.trackInfo.track, L"spa");
    EXPECT_EQ(event.circuit.greenFlagTriggerNormalizedRangeStart,
              server.weekend.trackInfo.greenFlagTriggerNormalizedRangeStart);
    EXPECT_EQ(event.circuit.greenFlagTriggerNormalizedRangeEnd,
              server.weekend.trackInfo.greenFlagTriggerNormalizedRangeEnd);
    EXPECT_EQ(event.circuit.formationTriggerNormalizedRangeStart,
              server.weekend.trackInfo.formationTriggerNormalizedRangeStart);
    EXPECT_EQ(server.weekend.season.onlineRules.cockpitCameraMode, 1);
    EXPECT_EQ(server.weekend.season.assistRules.autoGear, 2);

    ASSERT_EQ(server.process.sessionManager->sessionDefs.size(), 2u);
    EXPECT_EQ(server.process.sessionManager->sessionIndex, 0);
    // 42 minutes times 60 gives 2520 seconds.
    EXPECT_EQ(server.process.sessionManager->sessionDefs[1].sessionDuration, 2520);
    EXPECT_TRUE(server.weekend.weekendResults->getResults().empty());
    EXPECT_TRUE(server.weekend.carReservations.empty());
    // Results, reservations and the car id counter all restart, so the first car of the new
    // weekend gets 1000 again.
    EXPECT_EQ(server.weekend.nextCarId, 1000);
    EXPECT_TRUE(server.tick.reportLateSteps);
    // The session list is logged row by row; row 0 is the practice session, 20 minutes becoming
    // 1200 seconds.
    EXPECT_TRUE(log.contains(L"\t0: Start 17:00, Duration: 1200, Multiplier 2"));

    // The threshold lies between 41 and 42 minutes: applying a 41-minute event turns the short
    // formation lap back on.
    server.applyCompetitionEvent(raceEvent(41));
    EXPECT_TRUE(server.config.settings.shortFormationLap) << "a 41-minute race keeps the short one";
}

// Both weekend set-ups share the assist block and the timing's track: at
// start-up they come from assistRules.json and the configured track, after a
// competition event from the event alone, with nothing of the file left.
TEST(CompetitionEventSetUp, TheEventSetsTheWholeAssistBlockAndTimesOnItsTrack) {
    // The file's assist block differs from the event's in each field it names, so the test shows
    // the event overwrites the whole block instead of merging with it. The file's 40 is read as
    // 0.4.
    InProcessServer::Options o = options();
    o.cfgFiles["assistRules.json"] =
        R"({"stabilityControlLevelMax": 40, "disableAutoGear": 1, "disableAutoPitLimiter": 1,
            "disableIdealLine": 1, "disableAutosteer": 1, "forceCockpitcams": 1})";
    LogCapture log;
    RaceClients clients{o};
    RaceServer& server = clients.srv.server();
    const tqRacing::AssistRules& assists = server.weekend.season.assistRules;
    ASSERT_EQ(assists.autoGear, 0) << "the file's block is in force before the event";
    ASSERT_EQ(assists.showIdealLine, 0);
    ASSERT_EQ(assists.autoPitLimiter, 0);
    ASSERT_EQ(assists.allowAutoSteer, 0);
    ASSERT_FLOAT_EQ(assists.stabilityControlLevelMax, 0.4f);
    // Kept under monza to show that the timing takes the new track's factor after the event.
    const float homeFactor = server.process.officialTiming->penaltyTimeFactor;

    server.applyCompetitionEvent(raceEvent(42));

    // Every aid becomes 2, including those the file never mentioned, so nothing of the file's
    // block survives.
    for (const uint8_t aid : {assists.autoGear, assists.autoPitLimiter, assists.showIdealLine, assists.allowAutoSteer,
                              assists.autoClutch, assists.autoEngineSwitch, assists.autoWiper, assists.autoLights})
        EXPECT_EQ(static_cast<int>(aid), 2);
    EXPECT_EQ(assists.stabilityControlLevelMax, 100.0f);
    EXPECT_EQ(server.weekend.season.onlineRules.cockpitCameraMode, 1);
    ASSERT_EQ(server.weekend.trackInfo.track, L"spa");
    // If both tracks had the same factor, the next check could not show that the timing moved to
    // spa, so the test stops here instead.
    ASSERT_NE(server.weekend.trackInfo.penaltyTimeFactor, homeFactor) << "spa and monza time penalties alike";
    EXPECT_EQ(server.process.officialTiming->penaltyTimeFactor, server.weekend.trackInfo.penaltyTimeFactor);
    EXPECT_EQ(server.process.officialTiming->sectorCount, server.weekend.trackInfo.sectorCount);
}

// The car keeps an entry index from a longer list while the new list has one entry, so any
// unchecked read by entry index would go past the new list.
TEST_F(CompetitionEventTest, CarsOfTheOldEntryListDoNotReadPastTheNewOne) {
    RaceClient& driver = clients.addDriver();
    clients.associate(driver);
    driver.car->entryListId = 5;  // an entry of a longer list
    TqonCpEvent event = raceEvent(30);
    server.applyCompetitionEvent(event);
    // The event kills the connection, but the car itself is removed only by the next housekeeping
    // step.
    EXPECT_EQ(driver.connection->state(), ConnectionState::Dead);
    // The car still stands until the next housekeeping; everything that
    // reads its entry in the meantime must stay inside the new list.
    UDPPacket packet;
    // These three calls each read the car's entry while index 5 is still on it.
    server.writeInitData(packet, driver.car->carId, driver.id(), 0);
    server.sendDriverSwapStates(*driver.car);
    tqRacing::Leaderboard leaderboard;
    server.computeLeaderboard(leaderboard, false, true);
    // A 3-second step runs the housekeeping that removes the dead car.
    clients.srv.step(clients.now += 3);
    EXPECT_TRUE(server.cars.empty());
}

// The spectator shares the driver's player id, so the ban must reach every connection of that id
// while the other driver keeps his car and connection.
TEST_F(CompetitionEventTest, BanDisqualifiesTheCarAndDropsEveryConnectionOfThePlayer) {
    RaceClient& driver = clients.addDriver();
    RaceClient& spectator = clients.addSpectator();
    RaceClient& other = clients.addDriver();
    clients.associate(driver);
    clients.associate(other);
    spectator.connection->driverInfo.playerID = driver.connection->driverInfo.playerID;
    const uint16_t carId = driver.car->carId;
    const std::wstring playerId = driver.connection->driverInfo.playerID;

    // An empty reason still bans and disqualifies; only the chat line is left out.
    server.banPlayerFromBackend(playerId, L"");

    EXPECT_TRUE(server.process.officialTiming->getPenaltyShortcut(carId).isDisqualified());
    EXPECT_FALSE(server.process.officialTiming->getPenaltyShortcut(other.car->carId).isDisqualified());
    EXPECT_EQ(driver.connection->state(), ConnectionState::Dead);
    EXPECT_EQ(spectator.connection->state(), ConnectionState::Dead);
    EXPECT_NE(other.connection->state(), ConnectionState::Dead);
    ASSERT_EQ(server.process.bans.ids().size(), 1u);
    EXPECT_EQ(server.process.bans.ids().count(playerId), 1u);
    EXPECT_TRUE(RaceClients::messages(driver, 43).empty()) << "an empty reason sends no chat line";

    // A ban without an id changes nothing but a log line, and the list stays at one.
    server.banPlayerFromBackend(L"", L"reason");
    EXPECT_EQ(server.process.bans.ids().size(), 1u) << "an empty id bans nobody";
    EXPECT_TRUE(log.contains(L"Ignoring a ban from the lobby without a player id"));
}

TEST_F(CompetitionEventTest, ServerChatCarriesTheServerTime) {
    RaceClient& driver = clients.addDriver();
    clients.associate(driver);
    // The clock value is chosen to appear unchanged as the integer after the text.
    clients.srv.clock = 123456.0;
    server.sendServerChatMessage(driver.connection->driverInfo.playerID, L"hello");
    const auto lines = RaceClients::messages(driver, 43);
    ASSERT_EQ(lines.size(), 1u);
    // The chat line reads as a leading byte, the sender name, the text, the server time and a
    // trailing byte.
    gamewire::Reader r(lines[0]);
    r.u8();
    EXPECT_EQ(r.wide(), L"Server");
    EXPECT_EQ(r.wide(), L"hello");
    EXPECT_EQ(r.i32(), 123456);
    EXPECT_EQ(r.u8(), 3);
}

}  // namespace

namespace {

TEST_F(CompetitionEventTest, BanListHoldsEachPlayerOnceUpToItsBound) {
    server.banPlayerFromBackend(L"S5", L"");
    server.banPlayerFromBackend(L"S5", L"again");
    EXPECT_EQ(server.process.bans.ids().size(), 1u);
    // S5 already holds one slot, so of the kMaxBannedPlayers + 10 new ids only kMaxBannedPlayers -
    // 1 fit, and 11 are not kept.
    for (std::size_t i = 0; i < RaceServer::kMaxBannedPlayers + 10; ++i) server.banPlayerId(L"P" + std::to_wstring(i));
    EXPECT_EQ(server.process.bans.ids().size(), RaceServer::kMaxBannedPlayers);
    // The full-list line is logged once in this burst, though every refused ban after the first
    // also hits the bound.
    EXPECT_EQ(log.count(L"The ban list is full"), 1) << "once a second";
    EXPECT_EQ(server.process.bans.notKept(), 11);
    EXPECT_EQ(server.process.bans.ids().count(L"S5"), 1u) << "the early bans stay";
}

// Clearing the car table leaves the driver's connection pointing at a car id that no longer
// exists.
TEST_F(CompetitionEventTest, DriversListForTheLobbyLogsTheCarLookUpOfAMissingCar) {
    RaceClient& driver = clients.addDriver();
    clients.associate(driver);
    const int32_t carId = driver.car->carId;
    RaceServerTestAccess::cars(server).clear();
    const std::vector<LobbyDriverEntry> drivers = server.makeLobbyHooks().connectedDrivers();
    ASSERT_EQ(drivers.size(), 1u);
    // The driver is still listed, but without a car model.
    EXPECT_FALSE(drivers[0].carModel);
    bool found = false;
    // The lookup failure must be logged as an error on channel 11 with the car id in its text.
    for (const CapturedLine& line : log.lines())
        found = found || (line.text == L"getConnectedCarByCarIndex (" + std::to_wstring(carId) + L") returned nullptr" &&
                          line.channel == 11 && line.error);
    EXPECT_TRUE(found);
}

}  // namespace
