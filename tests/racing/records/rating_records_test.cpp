// The rating table, the track record and the balance-of-performance update
// that clients receive: exact bytes, the narrow counts and fields, the
// readers' guards and the JSON missing-key rules.
#include "racing/records/rating_records.h"

#include <gtest/gtest.h>

#include "tests/racing/records/packet_bytes.h"
#include "tests/racing/records/record_json_text.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using packettest::Bytes;
using packettest::packetOf;
using packettest::written;

namespace {

// Wraps the bytes in a packet and reads one record from it. If out is given, it copies the packet
// after the read so the caller can check how much of it was consumed.
template <class R>
R readBack(const std::vector<uint8_t>& bytes, UDPPacket* out = nullptr) {
    UDPPacket packet = packetOf(bytes);
    R record;
    record.readFromPacket(packet);
    if (out) *out = packet;
    return record;
}

}  // namespace

// The 300 splits are announced by the low byte of their count, 44, and only
// the first 44 follow, so the temperatures still land where clients read them.
TEST(TrackRecordPacket, ThreeHundredSplitsSendTheirLowByteCount) {
    MultiplayerTrackRecord record;
    record.playerId = L"S1";
    record.firstName = L"\u00e9";
    record.track = 5;
    record.carModel = 2;
    record.laptime = 90000;
    for (int i = 0; i < 300; ++i) record.splits.push_back(1000 + i);
    record.ambientTemp = 22;
    record.roadTemp = 300;  // low byte 0x2C
    record.wetness = 0.25f;

    Bytes expected;
    // The count byte is 300 & 0xFF = 44 (300 is 0x12C). The first name goes out as UTF-8 in the
    // tqon form, and the empty last name as a zero length.
    expected.tqon("S1").tqon("\xC3\xA9").tqon("").u8(5).u8(2).i32(90000).u8(44);
    for (int i = 0; i < 44; ++i) expected.i32(1000 + i);
    // roadTemp is written as its low byte, 0x2C.
    expected.u8(22).u8(0x2C).f32(0.25f);
    const auto bytes = written(record);
    EXPECT_BYTES(bytes, expected.v);

    UDPPacket packet;
    const auto back = readBack<MultiplayerTrackRecord>(bytes, &packet);
    EXPECT_EQ(back.firstName, L"\u00e9");
    // Only the 44 announced splits come back, values 1000 to 1043.
    ASSERT_EQ(back.splits.size(), 44u);
    EXPECT_EQ(back.splits[43], 1043);
    EXPECT_EQ(back.ambientTemp, 22);
    // roadTemp reads back as 44, the value of 0x2C.
    EXPECT_EQ(back.roadTemp, 44);
    EXPECT_EQ(back.wetness, 0.25f);
    // The reader consumed every written byte, so the count byte and the splits that follow agree.
    EXPECT_TRUE(packet.isFullyRead());
}

TEST(TrackRecordPacket, DefaultRecordOfTheWelcomeData) {
    // A default record: three empty strings, track 0xFF, laptime -1, no splits, and zero
    // temperatures and wetness.
    EXPECT_BYTES(written(MultiplayerTrackRecord{}),
                 Bytes().tqon("").tqon("").tqon("").u8(0xFF).u8(0).i32(-1).u8(0).u8(0).u8(0).f32(0).v);
    const auto back = readBack<MultiplayerTrackRecord>(written(MultiplayerTrackRecord{}));
    EXPECT_EQ(back.track, 255) << "zero-extended";
    EXPECT_EQ(back.laptime, -1);
}

TEST(TrackRecordPacket, SplitCountBeyondThePacketIsCapped) {
    LogCapture log;
    // The count byte says 200, but only two splits follow. The reader keeps the two that fit and
    // logs one message.
    const auto back = readBack<MultiplayerTrackRecord>(
        Bytes().tqon("").tqon("").tqon("").u8(1).u8(1).i32(1).u8(200).i32(7).i32(8).v);
    EXPECT_EQ(back.splits, (std::vector<int32_t>{7, 8}));
    EXPECT_EQ(log.count(L"does not fit in the"), 1);
}

// The welcome data's placeholder table, with its one blank line.
TEST(RatingSeriesPacket, PlaceholderTableHasAFourByteCount) {
    MultiplayerCommunityCompetitionRatingSeries series;
    series.seriesName = L"Standard";
    series.entries.emplace_back();
    const auto bytes = written(series);
    // The line count takes four bytes, unlike the single count byte of track splits.
    EXPECT_BYTES(bytes, Bytes()
                            .tqon("Standard")
                            .tqon("")
                            .raw({0x01, 0x00, 0x00, 0x00})
                            .tqon("").tqon("").tqon("").u8(0).f32(0).u16(0).u16(0).u16(0).i32(0)
                            .v);
    // "Standard" takes 10 bytes (2 length plus 8), the empty string 2 and the count 4. The
    // remaining 3×2+1+4+3×2+4 = 21 bytes are the blank line, which must equal the minimum line
    // size.
    EXPECT_EQ(bytes.size() - (10 + 2 + 4), MultiplayerCommunityCompetitionRatingLine::kMinPacketBytes);
    UDPPacket packet;
    const auto back = readBack<MultiplayerCommunityCompetitionRatingSeries>(bytes, &packet);
    EXPECT_EQ(back.seriesName, L"Standard");
    EXPECT_EQ(back.entries.size(), 1u);
    EXPECT_TRUE(packet.isFullyRead());
}

