// Golden bytes of the server's message bodies. Every expected body is built
// here field by field from the protocol's tables with the test's own wire
// writer; only the records that have a packet form of their own (car and
// driver profiles, weather status) are embedded with that form.
#include "server/clients/car_bodies.h"
#include "server/wire/message_bodies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "server/clients/connected_car.h"
#include "tests/support/game_wire.h"
#include "tests/support/log_capture.h"

namespace {

using gamewire::Bytes;
using gamewire::Writer;

// Runs the given writer on a default-constructed UDPPacket and returns the bytes it collected, so
// each test compares exactly what one body writer put out and nothing else.
Bytes written(const std::function<void(UDPPacket&)>& write) {
    UDPPacket packet;
    write(packet);
    return packet.bytes;
}

// Serializes a record through its own writeToPacket, so car info, driver info and weather status
// can be embedded in an expected body without restating their fields here.
Bytes recordForm(const tqRacing::WritableRaceStructure& record) {
    return written([&](UDPPacket& p) { record.writeToPacket(p); });
}

// Writes a 64-bit value as two u32 halves, low half first: 0x8000000000000021 goes out as u32
// 0x21, then u32 0x80000000. The cast keeps only the low 32 bits of each half.
Writer& u64(Writer& w, uint64_t value) {
    return w.u32(static_cast<uint32_t>(value)).u32(static_cast<uint32_t>(value >> 32));
}

// Its fields reappear in expectedSampleLine as four wide strings, then category 2 as a byte and
// nationality 300 as a u16.
tqRacing::DriverEntry driverEntry() {
    tqRacing::DriverEntry driver;
    driver.playerId = L"S1";
    driver.shortName = L"ABC";
    driver.firstName = L"Ann";
    driver.lastName = L"Bee";
    driver.driverCategory = 2;
    driver.nationality = 300;
    return driver;
}

// A practice line: no balance, no mandatory stops, no driving times.
tqRacing::LeaderboardLine sampleLine() {
    // Every field set here matches the default LineParts, so expectedSampleLine() with no argument
    // is this line's full body.
    tqRacing::LeaderboardLine line;
    line.car.carId = 1001;
    line.car.raceNumber = 7;
    line.car.carModel = 20;
    line.car.cupCategory = 1;
    line.car.drivers = {driverEntry()};
    line.currentDriverIndex = 0;
    // The flags go out as a u16 right after the cup category.
    line.timing.lastLapFlags = 0x2001;
    line.timing.bestLap = 95000;
    line.timing.lastLap = 96000;
    line.timing.lapCount = 4;
    line.timing.totalTime = 400000;
    line.timing.lastSplitId = 2;
    // All six split values stay under 65536, which keeps the default body on the narrow, u16 split
    // form.
    line.timing.lastSplits = {30000, 33000, 33000};
    line.timing.bestSplits = {29000, 32000, 34000};
    // The two shortcut penalty values close the line as two single bytes.
    line.penaltyShortcut = {14, 5};
    return line;
}

// The parts of sampleLine's body that the cases below vary.
struct LineParts {
    // A zero flag byte means no balance block follows.
    Bytes balance = Writer().u8(0).take();
    Bytes extended;  // the missing pit stops byte, only in extended leaderboards
    // A count byte of zero means no driver total times follow.
    Bytes totalTimes = Writer().u8(0).take();
    uint8_t lastSplitId = 2;
    // The layout is one wide flag byte, then for the last splits and then the best splits a count
    // byte followed by that many values.
    Bytes splits = Writer()
                       .u8(0)  // wide flag
                       .u8(3).u16(30000).u16(33000).u16(33000)
                       .u8(3).u16(29000).u16(32000).u16(34000)
                       .take();
};

// Builds the line in wire order: car id, race number, model, cup, flags, balance block, optional
// pit stop byte, total times, drivers, current driver index, lap times, last split id, splits and
// penalty. Only the LineParts fields vary between tests.
Bytes expectedSampleLine(const LineParts& parts = {}) {
    Writer w;
    w.u16(1001).u16(7).u8(20).u8(1).u16(0x2001);
    w.bytes(parts.balance).bytes(parts.extended).bytes(parts.totalTimes);
    w.u8(1).wide(L"S1").wide(L"ABC").wide(L"Ann").wide(L"Bee").u8(2).u16(300);
    w.u16(0);  // current driver index
    w.i32(95000).i32(96000).u16(4).i32(400000).u8(parts.lastSplitId);
    w.bytes(parts.splits);
    w.u8(14).u8(5);
    return w.take();
}

// The extended flag decides whether the missing pit stop byte is written; the line's own value
// does not.
Bytes lineBody(const tqRacing::LeaderboardLine& line, bool extended) {
    return written([&](UDPPacket& p) { writeLeaderboardLine(p, line, extended); });
}

// With every split below 65536 the wide flag is 0 and each split takes two bytes.
TEST(LeaderboardLineBody, SplitsBelow65536TravelAsUint16WithWideFlagClear) {
    EXPECT_EQ(lineBody(sampleLine(), false), expectedSampleLine());
}

// 65535 is the largest value a u16 holds, so it still fits the narrow form.
TEST(LeaderboardLineBody, ASplitOf65535IsStillNarrow) {
    tqRacing::LeaderboardLine line = sampleLine();
    line.timing.lastSplits[1] = 65535;
    LineParts parts;
    parts.splits = Writer()
                       .u8(0)
                       .u8(3).u16(30000).u16(65535).u16(33000)
                       .u8(3).u16(29000).u16(32000).u16(34000)
                       .take();
    EXPECT_EQ(lineBody(line, false), expectedSampleLine(parts));
}

// One split of 70000 in either list sets the wide flag to 1, and then all six splits of the line
// are written as i32, not just the large one.
TEST(LeaderboardLineBody, OneSplitAbove65535TurnsEverySplitOfTheLineIntoInt32) {
    struct Case {
        const char* name;
        bool inBest;
    };
    // Both lists are tried, because a large value in either one must widen both.
    for (const Case& c : {Case{"last split", false}, Case{"best split", true}}) {
        SCOPED_TRACE(c.name);
        tqRacing::LeaderboardLine line = sampleLine();
        (c.inBest ? line.timing.bestSplits : line.timing.lastSplits)[2] = 70000;
        LineParts parts;
        parts.splits = Writer()
                           .u8(1)
                           .u8(3).i32(30000).i32(33000).i32(c.inBest ? 33000 : 70000)
                           .u8(3).i32(29000).i32(32000).i32(c.inBest ? 70000 : 34000)
                           .take();
        EXPECT_EQ(lineBody(line, false), expectedSampleLine(parts));
    }
}

// The block is the flag 1, the ballast as u16 and the restrictor as f32. It is sent when only one
// of the two is nonzero. A ballast of -20 keeps its low 16 bits: 65536 - 20 = 65516.
TEST(LeaderboardLineBody, BalanceBlockCarriesBallastAndRestrictorWhenEitherIsSet) {
    struct Case {
        int32_t ballast;
        float restrictor;
        uint16_t ballastOnWire;
    };
    for (const Case& c : {Case{30, 0.05f, 30}, Case{0, 0.1f, 0}, Case{-20, 0.0f, 65516}}) {
        SCOPED_TRACE(c.ballast);
        tqRacing::LeaderboardLine line = sampleLine();
        line.car.ballastKg = c.ballast;
        line.car.restrictor = c.restrictor;
        LineParts parts;
        parts.balance = Writer().u8(1).u16(c.ballastOnWire).f32(c.restrictor).take();
        EXPECT_EQ(lineBody(line, false), expectedSampleLine(parts));
    }
}

// A ballast of 5 with restrictor 0 still sends the balance block, and the pit stop count of 2
// follows it as one byte.
TEST(LeaderboardLineBody, ExtendedLinesCarryTheMissingPitStopsAfterTheBalanceBlock) {
    tqRacing::LeaderboardLine line = sampleLine();
    line.missingMandatoryPitstop = 2;
    line.car.ballastKg = 5;
    LineParts parts;
    parts.balance = Writer().u8(1).u16(5).f32(0.0f).take();
    parts.extended = Writer().u8(2).take();
    EXPECT_EQ(lineBody(line, true), expectedSampleLine(parts));

    // Without the flag the byte is left out, whatever the line holds.
    parts.extended.clear();
    EXPECT_EQ(lineBody(line, false), expectedSampleLine(parts));
}

// A count byte of 2 comes first, then each time as an f32, so the zero entry is sent like any
// other.
TEST(LeaderboardLineBody, DriverTotalTimesAreFloats) {
    tqRacing::LeaderboardLine line = sampleLine();
    line.driverTotalTimes = {120000.5f, 0.0f};
    LineParts parts;
    parts.totalTimes = Writer().u8(2).f32(120000.5f).f32(0.0f).take();
    EXPECT_EQ(lineBody(line, false), expectedSampleLine(parts));
}

// Ids of 255, 300 and -1 all go out as 255, so a negative id is sent as 255 too and does not wrap
// to its low byte.
TEST(LeaderboardLineBody, LastSplitIdAboveAByteIsSentAs255) {
    for (int32_t id : {255, 300, -1}) {
        SCOPED_TRACE(id);
        tqRacing::LeaderboardLine line = sampleLine();
        line.timing.lastSplitId = id;
        LineParts parts;
        parts.lastSplitId = 255;
        EXPECT_EQ(lineBody(line, false), expectedSampleLine(parts));
    }
}

// A list of 300 items is sent with the count 255 and exactly 255 floats, so a reader that trusts
// the count stays aligned with the bytes.
TEST(LeaderboardLineBody, AByteCountIsCappedAt255AndExactlyThatManyItemsFollow) {
    tqRacing::LeaderboardLine line = sampleLine();
    line.driverTotalTimes.assign(300, 1.0f);
    LineParts parts;
    Writer times;
    times.u8(255);
    for (int i = 0; i < 255; ++i) times.f32(1.0f);
    parts.totalTimes = times.take();
    EXPECT_EQ(lineBody(line, false), expectedSampleLine(parts));
}

// The leaderboard body is the best lap as i32, a count and the best splits as i32, the extended
// flag, a u16 line count, the lines, the type byte and the wet byte. One line with a count of 0 is
// enough to set the flag, and then every line carries the byte, including the -1 line.
TEST(LeaderboardBody, ExtendedFlagIsSetAsSoonAsOneLineHasMissingPitStopsZeroOrMore) {
    tqRacing::Leaderboard leaderboard;
    leaderboard.bestlap = 95000;
    leaderboard.bestSplits = {29000, 32000, 34000};
    leaderboard.type = 1;
    leaderboard.isWetSession = true;
    tqRacing::LeaderboardLine first = sampleLine();  // -1: no mandatory stop known
    tqRacing::LeaderboardLine second = sampleLine();
    second.missingMandatoryPitstop = 0;
    leaderboard.leaderBoardLines = {first, second};

    LineParts firstParts;
    // Here the -1 of the first line is kept as its low byte.
    firstParts.extended = Writer().u8(255).take();  // the low byte of -1
    LineParts secondParts;
    secondParts.extended = Writer().u8(0).take();
    const Bytes expected = Writer()
                               .i32(95000)
                               .u8(3).i32(29000).i32(32000).i32(34000)
                               .u8(1)   // extended
                               .u16(2)  // lines
                               .bytes(expectedSampleLine(firstParts))
                               .bytes(expectedSampleLine(secondParts))
                               .u8(1)  // type
                               .u8(1)  // wet
                               .take();
    EXPECT_EQ(written([&](UDPPacket& p) { writeLeaderboard(p, leaderboard); }), expected);
}

// When every line holds -1 the flag is 0 and no line has the extra byte. The empty best splits
// give a count of 0, and the type and wet bytes default to 0.
TEST(LeaderboardBody, WithoutMandatoryStopsTheLinesCarryNoExtraByte) {
    tqRacing::Leaderboard leaderboard;
    leaderboard.bestlap = -1;
    leaderboard.leaderBoardLines = {sampleLine()};
    const Bytes expected =
        Writer().i32(-1).u8(0).u8(0).u16(1).bytes(expectedSampleLine()).u8(0).u8(0).take();
    EXPECT_EQ(written([&](UDPPacket& p) { writeLeaderboard(p, leaderboard); }), expected);
}

// The session fields whose wire form expectedRaceDescriptor spells out.
tqRacing::SessionDef raceDefinition() {
    tqRacing::SessionDef definition;
    definition.dateHour = 14;
    definition.dateMinute = 30;
    definition.raceDay = 1;
    definition.timeMultiplier = 2.5f;
    definition.preSessionDuration = 60;
    definition.sessionDuration = 1200;
    definition.overtimeDuration = 90;
    definition.round = 2;
    definition.sessionType = 10;
    definition.dynamicTrackMultiplier = 0.75f;
    return definition;
}

// Hour and minute are bytes and the multiplier is an f32. Pre-session is a u16, session and
// overtime are i32, round and type are bytes, and the dynamic track multiplier is an f32.
Bytes expectedRaceDescriptor() {
    return Writer()
        .u8(14).u8(30)
        .u8(0)  // race day 1 is sent as 0
        .f32(2.5f).u16(60).i32(1200).i32(90).u8(2).u8(10).f32(0.75f)
        .take();
}

// Race day 1 becomes byte 0 on the wire.
TEST(SessionBodies, DescriptorSendsTheRaceDayFromZero) {
    EXPECT_EQ(written([](UDPPacket& p) { writeSessionDescriptor(p, raceDefinition()); }), expectedRaceDescriptor());
}

// The state body is the session index byte, then a set flag for each of seven phases, then the
// descriptor. A set phase also carries its end time minus the recipient's offset as an f32:
// 10000.5 - 2500 = 7500.5. The offset is taken off in double before narrowing to float.
TEST(SessionBodies, StateSendsEachSetPhaseEndAsAFloatInTheRecipientsClock) {
    SessionState state(raceDefinition());
    state.phases[0].isSet = true;
    state.phases[0].endTimeMS = 10000.5;
    state.phases[4].isSet = true;
    state.phases[4].endTimeMS = 123456789.0;
    // Only the set flag of a phase decides whether its time is sent; a stored end time alone is
    // not enough.
    state.phases[5].endTimeMS = 5000.0;  // not set: only the flag goes out

    const Bytes expected = Writer()
                               .u8(3)  // session index
                               .u8(1).f32(7500.5f)
                               .u8(0).u8(0).u8(0)
                               .u8(1).f32(static_cast<float>(123456789.0 - 2500.0))
                               .u8(0).u8(0)
                               .bytes(expectedRaceDescriptor())
                               .take();
    EXPECT_EQ(written([&](UDPPacket& p) { writeSessionState(p, 3, state, 2500); }), expected);
}

// A count byte is followed, for each stored session, by its descriptor and its leaderboard body.
// The default session gives an empty leaderboard of best lap -1, zero splits, flag 0, zero lines
// and two zero bytes.
TEST(SessionBodies, ResultsCarryEachStoredSessionsDescriptorAndLeaderboard) {
    tqRacing::Leaderboard leaderboard;
    leaderboard.bestlap = 95000;
    leaderboard.leaderBoardLines = {sampleLine()};
    std::vector<tqRacing::SessionRes> results;
    results.emplace_back(raceDefinition(), leaderboard, std::vector<tqRacing::Lap>(), true,
                         std::vector<tqRacing::SessionPoints>());
    results.emplace_back(tqRacing::SessionDef(), tqRacing::Leaderboard(), std::vector<tqRacing::Lap>(), true,
                         std::vector<tqRacing::SessionPoints>());

    const Bytes defaultDescriptor =
        Writer().u8(14).u8(0).u8(255).f32(1.0f).u16(10).i32(600).i32(60).u8(1).u8(0).f32(1.0f).take();
    const Bytes expected = Writer()
                               .u8(2)
                               .bytes(expectedRaceDescriptor())
                               .i32(95000).u8(0).u8(0).u16(1).bytes(expectedSampleLine()).u8(0).u8(0)
                               .bytes(defaultDescriptor)
                               .i32(-1).u8(0).u8(0).u16(0).u8(0).u8(0)
                               .take();
    EXPECT_EQ(written([&](UDPPacket& p) { writeSessionResults(p, results); }), expected);
}

// Two laps with different split counts, to show that each lap carries its own count.
std::vector<tqRacing::Lap> twoLaps() {
    tqRacing::Lap first;
    first.lapTime = 95000;
    first.splits = {30000, 32000, 33000};
    first.carId = 1001;
    first.driverId = 1;
    first.flags = 0x0004;
    tqRacing::Lap second;
    second.lapTime = 96500;
    second.splits = {31000};
    second.carId = 1001;
    second.driverId = 0;
    second.flags = 0;
    return {first, second};
}

// Each lap is its time as i32, a split count byte, the splits as i32, the car id as u16, the
// driver id as a byte and the flags as u16. Here the splits are always 32-bit, unlike in
// leaderboard lines.
Bytes expectedTwoLaps() {
    return Writer()
        .u16(2)
        .i32(95000).u8(3).i32(30000).i32(32000).i32(33000).u16(1001).u8(1).u16(4)
        .i32(96500).u8(1).i32(31000).u16(1001).u8(0).u16(0)
        .take();
}

// The body is the leading byte passed in, the car id, the lap list, then the leaderboard line
// whose car id matches. That line is found by id even though it is listed second, and it is
// written without the pit stop byte although its count is 1.
TEST(LapListBody, LapsThenTheCarsLineWithoutTheExtendedByte) {
    tqRacing::Leaderboard leaderboard;
    tqRacing::LeaderboardLine other = sampleLine();
    other.car.carId = 1002;
    other.car.raceNumber = 99;
    tqRacing::LeaderboardLine line = sampleLine();
    line.missingMandatoryPitstop = 1;
    leaderboard.leaderBoardLines = {other, line};

    const Bytes expected =
        Writer().u8(2).u16(1001).bytes(expectedTwoLaps()).bytes(expectedSampleLine()).take();
    EXPECT_EQ(written([&](UDPPacket& p) { writeLapList(p, 2, 1001, twoLaps(), leaderboard); }), expected);
}

// No line has car id 1005, so a default line is written with that id. It has race number and model
// -1 cut to 65535 and 255, cup category 4, zero counts and zero timing.
TEST(LapListBody, ACarWithoutALineGetsADefaultLineWithItsCarId) {
    const Bytes defaultLine = Writer()
                                  .u16(1005)
                                  .u16(65535)  // race number -1
                                  .u8(255)     // car model -1
                                  .u8(4)       // cup category
                                  .u16(0)      // flags
                                  .u8(0)       // balance
                                  .u8(0)       // driving times
                                  .u8(0)       // drivers
                                  .u16(0)      // current driver
                                  .i32(0).i32(0).u16(0).i32(0).u8(0)
                                  .u8(0).u8(0).u8(0)  // narrow, no splits
                                  .u8(0).u8(0)        // penalty
                                  .take();
    std::vector<tqRacing::Lap> laps = twoLaps();
    for (auto& lap : laps) lap.carId = 1005;
    const Bytes expected = Writer()
                               .u8(0).u16(1005)
                               .u16(2)
                               .i32(95000).u8(3).i32(30000).i32(32000).i32(33000).u16(1005).u8(1).u16(4)
                               .i32(96500).u8(1).i32(31000).u16(1005).u8(0).u16(0)
                               .bytes(defaultLine)
                               .take();
    tqRacing::Leaderboard leaderboard;
    leaderboard.leaderBoardLines = {sampleLine()};
    EXPECT_EQ(written([&](UDPPacket& p) { writeLapList(p, 0, 1005, laps, leaderboard); }), expected);
}

// Each row is the car id as u16, a byte, an i32 and a byte; the fifth value is not sent.
// 2147483647 is passed through unchanged as i32. An empty list is just a zero count.
TEST(GridPositionsBody, RowsWithoutTheirCupCategory) {
    std::vector<GridResult> rows(2);
    rows[0] = {1003, 1, 91000, 2, 3};
    rows[1] = {1001, 0, 2147483647, 0, 1};
    const Bytes expected = Writer()
                               .u8(2)
                               .u16(1003).u8(1).i32(91000).u8(2)
                               .u16(1001).u8(0).i32(2147483647).u8(0)
                               .take();
    EXPECT_EQ(written([&](UDPPacket& p) { writeGridPositions(p, rows); }), expected);
    EXPECT_EQ(written([](UDPPacket& p) { writeGridPositions(p, {}); }), Writer().u8(0).take());
}

tqRacing::CarInfo sampleCarInfo() {
    tqRacing::CarInfo info;
    info.raceNumber = 7;
    info.carModelType = 20;
    info.teamName = L"Team";
    return info;
}

tqRacing::DriverInfo driverInfo(const wchar_t* first, const wchar_t* id) {
    tqRacing::DriverInfo driver;
    driver.firstName = first;
    driver.playerID = id;
    return driver;
}

// Pit slot and grid slot 0 go out as pit box 1 and grid number 1. Next come the car record, the
// driver count and records, the current driver index passed in, the system word, location and tyre
// compound. Dirt values are scaled by 255 and then truncated and clamped to a byte: 0.5 gives 127,
// while 2.0, -0.1 and NaN give 255, 0 and 0. Damage zones are truncated and clamped without
// scaling: 12.7 gives 12 and 300 gives 255. The ballast of -10 is sent as 65526.
TEST(ConnectedCarBody, OneCarOnPitSlotAndGridSlotZeroIsPitBoxOneAndGridNumberOne) {
    LogCapture log;
    ConnectedCar car(sampleCarInfo(), 1001, 5, 0, 0, -1, false, 1500, -10, 0.1f);
    car.carSystem = 0x20 | (uint64_t{1} << 40);
    car.location = 1;
    car.tyreCompound = 2;
    car.dirtStatus.pickup = 0.5;
    car.dirtStatus.dust = 1.0;
    car.dirtStatus.dirt = 2.0;
    car.dirtStatus.windshieldScratch = -0.1;
    car.dirtStatus.windshieldDirt = std::numeric_limits<double>::quiet_NaN();
    car.damageZones = {12.7f, 255.0f, 300.0f, -5.0f, std::numeric_limits<float>::quiet_NaN()};
    const std::vector<tqRacing::DriverInfo> drivers = {driverInfo(L"Ann", L"S1"), driverInfo(L"Bob", L"S2")};

    Writer w;
    w.u16(1001).u8(1).u8(1).bytes(recordForm(car.carInfo));
    w.u8(2).bytes(recordForm(drivers[0])).bytes(recordForm(drivers[1]));
    w.u8(1);  // current driver
    u64(w, 0x20 | (uint64_t{1} << 40));
    w.u8(1).u8(2);
    w.u8(127).u8(255).u8(255).u8(0).u8(0);  // dirt x 255, held in a byte
    w.u8(12).u8(255).u8(255).u8(0).u8(0);   // damage zones
    w.u16(65526).f32(0.1f);                 // ballast -10
    EXPECT_EQ(written([&](UDPPacket& p) { writeConnectedCar(p, car, drivers, 1); }), w.take());
    // Building the body must log the grid number assignment exactly once.
    EXPECT_EQ(log.count(L"Assigning gridNumber 1 to new carId 1001"), 1);
}

// The body is the sender, the text, the time cast to i32 and the type byte. The cast truncates
// toward zero, so 1234.9 gives 1234 and -5.5 gives -5.
TEST(SmallBodies, ChatMessageSendsItsTimeTruncated) {
    for (double time : {1234.9, -5.5}) {
        SCOPED_TRACE(time);
        ChatMessage message{time, L"Srv", L"Hi there", 4};
        const Bytes expected =
            Writer().wide(L"Srv").wide(L"Hi there").i32(static_cast<int32_t>(std::trunc(time))).u8(4).take();
        EXPECT_EQ(written([&](UDPPacket& p) { writeChatMessage(p, message); }), expected);
    }
}

// Every chat line the server sends is built whole by one builder: id 43
// first, then the body, with the type the caller chose.
TEST(SmallBodies, ChatMessagePacketIsId43ThenTheLine) {
    // Each type is written unchanged after the same id byte 43 and the same line layout.
    for (uint8_t type : {ChatType::Player, ChatType::Backend, ChatType::ServerNotice, ChatType::RemovalNotice}) {
        SCOPED_TRACE(static_cast<int>(type));
        const ChatMessage message{77.0, L"Server", L"Bye", type};
        const Bytes expected = Writer().u8(43).wide(L"Server").wide(L"Bye").i32(77).u8(type).take();
        EXPECT_EQ(chatMessagePacket(message).bytes, expected);
    }
    // The types as game clients know them.
    EXPECT_EQ(ChatType::Player, 0);
    EXPECT_EQ(ChatType::Backend, 3);
    EXPECT_EQ(ChatType::ServerNotice, 4);
    EXPECT_EQ(ChatType::RemovalNotice, 5);
}

// The car id goes out as u16, then the whole 64-bit word low half first, so its top bit and low
// bits both survive.
TEST(SmallBodies, CarSystemUpdateIsTheCarIdAndTheWholeWord) {
    Writer w;
    w.u16(1002);
    u64(w, 0x8000000000000021ull);
    EXPECT_EQ(written([](UDPPacket& p) { writeCarSystemUpdate(p, 1002, 0x8000000000000021ull); }), w.take());
}

// The seven track surface floats are written in the order they are given, then the weather record
// in its own form, then the time of day narrowed from double to an f32.
TEST(SmallBodies, WeatherBodyIsTheSevenSurfaceValuesTheStatusAndTheTimeOfDay) {
    TrackStatus track{0.98f, 0.7f, 0.1f, 0.05f, 0.2f, 0.3f, 0.4f};
    tqRacing::WeatherStatus weather;
    weather.rainLevel = 0.25f;
    weather.cloudLevel = 0.6f;
    const Bytes expected = Writer()
                               .f32(0.98f).f32(0.7f).f32(0.1f).f32(0.05f).f32(0.2f).f32(0.3f).f32(0.4f)
                               .bytes(recordForm(weather))
                               .f32(50400.0f)
                               .take();
    EXPECT_EQ(written([&](UDPPacket& p) { writeWeatherBody(p, track, weather, 50400.0); }), expected);
}

}  // namespace
