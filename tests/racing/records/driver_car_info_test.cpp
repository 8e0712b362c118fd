// Driver and car profiles: their exact packet forms as clients read them at
// admission, the strict string tests of the driver reader, and the JSON
// rules (playerID and the custom car file's zero rule).
#include "racing/records/car_info.h"
#include "racing/records/driver_info.h"

#include <gtest/gtest.h>

#include "tests/racing/records/packet_bytes.h"
#include "tests/racing/records/record_json_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace tqRacing;
using packettest::Bytes;
using packettest::packetOf;
using packettest::written;

namespace {

// Fields left unset keep a default record's values, which is why the helmet, gloves and suit
// entries in the byte list match the defaults that the JSON writer shows further down.
DriverInfo sampleDriver() {
    DriverInfo d;
    d.firstName = L"Al";
    d.lastName = L"Bo";
    d.shortName = L"AB";
    d.weight = 75;
    d.nationality = 0x0102;
    d.driverCategory = 3;
    d.helmetMaterialType = 1;
    d.helmetGlassColor = -1;
    d.helmetGlassMetallic = 0.5f;
    d.playerID = L"7";
    d.aiSkill = 1;  // never sent
    return d;
}

// Each text is a one-byte character count followed by four little-endian bytes per character, so a
// two-character name takes 9 bytes and an empty one a single zero byte; the numeric block between
// the short name and the player id adds up to 41 bytes.
std::vector<uint8_t> sampleDriverBytes() {
    return Bytes()
        .raw({0x02, 0x41, 0, 0, 0, 0x6C, 0, 0, 0})  // "Al"
        .raw({0x00})                                // no second name
        .raw({0x02, 0x42, 0, 0, 0, 0x6F, 0, 0, 0})  // "Bo"
        .raw({0x00})                                // no nick name
        .raw({0x02, 0x41, 0, 0, 0, 0x42, 0, 0, 0})  // "AB"
        .raw({0x4B})                                // weight 75
        .raw({0x02, 0x01})                          // nationality 0x0102
        .raw({0x03})                                // category
        .raw({0xF7, 0x01, 0, 0})                    // helmet 503
        .raw({0x11, 0, 0, 0})                       // base colour 17
        .raw({0xF3, 0, 0, 0})                       // detail colour 243
        .raw({0x01})                                // material
        .raw({0xFF, 0xFF, 0xFF, 0xFF})              // glass colour -1
        .raw({0x00, 0x00, 0x00, 0x3F})              // 0.5f
        .raw({0xC8, 0, 0, 0})                       // gloves 200
        .raw({0xF8, 0x01, 0, 0})                    // suit 504
        .raw({0xF3, 0, 0, 0})                       // suit detail 243
        .raw({0x55, 0x01, 0, 0})                    // suit detail 341
        .raw({0x01, 0x37, 0, 0, 0})                 // player id "7"
        .v;
}

}  // namespace

// The writer's output must match the list byte for byte, so any change of field order or width in
// the driver form fails here.
TEST(DriverInfoPacket, WritesTheExactForm) {
    EXPECT_BYTES(written(sampleDriver()), sampleDriverBytes());
}

// The trailing byte stands for whatever the enclosing message puts next; the reader must stop
// exactly at the end of the player id and leave that byte unread.
TEST(DriverInfoPacket, ReadsBackWhenMoreFollows) {
    auto bytes = sampleDriverBytes();
    bytes.push_back(0xAA);  // the next field of the message
    UDPPacket packet = packetOf(bytes);
    DriverInfo d;
    d.readFromPacket(packet);
    EXPECT_EQ(d.firstName, L"Al");
    EXPECT_EQ(d.shortName, L"AB");
    EXPECT_EQ(d.weight, 75);
    EXPECT_EQ(d.nationality, 0x0102);
    EXPECT_EQ(d.helmetGlassColor, -1);
    EXPECT_EQ(d.helmetGlassMetallic, 0.5f);
    EXPECT_EQ(d.suitDetailColor2, 341);
    EXPECT_EQ(d.playerID, L"7");
    // aiSkill has no slot in the form, so the fresh record keeps its default 100 rather than the
    // sample's 1.
    EXPECT_EQ(d.aiSkill, 100);
    // The cursor ends one byte short of the end, on the extra byte, so a caller can go on reading
    // the next field from the same packet.
    EXPECT_EQ(packet.cursor, bytes.size() - 1);
}

