// ConnectedCar: the 58-byte car state of a car update, built here from the
// byte table, the sender and outdated rules, the sequence statistics and
// the tests other parts of the server apply to a car.
#include "server/clients/connected_car.h"

#include <gtest/gtest.h>

#include <string>

#include "core/udp_packet.h"
#include "server/wire/wire_time.h"
#include "tests/support/game_wire.h"
#include "tests/support/log_capture.h"

namespace {

constexpr uint16_t kCarId = 1001;

// Car id 1001, driving connection 4, pit slot 2, grid position 3, entry index -1, rating 1500,
// ballast 10 and restrictor 0.05; the test below checks that each arrives in its field.
ConnectedCar makeCar() {
    tqRacing::CarInfo info;
    info.raceNumber = 17;
    return ConnectedCar(info, kCarId, 4, 2, 3, -1, false, 1500, 10, 0.05f);
}

// A car state with a distinct value in every field, in wire order.
gamewire::Bytes carState() {
    // The fields add up to 36 + 4 + 2 + 2 + 3 + 4 + 4 + 1 + 2 = 58 bytes, the size ConnectedCar
    // reads.
    gamewire::Writer w;
    w.f32(1.5f).f32(2.5f).f32(3.5f);      // vector1
    w.f32(-1.0f).f32(-2.0f).f32(-3.0f);   // vector2
    w.f32(30.0f).f32(40.0f).f32(0.0f);    // vector3: 50 m/s
    w.u8(11).u8(12).u8(13).u8(14);        // stateBytes1
    w.u8(21).u8(22);                      // stateByteB, stateByteC
    w.u16(0xBEEF);                        // stateWord
    w.u8(31).u8(32).u8(33);               // stateByteA, stateByteD, stateByteE
    w.f32(0.625f);                        // splinePosition
    w.u8(41).u8(42).u8(43).u8(44);        // stateBytes2
    w.u8(51);                             // stateByteF
    w.i16(-1234);                         // delta
    return w.take();
}

UDPPacket packetOf(const gamewire::Bytes& bytes) {
    UDPPacket packet;
    packet.bytes = bytes;
    return packet;
}

class ConnectedCarTest : public ::testing::Test {
protected:
    // One update from the sender at the time stamp.
    void update(uint16_t sender, int32_t timestamp, uint8_t sequence = 0, double now = 100000.0, int32_t offset = 0,
                bool wide = false) {
        UDPPacket packet = packetOf(carState());
        car.onCarUpdate(packet, sequence, timestamp, offset, now, sender, wide);
    }

