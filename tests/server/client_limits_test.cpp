// What an admitted client cannot make an in-process server do: a number
// that is not finite in a client's time or value drops the message and
// leaves timing as it was; a flood of laps is cut to the budget, the other
// client receives only the relays of what was timed, and a client that
// keeps flooding is disconnected while the other stays; wrong
// administrator passwords in the chat make the next ones wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/control/weekend_results.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/weekend/weekend_part.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;
using gamewire::Reader;
using gamewire::Writer;

// Message ids in the first byte of each message, used both for what is sent and for what is read
// back.
constexpr uint8_t kSplit = 32, kLap = 33, kChatRequest = 42, kChatMessage = 43, kSplitRelay = 58, kLapRelay = 59;
constexpr uint8_t kPenaltyReport = 65, kPenaltyServed = 66, kStintReset = 79, kControllerInfo = 91;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Split layout: id, split time (i32), split index (u8), client time stamp (i32), and a u16 zero.
Bytes split(int32_t time, uint8_t index, int32_t stamp) {
    return Writer().u8(kSplit).i32(time).u8(index).i32(stamp).u16(0).take();
}
// Lap layout: id, lap time, time stamp, then fixed bytes that no test here varies.
Bytes lap(int32_t time, int32_t stamp) { return Writer().u8(kLap).i32(time).i32(stamp).u8(40).u16(0).u8(0).take(); }
// A chat request is the text followed by an i32 zero.
Bytes chat(const std::wstring& text) { return Writer().u8(kChatRequest).wide(text).i32(0).take(); }
// Only steering, wear and fuel vary between cases; every other field is fixed, so a case differs
// only in its one non-finite float.
Bytes controllerReport(float steering, float wear, float fuel) {
    return Writer()
        .u8(kControllerInfo)
        .i32(1001)
        .wide(L"Wheel X")
        .u8(0)
        .u8(0)
        .u8(0)
        .f32(steering)
        .wide(L"cockpit")
        .wide(L"chase")
        .f32(wear)
        .i32(3)
        .f32(fuel)
        .take();
}

// The id byte and the first wide string are skipped, and the second wide string is the line's
// text.
std::wstring chatText(const Bytes& m) {
    Reader r(m);
    r.u8();
    r.wide();
    return r.wide();
}

class ClientLimits : public ::testing::Test {
protected:
    // Both drivers are associated before the log is cleared, so association lines never count in
    // the tests.
    void SetUp() override {
        race.associate(a);
        race.associate(b);
        log.clear();
    }
    // Sends the frames in writes of a few hundred, stepping the server
    // until each write was dispatched (or the connection is gone).
    void sendAll(RaceClient& client, const std::vector<Bytes>& messages) {
        // Messages go out in writes of at most 500 frames: 3000 messages take six writes. The loop
        // stops once the server has closed the connection, and the remaining messages are not
        // sent.
        for (size_t from = 0; from < messages.size() && client.connection->isAlive(); from += 500) {
            const size_t to = std::min(messages.size(), from + 500);
            Bytes stream;
            for (size_t i = from; i < to; ++i) {
                const Bytes framed = gamewire::frame(messages[i]);
                stream.insert(stream.end(), framed.begin(), framed.end());
            }
            // The server's TCP dispatch count must rise by the number of frames in this write
            // before the next write goes out.
            const int expected = race.tcpCount() + static_cast<int>(to - from);
            ASSERT_TRUE(client.peer->sendRaw(stream));
            ASSERT_TRUE(race.stepUntil([&] { return race.tcpCount() >= expected || !client.connection->isAlive(); }));
        }
    }

    LogCapture log;
    // race is declared before a and b, and members are built in declaration order, so addDriver
    // runs on a constructed RaceClients.
    RaceClients race;
    RaceClient& a = race.addDriver(L"Alice", L"Ascari");
    RaceClient& b = race.addDriver(L"Bob", L"Brabham");
};