// The reader refuses a text that ends exactly at the end of the packet and
// stops before the fixed block when it is incomplete, keeping what it has.
TEST(DriverInfoPacket, StopsAtTheFirstFieldThePacketCannotHold) {
    const auto full = sampleDriverBytes();
    // Three two-character texts of 9 bytes and two empty ones of 1 byte give the offset just past
    // the short name, where the 41-byte fixed block starts.
    const std::size_t afterShortName = 9 + 1 + 9 + 1 + 9;
    struct Case {
        const char* name;
        std::size_t keep;
        std::wstring shortName;
        uint8_t weight;
        std::wstring playerID;
    };
    // Weight 82 and player id "0" are a default record's values, so each row shows what was read
    // before the reader gave up: a fixed block cut anywhere leaves weight at its default, and a
    // player id that reaches or overruns the end stays "0" while the complete fixed block before
    // it is kept.
    const Case cases[] = {
        {"shortName ends the packet", afterShortName, L"", 82, L"0"},
        {"one byte of the fixed block", afterShortName + 1, L"AB", 82, L"0"},
        {"fixed block one byte short", afterShortName + 40, L"AB", 82, L"0"},
        {"player id ends the packet", full.size(), L"AB", 75, L"0"},
        {"player id cut", full.size() - 2, L"AB", 75, L"0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UDPPacket packet = packetOf({full.begin(), full.begin() + c.keep});
        LogCapture log;
        DriverInfo d;
        d.readFromPacket(packet);
        EXPECT_EQ(d.firstName, L"Al");
        EXPECT_EQ(d.shortName, c.shortName);
        EXPECT_EQ(d.weight, c.weight);
        EXPECT_EQ(d.helmetTemplateKey, 503);
        EXPECT_EQ(d.playerID, c.playerID);
        // No case logs anything; the car reader further down logs instead when it runs past the
        // end.
        EXPECT_TRUE(log.lines().empty()) << "the reader tests before it reads";
    }
}

TEST(DriverInfoPacket, LongNameIsCutNotDropped) {
    LogCapture log;
    DriverInfo d;
    // Only the first name is set; every other text stays as a default record has it.
    d.firstName = std::wstring(300, L'x');
    const auto bytes = written(d);
    ASSERT_FALSE(bytes.empty());
    // The count byte is 254, so the writer keeps the first 254 characters rather than dropping the
    // text.
    EXPECT_EQ(bytes[0], 254);
    // 254 characters of 4 bytes plus their count byte, four empty texts of one byte each, the
    // 41-byte fixed block and the default one-character player id of 5 bytes.
    EXPECT_EQ(bytes.size(), 1 + 254 * 4 + 4 + 41 + 5u);
    // The cut is logged with the original length of 300.
    EXPECT_TRUE(log.contains(L"writeString called with wstring length over 255 (300)"));
}

TEST(DriverInfoJson, MissingPlayerIdIsEmptyAndLoggedOthersKeep) {
    LogCapture log;
    // Only playerID is required: the other absent keys keep their defaults without a log line, and
    // weight is taken from the text.
    auto d = recordtest::readFromText<DriverInfo>(LR"({"firstName": "A", "weight": 90})");
    EXPECT_EQ(d.playerID, L"");
    EXPECT_EQ(d.weight, 90);
    EXPECT_EQ(d.helmetTemplateKey, 503);
    EXPECT_EQ(log.count(L"Error reading playerID"), 1);
    // Exactly one log line, so no other absent key is reported.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(DriverInfoJson, WriterLeavesOutDefaultOptionalKeys) {
    DriverInfo d;
    d.firstName = L"A";
    d.lastName = L"B";
    d.playerID = L"7";
    // With second name, nick name, weight and nationality at their defaults those keys are absent,
    // while every other key is written even when it holds its default; the ai keys appear here
    // although the packet form does not carry them.
    EXPECT_EQ(recordtest::toJsonText(d), LR"({
    "firstName": "A",
    "lastName": "B",
    "shortName": "",
    "driverCategory": 0,
    "helmetTemplateKey": 503,
    "helmetBaseColor": 17,
    "helmetDetailColor": 243,
    "helmetMaterialType": 0,
    "helmetGlassColor": 0,
    "helmetGlassMetallic": 0.0,
    "glovesTemplateKey": 200,
    "suitTemplateKey": 504,
    "suitDetailColor1": 243,
    "suitDetailColor2": 341,
    "playerID": "7",
    "aiSkill": 100,
    "aiAggro": 50,
    "aiRainSkill": 50,
    "aiConsistency": 50
})");
    d.secondName = L"S";
    d.nickName = L"N";
    d.weight = 70;
    d.nationality = 5;
    const auto text = recordtest::toJsonText(d);
    // Once the four optional fields hold non-default values their keys are written; only their
    // presence is checked, not their position in the text.
    for (const wchar_t* key : {L"\"secondName\": \"S\"", L"\"nickName\": \"N\"", L"\"weight\": 70", L"\"nationality\": 5"})
        EXPECT_NE(text.find(key), std::wstring::npos) << key;
}

