// Driver swaps on an in-process server whose clock the test drives: a team
// car of three drivers (A drives, B sits on the car, C is offline) and a
// car of one driver. The states every 10 s, the swap command's replies, the
// hand-over with its payload, balance of performance and broadcasts, and
// the swaps that fail with their result byte. Bodies are read byte by byte.
#include <gtest/gtest.h>

#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;
using gamewire::Writer;

// Message ids as the first byte of each frame. The bodies are built and compared byte by byte with
// Writer.
constexpr uint8_t kChatMessage = 43, kSwapStates = 71, kExecuteSwap = 72, kSwapResult = 73;
constexpr uint8_t kSwapStateRequest = 74, kBopUpdate = 83, kSwapBroadcast = 88, kHandover = 89;

constexpr char kPractice[] =
    R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10}]})";
// A race session comes first, so swaps are checked while a race session is running.
constexpr char kRaceFirst[] =
    R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R",
                      "sessionDurationMinutes": 10},
                     {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10}]})";

// Player ids matched against the entry list. A, B and C are entry 0, in that driver order.
const std::wstring kIdA = L"S1001", kIdB = L"S1002", kIdC = L"S1003", kIdSolo = L"S2001";

InProcessServer::Options withEvent(const char* event) {
    InProcessServer::Options options;
    options.cfgFiles["event.json"] = event;
    return options;
}

Bytes chat(const std::wstring& text) { return gamewire::chatRequest(text); }

// The text of a chat line, which must be one whole message 43.
std::wstring chatText(const Bytes& m) {
    const auto line = gamewire::parseChatLine(m);
    EXPECT_TRUE(line);
    return line ? line->text : std::wstring();
}

// Creates an entry that has only player ids. The order of the ids is the driver index used on the
// wire: A is 0, B is 1, C is 2.
tqRacing::ServerEntryListItem entry(int32_t id, std::initializer_list<std::wstring> playerIds) {
    tqRacing::ServerEntryListItem item;
    item.entryListId = id;
    for (const std::wstring& playerId : playerIds) {
        tqRacing::DriverInfo driver;
        driver.playerID = playerId;
        item.drivers.push_back(driver);
    }
    return item;
}

// Entry 0 is the team of A, B and C; entry 1 has the one driver Solo.
class DriverSwaps : public ::testing::Test {
protected:
    // Defaults to the practice event. DriverSwapsInARace passes the race-first event instead.
    explicit DriverSwaps(const char* event = kPractice) : race(withEvent(event)) {}

    // Sets the entry list directly in the server's config. It then gives A's car to entry 0 with A
    // driving (state 5) and B on the same car (state 2). The clock offsets are 500 for A and 200
    // for B, so a forwarded payload carries 200 − 500 = −300.
    void SetUp() override {
        RaceServerTestAccess::config(race.srv.server()).entryList.entries = {entry(0, {kIdA, kIdB, kIdC}),
                                                                             entry(1, {kIdSolo})};
        a.connection->driverInfo.playerID = kIdA;
        b.connection->driverInfo.playerID = kIdB;
        solo.connection->driverInfo.playerID = kIdSolo;
        a.car->entryListId = 0;
        a.connection->driverSwapState = 5;
        b.connection->carId = a.car->carId;
        b.connection->driverSwapState = 2;
        solo.car->entryListId = 1;
        a.connection->clock.legacyLatencyOffset = 500;
        b.connection->clock.legacyLatencyOffset = 200;
        // One step, followed by draining each client's swap states, so every test starts with
        // empty queues and a clean log.
        race.srv.step(race.now);
        for (RaceClient* c : {&a, &b, &solo}) RaceClients::messages(*c, kSwapStates, 50ms);
        log.clear();
    }

    // The reply to a player command, sent by the client.
    std::wstring command(RaceClient& client, const std::wstring& text) {
        race.sendTcp(client, chat(text));
        const auto replies = RaceClients::messages(client, kChatMessage);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? std::wstring() : chatText(replies[0]);
    }

    // Builds a swap-states frame for A's car: the car id, the number of drivers, then one state
    // byte per driver in entry order.
    Bytes states(std::initializer_list<uint8_t> perDriver) {
        Writer w;
        w.u8(kSwapStates).u16(a.car->carId).u8(static_cast<uint8_t>(perDriver.size()));
        for (uint8_t s : perDriver) w.u8(s);
        return w.take();
    }