TEST(RatingSeriesPacket, LineNumbersTravelAsLow16Bits) {
    MultiplayerCommunityCompetitionRatingLine line;
    line.playerId = L"S9";
    line.category = 3;
    line.points = 12.5f;
    line.races = 70000;  // 0x11170 -> 0x1170
    line.wins = 2;
    line.podiums = -1;
    line.comparisons = -7;
    const auto bytes = written(line);
    // races, wins and podiums go out as 16 bits each: 70000 becomes 0x1170 and -1 becomes 0xFFFF.
    // comparisons keeps all 32 bits.
    EXPECT_BYTES(bytes, Bytes().tqon("S9").tqon("").tqon("").u8(3).f32(12.5f).u16(0x1170).u16(2).u16(0xFFFF).i32(-7).v);
    const auto back = readBack<MultiplayerCommunityCompetitionRatingLine>(bytes);
    EXPECT_EQ(back.races, 0x1170);
    // 0xFFFF reads back as 65535, not -1.
    EXPECT_EQ(back.podiums, 65535) << "zero-extended";
    EXPECT_EQ(back.comparisons, -7);
}

TEST(RatingSeriesPacket, HugeLineCountDoesNotAllocate) {
    LogCapture log;
    const auto back = readBack<MultiplayerCommunityCompetitionRatingSeries>(
        Bytes().tqon("x").tqon("").u32(0xFFFFFFFF).raw({1, 2, 3}).v);
    EXPECT_TRUE(back.entries.empty());
    EXPECT_EQ(log.count(L"does not fit in the"), 1);
}

TEST(BopUpdatePacket, IsEightBytes) {
    MultiplayerBOPUpdate update;
    update.carId = 1005;
    update.ballastKg = -20;
    update.restrictor = 0.05f;
    const auto bytes = written(update);
    // Layout: 16-bit car id, 16-bit ballast (-20 is 0xFFEC, low byte first), then the float
    // restrictor, for 8 bytes in total.
    EXPECT_BYTES(bytes, Bytes().u16(1005).raw({0xEC, 0xFF}).f32(0.05f).v);
    const auto back = readBack<MultiplayerBOPUpdate>(bytes);
    EXPECT_EQ(back.carId, 1005);
    EXPECT_EQ(back.ballastKg, -20) << "sign-extended";
    EXPECT_EQ(back.restrictor, 0.05f);
    // A default update writes car id 255 and zeros.
    EXPECT_EQ(written(MultiplayerBOPUpdate{}), Bytes().u16(255).u16(0).f32(0).v);
}

TEST(RatingRecordsJson, TrackRecordFromEmptyObject) {
    MultiplayerTrackRecord record;
    record.firstName = L"A";
    record.carModel = 7;
    record.laptime = 100;
    record.splits = {1};
    LogCapture log;
    // Reading {} sets only carModel, to 0, and logs carModel and splits. firstName, laptime and
    // splits keep their values, and nothing else is logged.
    record.readFromJson(recordtest::parseJson(L"{}"));
    EXPECT_EQ(record.firstName, L"A");
    EXPECT_EQ(record.laptime, 100);
    EXPECT_EQ(record.carModel, 0);
    EXPECT_EQ(record.splits, (std::vector<int32_t>{1}));
    EXPECT_EQ(log.count(L"Error reading carModel"), 1);
    EXPECT_EQ(log.count(L"Error reading splits"), 1);
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(RatingRecordsJson, RatingLineReadsOnlyWhatIsThere) {
    MultiplayerCommunityCompetitionRatingLine line;
    line.wins = 4;
    // Only points is present. wins keeps 4, so this reader leaves missing keys alone instead of
    // zeroing them.
    line.readFromJson(recordtest::parseJson(LR"({"points": 12.5})"));
    EXPECT_EQ(line.points, 12.5f);
    EXPECT_EQ(line.wins, 4);
}

TEST(RatingRecordsJson, WrittenTextReadsBack) {
    MultiplayerTrackRecord record;
    record.playerId = L"S1";
    record.track = 3;
    record.splits = {30000, -1};
    record.wetness = 0.5f;
    const auto text = recordtest::toJsonText(record);
    EXPECT_EQ(text, LR"({
    "playerId": "S1",
    "firstName": "",
    "lastName": "",
    "track": 3,
    "carModel": 0,
    "laptime": -1,
    "splits": [
        30000,
        -1
    ],
    "ambientTemp": 0,
    "roadTemp": 0,
    "wetness": 0.5
})");
    // Writing what was read back gives the same text, so no field is lost or altered on the way.
    EXPECT_EQ(recordtest::toJsonText(recordtest::readFromText<MultiplayerTrackRecord>(text)), text);

    MultiplayerCommunityCompetitionRatingSeries series;
    series.seriesName = L"S";
    // Two default entries, with a last name only on the second, so the check shows entry order
    // survives the round trip.
    series.entries.resize(2);
    series.entries[1].lastName = L"L";
    const auto seriesText = recordtest::toJsonText(series);
    const auto back = recordtest::readFromText<MultiplayerCommunityCompetitionRatingSeries>(seriesText);
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[1].lastName, L"L");
    // The series text is also stable across one read and write.
    EXPECT_EQ(recordtest::toJsonText(back), seriesText);
}