TEST(DriverInfo, DisplayNameJoinsWithoutSeparators) {
    DriverInfo d;
    d.firstName = L"A";
    d.lastName = L"B";
    d.playerID = L"7";
    // First name, last name and player id are joined with nothing between them.
    EXPECT_EQ(d.getDisplayName(), L"AB7");
}

namespace {

// Each field gets a distinct value so that every byte of the form below can be told apart;
// sponsorId is above 255 to show its narrowing.
CarInfo sampleCar() {
    CarInfo c;
    c.carGuid = 0x01020304;
    c.teamGuid = -2;
    c.raceNumber = 77;
    c.raceNumberPadding = 1;
    c.auxLightKey = 2;
    c.auxLightColor = 3;
    c.skinTemplateKey = 4;
    c.skinColor1Id = 5;
    c.skinColor2Id = 6;
    c.skinColor3Id = 7;
    c.sponsorId = 300;  // only its low byte travels
    c.skinMaterialType1 = 8;
    c.skinMaterialType2 = 9;
    c.skinMaterialType3 = 10;
    c.rimColor1Id = 11;
    c.rimColor2Id = 12;
    c.rimMaterialType1 = 13;
    c.rimMaterialType2 = 14;
    c.customSkinName = L"S";
    c.bannerTemplateKey = 15;
    c.teamName = L"T";
    c.nationality = 0x0203;
    c.displayName = L"D";
    c.competitorName = L"C";
    c.competitorNationality = 0x0405;
    c.teamTemplateKey = 16;
    c.carModelType = 25;
    c.cupCategory = 2;
    c.licenseType = 1;
    // useEnduranceKit and extraFlag2 are set while extraFlag1 stays false, giving the 1, 0, 1
    // pattern of the last three bytes.
    c.useEnduranceKit = true;
    c.extraFlag2 = true;
    return c;
}

// Four-byte integers are little-endian, so carGuid 0x01020304 appears as 04 03 02 01; texts use
// the same count-then-four-bytes-per-character form as the driver record.
std::vector<uint8_t> sampleCarBytes() {
    return Bytes()
        .raw({0x04, 0x03, 0x02, 0x01})  // carGuid
        .raw({0xFE, 0xFF, 0xFF, 0xFF})  // teamGuid -2
        .raw({0x4D, 0, 0, 0})           // race number 77
        .raw({0x01, 0x02})              // padding, aux light key
        .raw({0x03, 0, 0, 0})           // aux light colour
        .raw({0x04})                    // skin template
        .raw({0x05, 0, 0, 0, 0x06, 0, 0, 0, 0x07, 0, 0, 0})
        .raw({0x2C})                    // sponsor 300 -> 0x2C
        .raw({0x08, 0x09, 0x0A})        // skin materials
        .raw({0x0B, 0, 0, 0, 0x0C, 0, 0, 0})
        .raw({0x0D, 0x0E})              // rim materials
        .raw({0x01, 0x53, 0, 0, 0})     // "S"
        .raw({0x0F})                    // banner
        .raw({0x01, 0x54, 0, 0, 0})     // "T"
        .raw({0x03, 0x02})              // nationality
        .raw({0x01, 0x44, 0, 0, 0})     // "D"
        .raw({0x01, 0x43, 0, 0, 0})     // "C"
        .raw({0x05, 0x04})              // competitor nationality
        .raw({0x10, 0x19, 0x02, 0x01})  // team template, model 25, cup, licence
        .raw({0x01, 0x00, 0x01})        // endurance kit, extra flags
        .v;
}

}  // namespace

TEST(CarInfoPacket, WritesTheExactForm) { EXPECT_BYTES(written(sampleCar()), sampleCarBytes()); }