    LogCapture log;
    RaceClients race;
    // These clients are built through race, so they must be declared after it.
    RaceClient& a = race.addDriver(L"Anna", L"Amon");
    RaceClient& b = race.addSpectator(L"Bert", L"Bell");
    RaceClient& solo = race.addDriver(L"Sol", L"Solo");
};

TEST_F(DriverSwaps, EveryTenSecondsATeamCarsClientsLearnEachDriversState) {
    // The states go out at 11001 and the next round is 10 s after that. At 21000 only 9999 ms have
    // passed; at 21002 it is 10001 ms.
    race.now = 11001.0;
    race.srv.step(race.now);
    for (RaceClient* c : {&a, &b}) {
        const auto seen = RaceClients::messages(*c, kSwapStates);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], states({5, 2, 1})) << "A drives, B sits on the car, C is offline";
    }
    // Solo's entry has one driver, so it gets no states message at any step.
    EXPECT_TRUE(RaceClients::messages(solo, kSwapStates, 0ms).empty()) << "a car of one driver never gets them";

    race.now = 21000.0;
    race.srv.step(race.now);
    EXPECT_TRUE(RaceClients::messages(a, kSwapStates).empty()) << "not before 10 s have passed";
    race.now = 21002.0;
    race.srv.step(race.now);
    EXPECT_EQ(RaceClients::messages(a, kSwapStates).size(), 1u);
    EXPECT_TRUE(RaceClients::messages(solo, kSwapStates, 0ms).empty());
}

TEST_F(DriverSwaps, TheSwapCommandAnswersEachWrongUseAndAsksTheDriverToHandOver) {
    RaceClient& spectator = race.addSpectator(L"Sam", L"See");
    EXPECT_EQ(command(spectator, L"&swap 2"), L"Command not applicable for spectators");
    EXPECT_EQ(command(b, L"&swap 1"), L"Command requires being in control of a car");
    EXPECT_EQ(command(a, L"&swap 2"), L"Swaps only work in the pitlane");

    // Location 2 puts A's car in the pit lane. After this, only the command's arguments decide the
    // reply.
    a.car->location = 2;
    const struct {
        const wchar_t* line;
        const wchar_t* reply;
    } cases[] = {
        {L"&swap", L"Wrong parameters, please use %swap <driver#>"},
        {L"&swap 2 now", L"Wrong parameters, please use %swap <driver#>"},
        {L"&swap two", L"Wrong driver number, use 1, 2, 3 dependent on your team"},
        {L"&swap 4", L"Couldn't locate driver in entrylist"},
        {L"&swap 0", L"Couldn't locate driver in entrylist"},
        {L"&swap -2147483648", L"Couldn't locate driver in entrylist"},
        {L"&swap 3", L"Driver isn't connected"},
    };
    for (const auto& c : cases) {
        // Turns the wide command text into a narrow string for the trace by truncating each
        // character.
        SCOPED_TRACE(std::string(c.line, c.line + std::wstring(c.line).size()));
        EXPECT_EQ(command(a, c.line), c.reply);
    }
    EXPECT_TRUE(RaceClients::messages(a, kHandover, 0ms).empty());

    // Swap numbers start at 1 and wire indices at 0, so "&swap 2" asks A to hand over to index 1,
    // which is B.
    EXPECT_EQ(command(a, L"&swap 2"), L"Trying to hand over car");
    const auto handover = RaceClients::messages(a, kHandover, 0ms);
    ASSERT_EQ(handover.size(), 1u);
    EXPECT_EQ(handover[0], Writer().u8(kHandover).u16(a.car->carId).u8(1).take());
    EXPECT_TRUE(RaceClients::messages(b, kHandover, 0ms).empty());
    EXPECT_EQ(a.car->drivingConnectionID(), a.id()) << "the command only asks";
    EXPECT_EQ(log.count(L"Swap result: Trying to hand over car"), 1);
}

