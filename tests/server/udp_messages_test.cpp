// The game UDP socket and the LAN discovery socket on an in-process server
// with scripted clients: association, echoes, pongs and their session
// state, car updates, car-info requests, latency reports and the discovery
// reply; and that no client can move another's association, drive
// another's car or skew another's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "lobby/bv2_lobby_client.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/clients/datagram_limits.h"
#include "server/clients/message_budget.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;
using gamewire::Reader;
using gamewire::Writer;

// The id byte at the start of each datagram or message; the tests build requests with it and pick
// answers out of a client's queue by it.
constexpr uint8_t kAssociate = 19, kPong = 22, kEcho = 23, kCarUpdate = 30, kCarInfoRequest = 34;
constexpr uint8_t kCarInfo = 35, kSessionState = 40, kChatMessage = 43, kTimeCheckChat = 94, kReachability = 95;
constexpr uint8_t kLanRequest = 191, kLanReply = 192;

// Id byte, connection id, echoed server time and client time make 1 + 2 + 4 + 4 = 11 bytes, which
// is why a pong with one extra byte is logged as read to 11 of 12.
Bytes pong(uint16_t id, int32_t echoed, int32_t clientTime) {
    return Writer().u8(kPong).u16(id).i32(echoed).i32(clientTime).take();
}

// A car update with a velocity along x (m/s) and an otherwise plain state.
Bytes carUpdate(uint16_t connectionId, uint16_t carId, uint8_t sequence, uint32_t timestamp, float speed = 0) {
    // The header is id, connection id, car id, sequence and time stamp, 1 + 2 + 2 + 1 + 4 = 10
    // bytes, so cutting a datagram after 10 bytes leaves a header without its car state.
    Writer w;
    w.u8(kCarUpdate).u16(connectionId).u16(carId).u8(sequence).u32(timestamp);
    for (int i = 0; i < 6; ++i) w.f32(0.0f);
    // Only the first of these three floats varies, so the speed lies wholly along x.
    w.f32(speed).f32(0.0f).f32(0.0f);
    for (int i = 0; i < 4 + 2; ++i) w.u8(0);
    w.u16(0).u8(0).u8(0).u8(0).f32(0.5f);
    for (int i = 0; i < 5; ++i) w.u8(0);
    // This trailing value comes back as the car's delta once the update is applied, which shows
    // the whole datagram was read.
    w.i16(77);
    return w.take();
}

// The second field names the connection that sent the report and the third the one whose chat
// receives it; only a flag of 1 from the named sender yields a chat line.
Bytes timeCheck(uint16_t a, uint16_t b, double error, uint8_t flag = 1) {
    return Writer().u8(kTimeCheckChat).u16(a).u16(b).f64(error).u8(flag).take();
}

// A datagram as the game socket hands it over, from any address.
void deliverFrom(RaceServer& server, const Bytes& datagram, const SocketAddress& from) {
    // The message only points into the caller's bytes, so the datagram has to stay alive until
    // handleUdpMessage returns.
    UDPMessage message;
    message.data = datagram.data();
    message.size = static_cast<int32_t>(datagram.size());
    message.from = from;
    server.handleUdpMessage(message);
}

// A non-loopback host: a datagram from it can carry a client's port yet match no client's address.
SocketAddress otherHost(uint16_t port) { return makeSocketAddress(L"10.20.30.40", port); }

// Each test gets its own captured log and its own server with clients.
class UdpMessagesTest : public ::testing::Test {
protected:
    LogCapture log;
    RaceClients race;
};

TEST_F(UdpMessagesTest, AnAssociationBindsTheSendersAddressAndMakesTheConnectionActive) {
    RaceClient& a = race.addDriver();
    race.associate(a);
    EXPECT_EQ(a.connection->udpAddress, loopback(a.peer->udpPort()));
    // The log line reports the server clock, which starts at 1000 in these tests.
    EXPECT_EQ(log.count(L"Associated: connId " + std::to_wstring(a.id()) + L", now 1000"), 1);

    // The same client from a second UDP socket on the same host moves it
    // once the first has gone quiet, not while it sends.
    ScriptedGameClient second(race.srv.tcpPort(), race.srv.udpPort());
    // Waits until the server has counted one more UDP datagram, so the association has been
    // handled before anything is checked.
    const auto associateFromSecond = [&] {
        const int before = race.udpCount();
        ASSERT_TRUE(second.associate(a.id()));
        ASSERT_TRUE(race.stepUntil([&] { return race.udpCount() > before; }));
    };
    // One millisecond short of the live window, the first address still counts as sending, so it
    // is kept.
    race.now += DatagramLimits::kLiveAssociationMs - 1;
    associateFromSecond();
    EXPECT_EQ(a.connection->udpAddress, loopback(a.peer->udpPort()));
    EXPECT_EQ(log.count(L"Kept the UDP address of connection " + std::to_wstring(a.id())), 1);
    // At exactly kLiveAssociationMs since the first address last sent, it counts as quiet and the
    // association moves.
    race.now += 1;
    associateFromSecond();
    EXPECT_EQ(a.connection->udpAddress, loopback(second.udpPort()));
}