TEST(CarInfoPacket, ReadsBackWithTheSponsorAsItsByte) {
    UDPPacket packet = packetOf(sampleCarBytes());
    CarInfo c;
    c.readFromPacket(packet);
    CarInfo expected = sampleCar();
    // 300 is 0x12C; only its low byte 0x2C, which is 44, is sent, so the read-back record is
    // compared with the sample holding 44 instead of 300.
    expected.sponsorId = 44;
    // Comparing the two written forms checks every field at once, including those with no EXPECT
    // of their own below.
    EXPECT_EQ(written(c), written(expected));
    EXPECT_EQ(c.sponsorId, 44);
    EXPECT_EQ(c.teamGuid, -2);
    EXPECT_EQ(c.customSkinName, L"S");
    EXPECT_TRUE(c.useEnduranceKit);
    EXPECT_FALSE(c.extraFlag1);
    EXPECT_TRUE(c.extraFlag2);
    // The reader consumes the whole form and leaves nothing over.
    EXPECT_TRUE(packet.isFullyRead());

    // A default record's sponsor comes back as the unsigned value of its byte, not as the value it
    // was written with.
    CarInfo minusOne;  // sponsor -1 arrives as 255
    UDPPacket again = packetOf(written(minusOne));
    CarInfo back;
    back.readFromPacket(again);
    EXPECT_EQ(back.sponsorId, 255);
}

// Each minimum is the size of a form with every text empty, so the constants must follow any
// change to the layout.
TEST(CarInfoPacket, EmptyFormHasTheMinimumSize) {
    EXPECT_EQ(written(CarInfo{}).size(), CarInfo::kMinPacketBytes);
    DriverInfo d;
    // The default player id is cleared because its one character would otherwise add four bytes to
    // the driver form.
    d.playerID.clear();
    EXPECT_EQ(written(d).size(), DriverInfo::kMinPacketBytes);
}

TEST(CarInfoPacket, ShortPacketGivesZerosWithoutReadingPastTheEnd) {
    auto bytes = sampleCarBytes();
    // Twenty bytes hold carGuid, teamGuid, race number, padding, aux light key, aux light colour,
    // skin template and one byte of the first skin colour.
    bytes.resize(20);
    UDPPacket packet = packetOf(bytes);
    LogCapture log;
    CarInfo c;
    c.readFromPacket(packet);
    // The race number lies wholly inside the twenty bytes and is read; fields past the cut come
    // back as zero or empty text.
    EXPECT_EQ(c.raceNumber, 77);
    EXPECT_EQ(c.carModelType, 0);
    EXPECT_EQ(c.teamName, L"");
    // Unlike the driver reader, this reader attempts each read and logs the ones that go past the
    // end.
    EXPECT_GT(log.count(L"data read out of range"), 0);
}

// A custom car file sets every missing key to zero or empty text, one log
// line per key, read over whatever the handshake put there.
TEST(CarInfoJson, CustomCarFileUsesTheZeroRule) {
    TempDir dir;
    // Four keys hold usable values; sponsorId holds text and so is treated like the absent keys.
    dir.write("car.json", R"({"raceNumber": 12, "teamName": "Blue", "carModelType": 30, "useEnduranceKit": 2,
                             "sponsorId": "x"})");
    // The record starts from the sample so that each zero below shows a value overwritten by the
    // file rather than a default.
    CarInfo c = sampleCar();
    LogCapture log;
    ASSERT_TRUE(c.FileToStruct((dir / "car.json").wstring(), false));
    EXPECT_EQ(c.raceNumber, 12);
    EXPECT_EQ(c.teamName, L"Blue");
    EXPECT_EQ(c.carModelType, 30);
    // Any non-zero number sets the flag, so 2 gives true.
    EXPECT_TRUE(c.useEnduranceKit);
    EXPECT_EQ(c.carGuid, 0);
    EXPECT_EQ(c.skinColor1Id, 0);
    EXPECT_EQ(c.sponsorId, 0) << "a text for a number counts as missing";
    EXPECT_EQ(c.displayName, L"");
    EXPECT_EQ(c.competitorNationality, 0);
    // extraFlag2 keeps the sample's true because the reader has no key for it, so it is neither
    // read nor zeroed.
    EXPECT_TRUE(c.extraFlag2) << "no JSON key";
    // Thirty keys in all, minus the four read, leave 26 error lines, one per key.
    EXPECT_EQ(log.count(L"Error reading "), 30 - 4);
    EXPECT_EQ(log.count(L"Error reading sponsorId"), 1);
    EXPECT_EQ(log.count(L"Error reading bannerTemplateKey"), 1);
}