TEST_F(DriverSwaps, TheHandOverMovesTheCarAndTellsBothDriversAndEveryone) {
    a.car->ballastKg = 7;
    a.car->restrictor = 0.05f;
    // Sent straight from A, with no command before it. Target index 1 is followed by an opaque
    // payload that B must receive unchanged.
    const Bytes request = Writer().u8(kExecuteSwap).u16(a.car->carId).u8(1).u8(0xAB).u32(0xDEADBEEF).take();
    race.sendTcp(a, request);

    // The car changes driver as soon as the frame arrives: B becomes state 5 and A drops to 2.
    EXPECT_EQ(a.car->drivingConnectionID(), b.id());
    EXPECT_EQ(a.connection->driverSwapState, 2);
    EXPECT_EQ(b.connection->driverSwapState, 5);

    // The step delivers the queued messages to B.
    race.srv.step(race.now);
    const auto payload = RaceClients::messages(b, kExecuteSwap);
    ASSERT_EQ(payload.size(), 1u);
    Bytes expected = request;
    const Bytes offsetDifference = Writer().i32(200 - 500).take();
    expected.insert(expected.end(), offsetDifference.begin(), offsetDifference.end());
    EXPECT_EQ(payload[0], expected) << "the whole request and the new minus the old clock offset";

    const Bytes bop = Writer().u8(kBopUpdate).u16(a.car->carId).i16(7).f32(0.05f).take();
    EXPECT_EQ(RaceClients::messages(a, kBopUpdate, 0ms), std::vector<Bytes>{bop});
    EXPECT_EQ(RaceClients::messages(b, kBopUpdate, 0ms), std::vector<Bytes>{bop});
    EXPECT_EQ(RaceClients::messages(a, kSwapResult, 0ms), std::vector<Bytes>{Writer().u8(kSwapResult).u8(0).take()});
    EXPECT_TRUE(RaceClients::messages(b, kSwapResult, 0ms).empty());

    const Bytes broadcast = Writer().u8(kSwapBroadcast).u16(a.car->carId).u8(1).take();
    // A receives the broadcast twice and B once. Solo, with no car in the swap, also receives it.
    EXPECT_EQ(RaceClients::messages(a, kSwapBroadcast, 0ms), (std::vector<Bytes>{broadcast, broadcast}));
    EXPECT_EQ(RaceClients::messages(b, kSwapBroadcast, 0ms), std::vector<Bytes>{broadcast});
    EXPECT_EQ(RaceClients::messages(solo, kSwapBroadcast), std::vector<Bytes>{broadcast});

    for (RaceClient* c : {&a, &b}) EXPECT_EQ(RaceClients::messages(*c, kSwapStates, 0ms), std::vector<Bytes>{states({2, 5, 1})});
    EXPECT_EQ(log.count(L"Didn't read TCP paket"), 0) << "the forwarded payload counts as read";
    EXPECT_EQ(log.count(L"Driver swap result: 0"), 1);

    // The car now listens to B only.
    race.sendTcp(a, Writer().u8(kExecuteSwap).u16(a.car->carId).u8(0).take());
    EXPECT_EQ(a.car->drivingConnectionID(), b.id());
    EXPECT_EQ(log.count(L"by a non-driving connection"), 1);
}

