// The relay of car updates to the other clients on an in-process server
// with scripted clients: who gets which cars, in which datagrams, with time
// stamps in the recipient's clock; and the car-left message.
#include <gtest/gtest.h>

#include <array>

#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;

// Message ids: a single car update (sent by clients, and relayed when batching is off), a car
// leaving, and a batch of relayed records.
constexpr uint8_t kCarUpdate = 30;
constexpr uint8_t kCarDisconnected = 36;
constexpr uint8_t kCarUpdateBatch = 57;

// The car state of a car update as a client writes it.
struct CarState {
    std::array<float, 9> vectors{1.5f, -2.0f, 3.25f, 0.1f, 0.2f, 0.3f, 20.0f, 0.0f, 0.0f};
    std::array<uint8_t, 4> bytes1{1, 2, 3, 4};
    uint8_t b = 11, c = 12;
    uint16_t word = 0xBEEF;
    uint8_t a = 10, d = 13, e = 14;
    float spline = 0.42f;
    std::array<uint8_t, 4> bytes2{21, 22, 23, 24};
    uint8_t f = 15;
    int16_t delta = -1234;
};

// The update is 10 header bytes (id, connection id, car id, sequence, timestamp) followed by 58
// state bytes, 68 in all. The state is written in the order vectors, bytes1, b, c, word, a, d, e,
// spline, bytes2, f, delta, which is not the declaration order.
Bytes carUpdate(uint16_t connectionId, uint16_t carId, uint8_t sequence, uint32_t timestamp, const CarState& s = {}) {
    gamewire::Writer w;
    w.u8(kCarUpdate).u16(connectionId).u16(carId).u8(sequence).u32(timestamp);
    for (const float v : s.vectors) w.f32(v);
    for (const uint8_t v : s.bytes1) w.u8(v);
    w.u8(s.b).u8(s.c).u16(s.word).u8(s.a).u8(s.d).u8(s.e).f32(s.spline);
    for (const uint8_t v : s.bytes2) w.u8(v);
    w.u8(s.f).i16(s.delta);
    return w.take();
}

// One relayed 63-byte record as a client reads it.
struct Record {
    uint16_t carId;
    uint8_t sequence;
    int32_t timestamp;
    uint16_t latency;
    CarState state;
};

// A record is 9 header bytes (car id, sequence, timestamp, latency) plus 54 state bytes, 63 in
// all. The state reads follow the update's order with spline left out, so state.spline keeps its
// default value.
Record readRecord(gamewire::Reader& r) {
    Record rec{};
    rec.carId = r.u16();
    rec.sequence = r.u8();
    rec.timestamp = r.i32();
    rec.latency = r.u16();
    for (float& v : rec.state.vectors) v = r.f32();
    for (uint8_t& v : rec.state.bytes1) v = r.u8();
    rec.state.b = r.u8();
    rec.state.c = r.u8();
    rec.state.word = r.u16();
    rec.state.a = r.u8();
    rec.state.d = r.u8();
    rec.state.e = r.u8();
    for (uint8_t& v : rec.state.bytes2) v = r.u8();
    rec.state.f = r.u8();
    rec.state.delta = r.i16();
    return rec;
}

// The records of one message 57; fails the test when the datagram is not
// exactly a count byte and that many records.
std::vector<Record> batch(const Bytes& datagram) {
    gamewire::Reader r(datagram);
    EXPECT_EQ(r.u8(), kCarUpdateBatch);
    const uint8_t count = r.u8();
    // A batch is 2 + 63 × count bytes. For three cars that is 191.
    EXPECT_EQ(datagram.size(), 2u + 63u * count);
    std::vector<Record> records;
    for (uint8_t i = 0; i < count; ++i) records.push_back(readRecord(r));
    EXPECT_TRUE(r.ok());
    return records;
}

std::vector<uint16_t> carIds(const std::vector<Record>& records) {
    std::vector<uint16_t> ids;
    for (const Record& rec : records) ids.push_back(rec.carId);
    return ids;
}

// Setting the target equal to the legacy offset keeps the offset exactly where the test puts it.
void setOffset(Connection& c, int32_t offset) {
    c.clock.legacyLatencyOffset = offset;
    c.clock.targetTimeOffset = offset;  // so the smoothing pass leaves it alone
}