TEST_F(UdpMessagesTest, AnAddressThatAnotherConnectionSendsFromIsNotTaken) {
    RaceClient& a = race.addDriver();
    RaceClient& b = race.addDriver();
    race.associate(b);
    // B's association ages past the live window, while A associates afterwards and so counts as
    // sending.
    race.now += DatagramLimits::kLiveAssociationMs;  // B is quiet, A sends
    race.associate(a);
    log.clear();
    // B names itself from A's address and port (a forged source).
    deliverFrom(race.srv.server(), Writer().u8(kAssociate).u16(b.id()).take(), loopback(a.peer->udpPort()));
    EXPECT_EQ(b.connection->udpAddress, loopback(b.peer->udpPort()));
    // The log names A, the connection whose address was claimed, not B, which asked for it.
    EXPECT_TRUE(log.contains(L"Kept the UDP address of connection " + std::to_wstring(a.id())));
    race.sendUdp(a, carUpdate(a.id(), a.car->carId, 1, 900));
    EXPECT_EQ(a.car->lastUpdateSequence, 1) << "A's datagrams still reach A";

    // Once A is quiet, its old address goes to whoever associates from it.
    race.now += DatagramLimits::kLiveAssociationMs;
    race.srv.step(race.now);
    deliverFrom(race.srv.server(), Writer().u8(kAssociate).u16(b.id()).take(), loopback(a.peer->udpPort()));
    EXPECT_EQ(b.connection->udpAddress, loopback(a.peer->udpPort()));
    // A is left with no address at all, so one address never serves two connections.
    EXPECT_EQ(a.connection->udpAddress, SocketAddress{});
}

TEST_F(UdpMessagesTest, AnAssociationNamingAnUnknownOrUnadmittedConnectionChangesNothing) {
    RaceClient& a = race.addDriver();
    // Without an accepted password the connection stays unadmitted, and its own id is then
    // reported as not found, just like an id that was never issued.
    a.connection->passwordAccepted = 0;
    log.clear();
    race.sendUdp(a, Writer().u8(kAssociate).u16(a.id()).take());
    race.sendUdp(a, Writer().u8(kAssociate).u16(4321).take());
    // Two bytes hold the id byte and only half a connection id, so no lookup is made and no line
    // is logged for it.
    race.sendUdp(a, Bytes{kAssociate, 1});  // no whole id
    EXPECT_EQ(a.connection->state(), ConnectionState::Handshaking);
    EXPECT_EQ(a.connection->udpAddress, SocketAddress{});
    EXPECT_EQ(log.count(L"getConnectionByConnectionID couldn't find connection_id 4321"), 1);
    EXPECT_EQ(log.count(L"Could not find any connection 4321 to associate"), 1);
    EXPECT_EQ(log.count(L"Could not find any connection " + std::to_wstring(a.id()) + L" to associate"), 1);
    // Only two not-found lines in all: the truncated datagram adds none.
    EXPECT_EQ(log.count(L"Could not find any connection"), 2);
    // All three datagrams are counted by id even though none of them associated.
    EXPECT_EQ(RaceServerTestAccess::stats(race.srv.server()).udpMessageCounts[kAssociate], 3);
}

TEST_F(UdpMessagesTest, NoOtherHostCanMoveAnAssociation) {
    RaceClient& a = race.addDriver();
    RaceClient& b = race.addDriver();
    race.associate(a);
    log.clear();
    // Another host names both the associated and the waiting connection.
    deliverFrom(race.srv.server(), Writer().u8(kAssociate).u16(a.id()).take(), otherHost(a.peer->udpPort()));
    // A connection still waiting for its association cannot be claimed from a host other than its
    // own.
    deliverFrom(race.srv.server(), Writer().u8(kAssociate).u16(b.id()).take(), otherHost(5000));
    EXPECT_EQ(a.connection->udpAddress, loopback(a.peer->udpPort()));
    EXPECT_EQ(b.connection->state(), ConnectionState::Handshaking);
    EXPECT_EQ(b.connection->udpAddress, SocketAddress{});
    EXPECT_EQ(log.count(L"Could not find any connection " + std::to_wstring(a.id()) + L" to associate"), 1);
    EXPECT_EQ(log.count(L"Could not find any connection " + std::to_wstring(b.id()) + L" to associate"), 1);
    EXPECT_EQ(log.count(L"Associated"), 0);
}

TEST_F(UdpMessagesTest, AnEchoOfSixBytesIsAnsweredAndOneOfFiveIsNot) {
    RaceClient& stranger = race.addSpectator();  // not associated: echoes need no connection
    // Id byte, float and u16 make seven bytes, six after the id, and the answer must be byte for
    // byte the same.
    const Bytes six = Writer().u8(kEcho).f32(-1.25f).u16(0xA1B2).take();
    race.sendUdp(stranger, six);
    const auto answers = RaceClients::messages(stranger, kEcho);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], six);

    // Dropping the last two bytes leaves five bytes in all, which gets no echo.
    race.sendUdp(stranger, Bytes(six.begin(), six.end() - 2));
    EXPECT_TRUE(RaceClients::messages(stranger, kEcho).empty());
}

