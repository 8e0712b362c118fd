// The TCP messages of admitted clients on an in-process server: what each
// does to timing and to the sender's car, what the other clients receive
// (bodies read byte by byte from the protocol's tables), and what is
// dropped with which line.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/weekend/session_part.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;
using gamewire::Reader;
using gamewire::Writer;

// Message ids, compared with the first byte of every body. Car system, tyre compound, location and
// stint reset come back under the id they were sent with; the other timing messages have a
// separate relay id.
constexpr uint8_t kPairEvent = 25, kPairEventRelay = 27;
constexpr uint8_t kSplit = 32, kLap = 33, kChatRequest = 42, kChatMessage = 43;
constexpr uint8_t kCarSystem = 46, kTyreCompound = 47, kLocation = 50;
constexpr uint8_t kSplitRelay = 58, kLapRelay = 59, kOutOfTrack = 61, kOutOfTrackRelay = 60;
constexpr uint8_t kPenaltyReport = 65, kPenaltyServed = 66, kDamage = 67, kDamageRelay = 68;
constexpr uint8_t kDirt = 69, kDirtRelay = 70, kStintReset = 79, kRating = 81, kPitstopServed = 84;
constexpr uint8_t kLapListRequest = 85, kLapList = 86, kControllerInfo = 91;
// Lap-flag bit marking a split or lap as sent after the session ended. The server ignores such a
// message instead of timing or relaying it.
constexpr uint16_t kSessionOver = 0x0400;

// Split request body: id, split time, split index, client time stamp, lap flags. The server turns
// the stamp into server time by adding the sender's offset, so with A's 500, stamp 71000 is logged
// as 71500.
Bytes split(int32_t time, uint8_t index, int32_t stamp, uint16_t flags = 0) {
    return Writer().u8(kSplit).i32(time).u8(index).i32(stamp).u16(flags).take();
}
// Lap request body: id, lap time, client stamp, fuel (40 unless given), lap flags, then a final
// zero byte.
Bytes lap(int32_t time, int32_t stamp, uint8_t fuel = 40, uint16_t flags = 0) {
    return Writer().u8(kLap).i32(time).i32(stamp).u8(fuel).u16(flags).u8(0).take();
}
// Chat request body: id, wide text, the sender's time. The broadcast carries that time back
// unchanged rather than converting it.
Bytes chat(const std::wstring& text, int32_t time) { return Writer().u8(kChatRequest).wide(text).i32(time).take(); }

// A decoded chat broadcast. The name is empty when the server itself speaks, as in controller
// reports.
struct Chat {
    std::wstring name, text;
    int32_t time;
    uint8_t type;
};
// Fails the current test if the id is wrong, a read ran past the end, or bytes are left over. The
// braced initializer evaluates the four reads left to right, which the field order depends on; a
// constructor call's arguments would not be sequenced.
Chat readChat(const Bytes& m) {
    Reader r(m);
    EXPECT_EQ(r.u8(), kChatMessage);
    Chat c{r.wide(), r.wide(), r.i32(), r.u8()};
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 0u);
    return c;
}

// Copies each wide character into a char, so non-ASCII text comes out altered. It is used only to
// label SCOPED_TRACE output, so that affects nothing but the trace text.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Sets both clock offsets to the same value. The expectations below read server time as client
// time plus offset, and a relay's stamp as server time minus the receiver's offset.
void setOffset(Connection& c, int32_t offset) {
    c.clock.legacyLatencyOffset = offset;
    c.clock.targetTimeOffset = offset;
}

// Two drivers A and B with different clocks, both associated.
class TcpMessagesTest : public ::testing::Test {
protected:
    // A is associated before B, and the offsets differ so a stamp can show whose clock it is in. A
    // at 500 and B at 200 turn A's 5000 into 5300 for B.
    void SetUp() override {
        race.associate(a);
        race.associate(b);
        setOffset(*a.connection, 500);
        setOffset(*b.connection, 200);
        // Cleared so that lines from association do not count toward any test's expectations.
        log.clear();
    }
    // B's view of the server's now.
    int32_t nowForB() const { return static_cast<int32_t>(race.now) - 200; }

    // Members are built in declaration order. The log is created first so it sees everything, and
    // race exists before a and b are added to it.
    LogCapture log;
    RaceClients race;
    RaceClient& a = race.addDriver(L"Alice", L"Ascari");
    RaceClient& b = race.addDriver(L"Bob", L"Brabham");
};