class CarRelayTest : public ::testing::Test {
protected:
    RaceClients race;
};

TEST_F(CarRelayTest, EachDriverGetsTheOtherCarsAndASpectatorGetsEveryCar) {
    RaceClient& a = race.addDriver();
    RaceClient& b = race.addDriver();
    RaceClient& c = race.addDriver();
    RaceClient& spectator = race.addSpectator();
    for (RaceClient* client : {&a, &b, &c, &spectator}) race.associate(*client);
    // A time of 20000 puts the updates' stamp of 10000 in the past.
    race.now = 20000.0;  // the updates' time stamps lie in the past, as a client's do
    setOffset(*a.connection, 500);
    setOffset(*b.connection, 200);
    setOffset(*c.connection, -300);
    setOffset(*spectator.connection, 0);
    a.car->latency = 42;

    CarState state;
    ASSERT_TRUE(a.peer->sendDatagram(carUpdate(a.id(), a.car->carId, 1, 10000, state)));
    ASSERT_TRUE(b.peer->sendDatagram(carUpdate(b.id(), b.car->carId, 1, 10000)));
    ASSERT_TRUE(c.peer->sendDatagram(carUpdate(c.id(), c.car->carId, 1, 10000)));
    // The pause lets the three datagrams reach the server socket before the step reads them.
    std::this_thread::sleep_for(30ms);
    race.srv.step(race.now);  // reads the three updates and relays them in the same step

    const auto forA = RaceClients::messages(a, kCarUpdateBatch);
    const auto forB = RaceClients::messages(b, kCarUpdateBatch);
    const auto forSpectator = RaceClients::messages(spectator, kCarUpdateBatch);
    ASSERT_EQ(forA.size(), 1u);
    ASSERT_EQ(forB.size(), 1u);
    ASSERT_EQ(forSpectator.size(), 1u);
    // Records come in car-list order. Each driver's own car is left out, and the spectator gets
    // all three.
    EXPECT_EQ(carIds(batch(forA[0])), (std::vector<uint16_t>{b.car->carId, c.car->carId})) << "its own car is left out";
    EXPECT_EQ(carIds(batch(forSpectator[0])), (std::vector<uint16_t>{a.car->carId, b.car->carId, c.car->carId}));

    const Record seenByB = batch(forB[0])[0];
    EXPECT_EQ(seenByB.carId, a.car->carId);
    EXPECT_EQ(seenByB.sequence, 1);
    // A's offset (500) moves the stamp into server time and B's offset (200) moves it back out:
    // 10000 + 500 − 200 = 10300. The spectator's offset of 0 gives 10500.
    EXPECT_EQ(seenByB.timestamp, 10000 + 500 - 200) << "the sender's time, through server time, into B's clock";
    EXPECT_EQ(batch(forSpectator[0])[0].timestamp, 10500);
    // The latency comes from the server's copy of the car, set to 42 above. The update itself
    // carries no latency.
    EXPECT_EQ(seenByB.latency, 42);
    EXPECT_EQ(seenByB.state.vectors, state.vectors);
    EXPECT_EQ(seenByB.state.bytes1, state.bytes1);
    EXPECT_EQ(seenByB.state.bytes2, state.bytes2);
    EXPECT_EQ((std::array<int, 7>{seenByB.state.a, seenByB.state.b, seenByB.state.c, seenByB.state.d,
                                  seenByB.state.e, seenByB.state.f, seenByB.state.word}),
              (std::array<int, 7>{10, 11, 12, 13, 14, 15, 0xBEEF}));
    EXPECT_EQ(seenByB.state.delta, -1234);

    race.srv.step(race.now);
    // The second step reads nothing new, so it sends nothing, even after a 50 ms wait.
    EXPECT_TRUE(RaceClients::messages(b, kCarUpdateBatch, 50ms).empty()) << "a car without a new update is not relayed";
}

TEST_F(CarRelayTest, TwoUpdatesInOneStepAreRelayedOnceWithTheLatest) {
    RaceClient& a = race.addDriver();
    RaceClient& b = race.addDriver();
    race.associate(a);
    race.associate(b);
    // Both updates are read in the same step. Only the later one, sequence 8, is relayed, as a
    // single record.
    ASSERT_TRUE(a.peer->sendDatagram(carUpdate(a.id(), a.car->carId, 7, 2000)));
    ASSERT_TRUE(a.peer->sendDatagram(carUpdate(a.id(), a.car->carId, 8, 2010)));
    std::this_thread::sleep_for(30ms);
    race.srv.step(race.now);
    const auto seen = RaceClients::messages(b, kCarUpdateBatch);
    ASSERT_EQ(seen.size(), 1u);
    const auto records = batch(seen[0]);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].sequence, 8);
}