// Steps the server once at the test's clock so that its session flow has
// reported what it has to at that time (a new session, a new phase: a
// session state to every client), and drops those, so that a session state
// that arrives after a pong at the same time is the pong's.
void settleSessionFlow(RaceClients& race, std::initializer_list<RaceClient*> clients) {
    race.srv.step(race.now);
    // messages() is called only to empty each client's queue of session states.
    for (RaceClient* client : clients) RaceClients::messages(*client, kSessionState);
}

TEST_F(UdpMessagesTest, TheFirstPongAfterTheAssociationBringsTheSessionState) {
    RaceClient& a = race.addDriver(L"Alice", L"Ascari");
    race.associate(a);
    // With the pong echoing 1000 at server time 1100, the round trip is 100 ms, so the first
    // sample gives both latency and average ping 100.
    race.now = 1100;
    settleSessionFlow(race, {&a});
    race.sendUdp(a, pong(a.id(), 1000, 50));
    const auto states = RaceClients::messages(a, kSessionState);
    ASSERT_EQ(states.size(), 1u);
    // More than two bytes shows the state carries content beyond its id.
    EXPECT_GT(states[0].size(), 2u);
    EXPECT_EQ(a.connection->clock.latency, 100);
    EXPECT_EQ(a.connection->clock.currentAveragePing, 100);

    race.now = 1300;
    settleSessionFlow(race, {&a});
    // The round trip is 1300 − 1150 = 150 ms, longer than the 100 ms reference, so the reference
    // stays and no session state is sent.
    race.sendUdp(a, pong(a.id(), 1150, 200));  // a slower round trip: no new reference
    EXPECT_TRUE(RaceClients::messages(a, kSessionState).empty());

    log.clear();
    race.now = 5000;
    settleSessionFlow(race, {&a});
    log.clear();
    // The round trip is 5000 − 4950 = 50 ms, shorter than 100 ms, so it becomes the new reference
    // and brings a new session state.
    race.sendUdp(a, pong(a.id(), 4950, 3000));  // faster: a new reference and a new state
    EXPECT_EQ(RaceClients::messages(a, kSessionState).size(), 1u);
    // 3700 is 5000 − 1300, the time since the previous pong.
    EXPECT_EQ(log.count(L"PONG " + std::to_wstring(a.id()) + L": 3700 (Alice Ascari)"), 1)
        << "silence of more than 1999 ms is logged";
    // The arrival time of the datagram is stored as the connection's last UDP receipt.
    EXPECT_EQ(a.connection->lastUdpPaketReceived, 5000.0);
}

TEST_F(UdpMessagesTest, NoClientCanSkewAnothersClock) {
    RaceClient& a = race.addDriver();
    RaceClient& intruder = race.addDriver();
    race.associate(a);
    race.associate(intruder);
    race.now = 1100;
    settleSessionFlow(race, {&a, &intruder});
    race.sendUdp(a, pong(a.id(), 1000, 50));
    // The values that A's own pong set, to compare with after the forged one.
    const int32_t latency = a.connection->clock.latency;
    const double baseOffset = a.connection->clock.lockstepBaseOffset;
    const int32_t target = a.connection->clock.targetTimeOffset;
    ASSERT_EQ(RaceClients::messages(a, kSessionState).size(), 1u);
    log.clear();

    // The intruder names A's id from its own address, echoing a near time and a far client time
    // that would shift A's offsets if applied.
    race.sendUdp(intruder, pong(a.id(), 1099, 90000));
    EXPECT_EQ(log.count(L"Received PONG_PHYSICS with invalid connectionId " + std::to_wstring(a.id())), 1);
    EXPECT_EQ(a.connection->clock.latency, latency);
    EXPECT_EQ(a.connection->clock.lockstepBaseOffset, baseOffset);
    EXPECT_EQ(a.connection->clock.targetTimeOffset, target);
    // A reference of −1 means none was taken, so the forged pong set nothing for the intruder
    // either.
    EXPECT_EQ(intruder.connection->clock.lockstepReferencePing, -1) << "nor its own";
    // Waiting 50 ms catches a session state sent late; 0 ms only looks at what has already
    // arrived.
    EXPECT_TRUE(RaceClients::messages(a, kSessionState, 50ms).empty());
    EXPECT_TRUE(RaceClients::messages(intruder, kSessionState, 0ms).empty());

    // A short pong is not read as one for the connection with id 0.
    race.sendUdp(intruder, Bytes{kPong, static_cast<uint8_t>(intruder.id()), 0, 1, 2});
    EXPECT_EQ(intruder.connection->clock.lockstepReferencePing, -1);
}