TEST_F(ClientLimits, ATimeOrValueThatIsNotFiniteDropsItsMessageAndLeavesTimingAlone) {
    OfficialTiming& timing = *race.srv->process.officialTiming;
    timing.addSpecialRules(tqRacing::EventRules(), a.car->carId, 1);
    // A penalty to serve and a running stint, so that each message has
    // something it could spoil.
    race.sendTcp(a, Writer().u8(kPenaltyReport).u8(1).u8(1).f64(2000.0).i32(3).take());
    // The stint starts at 4000 ms, which gives the stint cases a set starting time to keep.
    race.sendTcp(a, Writer().u8(kStintReset).u8(1).f64(4000.0).take());
    ASSERT_EQ(timing.penaltySheets.size(), 1u);
    b.connection->isAdmin = true;
    RaceClients::messages(b, kStintReset);
    const tqRacing::Penalty penaltyBefore = timing.penaltySheets[0].currentPenalty;
    tqRacing::DriverStint stintBefore(0, 0);
    ASSERT_TRUE(timing.getDriverStint(a.car->carId, stintBefore));
    ASSERT_TRUE(stintBefore.startingTime.isSet);

    const struct {
        const char* name;
        Bytes message;
    } cases[] = {
        {"report NaN", Writer().u8(kPenaltyReport).u8(1).u8(2).f64(kNaN).i32(3).take()},
        {"report +inf", Writer().u8(kPenaltyReport).u8(1).u8(2).f64(kInfinity).i32(3).take()},
        {"report -inf", Writer().u8(kPenaltyReport).u8(1).u8(2).f64(-kInfinity).i32(3).take()},
        {"served NaN", Writer().u8(kPenaltyServed).f64(kNaN).take()},
        {"served +inf", Writer().u8(kPenaltyServed).f64(kInfinity).take()},
        {"stint start NaN", Writer().u8(kStintReset).u8(1).f64(kNaN).take()},
        {"stint start -inf", Writer().u8(kStintReset).u8(1).f64(-kInfinity).take()},
        {"stint end NaN", Writer().u8(kStintReset).u8(0).f64(kNaN).take()},
        {"stint end +inf", Writer().u8(kStintReset).u8(0).f64(kInfinity).take()},
        {"controller steering NaN", controllerReport(std::nanf(""), 0.5f, 40.0f)},
        {"controller wear +inf", controllerReport(0.0f, std::numeric_limits<float>::infinity(), 40.0f)},
        {"controller fuel -inf", controllerReport(0.0f, 0.5f, -std::numeric_limits<float>::infinity())},
    };
    // Each case is sent on its own, against the state left by the set-up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        race.sendTcp(a, c.message);
        ASSERT_EQ(timing.penaltySheets.size(), 1u);
        const auto& sheet = timing.penaltySheets[0];
        EXPECT_EQ(sheet.currentPenalty.penaltyType, penaltyBefore.penaltyType);
        EXPECT_EQ(sheet.currentPenalty.assignedAtTimeMS, penaltyBefore.assignedAtTimeMS);
        EXPECT_EQ(sheet.currentPenalty.weight, penaltyBefore.weight);
        EXPECT_TRUE(sheet.history.empty());
        tqRacing::DriverStint stint(0, 0);
        ASSERT_TRUE(timing.getDriverStint(a.car->carId, stint));
        EXPECT_TRUE(stint.startingTime.isSet);
        EXPECT_EQ(stint.startingTime.value, stintBefore.startingTime.value);
        EXPECT_EQ(stint.totalTime, stintBefore.totalTime);
        EXPECT_TRUE(RaceClients::messages(b, kStintReset, 20ms).empty());
        EXPECT_TRUE(RaceClients::messages(b, kChatMessage, 0ms).empty());
        // Exactly one drop line per case, with the value itself never written as "nan".
        EXPECT_EQ(log.count(L"holds a number that is not finite; dropped"), 1);
        EXPECT_EQ(log.count(L"nan"), 0);
        // No unread-bytes line may appear, so each message was read to its end before being
        // dropped.
        EXPECT_EQ(log.count(L"Didn't read TCP paket"), 0) << "the message was read whole";
    }
    // The same messages with finite numbers still work.
    race.sendTcp(a, Writer().u8(kPenaltyServed).f64(9000.0).take());
    EXPECT_EQ(timing.penaltySheets[0].history.size(), 1u);
}