// Timing round trip: two splits, then a lap, then a split of the next lap. Each is checked in
// timing state, in B's relay and in the log.
TEST_F(TcpMessagesTest, SplitsAndLapsGoToTimingAndToTheOtherClient) {
    race.sendTcp(a, split(30000, 0, 40000));
    race.sendTcp(a, split(31000, 1, 71000, 0x0004));

    auto seen = RaceClients::messages(b, kSplitRelay);
    ASSERT_EQ(seen.size(), 2u);
    // Split relay layout: id, car id (u16), split count (u8), every split of the lap so far (i32
    // each), stamp in the receiver's clock, flags.
    Reader second(seen[1]);
    second.u8();
    EXPECT_EQ(second.u16(), a.car->carId);
    ASSERT_EQ(second.u8(), 2) << "the car's splits of this lap so far";
    EXPECT_EQ(second.i32(), 30000);
    EXPECT_EQ(second.i32(), 31000);
    // The relay's stamp is the server's now in B's clock, not the sender's split stamp converted.
    EXPECT_EQ(second.i32(), nowForB());
    EXPECT_EQ(second.u16(), 0x0004);
    EXPECT_EQ(second.remaining(), 0u);
    EXPECT_TRUE(RaceClients::messages(a, kSplitRelay, 0ms).empty()) << "not back to the sender";
    // 71000 plus A's offset 500 gives 71500. Flag value 4 is printed as IsOutLap.
    EXPECT_EQ(log.count(L"New Split: 71500 for carId " + std::to_wstring(a.car->carId) +
                        L" with lapstates: IsOutLap (raw 4)"),
              1)
        << "the time stamp in server time";

    race.sendTcp(a, lap(95000, 102000, 37, 0x0005));
    seen = RaceClients::messages(b, kLapRelay);
    ASSERT_EQ(seen.size(), 1u);
    // Lap relay layout: id, car id, lap time, fuel, stamp in the receiver's clock, flags.
    Reader relay(seen[0]);
    relay.u8();
    EXPECT_EQ(relay.u16(), a.car->carId);
    EXPECT_EQ(relay.i32(), 95000);
    EXPECT_EQ(relay.u8(), 37);
    EXPECT_EQ(relay.i32(), nowForB());
    EXPECT_EQ(relay.u16(), 0x0005);
    EXPECT_EQ(relay.remaining(), 0u);
    EXPECT_TRUE(RaceClients::messages(a, kLapRelay, 0ms).empty());

    // The finished lap takes the car's collected splits with it. Its stamp is 102000 plus 500, in
    // server time.
    const auto& laps = race.srv->process.officialTiming->laps;
    ASSERT_EQ(laps.size(), 1u);
    EXPECT_EQ(laps[0].carId, a.car->carId);
    EXPECT_EQ(laps[0].lapTime, 95000);
    EXPECT_EQ(laps[0].splits, (std::vector<int32_t>{30000, 31000}));
    EXPECT_EQ(laps[0].timestampMS, 102500.0);
    // Closing a lap empties the car's split list and clears its flags, which the split sent next
    // relies on.
    EXPECT_TRUE(a.car->currentLapSplits.empty());
    EXPECT_EQ(a.car->currentLapFlags, 0);
    // Two splits and one lap have been sent so far, and each logs this line once.
    EXPECT_EQ(log.count(L"hit empty leaderboard"), 3) << "no leaderboard was built in this test";

    race.sendTcp(a, split(29000, 0, 130000));
    seen = RaceClients::messages(b, kSplitRelay);
    ASSERT_EQ(seen.size(), 1u);
    // Byte 3 is the split count, after the id byte and the two-byte car id.
    EXPECT_EQ(seen[0][3], 1) << "a new lap starts a new split list";
}

// Neither message opens or records a lap, and B gets no relay. Each is dropped with its own line.
TEST_F(TcpMessagesTest, SplitsAndLapsFlaggedAfterTheSessionAreIgnored) {
    race.sendTcp(a, split(30000, 0, 40000, kSessionOver));
    race.sendTcp(a, lap(95000, 102000, 37, kSessionOver | 0x1));
    EXPECT_TRUE(RaceClients::messages(b, kSplitRelay).empty());
    EXPECT_TRUE(RaceClients::messages(b, kLapRelay, 0ms).empty());
    EXPECT_TRUE(race.srv->process.officialTiming->openLaps.empty());
    EXPECT_TRUE(race.srv->process.officialTiming->laps.empty());
    EXPECT_EQ(log.count(L"Received split with isSessionOver flag; will ignore it"), 1);
    EXPECT_EQ(log.count(L"Received lap with isSessionOver flag; will ignore it"), 1);
}

TEST_F(TcpMessagesTest, TheFirstSplitBeforeTheFormationLapEndsIsDroppedOnce) {
    // Arms the first-split marker so that the car's next first split is dropped with the
    // formation-lap line.
    a.car->resetFirstSplitMarker(false);
    race.sendTcp(a, split(30000, 0, 40000));
    EXPECT_TRUE(RaceClients::messages(b, kSplitRelay).empty());
    EXPECT_TRUE(race.srv->process.officialTiming->openLaps.empty());
    EXPECT_EQ(log.count(L"Car " + std::to_wstring(a.car->carId) +
                        L" did not finish the formation lap, won't count his first split."),
              1);
    // The identical split is now counted, so the drop happened only once.
    race.sendTcp(a, split(30000, 0, 40000));
    EXPECT_EQ(RaceClients::messages(b, kSplitRelay).size(), 1u);
    EXPECT_EQ(race.srv->process.officialTiming->openLaps.size(), 1u);
}