    LogCapture log;
    ConnectedCar car = makeCar();
};

TEST_F(ConnectedCarTest, TheConstructorKeepsItsArgumentsAndDefaultsTheRest) {
    EXPECT_EQ(car.carId, kCarId);
    EXPECT_EQ(car.drivingConnectionID(), 4);
    EXPECT_EQ(car.pitSlot, 2);
    EXPECT_EQ(car.gridPosition, 3);
    EXPECT_EQ(car.entryListId, -1);
    EXPECT_EQ(car.rating, 1500);
    EXPECT_EQ(car.ballastKg, 10);
    EXPECT_FLOAT_EQ(car.restrictor, 0.05f);
    EXPECT_EQ(car.carInfo.raceNumber, 17);
    // 0xFFFF marks that no driver has sent yet, which is why the first update logs no driver
    // change.
    EXPECT_EQ(car.lastDrivingConnectionID, 0xFFFF);
    EXPECT_FLOAT_EQ(car.packetQuality, 1.0f);
    EXPECT_FALSE(car.updatePending());
}

TEST_F(ConnectedCarTest, ReadsThe58BytesOfTheCarStateInWireOrder) {
    ASSERT_EQ(carState().size(), ConnectedCar::kStateBytes);
    UDPPacket packet = packetOf(carState());
    // Sequence 1, client time 1000, offset 500, now 1500; the server time stamp taken is now
    // itself.
    car.onCarUpdate(packet, 1, 1000, 500, 1500.0, 4, false);
    EXPECT_EQ(packet.cursor, 58u) << "exactly the state is read";
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(car.updatePending());
    EXPECT_EQ(car.vector1, (std::array<float, 3>{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(car.vector2, (std::array<float, 3>{-1.0f, -2.0f, -3.0f}));
    EXPECT_EQ(car.vector3, (std::array<float, 3>{30.0f, 40.0f, 0.0f}));
    EXPECT_EQ(car.stateBytes1, (std::array<uint8_t, 4>{11, 12, 13, 14}));
    EXPECT_EQ(car.stateByteB, 21);
    EXPECT_EQ(car.stateByteC, 22);
    EXPECT_EQ(car.stateWord, 0xBEEF);
    EXPECT_EQ(car.stateByteA, 31);
    EXPECT_EQ(car.stateByteD, 32);
    EXPECT_EQ(car.stateByteE, 33);
    EXPECT_FLOAT_EQ(car.splinePosition, 0.625f);
    EXPECT_EQ(car.stateBytes2, (std::array<uint8_t, 4>{41, 42, 43, 44}));
    EXPECT_EQ(car.stateByteF, 51);
    // -1234 is written as a signed word and must come back negative.
    EXPECT_EQ(car.delta, -1234) << "the delta word is sign-extended";
    EXPECT_EQ(car.clientTimestamp, 1000);
    EXPECT_EQ(car.lastTimeStamp, 1000);
    EXPECT_EQ(car.serverTimestamp, 1500);
    EXPECT_EQ(car.lastUpdateSequence, 1);
    // The length of vector3 (30, 40, 0) is 50.
    EXPECT_FLOAT_EQ(car.getSpeed(), 50.0f);
}

TEST_F(ConnectedCarTest, ATruncatedStateReadsZerosAndIsStillPending) {
    gamewire::Bytes cut = carState();
    // 12 bytes hold vector1 alone, so it reads fully and every later field reads as zero.
    cut.resize(12);
    UDPPacket packet = packetOf(cut);
    car.onCarUpdate(packet, 1, 1000, 0, 1000.0, 4, false);
    EXPECT_TRUE(car.updatePending());
    EXPECT_FLOAT_EQ(car.vector1[0], 1.5f);
    EXPECT_EQ(car.vector3, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(car.delta, 0);
    EXPECT_FALSE(log.lines().empty()) << "the codec logs the reads past the end";
}

// For the same driver, an update whose time stamp is not above the last one is dropped. 1000 after
// 1000 and 999 are dropped, 1001 passes. markRelayed clears the pending flag so each later update
// shows whether it was taken.
TEST_F(ConnectedCarTest, TheSameDriverCannotGoBackInTime) {
    update(4, 1000);
    EXPECT_TRUE(log.lines().empty()) << "the first update (no driver before) logs nothing";
    car.markRelayed();
    log.clear();
    update(4, 1000);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].channel, 11);
    EXPECT_EQ(log.lines()[0].text,
              L"Dropped outdated car_update paket for carId 1001, clientTimestamp 1000 vs lastTimeStamp 1000");
    EXPECT_FALSE(car.updatePending()) << "a dropped update is not relayed";
    update(4, 999);
    EXPECT_FALSE(car.updatePending());
    update(4, 1001);
    EXPECT_TRUE(car.updatePending());
}

// A different sender is taken even with a far older time stamp, and that time stamp becomes the
// new reference.
TEST_F(ConnectedCarTest, ANewDriverIsAcceptedWhateverItsTimeStamp) {
    update(4, 5000);
    log.clear();
    car.markRelayed();
    update(9, 10);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, L"Changing lastDrivingConnectionID 4 to 9 (carId 1001");
    EXPECT_EQ(car.lastDrivingConnectionID, 9);
    EXPECT_TRUE(car.updatePending());
    EXPECT_EQ(car.lastTimeStamp, 10);
}

// From INT32_MAX - 5 to INT32_MIN + 5 is 5 + 1 + 5 = 11 steps, so the difference, taken with
// wrapping, is positive.
TEST_F(ConnectedCarTest, TheOutdatedRuleWrapsWithTheClientClock) {
    update(4, INT32_MAX - 5);
    car.markRelayed();
    update(4, INT32_MIN + 5) ;  // 11 ms later on a wrapping 32-bit clock
    EXPECT_TRUE(car.updatePending());
}

// Only last + 1 counts as good: 254 after 253 and 255 after 254 are good, while 0 after 255 is bad
// because the count does not wrap.
TEST_F(ConnectedCarTest, SequenceNumbersCountInSequenceOnlyWithoutWrapping) {
    car.lastUpdateSequence = 253;
    int32_t timestamp = 1;
    for (const uint8_t sequence : {254, 255, 0}) update(4, timestamp++, sequence);
    EXPECT_EQ(car.goodUpdates, 2);  // 254 and 255
    EXPECT_EQ(car.badUpdates, 1);   // 0 after 255
}

// Sequence 7 after 6 is good and each repeated 7 is bad. When the 166th update closes the window,
// the whole-number bad ratio is 165 / 166 = 0, so the quality stays 1. Sequence 3 after 7 is bad
// throughout, so the next window closes at 166 / 166 = 1 and the quality drops to 0.
TEST_F(ConnectedCarTest, OnlyAWindowWithoutOneGoodUpdateDropsTheQuality) {
    // 166 updates close a window; one good update in it keeps the quality,
    // since the ratio of bad updates is a whole-number division.
    int32_t timestamp = 1;
    car.lastUpdateSequence = 6;
    update(4, timestamp++, 7);
    for (int i = 0; i < 164; ++i) update(4, timestamp++, 7);
    EXPECT_FLOAT_EQ(car.getPacketQuality(), 1.0f);
    update(4, timestamp++, 7);
    EXPECT_EQ(car.goodUpdates + car.badUpdates, 0) << "the window closed";
    EXPECT_FLOAT_EQ(car.packetQuality, 1.0f);

    for (int i = 0; i < 165; ++i) update(4, timestamp++, 3);
    EXPECT_FLOAT_EQ(car.getPacketQuality(), 0.0f) << "an open window of bad updates only";
    update(4, timestamp++, 3);
    EXPECT_FLOAT_EQ(car.packetQuality, 0.0f);
    car.lastUpdateSequence = 9;
    update(4, timestamp++, 10);
    // One good update in a new open window does not restore a lost quality.
    EXPECT_FLOAT_EQ(car.getPacketQuality(), 0.0f) << "the quality stays lost";
}

TEST_F(ConnectedCarTest, AFutureTimeStampIsLoggedBeyondItsTolerance) {
    struct Case {
        int32_t ahead;
        bool wide;
        bool logged;
    };
    // Ahead by up to 5 ms passes, and the wide flag raises the tolerance to 25 ms, so 6 and 26 are
    // the first values logged.
    const Case cases[] = {{5, false, false}, {6, false, true}, {20, false, true},
                          {20, true, false}, {25, true, false}, {26, true, true}};
    int32_t timestamp = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ahead);
        log.clear();
        const double now = 50000.0;
        // The offset is chosen so that time stamp plus offset lands exactly ahead ms past now. The
        // + 1 matches the pre-increment in the update call.
        const int32_t offset = 50000 + c.ahead - (timestamp + 1);
        update(4, ++timestamp, 0, now, offset, c.wide);
        ASSERT_EQ(log.lines().size(), c.logged ? 1u : 0u);
        if (!c.logged) continue;
        EXPECT_TRUE(log.lines()[0].error);
        EXPECT_EQ(log.lines()[0].text, L"onCarUpdate (1001): timestamp is " + std::to_wstring(c.ahead) +
                                           L" ms in the future: " + std::to_wstring(50000 + c.ahead) +
                                           L" (now: 50000 offset: " + std::to_wstring(offset) + L")");
    }
}