TEST_F(UdpMessagesTest, ACarUpdateOfTheSendersOwnCarIsStoredForTheRelay) {
    RaceClient& a = race.addDriver();
    race.associate(a);
    // Clearing the driver lets the first update show that it assigns its sender as the driver.
    a.car->setDrivingConnectionForTest(kNoConnectionId);
    log.clear();
    race.sendUdp(a, carUpdate(a.id(), a.car->carId, 1, 900, 10.0f));
    EXPECT_EQ(a.car->drivingConnectionID(), a.id());
    EXPECT_EQ(log.count(L"Assigned new drivingConnectionID (" + std::to_wstring(a.id()) + L") to car " +
                        std::to_wstring(a.car->carId)),
              1);
    EXPECT_EQ(a.car->delta, 77);
    EXPECT_EQ(a.car->lastUpdateSequence, 1);
    // A speed of 10 m/s is 36 km/h, so the car's last moved time becomes now.
    EXPECT_EQ(a.car->lastMovedTime, race.now) << "36 km/h is moving";
    EXPECT_EQ(log.count(L"Didn't read UDP paket"), 0);

    // Resetting the moved time lets the next update show whether it sets it again.
    a.car->lastMovedTime = 0;
    race.sendUdp(a, carUpdate(a.id(), a.car->carId, 2, 910, 1.0f));
    EXPECT_EQ(a.car->lastUpdateSequence, 2);
    // At 1 m/s (3.6 km/h) the update is still stored, as sequence 2 shows, but the car does not
    // count as moving.
    EXPECT_EQ(a.car->lastMovedTime, 0) << "3.6 km/h is not";
}

TEST_F(UdpMessagesTest, NoClientCanDriveAnothersCar) {
    RaceClient& a = race.addDriver();
    RaceClient& intruder = race.addDriver();
    RaceClient& spectator = race.addSpectator();
    for (RaceClient* c : {&a, &intruder, &spectator}) race.associate(*c);
    log.clear();

    // The intruder's address with A's connection id: ignored, and the log names the connection the
    // datagram claimed.
    race.sendUdp(intruder, carUpdate(a.id(), a.car->carId, 1, 900));
    EXPECT_EQ(log.count(L"Ignoring BVP_CAR_UPDATE from connection " + std::to_wstring(a.id())), 1);
    // The intruder's own id but A's car id: rejected as a different car from the one its
    // connection drives.
    race.sendUdp(intruder, carUpdate(intruder.id(), a.car->carId, 1, 900));
    EXPECT_EQ(log.count(L"Received car update for a different car, connectionId " + std::to_wstring(intruder.id()) +
                        L". Expected: " + std::to_wstring(intruder.car->carId) +
                        L" Received: " + std::to_wstring(a.car->carId)),
              1);
    // A spectator's connection has no car, so the update goes nowhere.
    race.sendUdp(spectator, carUpdate(spectator.id(), a.car->carId, 1, 900));
    EXPECT_EQ(log.count(L"Received car update for connectionId " + std::to_wstring(spectator.id()) +
                        L" - but no car found"),
              1);
    // None of the three updates touched A's car or A's clock; −1 means no sequence has been seen
    // yet.
    EXPECT_FALSE(a.car->updatePending());
    EXPECT_EQ(a.car->lastDrivingConnectionID, kNoConnectionId) << "no update reached A's car";
    EXPECT_EQ(a.connection->clock.lastSequence, -1);

    // A header without its car state is not applied either.
    const Bytes full = carUpdate(intruder.id(), intruder.car->carId, 1, 900);
    // The 10-byte header alone is not applied, even from the car's own driver.
    race.sendUdp(intruder, Bytes(full.begin(), full.begin() + 10));
    EXPECT_FALSE(intruder.car->updatePending());
}

TEST_F(UdpMessagesTest, ACarUpdateStampedFarInTheFutureIsDroppedAndItsTimeStampNotKept) {
    RaceClient& a = race.addDriver();
    race.associate(a);
    // A first update with sequence 1, so each case below has a fresh, higher sequence.
    race.sendUdp(a, carUpdate(a.id(), a.car->carId, 1, 900));
    log.clear();
    // One millisecond past the limit of how far ahead a stamp may be.
    const int32_t farAhead = static_cast<int32_t>(race.now) + DatagramLimits::kFarFutureMs + 1;
    // At the edge the update is kept, with its line of a time stamp in the future.
    const int32_t atEdge = static_cast<int32_t>(race.now) + DatagramLimits::kFarFutureMs;
    struct Case {
        uint32_t stamp;
        bool kept;
    };
    // A very large stamp, one just past the limit, one near the clock and one exactly at the
    // limit, each with whether it must be applied.
    const Case cases[] = {{0x7FFFFF00u, false}, {static_cast<uint32_t>(farAhead), false}, {950, true},
                          {static_cast<uint32_t>(atEdge), true}};
    // The sequence is incremented before each send, so the cases go out as 2, 3, 4 and 5, all
    // after the 1 sent above.
    uint8_t sequence = 1;
    for (const Case& c : cases) {
        race.sendUdp(a, carUpdate(a.id(), a.car->carId, ++sequence, c.stamp));
        // An applied update takes both its stamp and its sequence; a dropped one leaves both at
        // the previous update's values.
        EXPECT_EQ(a.car->lastTimeStamp == static_cast<int32_t>(c.stamp), c.kept) << c.stamp;
        EXPECT_EQ(a.car->lastUpdateSequence == sequence, c.kept) << c.stamp;
    }
    // Two updates are dropped but only one line is logged, because the clock does not move between
    // them.
    EXPECT_EQ(log.count(L"Dropped car update of connection " + std::to_wstring(a.id())), 1) << "once a second";
    // A stamp too far ahead is not reported as an outdated update.
    EXPECT_EQ(log.count(L"Dropped outdated car_update paket"), 0);
    EXPECT_EQ(log.count(L"ms in the future: "), 1) << "the update at the edge";
}