TEST_F(ClientLimits, ALapFloodIsCutToTheBudgetAndTheOtherClientGetsOnlyWhatWasTimed) {
    const auto allowance = MessageBudget::allowance(MessageBudget::Kind::Timing);
    // Each timed lap uses two messages of the Timing budget, its split and its lap, so a burst of
    // N messages times N / 2 laps while race.now stands still.
    const size_t timedPairs = static_cast<size_t>(allowance.burst) / 2;
    std::vector<Bytes> flood;
    for (int i = 0; i < 1500; ++i) {
        flood.push_back(split(30000, 0, 1000 + i));
        flood.push_back(lap(60000 + i, 1000 + i));
    }
    sendAll(a, flood);

    OfficialTiming& timing = *race.srv->process.officialTiming;
    EXPECT_EQ(timing.laps.size(), timedPairs) << "the clock stood still";
    EXPECT_EQ(RaceClients::messages(b, kSplitRelay).size(), timedPairs);
    // The relays to B match the timed laps one for one, so messages cut by the budget are neither
    // timed nor relayed.
    EXPECT_EQ(RaceClients::messages(b, kLapRelay, 0ms).size(), timedPairs);
    EXPECT_TRUE(a.connection->isAlive()) << "3000 messages are not yet a reason to go";
    EXPECT_EQ(log.count(L"Connection " + std::to_wstring(a.id()) + L" sends messages faster than a game client does"),
              1);
    // The lines of the timed laps are a few, then summed up later.
    EXPECT_LE(log.count(L"New laptime"), static_cast<int>(ClientLogLimiter::kBurstMessages));

    // A second later the budget has refilled by its rate, and a lap a
    // second would be timed from here on.
    race.now += 1000.0;
    log.clear();
    flood.clear();
    for (int i = 0; i < 50; ++i) {
        flood.push_back(split(30000, 0, 9000 + i));
        flood.push_back(lap(61000, 9000 + i));
    }
    sendAll(a, flood);
    EXPECT_EQ(timing.laps.size(), timedPairs + static_cast<size_t>(allowance.perSecond) / 2);
    // Lap log lines held back during the first flood are summed up in a single line.
    EXPECT_EQ(log.count(L"log lines of this client were left out"), 1);
}

TEST_F(ClientLimits, AClientThatKeepsFloodingIsDisconnectedAndTheOtherStays) {
    std::vector<Bytes> flood;
    // Twice kExcessLimit chat messages are sent. sendAll stops writing once A's connection is
    // gone.
    for (int i = 0; i < 2 * static_cast<int>(MessageBudget::kExcessLimit); ++i) flood.push_back(chat(L"x"));
    sendAll(a, flood);
    EXPECT_FALSE(a.connection->isAlive());
    EXPECT_EQ(log.count(L"Connection " + std::to_wstring(a.id()) + L" keeps sending far more messages"), 1);
    EXPECT_TRUE(b.connection->isAlive());
    const auto chatAllowance = MessageBudget::allowance(MessageBudget::Kind::Chat);
    // B receives one chat line per message that fitted in the chat burst, and none from the
    // excess.
    EXPECT_EQ(RaceClients::messages(b, kChatMessage).size(), static_cast<size_t>(chatAllowance.burst));
}

TEST_F(ClientLimits, WrongAdministratorPasswordsMakeTheNextTriesWait) {
    // The password is set on the running server's configuration, which the "/admin" command then
    // checks.
    RaceServerTestAccess::config(race.srv.server()).settings.adminPassword = L"pitwall";
    // A thousand guesses over ten seconds, as fast as the chat lets them.
    for (int i = 0; i < 1000; ++i) {
        // 1000 guesses 10 ms apart cover ten seconds of race time. The log may therefore hold at
        // most 11 "not checked" lines, one for each second boundary plus the first.
        race.now += 10.0;
        race.sendTcp(a, chat(L"/admin guess" + std::to_wstring(i)));
    }
    EXPECT_FALSE(a.connection->isAdmin);
    EXPECT_LT(a.connection->adminLoginTries.failures, 50) << "guesses that were checked";
    const PasswordTries* addressTries =
        race.srv->process.passwordThrottle.find(a.connection->socket.getPeerAddress().address);
    ASSERT_NE(addressTries, nullptr);
    EXPECT_LT(addressTries->failures, 50);
    EXPECT_LE(log.count(L"administrator password not checked"), 11) << "once a second";
    EXPECT_EQ(log.count(L"guess"), 0) << "no guess reaches the log";

    // During the wait even the right password is answered as wrong ...
    RaceClients::messages(a, kChatMessage);  // the earlier replies, which the output thread may still be sending
    race.now += 500.0;  // room in the chat budget
    race.sendTcp(a, chat(L"/admin pitwall"));
    auto replies = RaceClients::messages(a, kChatMessage);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(chatText(replies[0]), L"Wrong password");
    EXPECT_FALSE(a.connection->isAdmin);
    // ... and once it has passed, the right password is taken.
    race.now += PasswordTries::kMaxWaitMs;
    race.sendTcp(a, chat(L"/admin pitwall"));
    replies = RaceClients::messages(a, kChatMessage);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(chatText(replies[0]), L"You are now server admin");
    EXPECT_TRUE(a.connection->isAdmin);
}