TEST_F(ConnectedCarTest, ServerTimeStampsWrapPastTwoToThe32) {
    // Now lies 100 past 2^32, and the offset makes time stamp plus offset equal now after wrapping
    // to 32 bits.
    const double now = 4294967296.0 + 100.0;
    update(4, 1000, 0, now, wireTime32(now - 1000.0));
    EXPECT_EQ(car.serverTimestamp, wireTime32(now));
    EXPECT_TRUE(log.lines().empty()) << "a time stamp of now is not in the future";
}

TEST_F(ConnectedCarTest, SpeedAbove350KmhIsImplausible) {
    struct Case {
        std::array<float, 3> velocity;
        float speed;
    };
    // 350 km/h is about 97.2 m/s. Speeds of 100 (along x, or as (0, -60, 80)) read as 0, while 90
    // and the length 60 of (0, 36, 48) pass, and NaN also reads as 0.
    const Case cases[] = {{{100.0f, 0.0f, 0.0f}, 0.0f},
                          {{90.0f, 0.0f, 0.0f}, 90.0f},
                          {{0.0f, 0.0f, 0.0f}, 0.0f},
                          {{0.0f, -60.0f, 80.0f}, 0.0f},
                          {{0.0f, 36.0f, 48.0f}, 60.0f},
                          {{NAN, 0.0f, 0.0f}, 0.0f}};
    for (const auto& c : cases) {
        car.vector3 = c.velocity;
        EXPECT_FLOAT_EQ(car.getSpeed(), c.speed);
    }
}

