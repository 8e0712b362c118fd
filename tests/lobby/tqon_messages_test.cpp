// Every tqon message against bytes laid out by hand, field by field.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lobby/tqon_reader.h"
#include "lobby/tqon_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/scripted_lobby_backend.h"

using lobbytest::Bytes;
using lobbytest::Payload;

namespace {

// Two uppercase hex digits per byte, with spaces between bytes, so EXPECT_BYTES compares strings
// and a failure prints both payloads in readable form.
std::string hex(const Payload& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

#define EXPECT_BYTES(actual, expected) EXPECT_EQ(hex(actual), hex(expected))

// Fields not passed keep their defaults.
tqRacing::SessionDef session(uint8_t type, int32_t day, int32_t hour, int32_t seconds, int32_t pre, int32_t over,
                             float multiplier) {
    tqRacing::SessionDef def;
    def.sessionType = type;
    def.raceDay = day;
    def.dateHour = hour;
    def.sessionDuration = seconds;
    def.preSessionDuration = pre;
    def.overtimeDuration = over;
    def.timeMultiplier = multiplier;
    return def;
}

// A fixed registration whose exact bytes expectedRegistration lays out; each test changes one
// field and compares the whole payload.
struct RegistrationInput {
    tqRacing::ServerConfiguration configuration;
    tqRacing::ServerSettings settings;
    LobbyServerFacts facts;
    // The second text is the track key and the last flag is runsUnderWine; the first text follows
    // the 'D', and the third and fourth texts end the message.
    LobbyRegistrationTexts texts{L"+", L"monza", L"abc", L"xyz", false};

    RegistrationInput() {
        configuration.tcpPort = 9601;
        configuration.udpPort = 9600;
        configuration.publicIP = L"1.2.3.4";
        settings.serverName = L"Test \u00FC";
        settings.password = L"";
        settings.trackMedalsRequirement = 2;
        settings.safetyRatingRequirement = -1;
        settings.racecraftRatingRequirement = 3;
        settings.carGroup = L"GT3";
        settings.isRaceLocked = true;
        settings.isPrepPhaseLocked = false;
        settings.ignorePrematureDisconnects = true;
        settings.region = L"EU";
        facts.maxCarSlots = 24;
        facts.mandatoryPitstopCount = 2;
        facts.weatherRandomness = 3;
        // A 25-minute practice and a 90 s race whose pre-session time and
        // time multiplier do not fit their fields.
        facts.sessionDefs = {session(0, 1, 10, 1500, 10, 60, 1.0f), session(10, 3, 14, 90, 70000, 120, 2.9f)};
        facts.currentSessionIndex = 1;
    }

    Payload build() const { return buildRegistration(configuration, settings, facts, texts).bytes; }
};

// The registration of RegistrationInput with the mode bytes in the middle.
Payload expectedRegistration(const Bytes& modeBytes, uint8_t passwordByte = 0, const std::string& track = "monza") {
    Bytes b;
    // Message 200 is 'D', the first text as a str8, the TCP and UDP ports in 32 bits, the server
    // name as tqon with ü as C3 BC, then the track key as a str8.
    b.header(200).u8('D').str8("+").u32(9601).u32(9600).tqon("Test \xC3\xBC").str8(track);
    // 24 slots, the password byte, medals 2, safety -1 as 255 and racecraft 3, then six bytes that
    // line up with car group GT3 as 0, race locked, prep unlocked, premature disconnects ignored,
    // no wine and two mandatory pitstops.
    b.u8(24).u8(passwordByte).u8(2).u8(255).u8(3).u8(0).u8(1).u8(0).u8(1).u8(0).u8(2);
    // The mode block's length differs from case to case, so every later field moves with it.
    b.v.insert(b.v.end(), modeBytes.v.begin(), modeBytes.v.end());
    b.u8(3).u8(2);
    // Practice: type 0, day 1, hour 10, 1500 s as 25 minutes, pre-session 10, overtime 60 and
    // multiplier 1.
    b.u8(0).u8(1).u8(10).i16(25).i16(10).i16(60).u8(1);
    // Race: 90 s truncates to 1 minute, pre-session 70000 keeps its low 16 bits (70000 - 65536 =
    // 4464), and multiplier 2.9 goes out as 2.
    b.u8(10).u8(3).u8(14).i16(1).i16(4464).i16(120).u8(2);
    // Current session index 1, the public IP as a str8, then the third and fourth texts as tqon.
    b.u8(1).str8("1.2.3.4").tqon("abc").tqon("xyz");
    return b.v;
}

}  // namespace

// Mode byte 0 is public, 1 is competition followed by the minimum and maximum rating, and 2 is
// invitation; the EU region follows for a maximum of 7 and for invitation, but not for a maximum
// of 6.
TEST(TqonMessagesTest, RegistrationForEachMode) {
    struct Case {
        const char* name;
        bool isCPServer, isCPInvServer;
        int32_t ratingMin, ratingMax;
        Bytes mode;
    };
    const std::vector<Case> cases = {
        {"public", false, false, -1, -1, Bytes{}.u8(0)},
        {"competition up to 7 with region", true, false, 2, 7, Bytes{}.u8(1).u8(2).u8(7).str8("EU")},
        {"competition up to 6 without region", true, false, 2, 6, Bytes{}.u8(1).u8(2).u8(6)},
        {"invitation", true, true, 2, 7, Bytes{}.u8(2).str8("EU")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistrationInput in;
        in.settings.isCPServer = c.isCPServer;
        in.settings.isCPInvServer = c.isCPInvServer;
        in.settings.competitionRatingMin = c.ratingMin;
        in.settings.competitionRatingMax = c.ratingMax;
        EXPECT_BYTES(in.build(), expectedRegistration(c.mode));
    }
}

// Only the low byte of the password length is written: 255 stays 255, but 256 wraps to 0 and reads
// like no password.
TEST(TqonMessagesTest, RegistrationPasswordByteIsTheLowByteOfItsLength) {
    for (const auto& [length, expected] : std::vector<std::pair<std::size_t, uint8_t>>{{6, 6}, {255, 255}, {256, 0}}) {
        RegistrationInput in;
        in.settings.password = std::wstring(length, L'p');
        EXPECT_BYTES(in.build(), expectedRegistration(Bytes{}.u8(0), expected));
    }
}

// Each flag flipped from the defaults is read back in its own field, and GT4 goes out as car group
// 7.
TEST(TqonMessagesTest, RegistrationFlagsCarGroupAndWine) {
    RegistrationInput in;
    in.settings.carGroup = L"GT4";
    in.settings.isRaceLocked = false;
    in.settings.isPrepPhaseLocked = true;
    in.settings.ignorePrematureDisconnects = false;
    in.texts.runsUnderWine = true;
    lobbytest::Registration r;
    ASSERT_TRUE(lobbytest::parseRegistration(in.build(), r));
    EXPECT_EQ(r.carGroup, 7);
    EXPECT_EQ(r.raceLocked, 0);
    EXPECT_EQ(r.prepLocked, 1);
    EXPECT_EQ(r.prematureDisconnects, 0);
    EXPECT_EQ(r.wine, 1);
}

// The 300-character key is cut to 254 characters with a log line, and every later field still sits
// where expectedRegistration puts it.
TEST(TqonMessagesTest, TrackKeyOverTheLimitIsCutAndTheRestFollows) {
    LogCapture log;
    RegistrationInput in;
    in.texts.trackName = std::wstring(300, L't');
    EXPECT_BYTES(in.build(), expectedRegistration(Bytes{}.u8(0), 0, std::string(254, 't')));
    EXPECT_TRUE(log.contains(L"UDPPacket::writeString called with string length over 255"));
}

// Message 201 carries only the first text and the TCP port.
TEST(TqonMessagesTest, Unregistration) {
    EXPECT_BYTES(buildUnregistration(L"+", 9601).bytes, Bytes{}.header(201).str8("+").u32(9601).v);
}

// Milliseconds become whole seconds by truncation: 12345 gives 12 and 999 gives 0, a negative or
// NaN time gives 0, and 1e12 saturates at 65535 instead of wrapping.
TEST(TqonMessagesTest, SessionUpdateSeconds) {
    struct Case {
        double remainingMs;
        uint16_t seconds;
    };
    for (const Case& c : std::vector<Case>{{12345, 12}, {999, 0}, {-1, 0}, {3600000, 3600}, {1e12, 65535}, {NAN, 0}}) {
        SCOPED_TRACE(c.remainingMs);
        EXPECT_BYTES(buildSessionUpdate(2, 5, c.remainingMs).bytes,
                     Bytes{}.header(203).u8(2).u8(5).u16(c.seconds).u8(0).v);
    }
}

// 123456.75 ms truncates to 123456; beyond the signed 32-bit range the low 32 bits are kept, so
// 4294967303 leaves 7.
TEST(TqonMessagesTest, LapCarriesTheServerTimeWrappedTo32Bits) {
    EXPECT_BYTES(buildLapCompleted(1001, 1, 98765, 123456.75).bytes,
                 Bytes{}.header(208).u16(1001).u16(1).i32(98765).i32(123456).v);
    // 2^31 + 5 ms (24.9 days) and 2^32 + 7 ms wrap instead of sticking.
    EXPECT_BYTES(buildLapCompleted(1001, 0, 90000, 2147483653.0).bytes,
                 Bytes{}.header(208).u16(1001).u16(0).i32(90000).u32(2147483653u).v);
    EXPECT_BYTES(buildLapCompleted(1001, 0, 90000, 4294967303.0).bytes,
                 Bytes{}.header(208).u16(1001).u16(0).i32(90000).u32(7).v);
}

// A count byte, then for each driver a 32-bit car id, the tqon player id and its byte; an empty
// list gives only the header and a zero count.
TEST(TqonMessagesTest, ConnectedDrivers) {
    const std::vector<LobbyDriverEntry> drivers = {{1001, L"S76561", uint8_t{12}}, {1002, L"\u00E9", uint8_t{31}}};
    EXPECT_BYTES(buildConnectedDrivers(drivers).bytes,
                 Bytes{}.header(209).u8(2).i32(1001).tqon("S76561").u8(12).i32(1002).tqon("\xC3\xA9").u8(31).v);
    EXPECT_BYTES(buildConnectedDrivers({}).bytes, Bytes{}.header(209).u8(0).v);
}

// The car id in 16 bits, then the three texts as tqon in argument order.
TEST(TqonMessagesTest, WreckerReport) {
    EXPECT_BYTES(buildWreckerReport(1003, L"S1", L"rammed me", L"S2").bytes,
                 Bytes{}.header(210).u16(1003).tqon("S1").tqon("rammed me").tqon("S2").v);
}

// Message 211 opens with 7, 8, 7 and a 16-bit line count; each line carries 12, the 16-bit car id,
// the model's low byte (300 gives 44), a 1 and the player id; the secret ends the message, even
// when the board is empty.
TEST(TqonMessagesTest, CompetitionResults) {
    tqRacing::Leaderboard board;
    tqRacing::LeaderboardLine first;
    first.car.carId = 1002;
    first.car.carModel = 300;  // only its low byte goes out
    first.currentDriver.playerId = L"S2";
    tqRacing::LeaderboardLine second;
    second.car.carId = 1001;
    second.car.carModel = 12;
    second.currentDriver.playerId = L"S1";
    board.leaderBoardLines = {first, second};
    EXPECT_BYTES(buildCPResults(board, L"s3cr3t").bytes,
                 Bytes{}
                     .header(211)
                     .i32(7)
                     .i32(8)
                     .i32(7)
                     .u16(2)
                     .i32(12).i16(1002).u8(300 & 0xFF).u8(1).str8("S2")
                     .i32(12).i16(1001).u8(12).u8(1).str8("S1")
                     .str8("s3cr3t")
                     .v);
    EXPECT_BYTES(buildCPResults(tqRacing::Leaderboard{}, L"").bytes,
                 Bytes{}.header(211).i32(7).i32(8).i32(7).u16(0).str8("").v);
}

// Three tqon strings in argument order; the empty one is still written.
TEST(TqonMessagesTest, JoinInfo) {
    EXPECT_BYTES(buildJoinInfo(L"tok\u00E9n", L"adm", L"").bytes,
                 Bytes{}.header(215).tqon("tok\xC3\xA9n").tqon("adm").tqon("").v);
}

// Rain goes out as whole percent by truncation (0.257 gives 25) and a zero byte follows; then
// comes the hour, where 1430 / 60 / 1.666666666667 is 14.3, giving 14.
TEST(TqonMessagesTest, KeepaliveRainAndHour) {
    struct Case {
        float rain;
        int32_t hhmm;
        uint8_t rainByte, hour;
    };
    // 15:00 gives 14: 1500 / 60 / 1.666666666667 lies just below 15.
    for (const Case& c : std::vector<Case>{{0.257f, 1430, 25, 14}, {0.0f, 1500, 0, 14}, {1.0f, 2359, 100, 23},
                                           {0.5f, 0, 50, 0}}) {
        SCOPED_TRACE(c.hhmm);
        EXPECT_BYTES(buildKeepalive({c.rain, c.hhmm}).bytes, Bytes{}.header(242).u8(c.rainByte).u8(0).u8(c.hour).v);
    }
}

// ------------------------------------------------------------------ reader

namespace {

// Builds a competition event in the order readCpEvent consumes it; medals -1 and, later, pitstops
// -2 are written as bytes 255 and 254 and must come back signed.
Bytes cpEventBytes(uint8_t sessions, uint8_t entries) {
    Bytes b;
    b.tqon("CP Server").u8(static_cast<uint8_t>(-1)).u8(45).tqon("Spa").u8(22).u8(35).u8(10).u8(4);
    b.u16(11).u16(22).u16(33).u16(44).u8(sessions);
    // Each session: day 2, hour 12 plus its index, multiplier 3, type Q first and R after that, 60
    // minutes.
    for (uint8_t i = 0; i < sessions; ++i) b.u8(2).u8(static_cast<uint8_t>(12 + i)).u8(3).tqon(i == 0 ? "Q" : "R").u16(60);
    // Qualify standing 1, pit window 600, stint -1, refuelling allowed but not fixed, 3 drivers,
    // -2 pitstops, 7200 total, refuel, tyre and swap requirements 1, 0 and 1, and a forced entry
    // list.
    b.u8(1).i32(600).i32(-1).u8(1).u8(0).u8(3).u8(static_cast<uint8_t>(-2)).i32(7200).u8(1).u8(0).u8(1).u8(1);
    b.u8(entries);
    for (uint8_t i = 0; i < entries; ++i) {
        b.u8(2);
        b.tqon("\xC3\xA9mile").tqon("Last").u8(3).tqon("S1").u8(0xAA);
        b.tqon("Two").tqon("Drivers").u8(1).tqon("S2").u8(0xBB);
        // Grid position and forced model -1, override on, and race number 77 plus the entry index.
        b.u8(static_cast<uint8_t>(-1)).u8(static_cast<uint8_t>(-1)).u8(1).u16(static_cast<uint16_t>(77 + i));
    }
    return b;
}

UDPPacket packetOf(const Payload& bytes) {
    UDPPacket packet;
    packet.bytes = bytes;
    packet.cameOverUdp = false;
    return packet;
}

}  // namespace

// An endPosition equal to the packet size shows that the read consumed exactly the whole frame.
TEST(TqonReaderTest, CompetitionEventFieldByField) {
    UDPPacket packet = packetOf(cpEventBytes(2, 1).v);
    const TqonCpEvent e = readCpEvent(packet);
    EXPECT_TRUE(e.complete);
    EXPECT_EQ(e.endPosition, packet.getSize());
    EXPECT_EQ(e.serverName, L"CP Server");
    EXPECT_EQ(e.trackMedalsRequirement, -1);
    EXPECT_EQ(e.safetyRatingRequirement, 45);
    EXPECT_EQ(e.track, L"Spa");
    EXPECT_EQ(e.ambientTemp, 22);
    EXPECT_EQ(e.cloudLevelHundredths, 35);
    EXPECT_EQ(e.rainHundredths, 10);
    EXPECT_EQ(e.weatherRandomness, 4);
    EXPECT_EQ(e.postQualySeconds, 11);
    EXPECT_EQ(e.postRaceSeconds, 22);
    EXPECT_EQ(e.preRaceWaitingTimeSeconds, 33);
    EXPECT_EQ(e.sessionOverTimeSeconds, 44);
    ASSERT_EQ(e.sessions.size(), 2u);
    EXPECT_EQ(e.sessions[1].dayOfWeekend, 2);
    EXPECT_EQ(e.sessions[1].hourOfDay, 13);
    EXPECT_EQ(e.sessions[1].timeMultiplier, 3);
    EXPECT_EQ(e.sessions[1].sessionType, L"R");
    EXPECT_EQ(e.sessions[1].durationMinutes, 60);
    EXPECT_EQ(e.qualifyStandingType, 1);
    EXPECT_EQ(e.pitWindowLengthSec, 600);
    EXPECT_EQ(e.driverStintTimeSec, -1);
    EXPECT_TRUE(e.isRefuellingAllowedInRace);
    EXPECT_FALSE(e.isRefuellingTimeFixed);
    EXPECT_EQ(e.maxDriversCount, 3);
    EXPECT_EQ(e.mandatoryPitstopCount, -2);
    EXPECT_EQ(e.maxTotalDrivingTime, 7200);
    EXPECT_TRUE(e.isMandatoryPitstopRefuellingRequired);
    EXPECT_FALSE(e.isMandatoryPitstopTyreChangeRequired);
    EXPECT_TRUE(e.isMandatoryPitstopSwapDriverRequired);
    EXPECT_TRUE(e.forceEntryList);
    ASSERT_EQ(e.entries.size(), 1u);
    ASSERT_EQ(e.entries[0].drivers.size(), 2u);
    EXPECT_EQ(e.entries[0].drivers[0].firstName, L"\u00E9mile");
    EXPECT_EQ(e.entries[0].drivers[0].lastName, L"Last");
    EXPECT_EQ(e.entries[0].drivers[0].driverCategory, 3);
    EXPECT_EQ(e.entries[0].drivers[0].playerId, L"S1");
    EXPECT_EQ(e.entries[0].drivers[1].playerId, L"S2");
    EXPECT_EQ(e.entries[0].defaultGridPosition, -1);
    EXPECT_EQ(e.entries[0].forcedCarModel, -1);
    EXPECT_TRUE(e.entries[0].overrideDriverInfo);
    EXPECT_EQ(e.entries[0].raceNumber, 77);
}

// Zero counts end the frame cleanly: the event is complete and nothing is left unread.
TEST(TqonReaderTest, CompetitionEventWithoutSessionsOrEntriesIsComplete) {
    UDPPacket packet = packetOf(cpEventBytes(0, 0).v);
    const TqonCpEvent e = readCpEvent(packet);
    EXPECT_TRUE(e.complete);
    EXPECT_TRUE(e.sessions.empty());
    EXPECT_TRUE(e.entries.empty());
    EXPECT_TRUE(packet.isFullyRead());
}

// The reader must stop once the frame runs dry instead of failing 255 × 255 driver reads one by
// one: at most one entry is kept, at most eight out-of-range lines are logged, endPosition passes
// frameSize, and the packet still counts as fully read.
TEST(TqonReaderTest, TruncatedCompetitionEventStopsAtTheEndWithFewErrors) {
    // Counts that promise far more than the frame holds.
    Payload cut = cpEventBytes(1, 0).v;
    cut.pop_back();         // the entry count
    Bytes tail;
    tail.u8(255).u8(255);  // 255 entries, the first with 255 drivers, then nothing
    cut.insert(cut.end(), tail.v.begin(), tail.v.end());
    LogCapture log;
    UDPPacket packet = packetOf(cut);
    const TqonCpEvent e = readCpEvent(packet);
    EXPECT_FALSE(e.complete);
    EXPECT_GT(e.endPosition, e.frameSize);
    EXPECT_EQ(e.frameSize, cut.size());
    EXPECT_LE(e.entries.size(), 1u);
    EXPECT_LE(log.count(L"data read out of range"), 8);
    EXPECT_TRUE(packet.isFullyRead());
}

// Two consecutive tqon strings, where the text's C3 A9 decodes to é.
TEST(TqonReaderTest, TextPairDecodesUtf8) {
    UDPPacket packet = packetOf(Bytes{}.tqon("S9").tqon("caf\xC3\xA9").v);
    const TqonTextPair pair = readTextPair(packet);
    EXPECT_EQ(pair.playerId, L"S9");
    EXPECT_EQ(pair.text, L"caf\u00E9");
}