TEST_F(CarRelayTest, SeventeenCarsGoOutInBatchesOfEightEightAndOne) {
    RaceClient& spectator = race.addSpectator();
    race.associate(spectator);
    for (uint16_t i = 0; i < 17; ++i) {
        // The cars are added directly with an update pending, so no clients or datagrams are
        // needed. They carry car ids 2000 to 2016.
        RaceServerTestAccess::cars(race.srv.server())
            .push_back(
                std::make_unique<ConnectedCar>(tqRacing::CarInfo(), 2000 + i, 900 + i, 0, 0, -1, true, 1500, 0, 0.0f));
        race.srv->cars.back()->setUpdatePendingForTest(true);
    }
    race.srv->sendCarUpdatesBatched();
    const auto seen = RaceClients::messages(spectator, kCarUpdateBatch);
    // At most eight records fit in one batch, so 17 cars go out as 8 + 8 + 1 in three datagrams.
    ASSERT_EQ(seen.size(), 3u);
    std::vector<size_t> counts;
    std::vector<uint16_t> all;
    for (const Bytes& datagram : seen) {
        const auto records = batch(datagram);
        counts.push_back(records.size());
        for (const auto& rec : records) all.push_back(rec.carId);
    }
    EXPECT_EQ(counts, (std::vector<size_t>{8, 8, 1}));
    ASSERT_EQ(all.size(), 17u);
    for (uint16_t i = 0; i < 17; ++i) EXPECT_EQ(all[i], 2000 + i) << "in car-list order";
    // Sending clears the pending flag on every car.
    for (const auto& car : race.srv->cars) EXPECT_FALSE(car->updatePending());
}