TEST_F(UdpMessagesTest, ALockstepClientWhoseClockJumpedTakesANewReferenceAfterASecond) {
    RaceClient& a = race.addDriver();
    // The test sets latency mode 1 to exercise the lockstep clock.
    a.connection->clock.latencyMode = 1;
    race.associate(a);
    // A pong echoing the current time with client time 1000 sets a reference, which the assertion
    // below requires.
    race.sendUdp(a, pong(a.id(), static_cast<int32_t>(race.now), 1000));
    ASSERT_GE(a.connection->clock.lockstepReferencePing, 0);
    race.sendUdp(a, carUpdate(a.id(), a.car->carId, 1, 1000));
    // 1000 + 3,600,000 ms puts the client clock an hour ahead of the previous update.
    const uint32_t jumped = 1000 + 3600 * 1000;
    race.sendUdp(a, carUpdate(a.id(), a.car->carId, 2, jumped));
    // A single jumped update does not discard the reference.
    EXPECT_GE(a.connection->clock.lockstepReferencePing, 0) << "one such update may be forged";
    // 1001 ms later, the jump has lasted more than a second, and the next jumped update discards
    // the reference.
    race.now += 1001;
    race.sendUdp(a, carUpdate(a.id(), a.car->carId, 3, jumped + 1001));
    EXPECT_LT(a.connection->clock.lockstepReferencePing, 0) << "the next pong takes the clock anew";
    // This pong carries the jumped client time and takes it as the new reference; the update after
    // it is applied, with sequence 4.
    race.sendUdp(a, pong(a.id(), static_cast<int32_t>(race.now), static_cast<int32_t>(jumped + 1001)));
    race.sendUdp(a, carUpdate(a.id(), a.car->carId, 4, jumped + 1002));
    EXPECT_EQ(a.car->lastUpdateSequence, 4);
}

TEST_F(UdpMessagesTest, DatagramsFromAddressesOfNoActiveConnectionAreDroppedSilently) {
    RaceClient& a = race.addDriver();
    race.associate(a);
    RaceClient& waiting = race.addDriver();
    log.clear();
    // This driver has not associated, so its own car update is not applied.
    race.sendUdp(waiting, carUpdate(waiting.id(), waiting.car->carId, 1, 900));
    // A's id and car sent from another host with A's port.
    deliverFrom(race.srv.server(), carUpdate(a.id(), a.car->carId, 1, 900), otherHost(a.peer->udpPort()));
    // An unknown id from a stranger is neither answered nor logged as an error.
    deliverFrom(race.srv.server(), Bytes{99, 1, 2}, otherHost(1));
    EXPECT_FALSE(waiting.car->updatePending());
    EXPECT_FALSE(a.car->updatePending());
    for (const auto& line : log.lines()) EXPECT_FALSE(line.error);
    // The two car updates are counted by id though neither was applied; the id-99 datagram is not
    // among them.
    EXPECT_EQ(RaceServerTestAccess::stats(race.srv.server()).udpMessageCounts[kCarUpdate], 2) << "still counted";
}

TEST_F(UdpMessagesTest, ACarInfoRequestIsAnsweredOverTcpToItsOwnSender) {
    RaceClient& a = race.addDriver();
    RaceClient& b = race.addDriver();
    race.associate(a);
    race.associate(b);
    log.clear();
    // The request carries the wanted car id, then the requester's connection id; the answer goes
    // to the requester over TCP.
    race.sendUdp(a, Writer().u8(kCarInfoRequest).u16(b.car->carId).u16(a.id()).take());
    const auto answers = RaceClients::messages(a, kCarInfo);
    ASSERT_EQ(answers.size(), 1u);
    // Skips the id byte to read the car id the answer is about.
    Reader r(answers[0]);
    r.u8();
    EXPECT_EQ(r.u16(), b.car->carId);
    EXPECT_EQ(log.count(L"Connection " + std::to_wstring(a.id()) + L" asks for carInfo " +
                        std::to_wstring(b.car->carId)),
              1);

    // A names B as the requester, but B's id is looked up from A's address, fails, and neither
    // client gets an answer.
    race.sendUdp(a, Writer().u8(kCarInfoRequest).u16(b.car->carId).u16(b.id()).take());
    EXPECT_EQ(log.count(L"getConnectionByConnectionID couldn't find connection_id " + std::to_wstring(b.id())), 1);
    EXPECT_EQ(log.count(L"No connection for requester_connection_id " + std::to_wstring(b.id())), 1);
    race.sendUdp(a, Writer().u8(kCarInfoRequest).u16(4242).u16(a.id()).take());
    EXPECT_EQ(log.count(L"No car for requested_car_id 4242"), 1);
    EXPECT_TRUE(RaceClients::messages(a, kCarInfo).empty());
    // 0 ms checks only what B has already received.
    EXPECT_TRUE(RaceClients::messages(b, kCarInfo, 0ms).empty());
}