// With 255 splits already held, one more would not fit the u8 count. The relay carries 255 entries
// and says 255, so its length is 1 + 2 + 1 + 1020 + 4 + 2 = 1030.
TEST_F(TcpMessagesTest, TheSplitListOfALapStopsAt255SoTheRelayCountMatchesItsEntries) {
    a.car->currentLapSplits.assign(255, 1000);
    race.sendTcp(a, split(777, 0, 40000));
    const auto seen = RaceClients::messages(b, kSplitRelay);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size(), 1u + 2 + 1 + 255 * 4 + 4 + 2);
    EXPECT_EQ(seen[0][3], 255);
    EXPECT_EQ(race.srv->process.officialTiming->openLaps.size(), 1u) << "the split is still timed";
}

// Kind 1 is not relayed. The first kind-0 report of a lap is relayed and sets flag bit 0x0001 on
// the car; a second in the same lap is not.
TEST_F(TcpMessagesTest, LeavingTheTrackIsRelayedOncePerLap) {
    race.sendTcp(a, Writer().u8(kOutOfTrack).u8(1).i32(5000).take());
    EXPECT_TRUE(RaceClients::messages(b, kOutOfTrackRelay).empty()) << "only kind 0 counts";
    race.sendTcp(a, Writer().u8(kOutOfTrack).u8(0).i32(5000).take());
    race.sendTcp(a, Writer().u8(kOutOfTrack).u8(0).i32(6000).take());
    const auto seen = RaceClients::messages(b, kOutOfTrackRelay);
    ASSERT_EQ(seen.size(), 1u);
    // Unlike the timing stamps, this stamp is the sender's time moved into B's clock: 5000 + 500
    // (A) - 200 (B) = 5300.
    EXPECT_EQ(seen[0], Writer().u8(kOutOfTrackRelay).u16(a.car->carId).u16(0x0001).i32(5000 + 500 - 200).take());
    EXPECT_EQ(a.car->currentLapFlags, 0x0001);
}

// With several recipients of different clocks: each gets the same relay but
// for its time stamp, which is in its own clock (the relay's body is written
// once and the stamp put in for each).
TEST_F(TcpMessagesTest, EveryOtherClientGetsTheTimingRelaysInItsOwnClock) {
    // A third client with a negative offset, so its stamps run ahead of server time. With now at N
    // it sees N + 700.
    RaceClient& c = race.addDriver(L"Cleo", L"Caracciola");
    race.associate(c);
    setOffset(*c.connection, -700);
    // Special rules for A's car are registered first, as the stint-reset test also does before
    // sending a reset.
    race.srv->process.officialTiming->addSpecialRules(tqRacing::EventRules(), a.car->carId, 1);
    const auto carId = static_cast<uint16_t>(a.car->carId);
    // Captured once. The expected stamps assume the server's now stays the same while all cases
    // run.
    const auto now = static_cast<int32_t>(race.now);
    const struct Case {
        const char* what;
        Bytes sent;
        uint8_t relayId;
        // The relay as the client with the given offset must see it.
        std::function<Bytes(int32_t offset)> expected;
    } cases[] = {
        {"split", split(30000, 0, 40000, 0x0004), kSplitRelay,
         [&](int32_t offset) {
             return Writer().u8(kSplitRelay).u16(carId).u8(1).i32(30000).i32(now - offset).u16(0x0004).take();
         }},
        {"second split", split(31000, 1, 71000), kSplitRelay,
         [&](int32_t offset) {
             return Writer().u8(kSplitRelay).u16(carId).u8(2).i32(30000).i32(31000).i32(now - offset).u16(0).take();
         }},
        {"leaving the track", Writer().u8(kOutOfTrack).u8(0).i32(5000).take(), kOutOfTrackRelay,
         [&](int32_t offset) {
             return Writer().u8(kOutOfTrackRelay).u16(carId).u16(0x0001).i32(5000 + 500 - offset).take();
         }},
        {"lap", lap(95000, 102000, 37, 0x0005), kLapRelay,
         [&](int32_t offset) {
             return Writer().u8(kLapRelay).u16(carId).i32(95000).u8(37).i32(now - offset).u16(0x0005).take();
         }},
        {"stint reset", Writer().u8(kStintReset).u8(1).f64(4000.0).take(), kStintReset,
         [&](int32_t offset) {
             // A stint reset with its time: 4000 in A's clock plus 500 is 4500 in server time,
             // which B (200) sees as 4300 and C (-700) as 5200.
             return Writer().u8(kStintReset).u16(carId).u8(1).f64(4000.0 + 500 - offset).take();
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        race.sendTcp(a, k.sent);
        // Each case is checked for both other clients, with the offset each was given.
        for (const auto& [client, offset] : {std::pair<RaceClient*, int32_t>{&b, 200}, {&c, -700}}) {
            const auto seen = RaceClients::messages(*client, k.relayId);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0], k.expected(offset)) << "offset " << offset;
        }
        EXPECT_TRUE(RaceClients::messages(a, k.relayId, 0ms).empty()) << "not back to the sender";
    }
}