TEST_F(DriverSwaps, AFailedSwapAnswersItsResultAndChangesNothing) {
    // Another car's driver with C's player id is not of this car: the car
    // goes only to a connection of its own team.
    RaceClient& stranger = race.addDriver(L"Carl", L"Copy");
    // The stranger shares C's player id but drives a car of its own. Swap target 2 still gives
    // result 3, so only connections of the car's own team count.
    stranger.connection->driverInfo.playerID = kIdC;
    RaceClient& loner = race.addDriver(L"Lone", L"Wolf");
    // Turns the swap broadcast on to show that even with it enabled, a failed swap broadcasts
    // nothing.
    RaceServerTestAccess::config(race.srv.server()).settings.doDriverSwapBroadcast = true;

    struct Case {
        RaceClient* sender;
        uint8_t driverIndex;
        uint8_t result;
    } cases[] = {{&a, 3, 2}, {&a, 200, 2}, {&a, 2, 3}, {&loner, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.driverIndex));
        race.sendTcp(*c.sender, Writer().u8(kExecuteSwap).u16(c.sender->car->carId).u8(c.driverIndex).take());
        EXPECT_EQ(RaceClients::messages(*c.sender, kSwapResult),
                  std::vector<Bytes>{Writer().u8(kSwapResult).u8(c.result).take()});
        EXPECT_EQ(log.count(L"Driver swap failed: " + std::to_wstring(c.result)), 1);
        log.clear();
    }
    EXPECT_EQ(a.car->drivingConnectionID(), a.id());
    EXPECT_EQ(stranger.car->drivingConnectionID(), stranger.id());
    EXPECT_EQ(a.connection->driverSwapState, 5);
    EXPECT_EQ(stranger.connection->driverSwapState, 0);
    for (RaceClient* c : {&a, &b, &stranger}) {
        EXPECT_TRUE(RaceClients::messages(*c, kSwapBroadcast, 0ms).empty());
        EXPECT_TRUE(RaceClients::messages(*c, kExecuteSwap, 0ms).empty());
        EXPECT_TRUE(RaceClients::messages(*c, kBopUpdate, 0ms).empty());
    }

    // A names Solo's car. The mismatch is logged and no result is sent back.
    race.sendTcp(a, Writer().u8(kExecuteSwap).u16(solo.car->carId).u8(1).take());
    EXPECT_EQ(log.count(L"BVP_EXECUTE_DRIVER_SWAP, but carId mismatch: " + std::to_wstring(solo.car->carId)), 1);
    EXPECT_TRUE(RaceClients::messages(a, kSwapResult).empty());
}

TEST_F(DriverSwaps, ARequestMarksTheChosenDriverAndStatesFromTheDriverAreApplied) {
    // The state request sets driver index 1 (B) to state 3, and the states are sent to both A and
    // B.
    race.sendTcp(a, Writer().u8(kSwapStateRequest).u16(a.car->carId).u8(1).u8(3).take());
    EXPECT_EQ(b.connection->driverSwapState, 3);
    EXPECT_EQ(log.count(L"Marking driver swap state to 'Requested', carId " + std::to_wstring(a.car->carId) +
                        L" driver index 1"),
              1);
    for (RaceClient* c : {&a, &b}) EXPECT_EQ(RaceClients::messages(*c, kSwapStates), std::vector<Bytes>{states({5, 3, 1})});

    race.sendTcp(a, Writer().u8(kSwapStateRequest).u16(a.car->carId).u8(1).u8(9).take());
    EXPECT_EQ(log.count(L"DriverSwap Request for type 9 is not implemented"), 1);
    race.sendTcp(a, Writer().u8(kSwapStateRequest).u16(solo.car->carId).u8(1).u8(3).take());
    EXPECT_EQ(log.count(L"BVP_DRIVER_SWAP_STATE_REQUEST for the wrong carId"), 1);

    // The driver's own view puts B back to 2; the driving connection is
    // reported as 5 whatever it holds.
    race.sendTcp(a, states({5, 2, 1}));
    EXPECT_EQ(b.connection->driverSwapState, 2);
    EXPECT_EQ(RaceClients::messages(a, kSwapStates), std::vector<Bytes>{states({5, 2, 1})});
    // A states frame with one entry, for a team of three, is logged as short.
    race.sendTcp(a, states({5}));
    EXPECT_EQ(log.count(L"Swap data has less drivers 1 than entries 3"), 1);
    race.sendTcp(a, Writer().u8(kSwapStates).u16(solo.car->carId).u8(0).take());
    EXPECT_EQ(log.count(L"Received BVP_UPDATE_DRIVER_SWAP_STATE for alien car"), 1);
}

// Runs the same fixture with the race session first.
class DriverSwapsInARace : public DriverSwaps {
protected:
    DriverSwapsInARace() : DriverSwaps(kRaceFirst) {}
};

TEST_F(DriverSwapsInARace, AreRefusedEvenInThePitLane) {
    // The car is in the pit lane, yet the session type alone refuses the swap, and no hand-over
    // frame goes out.
    a.car->location = 2;
    EXPECT_EQ(command(a, L"&swap 2"), L"Swaps are only possible in P and Q sessions in 1.3.3");
    EXPECT_TRUE(RaceClients::messages(a, kHandover, 0ms).empty());
}

}  // namespace