TEST_F(UdpMessagesTest, ALatencyReportBecomesAChatLineForTheNamedConnection) {
    RaceClient& a = race.addDriver(L"Alice", L"Ascari");
    RaceClient& b = race.addDriver();
    race.associate(a);
    race.associate(b);
    // A nonzero offset on B's clock shows that the time in the chat line does not depend on it.
    b.connection->clock.legacyLatencyOffset = b.connection->clock.targetTimeOffset = 300;
    log.clear();
    race.sendUdp(a, timeCheck(a.id(), b.id(), -12.7));
    const auto lines = RaceClients::messages(b, kChatMessage);
    ASSERT_EQ(lines.size(), 1u);
    Reader r(lines[0]);
    r.u8();
    // The sender's name appears in upper case.
    EXPECT_EQ(r.wide(), L"ALICE ASCARI");
    // −12.7 becomes −12, so the fraction is cut toward zero.
    EXPECT_EQ(r.wide(), L"Latency error: -12 ms");
    EXPECT_EQ(r.i32(), 1000) << "server time, not B's clock";
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(log.count(L"CLIENT_TIME_CHECK_CHAT (" + std::to_wstring(a.id()) +
                        L") ALICE ASCARI: Latency error: -12 ms"),
              1);

    // With a flag of 0 no line is sent.
    race.sendUdp(a, timeCheck(a.id(), b.id(), 5.0, 0));
    // A NaN error is shown as 0 ms, as the one line that gets through shows.
    race.sendUdp(a, timeCheck(a.id(), b.id(), std::nan("")));
    // B naming A as the sender is looked up from B's address and not found, so no line is sent.
    race.sendUdp(b, timeCheck(a.id(), b.id(), 1e300));  // B speaking for A
    const auto more = RaceClients::messages(b, kChatMessage);
    ASSERT_EQ(more.size(), 1u) << "only the report whose flag is 1 and whose sender is A";
    Reader nan(more[0]);
    nan.u8();
    nan.wide();
    EXPECT_EQ(nan.wide(), L"Latency error: 0 ms");
    EXPECT_EQ(log.count(L"getConnectionByConnectionID couldn't find connection_id " + std::to_wstring(a.id())), 1);
}

// A latency report is a chat line of its sender: a flood of them gets the
// chat budget's burst through to B (the server's clock stands still here,
// so nothing refills) and the sender's log allowance of lines; the rest is
// dropped, counted and told once. The sender stays connected.
TEST_F(UdpMessagesTest, LatencyReportsDrawFromTheSendersChatBudgetAndLogAllowance) {
    RaceClient& a = race.addDriver(L"Alice", L"Ascari");
    RaceClient& b = race.addDriver();
    race.associate(a);
    race.associate(b);
    log.clear();
    const int burst = static_cast<int>(MessageBudget::allowance(MessageBudget::Kind::Chat).burst);
    // 300 more than the chat budget's burst, so the rest has to be dropped.
    const int sent = burst + 300;
    const int before = race.udpCount();
    // In rounds that fit the socket's receive buffer.
    for (int round = 0; round < sent / 100; ++round) {
        // Each round waits until the server has counted its 100 datagrams before sending more.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(a.peer->sendDatagram(timeCheck(a.id(), b.id(), i)));
        ASSERT_TRUE(race.stepUntil([&] { return race.udpCount() >= before + 100 * (round + 1); }));
    }

    // Only the burst reaches B, since the clock does not move and nothing refills.
    EXPECT_EQ(RaceClients::messages(b, kChatMessage, 300ms).size(), static_cast<size_t>(burst));
    // Logging is limited separately, by the sender's log limiter, not by the chat burst.
    EXPECT_EQ(log.count(L"CLIENT_TIME_CHECK_CHAT (" + std::to_wstring(a.id()) + L")"),
              static_cast<int>(ClientLogLimiter::kBurstMessages));
    EXPECT_EQ(log.count(L"Connection " + std::to_wstring(a.id()) + L" sends messages faster than a game client does"),
              1);
    // Every report beyond the burst is counted as dropped for A.
    EXPECT_EQ(a.connection->budget.droppedTotal(), sent - burst);
    EXPECT_EQ(a.connection->state(), ConnectionState::Active) << "a forged flood must not disconnect the player";

    race.now += 1000;  // a second refills ten lines
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.peer->sendDatagram(timeCheck(a.id(), b.id(), i)));
    ASSERT_TRUE(race.stepUntil([&] { return race.udpCount() >= before + sent + 20; }));
    // Of the 20 reports sent after the refill, 10 get through.
    EXPECT_EQ(RaceClients::messages(b, kChatMessage, 300ms).size(), 10u);
}