// Unlike the timing relays, a pair event also returns to the sender. Its i32 is moved into each
// receiver's clock: 3000 stays 3000 for A and becomes 3300 for B.
TEST_F(TcpMessagesTest, APairEventReachesEveryClientInItsOwnClock) {
    struct Case {
        uint8_t tenths;
        uint8_t relayed;
    } cases[] = {{0x80, 255}, {0xFF, 255}, {0, 0}, {5, 50}, {25, 250}, {26, 254}, {0x7F, 254}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.tenths));
        race.sendTcp(a, Writer().u8(kPairEvent).u16(7).u16(9).i32(3000).u8(c.tenths).take());
        const auto forA = RaceClients::messages(a, kPairEventRelay);
        const auto forB = RaceClients::messages(b, kPairEventRelay, 0ms);
        ASSERT_EQ(forA.size(), 1u) << "the sender too";
        ASSERT_EQ(forB.size(), 1u);
        EXPECT_EQ(forA[0], Writer().u8(kPairEventRelay).u16(7).u16(9).i32(3000).u8(c.relayed).take());
        EXPECT_EQ(forB[0], Writer().u8(kPairEventRelay).u16(7).u16(9).i32(3300).u8(c.relayed).take());
    }
}

TEST_F(TcpMessagesTest, CarStateOfTheSendersOwnCarIsKeptAndRelayed) {
    const uint16_t car = a.car->carId;
    // The first u32 is the low word and the second the high word, combined into 0x0123456789ABCDEF
    // on the car.
    race.sendTcp(a, Writer().u8(kCarSystem).u16(car).u32(0x89ABCDEF).u32(0x01234567).take());
    race.sendTcp(a, Writer().u8(kTyreCompound).u16(car).u8(2).take());
    race.sendTcp(a, Writer().u8(kLocation).u16(car).u8(1).take());
    EXPECT_EQ(a.car->carSystem, 0x0123456789ABCDEFull);
    EXPECT_EQ(a.car->tyreCompound, 2);
    EXPECT_EQ(a.car->location, 1);
    const auto system = RaceClients::messages(b, kCarSystem);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0], Writer().u8(kCarSystem).u16(car).u32(0x89ABCDEF).u32(0x01234567).take());
    EXPECT_EQ(RaceClients::messages(b, kTyreCompound, 0ms),
              std::vector<Bytes>{Writer().u8(kTyreCompound).u16(car).u8(2).take()});
    EXPECT_EQ(RaceClients::messages(b, kLocation, 0ms),
              std::vector<Bytes>{Writer().u8(kLocation).u16(car).u8(1).take()});
    for (const uint8_t id : {kCarSystem, kTyreCompound, kLocation})
        EXPECT_TRUE(RaceClients::messages(a, id, 0ms).empty());
    // The client count excludes the sender. The number in parentheses is only the low word,
    // 0x89ABCDEF, printed in decimal.
    EXPECT_EQ(log.count(L"Updated 1 clients with new carSystem for car " + std::to_wstring(car) + L" (2309737967l)"), 1);
    EXPECT_EQ(log.count(L"Updated 1 clients with new tyreCompound for car " + std::to_wstring(car)), 1);
}

// Each state message here carries B's car id but comes from A's connection. The server logs it and
// changes nothing.
TEST_F(TcpMessagesTest, CarStateNamingAnotherCarIsLoggedAndGoesNowhere) {
    const uint16_t other = b.car->carId;
    const std::wstring ids = L"senderId " + std::to_wstring(other) + L", carId " + std::to_wstring(a.car->carId);
    race.sendTcp(a, Writer().u8(kCarSystem).u16(other).u32(0x20).u32(0).take());
    race.sendTcp(a, Writer().u8(kTyreCompound).u16(other).u8(3).take());
    race.sendTcp(a, Writer().u8(kLocation).u16(other).u8(2).take());
    race.sendTcp(a, Writer().u8(kPitstopServed).u16(other).take());
    EXPECT_EQ(log.count(L"Received BVP_CAR_SYSTEM_UPDATE for wrong car - " + ids), 1);
    EXPECT_EQ(log.count(L"Received BVP_TYRE_COMPOUND_UPDATE for wrong car - " + ids), 1);
    EXPECT_EQ(log.count(L"Received BVP_CAR_LOCATION_UPDATE for wrong car - " + ids), 1);
    EXPECT_EQ(log.count(L"Received BVP_MANDATORY_PITSTOP_SERVED for carId " + std::to_wstring(other) +
                        L", but connection is " + std::to_wstring(a.car->carId)),
              1);
    // B's car keeps its initial values, and nothing is relayed to B.
    EXPECT_EQ(b.car->carSystem, 0u);
    EXPECT_EQ(b.car->tyreCompound, 0);
    for (const uint8_t id : {kCarSystem, kTyreCompound, kLocation})
        EXPECT_TRUE(RaceClients::messages(b, id, id == kCarSystem ? 100ms : 0ms).empty());
}