TEST_F(ConnectedCarTest, TheSplineMarkerIsSetOnlyStrictlyInsideSixtyToSeventyPercent) {
    // The ends 0.6 and 0.7 are excluded, and a position below the range leaves the marker unset.
    const std::pair<float, bool> cases[] = {{0.6f, false}, {0.7f, false}, {0.65f, true}, {0.2f, false}};
    for (const auto& [position, set] : cases) {
        ConnectedCar fresh = makeCar();
        fresh.splinePosition = position;
        fresh.updateSplineMarker();
        EXPECT_EQ(fresh.firstSplitMarker(), set) << position;
    }
}

// Driving needs location 1 and either the first-split marker or a skipped first split; carSystem
// 0x20 fails where 0x1F passes. Activity fails above a delta of 10000 or on a lap with flag
// 0x0001. With the movement check on, it passes up to 300000 after the last move and fails half a
// unit beyond.
TEST_F(ConnectedCarTest, DrivingStateAndActivity) {
    car.location = 1;
    EXPECT_FALSE(car.checkDrivingState(false)) << "without the first-split marker";
    EXPECT_TRUE(car.checkDrivingState(true));
    car.onFirstSplitSkipped();
    EXPECT_TRUE(car.checkDrivingState(false));
    car.carSystem = 0x20;
    EXPECT_FALSE(car.checkDrivingState(true));
    car.carSystem = 0x1F;
    car.location = 2;
    EXPECT_FALSE(car.checkDrivingState(true));

    car.location = 1;
    car.delta = 10000;
    EXPECT_TRUE(car.checkActivity(false, 0.0));
    car.delta = 10001;
    EXPECT_FALSE(car.checkActivity(false, 0.0));
    car.delta = 0;
    car.currentLapFlags = 0x0001;
    EXPECT_FALSE(car.checkActivity(false, 0.0)) << "a cut lap";
    car.lastMovedTime = 1000.0;
    EXPECT_TRUE(car.checkActivity(true, 301000.0));
    EXPECT_FALSE(car.checkActivity(true, 301000.5));
}

}  // namespace