TEST_F(ClientLimits, AnotherConnectionFromTheSameAddressWaitsToo) {
    RaceServerTestAccess::config(race.srv.server()).settings.adminPassword = L"pitwall";
    // kFreeTriesPerAddress + 1 wrong tries alternate between B (even i) and A (odd i). Neither
    // connection reaches the limit on its own; only their shared address does.
    for (int i = 0; i <= PasswordThrottle::kFreeTriesPerAddress; ++i) {
        race.sendTcp(i % 2 ? a : b, chat(L"/admin wrong"));
    }
    RaceClients::messages(b, kChatMessage);  // the earlier replies, which the output thread may still be sending
    // No race time passes after the wrong tries, so B's correct password falls into the address's
    // wait.
    race.sendTcp(b, chat(L"/admin pitwall"));
    const auto replies = RaceClients::messages(b, kChatMessage);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(chatText(replies[0]), L"Wrong password");
    EXPECT_FALSE(b.connection->isAdmin);
}

TEST_F(ClientLimits, TheLapListOfAStoredSessionHoldsTheCarsTimedLapsInTheirOrder) {
    std::vector<tqRacing::Lap> laps;
    for (int i = 0; i < 6; ++i) {
        tqRacing::Lap lap;
        lap.carId = i % 2 ? b.car->carId : a.car->carId;
        lap.driverId = static_cast<uint8_t>(i % 3);
        // Lap 4 carries 2147483647, which the reply treats as a lap without a time.
        lap.lapTime = i == 4 ? 2147483647 : 90000 + i;
        lap.splits = {30000 + i, 31000 + i};
        lap.flags = static_cast<uint16_t>(i);
        laps.push_back(lap);
    }
    RaceServerTestAccess::weekend(race.srv.server()).weekendResults->storeSessionResult(tqRacing::SessionDef(), tqRacing::Leaderboard(), laps, {},
                                                         false);
    const uint8_t stored = 0;
    // The running session index is moved off 0 before the request names stored session 0.
    race.srv->process.sessionManager->sessionIndex = 3;
    // Message 85 asks for stored session 0 and car A, with an i32 zero after the car id.
    race.sendTcp(b, Writer().u8(85).u8(stored).u16(a.car->carId).i32(0).take());
    const auto seen = RaceClients::messages(b, 86);
    ASSERT_EQ(seen.size(), 1u);
    Reader r(seen[0]);
    EXPECT_EQ(r.u8(), 86);
    EXPECT_EQ(r.u8(), stored);
    EXPECT_EQ(r.u16(), a.car->carId);
    // A's laps are 0, 2 and 4, even i. Lap 4 is left out, so two remain, in the order they were
    // stored.
    ASSERT_EQ(r.u16(), 2) << "laps 0 and 2; lap 4 has no time";
    // Per lap: time (i32), split count (u8), each split (i32), car id (u16), driver id (u8), and
    // flags (u16).
    for (int i : {0, 2}) {
        EXPECT_EQ(r.i32(), 90000 + i);
        ASSERT_EQ(r.u8(), 2);
        EXPECT_EQ(r.i32(), 30000 + i);
        EXPECT_EQ(r.i32(), 31000 + i);
        EXPECT_EQ(r.u16(), a.car->carId);
        EXPECT_EQ(r.u8(), i % 3);
        EXPECT_EQ(r.u16(), i);
    }
    EXPECT_TRUE(r.ok());
    EXPECT_GT(r.remaining(), 0u) << "the car's leaderboard line follows";
    // Only the reply leaves out lap 4; the stored result keeps all six laps of both cars.
    EXPECT_EQ(race.srv->weekend.weekendResults->storedResults()[0].laps.size(), 6u)
        << "the stored result is left whole";
}

}  // namespace