TEST_F(TcpMessagesTest, DamageGoesOverUdpAndDirtOverTcpToTheOtherClients) {
    // Five zone bytes are stored on the car as floats with their raw byte values, not scaled.
    race.sendTcp(a, Writer().u8(kDamage).u8(0).u8(10).u8(200).u8(255).u8(1).take());
    EXPECT_EQ(a.car->damageZones, (std::array<float, 5>{0, 10, 200, 255, 1}));
    auto seen = RaceClients::messages(b, kDamageRelay);
    ASSERT_EQ(seen.size(), 1u);
    // The relay puts the car id after the id byte and then repeats the five zone bytes.
    EXPECT_EQ(seen[0], Writer().u8(kDamageRelay).u16(a.car->carId).u8(0).u8(10).u8(200).u8(255).u8(1).take());
    EXPECT_EQ(log.count(L"Updated 1 clients with new damage zones for car " + std::to_wstring(a.car->carId)), 1);
    EXPECT_TRUE(RaceClients::messages(a, kDamageRelay, 0ms).empty());

    race.sendTcp(a, Writer().u8(kDirt).u8(255).u8(0).u8(128).u8(200).u8(1).take());
    // Pickup 255 and dirt 128 are scaled by 1/255 on the car, giving 1.0 and about 0.502.
    EXPECT_DOUBLE_EQ(a.car->dirtStatus.pickup, 1.0);
    EXPECT_NEAR(a.car->dirtStatus.dirt, 128.0 / 255.0, 1e-6);
    seen = RaceClients::messages(b, kDirtRelay);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], Writer().u8(kDirtRelay).u16(a.car->carId).u8(255).u8(0).u8(128).u8(200).u8(1).take())
        << "every byte comes back as it was sent";
}

// Body: id, reason, flag, f64 time, i32 weight. The time is stored in server time, 2000 + 500.
TEST_F(TcpMessagesTest, PenaltiesAndPitStopsReachOfficialTiming) {
    // A drive-through reported by the client, its reason 0 with automatic disqualification on.
    race.sendTcp(a, Writer().u8(kPenaltyReport).u8(0).u8(1).f64(2000.0).i32(3).take());
    const auto& sheets = race.srv->process.officialTiming->penaltySheets;
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].carId, a.car->carId);
    EXPECT_EQ(sheets[0].currentPenalty.penaltyType, PenaltyType::DriveThrough);
    EXPECT_EQ(sheets[0].currentPenalty.assignedAtTimeMS, 2500.0) << "in server time";
    EXPECT_EQ(sheets[0].currentPenalty.weight, 3);

    // Serving clears the current penalty and moves it into the history. Its clean time is 9000 +
    // 500.
    race.sendTcp(a, Writer().u8(kPenaltyServed).f64(9000.0).take());
    EXPECT_EQ(sheets[0].currentPenalty.penaltyType, PenaltyType::None);
    ASSERT_EQ(sheets[0].history.size(), 1u);
    EXPECT_EQ(sheets[0].history[0].cleanedAtTimeMS, 9500.0);

    // The served pit stop counts down the pitCount of the car's special rules, here from 2 to 1.
    race.srv->process.officialTiming->addSpecialRules(tqRacing::EventRules(), a.car->carId, 1);
    race.srv->process.officialTiming->specialRules.back().pitCount = 2;
    race.sendTcp(a, Writer().u8(kPitstopServed).u16(a.car->carId).take());
    EXPECT_EQ(race.srv->process.officialTiming->specialRules.back().pitCount, 1);
    EXPECT_EQ(log.count(L"Served Mandatory Pitstop: " + std::to_wstring(a.car->carId)), 1);
}

TEST_F(TcpMessagesTest, AStintResetIsRelayedWithOrWithoutItsTime) {
    race.srv->process.officialTiming->addSpecialRules(tqRacing::EventRules(), a.car->carId, 1);
    // Kind 1 with a time starts a stint at 4000 + 500 = 4500 in server time. B is sent 4300, its
    // own clock.
    race.sendTcp(a, Writer().u8(kStintReset).u8(1).f64(4000.0).take());
    auto seen = RaceClients::messages(b, kStintReset);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], Writer().u8(kStintReset).u16(a.car->carId).u8(1).f64(4300.0).take());
    tqRacing::DriverStint stint(0, 0);
    ASSERT_TRUE(race.srv->process.officialTiming->getDriverStint(a.car->carId, stint));
    EXPECT_TRUE(stint.startingTime.isSet);
    EXPECT_EQ(stint.startingTime.value, 4500.0);

    // Kind 0 ends the stint without relaying a time. Its total is 10000 + 500 - 4500 = 6000.
    race.sendTcp(a, Writer().u8(kStintReset).u8(0).f64(10000.0).take());
    seen = RaceClients::messages(b, kStintReset);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], Writer().u8(kStintReset).u16(a.car->carId).u8(0).take());
    ASSERT_TRUE(race.srv->process.officialTiming->getDriverStint(a.car->carId, stint));
    EXPECT_EQ(stint.totalTime, 6000.0);
    EXPECT_TRUE(RaceClients::messages(a, kStintReset, 0ms).empty());
    EXPECT_EQ(log.count(L"Receives driver stint reset for car " + std::to_wstring(a.car->carId)), 2);
}