// Past the first 50 datagrams of a step the game socket is read on: a
// flood from a sender without a connection is dropped unhandled, and what
// the clients sent behind it (a car update, an association from the TCP
// peer's address) is handled in the same step, not after the flood.
TEST_F(UdpMessagesTest, PastTheFirst50DatagramsOfAStepOnlyThoseOfClientsAreHandled) {
    RaceClient& a = race.addDriver();
    RaceClient& waiting = race.addDriver();
    race.associate(a);
    ScriptedGameClient stranger(race.srv.tcpPort(), race.srv.udpPort());
    ASSERT_TRUE(stranger.connectFrom("127.0.0.2"));
    log.clear();
    const int flood = 150;  // fits the socket's default receive buffer
    const Bytes echoRequest = Writer().u8(kEcho).f32(1.5f).u16(9).take();
    for (int i = 0; i < flood; ++i) ASSERT_TRUE(stranger.sendDatagram(echoRequest));
    // The update and the association are sent after all 150 echo requests, so they sit behind the
    // flood in the socket.
    ASSERT_TRUE(a.peer->sendDatagram(carUpdate(a.id(), a.car->carId, 1, 900)));
    ASSERT_TRUE(waiting.peer->associate(waiting.id()));

    int steps = 0;
    // The relay at the step's end takes the update's pending mark; its
    // sequence number stays.
    while (steps < 20 && !(a.car->lastUpdateSequence == 1 && waiting.connection->state() == ConnectionState::Active)) {
        race.srv.step(race.now);
        ++steps;
    }
    EXPECT_LE(steps, 2) << "the flood is read within the step (a second one only on a very slow machine)";
    EXPECT_EQ(a.car->lastUpdateSequence, 1);
    EXPECT_EQ(waiting.connection->state(), ConnectionState::Active);
    int echoes = 0;
    stranger.collect(300ms);
    for (const auto& message : stranger.received()) echoes += message.id() == kEcho;
    // Each step answers the first 50 datagrams whoever sent them, so one step gives 50 echoes and
    // the other 100 are dropped.
    EXPECT_EQ(echoes, 50 * steps) << "the first 50 of a step are handled as ever, whoever sent them";
    EXPECT_EQ(log.count(L"SocketUDP dropped "), 1) << "told once a second";
    if (steps == 1) {
        // 150 − 50 = 100 dropped datagrams are reported when everything fits in one step.
        EXPECT_TRUE(log.contains(L"SocketUDP dropped " + std::to_wstring(flood - 50) +
                                 L" datagrams of senders without a connection"));
    }
}

TEST_F(UdpMessagesTest, AFloodOfStrangersBetweenTwoStepsDoesNotPushAPlayersUpdateOutOfTheSocket) {
    RaceClient& a = race.addDriver();
    race.associate(a);
    // Far more small datagrams than the system's default receive buffer
    // holds (each takes about a kilobyte of it), all before the next step.
    constexpr int kFlood = 3000;
    // 3000 × 1280 bytes is 3,840,000 bytes of receive buffer the flood may take.
    constexpr int32_t kBytesPerSmallDatagram = 1280;
    UDPSocket probe;
    // Where the system will not let a socket's buffer grow that far, the flood could not fit, so
    // the test is skipped.
    if (probe.growReceiveBuffer(RaceServer::kGameSocketReceiveBytes) < kFlood * kBytesPerSmallDatagram)
        GTEST_SKIP() << "this system caps a socket's receive buffer at " << probe.receiveBufferBytes() << " bytes";
    // The server's game socket has grown its buffer to hold the whole flood.
    EXPECT_GE(race.srv->process.socketUDP.receiveBufferBytes(), kFlood * kBytesPerSmallDatagram);
    ScriptedGameClient stranger(race.srv.tcpPort(), race.srv.udpPort());
    ASSERT_TRUE(stranger.connectFrom("127.0.0.2"));
    for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(stranger.sendDatagram(Bytes{99, 1, 2}));
    ASSERT_TRUE(a.peer->sendDatagram(carUpdate(a.id(), a.car->carId, 1, 900)));
    // The player's update, sent after 3000 strangers' datagrams, is still read and applied.
    EXPECT_TRUE(race.stepUntil([&] { return a.car->lastUpdateSequence == 1; }));
}

TEST_F(UdpMessagesTest, UnknownIdsAndLeftOverBytesAreLoggedForActiveConnections) {
    RaceClient& a = race.addDriver();
    race.associate(a);
    log.clear();
    // Only the id byte of the four is read, hence "1/4".
    race.sendUdp(a, Bytes{99, 1, 2, 3});
    EXPECT_EQ(log.count(L"Received unknown UDP paket 99"), 1);
    EXPECT_EQ(log.count(L"Didn't read UDP paket 99 to the end (1/4)"), 1);
    Bytes longPong = pong(a.id(), 1000, 0);
    // One byte more than the 11 a pong reads, hence "11/12".
    longPong.push_back(7);
    race.sendUdp(a, longPong);
    EXPECT_EQ(log.count(L"Didn't read UDP paket 22 to the end (11/12)"), 1);
    // A reachability check without a lobby is not answered, and a string
    // longer than the datagram is not read.
    race.sendUdp(a, Writer().u8(kReachability).u16(10).bytes({'A', 'B', 'C'}).take());
    // A well-formed check, but without a lobby it is treated as unknown too.
    race.sendUdp(a, Writer().u8(kReachability).u16(3).bytes({'A', 'B', 'C'}).take());
    EXPECT_EQ(log.count(L"Received unknown UDP paket 95"), 2);
    a.peer->collect(50ms);
    // Apart from messages with id 20, no UDP message comes back.
    for (const auto& m : a.peer->received()) EXPECT_FALSE(m.overUdp && m.id() != 20) << "no UDP answer";
}