TEST_F(CarRelayTest, TheBatchedDeltaFollowsTheRecipientsDisplayMode) {
    RaceClient& spectator = race.addSpectator();
    race.associate(spectator);
    RaceServerTestAccess::cars(race.srv.server())
        .push_back(std::make_unique<ConnectedCar>(tqRacing::CarInfo(), 3000, 900, 0, 0, -1, true, 1500, 0, 0.0f));
    ConnectedCar& car = *race.srv->cars.back();
    car.delta = -700;
    Connection& r = *spectator.connection;
    r.clock.lockstepAccumulatedLatencyError = -12.9;
    r.clock.lockstepBaseOffset = 100000.0;
    // The legacy offset is 10, which the mode-2 case subtracts.
    setOffset(r, 10);

    struct Case {
        int32_t mode;
        int16_t expected;
    } cases[] = {
        {0, -700},
        {1, -12},                     // the latency error, truncated
        {2, 32767},                   // lockstep minus legacy offset, held in 16 bits
        {7, -700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        r.deltaDisplayMode = c.mode;
        // The previous send cleared the flag, so it is set again each round or the car would not
        // be relayed.
        car.setUpdatePendingForTest(true);
        race.srv->sendCarUpdatesBatched();
        const auto seen = RaceClients::messages(spectator, kCarUpdateBatch);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(batch(seen[0])[0].state.delta, c.expected);
    }
}

TEST_F(CarRelayTest, WithoutBatchesEachCarIsOneDatagramWithTheCarsOwnDelta) {
    InProcessServer::Options options;
    // With batching off in the configuration, each car goes out as its own message 30.
    options.configurationMembers = "\"useMegaPakets\": 0";
    RaceClients single(options);
    RaceClient& a = single.addDriver();
    RaceClient& b = single.addDriver();
    RaceClient& spectator = single.addSpectator();
    for (RaceClient* client : {&a, &b, &spectator}) single.associate(*client);
    single.now = 20000.0;  // the updates' time stamps lie in the past, as a client's do
    spectator.connection->deltaDisplayMode = 1;
    // Mode 1 and a latency error of 55 would change a batched delta. The single messages must
    // still carry 321.
    spectator.connection->clock.lockstepAccumulatedLatencyError = 55.0;

    CarState state;
    state.delta = 321;
    ASSERT_TRUE(a.peer->sendDatagram(carUpdate(a.id(), a.car->carId, 1, 5000, state)));
    ASSERT_TRUE(b.peer->sendDatagram(carUpdate(b.id(), b.car->carId, 1, 5000, state)));
    std::this_thread::sleep_for(30ms);
    single.srv.step(single.now);

    EXPECT_TRUE(RaceClients::messages(spectator, kCarUpdateBatch, 0ms).empty());
    const auto forSpectator = RaceClients::messages(spectator, kCarUpdate);
    ASSERT_EQ(forSpectator.size(), 2u);
    for (const Bytes& datagram : forSpectator) {
        // 64 bytes is the one-byte message id followed by one 63-byte record.
        ASSERT_EQ(datagram.size(), 64u);
        gamewire::Reader r(datagram);
        r.u8();
        EXPECT_EQ(readRecord(r).state.delta, 321) << "the display mode applies only to batches";
    }
    const auto forA = RaceClients::messages(a, kCarUpdate);
    ASSERT_EQ(forA.size(), 1u);
    gamewire::Reader r(forA[0]);
    r.u8();
    // A gets exactly one message, carrying B's car and not its own.
    EXPECT_EQ(readRecord(r).carId, b.car->carId);
}

TEST_F(CarRelayTest, ClientsWithoutAUdpAddressAreSkipped) {
    RaceClient& a = race.addDriver();
    // The spectator is never associated, so it has no UDP address. A is associated but is excluded
    // from its own car's relay, so neither send path has a recipient.
    RaceClient& waiting = race.addSpectator();
    race.associate(a);
    int32_t bytes, received, sent, datagramsReceived;
    // This call resets the traffic counters, so the second call counts only the two sends below.
    UDPSocket::takeTrafficStats(bytes, received, sent, datagramsReceived);
    a.car->setUpdatePendingForTest(true);
    race.srv->sendCarUpdatesBatched();
    RaceServerTestAccess::config(race.srv.server()).configuration.useMegaPakets = false;
    a.car->setUpdatePendingForTest(true);
    race.srv->sendCarUpdates();
    EXPECT_TRUE(RaceClients::messages(waiting, kCarUpdateBatch).empty());
    EXPECT_TRUE(RaceClients::messages(waiting, kCarUpdate, 0ms).empty());
    UDPSocket::takeTrafficStats(bytes, received, sent, datagramsReceived);
    EXPECT_EQ(sent, 0) << "nothing is sent to an address of all zeros";
}

TEST_F(CarRelayTest, TheCarLeftMessageReachesEveryClientButThoseOnTheCar) {
    LogCapture log;
    RaceClient& a = race.addDriver();
    RaceClient& b = race.addDriver();
    RaceClient& spectator = race.addSpectator();
    RaceClient& notAdmitted = race.addSpectator();
    // A connection whose password was not accepted is left out of the car-left message.
    notAdmitted.connection->passwordAccepted = 0;
    race.srv->sendCarDisconnected(a.car->carId);

    EXPECT_TRUE(RaceClients::messages(a, kCarDisconnected).empty());
    EXPECT_TRUE(RaceClients::messages(notAdmitted, kCarDisconnected, 0ms).empty());
    for (RaceClient* client : {&b, &spectator}) {
        const auto seen = RaceClients::messages(*client, kCarDisconnected, 0ms);
        ASSERT_EQ(seen.size(), 1u);
        // The message is three bytes: the id, then the car id low byte first.
        EXPECT_EQ(seen[0], (Bytes{kCarDisconnected, static_cast<uint8_t>(a.car->carId & 0xFF),
                                  static_cast<uint8_t>(a.car->carId >> 8)}));
    }
    const std::wstring car = std::to_wstring(a.car->carId);
    EXPECT_EQ(log.count(L"Sent car " + car + L" disco to connection " + std::to_wstring(b.id())), 1);
    EXPECT_EQ(log.count(L"Sent car " + car + L" disco to connection " + std::to_wstring(spectator.id())), 1);
    // Exactly two log lines, one per recipient. Skipped connections leave no line.
    EXPECT_EQ(log.count(L"disco to connection"), 2);
}

}  // namespace