TEST_F(TcpMessagesTest, ARatingUpdateMarksTheRatingsChanged) {
    // Cleared through the test access so the assertion proves that this message set the flag.
    RaceServerTestAccess::session(race.srv.server()).carRatingsChanged = false;
    // Body: new rating (u16) and a second u16, which the log prints in parentheses after the old
    // and new ratings.
    race.sendTcp(a, Writer().u8(kRating).u16(1620).u16(4).take());
    EXPECT_EQ(a.car->rating, 1620);
    EXPECT_TRUE(race.srv->session.carRatingsChanged);
    EXPECT_EQ(log.count(L"Car " + std::to_wstring(a.car->carId) + L" elo update 1500 => 1620 (4)"), 1);
}

// Chat reaches the sender too. The name is first and last name upper-cased, and the type is 0.
TEST_F(TcpMessagesTest, ChatReachesEveryClientWithTheUpperCasedNameAndTheSendersTime) {
    race.sendTcp(a, chat(L"hello 100 km/h", 123456));
    for (RaceClient* client : {&a, &b}) {
        const auto seen = RaceClients::messages(*client, kChatMessage);
        ASSERT_EQ(seen.size(), 1u);
        const Chat c = readChat(seen[0]);
        EXPECT_EQ(c.name, L"ALICE ASCARI");
        EXPECT_EQ(c.text, L"hello 100 km/h");
        EXPECT_EQ(c.time, 123456) << "the time as the sender wrote it";
        EXPECT_EQ(c.type, 0);
    }
    EXPECT_EQ(log.count(L"CHAT ALICE ASCARI: hello 100 km/h"), 1);
}

// Text with a percent sign is neither broadcast to anyone nor logged.
TEST_F(TcpMessagesTest, ChatHoldingAPercentSignIsDroppedWithoutALine) {
    race.sendTcp(a, chat(L"100% sure %s%n", 1));
    EXPECT_TRUE(RaceClients::messages(a, kChatMessage).empty());
    EXPECT_TRUE(RaceClients::messages(b, kChatMessage, 0ms).empty());
    EXPECT_EQ(log.count(L"CHAT"), 0);
}