TEST_F(UdpMessagesTest, AReachabilityCheckWithTheLobbyShortIdIsAnsweredWithItsLongId) {
    // This server has a lobby client, whose short and long ids the check uses.
    ASSERT_TRUE(race.srv->process.lobbyClient);
    const std::wstring shortId = race.srv->process.lobbyClient->shortId;
    const std::wstring longId = race.srv->process.lobbyClient->longId;
    ASSERT_EQ(shortId.size(), 10u);
    ASSERT_EQ(longId.size(), 64u);
    RaceClient& stranger = race.addSpectator();  // needs no connection
    // Writes the length, then one byte for each character of the id.
    const auto check = [](const std::wstring& id) {
        Writer w;
        w.u8(kReachability).u16(static_cast<uint16_t>(id.size()));
        for (const wchar_t c : id) w.u8(static_cast<uint8_t>(c));
        return w.take();
    };
    race.sendUdp(stranger, check(shortId));
    stranger.peer->collect(150ms);
    // The expected answer is the 64-byte long id after its u16 length, with no id byte in front.
    Bytes expected = Writer().u16(64).take();
    for (const wchar_t c : longId) expected.push_back(static_cast<uint8_t>(c));
    int answers = 0;
    for (const auto& m : stranger.peer->received()) {
        if (!m.overUdp) continue;
        EXPECT_EQ(m.bytes, expected) << "the long id as a tqon string, without an id byte";
        ++answers;
    }
    EXPECT_EQ(answers, 1);

    std::wstring other = shortId;
    // Changes the first character, so the id surely differs from the short id.
    other[0] = other[0] == L'A' ? L'B' : L'A';
    race.sendUdp(stranger, check(other));
    stranger.peer->collect(150ms);
    const auto datagrams = std::count_if(stranger.peer->received().begin(), stranger.peer->received().end(),
                                         [](const auto& m) { return m.overUdp; });
    // received() still holds the first answer, so a count of 1 means nothing new arrived.
    EXPECT_EQ(datagrams, 1) << "another identifier gets no answer";
}

class LanDiscoveryTest : public ::testing::Test {
protected:
    static InProcessServer::Options options() {
        InProcessServer::Options o;
        // These settings give the reply the server name it must carry.
        o.cfgFiles["settings.json"] = R"({"serverName": "Friday Night GT", "password": "pw", "carGroup": "GT3"})";
        return o;
    }
    // Hands the request straight to the discovery handler, as if it came from the client's socket,
    // so the reply goes to that client.
    void ask(const Bytes& request) {
        UDPMessage message;
        message.data = request.data();
        message.size = static_cast<int32_t>(request.size());
        message.from = loopback(client.udpPort());
        race.srv->handleLanDiscoveryMessage(message);
    }
    LogCapture log;
    // Members start in declaration order, so the server exists before the client connects to its
    // ports.
    RaceClients race{options()};
    ScriptedGameClient client{race.srv.tcpPort(), race.srv.udpPort()};
};

TEST_F(LanDiscoveryTest, OnlyARequestOfKind72IsAnswered) {
    race.addDriver();
    race.addDriver();
    // Kind 72 with a four-byte token that the reply must return.
    ask(Writer().u8(kLanRequest).u8(72).i32(-559038737).take());
    const auto reply = client.waitFor(kLanReply, 2s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->overUdp);
    // The reply carries the server name from the settings and then, after the TCP port, the token
    // unchanged.
    EXPECT_EQ(reply->bytes, Writer()
                                .u8(kLanReply)
                                .wide(L"Friday Night GT")
                                .u8(2)
                                .u8(1)
                                .u16(race.srv.tcpPort())
                                .i32(-559038737)
                                .u8(0)
                                .take());
    EXPECT_EQ(log.count(L"Replied to network discovery request"), 1);

    log.clear();
    // Wrong kind, a token of only two bytes, the reply's id used as a request, and an empty
    // datagram.
    ask(Writer().u8(kLanRequest).u8(71).i32(1).take());
    ask(Writer().u8(kLanRequest).u8(72).u16(1).take());  // no whole token
    ask(Writer().u8(kLanReply).u8(72).i32(1).take());
    ask(Bytes{});
    EXPECT_FALSE(client.waitFor(kLanReply, 150ms));
    // None of these malformed requests leaves a log line.
    EXPECT_TRUE(log.lines().empty()) << "ignored without a line";
}

// A flood from one source in one second gets a few replies and a few
// lines; the next second it is answered again.
TEST_F(LanDiscoveryTest, AFloodFromOneSourceGetsAFewRepliesASecond) {
    const Bytes request = Writer().u8(kLanRequest).u8(72).i32(9).take();
    // The server clock is fixed at 5000, so all 2000 requests fall in the same second.
    race.srv.clock = 5000.0;
    for (int i = 0; i < 2000; ++i) ask(request);
    client.collect(300ms);
    const auto replies = [&] {
        return std::count_if(client.received().begin(), client.received().end(),
                             [](const auto& m) { return m.overUdp && m.id() == kLanReply; });
    };
    // Only kLanRepliesPerSource of the 2000 are answered, each with one log line.
    EXPECT_EQ(replies(), StrangerLimits::kLanRepliesPerSource);
    EXPECT_EQ(log.count(L"Replied to network discovery request"), StrangerLimits::kLanRepliesPerSource);
    // At 6000 a new second has begun, so one more reply goes out.
    race.srv.clock = 6000.0;
    ask(request);
    client.collect(300ms);
    EXPECT_EQ(replies(), StrangerLimits::kLanRepliesPerSource + 1);
}

}  // namespace