// Masking is traced case by case. The command word matches in any letter case, may follow the
// slash after white space, and may run straight into the password. Anything after it that is not
// white space is replaced by ***, and text without the leading slash is logged as written.
TEST_F(TcpMessagesTest, AnAdministratorLoginNeverShowsItsPasswordInTheLog) {
    const struct {
        const wchar_t* text;
        const wchar_t* logged;
    } cases[] = {
        {L"/admin hunter2", L"CHAT ALICE ASCARI: /admin ***"},
        {L"/ADMIN hunter2 more", L"CHAT ALICE ASCARI: /admin ***"},
        {L"/ admin hunter2", L"CHAT ALICE ASCARI: /admin ***"},
        {L"/admin", L"CHAT ALICE ASCARI: /admin"},
        // Whatever white space follows the word, or none: a tab, the
        // ideographic space of East Asian input, a no-break space.
        {L"/admin\thunter2", L"CHAT ALICE ASCARI: /admin ***"},
        {L"/admin\u3000hunter2", L"CHAT ALICE ASCARI: /admin ***"},
        {L"/admin\u00a0hunter2", L"CHAT ALICE ASCARI: /admin ***"},
        {L"/adminhunter2", L"CHAT ALICE ASCARI: /admin ***"},
        {L"/\u3000admin\u2003hunter2", L"CHAT ALICE ASCARI: /admin ***"},
        {L"/admin\t\u3000 ", L"CHAT ALICE ASCARI: /admin"},
        {L"/administrator x", L"CHAT ALICE ASCARI: /admin ***"},
        {L"admin x", L"CHAT ALICE ASCARI: admin x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        // Cleared per case so each case's counts cover only its own message.
        log.clear();
        race.sendTcp(a, chat(c.text, 1));
        ASSERT_EQ(log.count(L"CHAT"), 1);
        EXPECT_EQ(log.count(c.logged), 1);
        // The password must not reach the log in any form.
        EXPECT_EQ(log.count(L"hunter2"), 0);
    }
}

// A spectator's chat is broadcast. A lap from it fails the car lookup (index 65535, logged as car
// -1) and is not timed.
TEST_F(TcpMessagesTest, ASpectatorMayChatButItsOtherMessagesAreDropped) {
    RaceClient& spectator = race.addSpectator(L"Sam", L"Surtees");
    race.associate(spectator);
    log.clear();
    race.sendTcp(spectator, chat(L"hi", 5));
    EXPECT_EQ(RaceClients::messages(a, kChatMessage).size(), 1u);
    race.sendTcp(spectator, lap(90000, 1000));
    EXPECT_EQ(log.count(L"getConnectedCarByCarIndex (65535) returned nullptr"), 1);
    EXPECT_EQ(log.count(L"Received TCP message 33 for non-car -1"), 1);
    EXPECT_TRUE(race.srv->process.officialTiming->laps.empty());
}

TEST_F(TcpMessagesTest, OnlyTheDrivingConnectionOfACarIsHeard) {
    // A second connection on A's car that does not drive it.
    RaceClient& codriver = race.addSpectator(L"Carl", L"Codriver");
    // The car id is set before association, so this connection belongs to A's car without driving
    // it.
    codriver.connection->carId = a.car->carId;
    race.associate(codriver);
    log.clear();
    race.sendTcp(codriver, split(30000, 0, 40000));
    race.sendTcp(codriver, Writer().u8(kCarSystem).u16(a.car->carId).u32(1).u32(0).take());
    EXPECT_EQ(log.count(L"Received TCP message 32 for car " + std::to_wstring(a.car->carId) +
                        L" by a non-driving connection"),
              1);
    // Counted by prefix, since the line after "for car" is not checked for this id.
    EXPECT_EQ(log.count(L"Received TCP message 46 for car"), 1);
    EXPECT_TRUE(race.srv->process.officialTiming->openLaps.empty());
    EXPECT_EQ(a.car->carSystem, 0u);
    EXPECT_TRUE(RaceClients::messages(b, kSplitRelay).empty());
}

TEST_F(TcpMessagesTest, UnmappedIdsAndUnreadBytesAreLogged) {
    // A body holding only an unknown id logs exactly one error and is still counted per id in the
    // stats.
    race.sendTcp(a, Bytes{200});
    std::vector<std::wstring> errors;
    for (const auto& line : log.lines())
        if (line.error) errors.push_back(line.text);
    EXPECT_EQ(errors, std::vector<std::wstring>{L"TCP Packet id 200 not mapped"});
    EXPECT_EQ(RaceServerTestAccess::stats(race.srv.server()).tcpMessageCounts[200], 1);

    log.clear();
    // The handler reads id, car id and compound, 4 bytes of 6. The leftover bytes are logged, and
    // the update is still applied.
    Bytes longer = Writer().u8(kTyreCompound).u16(a.car->carId).u8(1).u8(99).u8(99).take();
    race.sendTcp(a, longer);
    EXPECT_EQ(log.count(L"Didn't read TCP paket 47 to the end (4/6)"), 1);
    EXPECT_EQ(a.car->tyreCompound, 1) << "the message still counts";

    log.clear();
    // The car id read runs out of bytes, and the value it yields does not match A's car. The
    // message then takes the wrong-car path, and the connection stays open.
    race.sendTcp(a, Bytes{kTyreCompound, 1});
    EXPECT_GE(log.count(L"read out of range"), 1) << "a short body reads zeros past its end";
    EXPECT_EQ(log.count(L"Received BVP_TYRE_COMPOUND_UPDATE for wrong car"), 1);
    EXPECT_FALSE(a.connection->state() == ConnectionState::Dead) << "no message ends the connection";
}

TEST_F(TcpMessagesTest, TheLapListHoldsTheCarsTimedLapsOfTheSession) {
    race.sendTcp(a, split(30000, 0, 40000));
    race.sendTcp(a, lap(95000, 102000));
    race.sendTcp(b, split(31000, 0, 40000));
    race.sendTcp(b, lap(97000, 102000));
    // A copy of A's lap with the largest int32 as its time, to show such a lap is left out of the
    // list.
    race.srv->process.officialTiming->laps.push_back(race.srv->process.officialTiming->laps[0]);
    race.srv->process.officialTiming->laps.change(race.srv->process.officialTiming->laps.size() - 1).lapTime = 2147483647;  // a lap without a time is left out

    const uint8_t current = static_cast<uint8_t>(race.srv->process.sessionManager->sessionIndex);
    // Request body: session index, car id, i32 zero. Only the asker, B here, gets the reply.
    race.sendTcp(b, Writer().u8(kLapListRequest).u8(current).u16(a.car->carId).i32(0).take());
    const auto seen = RaceClients::messages(b, kLapList);
    ASSERT_EQ(seen.size(), 1u);
    // Reply layout: id, session index, car id, lap count (u16), then per lap its time, split count
    // and splits, followed by a car id.
    Reader r(seen[0]);
    r.u8();
    EXPECT_EQ(r.u8(), current);
    EXPECT_EQ(r.u16(), a.car->carId);
    ASSERT_EQ(r.u16(), 1) << "one timed lap of car A";
    EXPECT_EQ(r.i32(), 95000);
    ASSERT_EQ(r.u8(), 1);
    EXPECT_EQ(r.i32(), 30000);
    EXPECT_EQ(r.u16(), a.car->carId);
    EXPECT_TRUE(RaceClients::messages(a, kLapList, 0ms).empty()) << "only the asker gets it";

    // An index past the current session gets no reply at all.
    race.sendTcp(b, Writer().u8(kLapListRequest).u8(current + 1).u16(a.car->carId).i32(0).take());
    EXPECT_TRUE(RaceClients::messages(b, kLapList).empty()) << "no stored result with that index";
}

TEST_F(TcpMessagesTest, ControllerReportsGoToTheAdministratorsOnly) {
    // B is made an administrator, so only B should receive the reports.
    b.connection->isAdmin = true;
    // Report body: a number printed after "carId", device name, assists, scope and gamepad bytes,
    // steering, two camera names, wear, setup, fuel.
    const auto report = [](uint8_t assists, uint8_t scope, uint8_t gamepad, float steering) {
        return Writer()
            .u8(kControllerInfo)
            .i32(1001)
            .wide(L"Wheel X")
            .u8(assists)
            .u8(scope)
            .u8(gamepad)
            .f32(steering)
            .wide(L"cockpit")
            .wide(L"chase")
            .f32(0.5f)
            .i32(3)
            .f32(40.0f)
            .take();
    };
    const struct {
        Bytes message;
        std::wstring text;
    } cases[] = {
        {report(1, 1, 1, 0.5f), L"Ctrl Info carId1001 (Ascari): Wheel X, gpe, as, sc 0.500000"},
        {report(1, 0, 0, 0.0f), L"Ctrl Info carId1001 (Ascari): Wheel X, as, no scp"},
        {report(0, 1, 0, 0.0f), L"Ctrl Info carId1001 (Ascari): Wheel X, running defaults"},
        {report(0, 0, 0, 2.0f), L"Ctrl Info carId1001 (Ascari): Wheel X, sc 2.000000, no scp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.text));
        log.clear();
        race.sendTcp(a, c.message);
        const auto seen = RaceClients::messages(b, kChatMessage);
        ASSERT_EQ(seen.size(), 1u);
        // The report arrives as a chat line with an empty name, stamped with the server's now in
        // B's clock.
        const Chat line = readChat(seen[0]);
        EXPECT_EQ(line.name, L"");
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.time, nowForB());
        // The log line appends cameras, wear, fuel and setup to the text that B receives.
        EXPECT_EQ(log.count(c.text + L" with cam cockpit-chase and wear 0.500000, fuel 40.000000, setup 3"), 1);
        EXPECT_TRUE(RaceClients::messages(a, kChatMessage, 0ms).empty());
    }
}

TEST(DisplayName, ShortensStepByStepAndUpperCases) {
    // Builds a driver from the three names and returns the server's display name for the given
    // maximum length.
    const auto name = [](std::wstring first, std::wstring second, std::wstring last, size_t max) {
        tqRacing::DriverInfo d;
        d.firstName = std::move(first);
        d.secondName = std::move(second);
        d.lastName = std::move(last);
        return RaceServer::getDriverDisplayName(d, max);
    };
    const std::wstring twelve = L"Maximiliaanz";  // 12
    const std::wstring thirty(30, L'k');
    const std::wstring forty(40, L'w');
    // Steps traced with a maximum of 35. The full name is used when it fits; "ADA KING LOVELACE"
    // is 17 characters.
    EXPECT_EQ(name(L"Ada", L"", L"Lovelace", 35), L"ADA LOVELACE");
    EXPECT_EQ(name(L"Ada", L"King", L"Lovelace", 35), L"ADA KING LOVELACE");
    // With a 30-character second name the full form is 43 characters, so the second name is
    // dropped first.
    EXPECT_EQ(name(L"Ada", std::wstring(30, L'x'), L"Lovelace", 35), L"ADA LOVELACE") << "the second name goes first";
    // A 12-character first name plus a 30-character last name is 43 characters. The first name
    // shrinks to its initial, giving 3 + 30 = 33 characters.
    EXPECT_EQ(name(twelve, L"", thirty, 35), L"M. " + std::wstring(30, L'K'));
    // Even "M. " plus 40 characters is too long, and so is the last name alone. It keeps 32
    // characters and gains "...", exactly 35.
    EXPECT_EQ(name(twelve, L"", forty, 35), std::wstring(32, L'W') + L"...");
    EXPECT_EQ(name(L"", L"", forty, 35), std::wstring(32, L'W') + L"...");
    EXPECT_EQ(name(twelve, L"", L"", 5), L"M. ") << "the initial form comes before the last name alone";
    EXPECT_EQ(name(L"jos\u00e9", L"", L"\u00e9mile", 35), L"JOS\u00e9 \u00e9MILE") << "only a to z change case";
    // With a maximum of 2 the 30-character last name comes back at full length.
    EXPECT_EQ(name(twelve, L"", thirty, 2).size(), 30u) << "with 2 or less nothing is cut";
}

}  // namespace
