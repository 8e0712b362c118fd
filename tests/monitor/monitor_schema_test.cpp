// The monitor schema is a contract with programs built elsewhere: these
// tests walk the generated descriptor against the expected table of every
// message, field and enumerator, and pin down the wire bytes that monitors
// depend on.

#include "bvl_server_protocol.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

using Type = FieldDescriptor::Type;

// One expected field as the descriptor must show it. typeName is compared with the full name of
// the referenced type only on kEnum and kMessage rows, so scalar rows leave it empty.
struct FieldRow {
  const char* name;
  int number;
  Type type;
  bool repeated;
  const char* typeName;  // message or enum type; empty for scalars
};

// One expected message. Its fields are listed in the order the descriptor yields them, which is
// declaration order in the schema, so a moved field fails even if its number stays the same.
struct MessageRow {
  const char* name;
  std::vector<FieldRow> fields;
};

// Short aliases that keep each table row on one line. They are the descriptor's own Type values,
// so rows compare directly with field->type().
constexpr Type kInt32 = FieldDescriptor::TYPE_INT32;
constexpr Type kBool = FieldDescriptor::TYPE_BOOL;
constexpr Type kString = FieldDescriptor::TYPE_STRING;
constexpr Type kDouble = FieldDescriptor::TYPE_DOUBLE;
constexpr Type kFloat = FieldDescriptor::TYPE_FLOAT;
constexpr Type kEnum = FieldDescriptor::TYPE_ENUM;
constexpr Type kMessage = FieldDescriptor::TYPE_MESSAGE;

// The message table, in schema declaration order. Row m is paired with the file's message m, so
// adding, dropping or moving a message shifts every later comparison. It is built once in a
// function-local static and returned by reference, so every test shares the one copy.
const std::vector<MessageRow>& expectedMessages() {
  static const std::vector<MessageRow> rows = {
      {"ServerMonitorCarEntry",
       {{"carId", 1, kInt32, false, ""},
        {"carModel", 2, kEnum, false, "ServerMonitorCarModelType"},
        {"drivingConnectionId", 3, kInt32, false, ""},
        {"raceNumber", 4, kInt32, false, ""},
        {"cupCategory", 5, kEnum, false, "ServerMonitorCupCategory"}}},
      {"ServerMonitorConnectionEntry",
       {{"connectionId", 1, kInt32, false, ""},
        {"firstName", 2, kString, false, ""},
        {"lastName", 3, kString, false, ""},
        {"shortName", 4, kString, false, ""},
        {"playerId", 5, kString, false, ""},
        {"isAdmin", 6, kBool, false, ""},
        {"isSpecator", 7, kBool, false, ""}}},
      {"ServerMonitorConnectionRequest",
       {{"displayName", 1, kString, false, ""},
        {"realtimeCarUpdateInterval", 2, kInt32, false, ""},
        {"sendSelfcontainingLeaderboards", 3, kBool, false, ""},
        {"sendExtendedLeaderboards", 4, kBool, false, ""},
        {"registerToAllEvents", 5, kBool, false, ""}}},
      {"ServerMonitorHandshakeResult",
       {{"success", 1, kBool, false, ""},
        {"connectionId", 2, kInt32, false, ""},
        {"errorTxt", 3, kString, false, ""}}},
      {"ServerMonitorRealtimeCarState",
       {{"carId", 1, kInt32, false, ""},
        {"drivingConnectionId", 2, kInt32, false, ""},
        {"teamConnections", 3, kInt32, true, ""}}},
      {"TimedValue",
       {{"serverTime", 1, kDouble, false, ""},
        {"value", 2, kDouble, false, ""}}},
      {"ServerMonitorRealtimeConnectionState",
       {{"connectionId", 1, kInt32, false, ""},
        {"lastPing", 2, kInt32, false, ""},
        {"currentAveragePing", 3, kInt32, false, ""},
        {"legacyLatencyOffset", 4, kInt32, false, ""},
        {"lockstepReferencePing", 5, kInt32, false, ""},
        {"lockstepLatencyOffset", 6, kDouble, false, ""},
        {"lockstepAccumulatedLatencyError", 7, kDouble, false, ""},
        {"lastUdpPaketReceived", 8, kDouble, false, ""},
        {"accumulatedLatencyErrorHistory", 9, kMessage, true, "TimedValue"}}},
      {"ServerMonitorSessionDef",
       {{"sessionType", 1, kEnum, false, "ServerMonitorSessionType"},
        {"round", 2, kInt32, false, ""},
        {"durationSeconds", 3, kInt32, false, ""},
        {"raceDay", 4, kInt32, false, ""},
        {"minuteOfDay", 5, kInt32, false, ""},
        {"timeMultiplier", 6, kFloat, false, ""},
        {"overtimeDurationS", 7, kInt32, false, ""},
        {"preRaceWaitTimeS", 8, kInt32, false, ""}}},
      {"ServerMonitorConfigurationState",
       {{"serverName", 1, kString, false, ""},
        {"trackName", 2, kString, false, ""},
        {"maxSlots", 3, kInt32, false, ""},
        {"trackMedals", 4, kInt32, false, ""},
        {"saRequired", 5, kInt32, false, ""},
        {"isPwProtected", 6, kBool, false, ""},
        {"isLockedEntryList", 7, kBool, false, ""},
        {"sessions", 8, kMessage, true, "ServerMonitorSessionDef"}}},
      {"ServerMonitorSessionState",
       {{"currentSessionIndex", 1, kInt32, false, ""},
        {"weekendTimeSeconds", 2, kInt32, false, ""},
        {"idealLineGrip", 3, kFloat, false, ""},
        {"ambientTemp", 4, kFloat, false, ""},
        {"roadTemp", 5, kFloat, false, ""},
        {"cloudLevel", 6, kFloat, false, ""},
        {"rainLevel", 7, kFloat, false, ""},
        {"trackWetness", 8, kFloat, false, ""},
        {"dryLineWetness", 9, kFloat, false, ""},
        {"trackPuddles", 10, kFloat, false, ""},
        {"rainForecast10min", 11, kFloat, false, ""},
        {"rainForecast30min", 12, kFloat, false, ""},
        {"carsConnected", 13, kInt32, false, ""}}},
      {"ServerMonitorChatMessages",
       {{"authorConnectionId", 1, kInt32, false, ""},
        {"serverTimestamp", 2, kDouble, false, ""},
        {"message", 3, kString, false, ""}}},
      {"ServerMonitorRealtimeUpdate",
       {{"serverNow", 1, kDouble, false, ""},
        {"sessionState", 2, kMessage, false, "ServerMonitorSessionState"},
        {"connections", 3, kMessage, true, "ServerMonitorRealtimeConnectionState"},
        {"cars", 4, kMessage, true, "ServerMonitorRealtimeCarState"}}},
      {"ServerMonitorLeaderboardEntry",
       {{"carEntry", 1, kInt32, false, ""},
        {"currentConnectionSteamId", 2, kString, false, ""},
        {"missingMandatoryPitstops", 3, kInt32, false, ""},
        {"driverTimes", 4, kFloat, true, ""},
        {"lastLapTime", 5, kInt32, false, ""},
        {"lastLapSplits", 6, kInt32, true, ""},
        {"bestLapTime", 7, kInt32, false, ""},
        {"bestLapSplits", 8, kInt32, true, ""},
        {"lapCount", 9, kInt32, false, ""},
        {"totalTime", 10, kInt32, false, ""},
        {"currentPenalty", 11, kEnum, false, "ServerMonitorPenaltyShortcut"},
        {"currentPenaltyValue", 12, kInt32, false, ""},
        {"driverName", 13, kString, false, ""},
        {"driverShortName", 14, kString, false, ""},
        {"carModel", 15, kEnum, false, "ServerMonitorCarModelType"}}},
      {"ServerMonitorLeaderboard",
       {{"bestLap", 1, kInt32, false, ""},
        {"bestSplits", 2, kInt32, true, ""},
        {"isDeclaredWetSession", 3, kBool, false, ""},
        {"entries", 4, kMessage, true, "ServerMonitorLeaderboardEntry"}}},
  };
  return rows;
}

using EnumValues = std::vector<std::pair<int, const char*>>;

// One expected enum: its (number, name) pairs in declaration order, checked pair by pair against
// the descriptor's values.
struct EnumRow {
  const char* name;
  EnumValues values;
};

// The enum table, in declaration order. Numbers need not be contiguous: car models jump from 25 to
// 50, and session types are 0, 4 and 10. Because the numbers are compared as well as the names,
// each gap is pinned.
const std::vector<EnumRow>& expectedEnums() {
  static const std::vector<EnumRow> rows = {
      {"ServerMonitorProtocolRequest",
       {{0, "PROTOCOL_REQUEST_ERROR"}, {1, "REGISTER_FOR_UPDATES"}, {2, "UNREGISTER_INTERFACE"}}},
      {"ServerMonitorProtocolMessage",
       {{0, "PROTOCOL_MESSAGE_ERROR"},
        {1, "REGISTRATION_RESULT"},
        {2, "SERVER_CONFIGURATION"},
        {3, "SESSION_STATE"},
        {4, "CAR_ENTRY"},
        {5, "CONNECTION_ENTRY"},
        {6, "REALTIME_UPDATE"},
        {7, "LEADERBOARD_UPDATE"}}},
      {"ServerMonitorCarModelType",
       {{0, "Porsche_991_GT3_R"},
        {1, "Mercedes_AMG_GT3"},
        {2, "Ferrari_488_GT3"},
        {3, "Audi_R8_LMS"},
        {4, "Lamborghini_Huracan_GT3"},
        {5, "Mclaren_650s_GT3"},
        {6, "Nissan_GT_R_Nismo_GT3_2018"},
        {7, "BMW_M6_GT3"},
        {8, "Bentley_Continental_GT3_2018"},
        {9, "Porsche_991II_GT3_Cup"},
        {10, "Nissan_GT_R_Nismo_GT3_2017"},
        {11, "Bentley_Continental_GT3_2016"},
        {12, "Aston_Martin_Vantage_V12_GT3"},
        {13, "Lamborghini_Gallardo_R_EX"},
        {14, "Jaguar_G3"},
        {15, "Lexus_RC_F_GT3"},
        {16, "Lamborghini_Huracan_GT3_Evo"},
        {17, "Honda_NSX_GT3"},
        {18, "Lamborghini_Huracan_SuperTrofeo"},
        {19, "Audi_R8_LMS_Evo"},
        {20, "Aston_Martin_Vantage_V8_GT3"},
        {21, "Honda_NSX_GT3_Evo"},
        {22, "Mclaren_720s_GT3"},
        {23, "Porsche_991II_GT3_R"},
        {24, "Ferrari_488_GT3_Evo"},
        {25, "Mercedes_AMG_GT3_Evo"},
        {50, "Alpine_A110_GT4"},
        {51, "Aston_Martin_Vantage_GT4"},
        {52, "Audi_R8_lms_GT4"},
        {53, "BMW_M4_GT4"},
        {54, "Ekris_M4_GT4"},
        {55, "Chevrolet_Camaro_GT4"},
        {56, "Ginetta_G55_GT4"},
        {57, "Ktm_Xbow_GT4"},
        {58, "Maserati_MC_GT4"},
        {59, "Mclaren_570s_GT4"},
        {60, "Mercedes_AMG_GT4"},
        {61, "Porsche_718_Cayman_GT4_MR"}}},
      {"ServerMonitorCupCategory",
       {{0, "Overall"}, {1, "ProAm"}, {2, "Am"}, {3, "Silver"}, {4, "National"}}},
      {"ServerMonitorSessionType", {{0, "Practice"}, {4, "Qualifying"}, {10, "Race"}}},
      {"ServerMonitorPenaltyShortcut",
       {{0, "No_Penalty"},
        {1, "DriveThrough_Cutting"},
        {2, "StopAndGo_10_Cutting"},
        {3, "StopAndGo_20_Cutting"},
        {4, "StopAndGo_30_Cutting"},
        {5, "Disqualified_Cutting"},
        {6, "RemoveBestLaptime_Cutting"},
        {7, "DriveThrough_PitSpeeding"},
        {8, "StopAndGo_10_PitSpeeding"},
        {9, "StopAndGo_20_PitSpeeding"},
        {10, "StopAndGo_30_PitSpeeding"},
        {11, "Disqualified_PitSpeeding"},
        {12, "RemoveBestLaptime_PitSpeeding"},
        {13, "Disqualified_IgnoredMandatoryPit"},
        {14, "PostRaceTime"},
        {15, "DriveThrough_RaceControl"},
        {16, "StopAndGo_10_RaceControl"},
        {17, "StopAndGo_20_RaceControl"},
        {18, "StopAndGo_30_RaceControl"},
        {19, "Disqualified_RaceControl"},
        {20, "Disqualified_PitEntry"},
        {21, "Disqualified_PitExit"},
        {22, "Disqualified_WrongWay"},
        {23, "Disqualified_LightsOff"},
        {24, "DriveThrough_IgnoredDriverStint"},
        {25, "StopAndGo_30_IgnoredDriverStint"},
        {26, "Disqualified_IgnoredDriverStint"},
        {27, "Disqualified_ExceededDriverStintLimit"},
        {28, "Disqualified_DriverRanNoStint"},
        {29, "Disqualified_DamagedCar"},
        {30, "DriveThrough_SpeedingOnStart"},
        {31, "StopAndGo_30_SpeedingOnStart"},
        {32, "Disqualified_SpeedingOnStart"},
        {33, "DriveThrough_WrongPositionOnStart"},
        {34, "StopAndGo_30_WrongPositionOnStart"},
        {35, "Disqualified_WrongPositionOnStart"}}},
  };
  return rows;
}

// Every generated message points back to the same file descriptor, so the connection request
// serves as a handle on the whole schema.
const FileDescriptor* schemaFile() {
  return ServerMonitorConnectionRequest::descriptor()->file();
}

// Sizes the buffer from ByteSizeLong before writing, so the result holds exactly the serialised
// bytes. A failed write is reported through EXPECT_TRUE, but the buffer is still returned, so the
// caller's byte comparison shows what came out. The int cast matches SerializeToArray's size
// parameter.
template <typename Message>
std::vector<std::uint8_t> serialise(const Message& message) {
  std::vector<std::uint8_t> bytes(message.ByteSizeLong());
  EXPECT_TRUE(message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size())));
  return bytes;
}

// With no package, message names stay unqualified, so the full_name checks below can match the
// bare names in the tables. An options message that serialises to zero bytes means no file option
// is set.
TEST(MonitorSchema, FileIsProto3WithoutPackageImportsOrOptions) {
  const FileDescriptor* file = schemaFile();
  EXPECT_EQ(file->name(), "bvl_server_protocol.proto");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
}

TEST(MonitorSchema, MessagesAndFieldsMatchTheContract) {
  const FileDescriptor* file = schemaFile();
  const auto& messages = expectedMessages();
  // ASSERT stops the test on a count mismatch, since the loop indexes the table by the
  // descriptor's count and would otherwise read past its end.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(messages.size()));

  for (int m = 0; m < file->message_type_count(); ++m) {
    const Descriptor* message = file->message_type(m);
    const MessageRow& want = messages[m];
    // SCOPED_TRACE adds the message name, and below the field name, to every failure, naming the
    // row that broke.
    SCOPED_TRACE(want.name);
    EXPECT_EQ(message->name(), want.name) << "message order";
    EXPECT_EQ(message->options().ByteSizeLong(), 0u);
    EXPECT_EQ(message->nested_type_count(), 0);
    EXPECT_EQ(message->enum_type_count(), 0);
    EXPECT_EQ(message->oneof_decl_count(), 0);
    // ASSERT again, because fields are looked up by position in want.fields.
    ASSERT_EQ(message->field_count(), static_cast<int>(want.fields.size()));

    for (int f = 0; f < message->field_count(); ++f) {
      const FieldDescriptor* field = message->field(f);
      const FieldRow& row = want.fields[f];
      SCOPED_TRACE(row.name);
      EXPECT_EQ(field->name(), row.name);
      EXPECT_EQ(field->number(), row.number);
      EXPECT_EQ(field->type(), row.type) << field->type_name();
      EXPECT_EQ(field->is_repeated(), row.repeated);
      // No json_name, no default and no proto3 optional keyword. Without that keyword a field has
      // no presence, so zero, false, empty and the first enumerator are never written, which the
      // byte tests below rely on.
      EXPECT_FALSE(field->has_json_name());
      EXPECT_FALSE(field->has_default_value());
      EXPECT_FALSE(field->has_optional_keyword());
      EXPECT_EQ(field->options().ByteSizeLong(), 0u);
      // Referenced types are compared by full name. With no package that equals the bare table
      // name, e.g. "TimedValue" for accumulatedLatencyErrorHistory.
      if (row.type == kEnum) {
        EXPECT_EQ(field->enum_type()->full_name(), row.typeName);
      } else if (row.type == kMessage) {
        EXPECT_EQ(field->message_type()->full_name(), row.typeName);
      }
      // Monitors expect the proto3 packed form of repeated numbers.
      if (row.repeated && row.type != kMessage) {
        // Repeated message fields such as sessions and entries are skipped here, because only
        // scalar and enum encodings can be packed.
        EXPECT_TRUE(field->is_packed());
      }
    }
  }
}

TEST(MonitorSchema, EnumerationsMatchTheContract) {
  const FileDescriptor* file = schemaFile();
  const auto& enums = expectedEnums();
  // The same positional scheme as for messages: the file's enum e is checked against row e, with
  // ASSERT guarding the indexing.
  ASSERT_EQ(file->enum_type_count(), static_cast<int>(enums.size()));

  for (int e = 0; e < file->enum_type_count(); ++e) {
    const EnumDescriptor* type = file->enum_type(e);
    const EnumRow& want = enums[e];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(type->name(), want.name) << "enum order";
    EXPECT_EQ(type->options().ByteSizeLong(), 0u);
    ASSERT_EQ(type->value_count(), static_cast<int>(want.values.size()));
    // Number and name are both checked by position, so a renamed, renumbered or reordered
    // enumerator each fails.
    for (int v = 0; v < type->value_count(); ++v) {
      EXPECT_EQ(type->value(v)->number(), want.values[v].first);
      EXPECT_EQ(type->value(v)->name(), want.values[v].second);
    }
  }
}

// proto3 fields without presence skip any value equal to its default. Setting every field
// explicitly to its default therefore still yields zero bytes and an empty buffer.
TEST(MonitorSchema, EmptyConnectionRequestSerialisesToNoBytes) {
  ServerMonitorConnectionRequest request;
  request.set_displayname("");
  request.set_realtimecarupdateinterval(0);
  request.set_sendselfcontainingleaderboards(false);
  request.set_sendextendedleaderboards(false);
  request.set_registertoallevents(false);
  EXPECT_EQ(request.ByteSizeLong(), 0u);
  EXPECT_TRUE(serialise(request).empty());

  ServerMonitorConnectionRequest parsed;
  parsed.set_displayname("stale");
  // Parsing replaces the message's contents, so the "stale" name does not survive a parse of empty
  // input. The test expects a null pointer with length 0 to be accepted as empty input.
  ASSERT_TRUE(parsed.ParseFromArray(nullptr, 0));
  EXPECT_EQ(parsed.displayname(), "");
  EXPECT_EQ(parsed.realtimecarupdateinterval(), 0);
}

// The one message the server parses, in the bytes a monitor sends.
TEST(MonitorSchema, ConnectionRequestParsesFromMonitorBytes) {
  // Each field starts with a tag byte: field number shifted left three bits, plus the wire type.
  // So 0x0A is field 1 length-delimited, 0x10 is field 2 varint, 0x18 is field 3 and 0x28 is field
  // 5. 250 as a varint is 0xFA 0x01: low seven bits 0x7A = 122, plus 1 × 128. Field 4 is false and
  // so absent.
  const std::vector<std::uint8_t> bytes = {
      0x0A, 0x03, 'm', 'o', 'n',  // displayName
      0x10, 0xFA, 0x01,           // realtimeCarUpdateInterval 250
      0x18, 0x01,                 // sendSelfcontainingLeaderboards
      0x28, 0x01,                 // registerToAllEvents
  };
  ServerMonitorConnectionRequest request;
  ASSERT_TRUE(request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(request.displayname(), "mon");
  EXPECT_EQ(request.realtimecarupdateinterval(), 250);
  EXPECT_TRUE(request.sendselfcontainingleaderboards());
  EXPECT_FALSE(request.sendextendedleaderboards());
  EXPECT_TRUE(request.registertoallevents());
  // Re-serialising gives the same bytes only because the input is in field-number order and
  // carries no default values.
  EXPECT_EQ(serialise(request), bytes);
}

TEST(MonitorSchema, ConnectionRequestWithInvalidUtf8NameIsRejected) {
  // A length-2 string for field 1 whose bytes are not valid UTF-8. proto3 string fields are
  // checked as UTF-8 when parsed, so the parse reports failure.
  const std::vector<std::uint8_t> bytes = {0x0A, 0x02, 0xC3, 0x28};
  ServerMonitorConnectionRequest request;
  EXPECT_FALSE(request.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
}

// Zero times, No_Penalty and a zero penalty value equal their defaults and are omitted. Only
// carEntry, the packed splits, driverName and carModel reach the wire.
TEST(MonitorSchema, LeaderboardEntryOmitsDefaultPenaltyAndZeroTimes) {
  ServerMonitorLeaderboardEntry entry;
  entry.set_carentry(7);
  entry.set_lastlaptime(0);
  entry.set_bestlaptime(0);
  entry.set_totaltime(0);
  entry.set_currentpenalty(No_Penalty);
  entry.set_currentpenaltyvalue(0);
  entry.add_lastlapsplits(1);
  entry.add_lastlapsplits(300);
  entry.set_drivername("A");
  entry.set_carmodel(BMW_M4_GT4);

  // 0x08 is field 1 varint. 0x32 is field 6 length-delimited, holding three bytes of packed
  // varints: 1 and 300 (0xAC 0x02 = 44 + 2 × 128). 0x6A is field 13. 0x78 is field 15, with 0x35 =
  // 53, the number of BMW_M4_GT4.
  const std::vector<std::uint8_t> expected = {
      0x08, 0x07,                    // carEntry 7
      0x32, 0x03, 0x01, 0xAC, 0x02,  // lastLapSplits, packed
      0x6A, 0x01, 'A',               // driverName
      0x78, 0x35,                    // carModel 53
  };
  EXPECT_EQ(serialise(entry), expected);

  // Reading back shows that omitted fields come out as their defaults, so a monitor cannot tell a
  // zero it was sent from one it was not.
  ServerMonitorLeaderboardEntry read;
  ASSERT_TRUE(read.ParseFromArray(expected.data(), static_cast<int>(expected.size())));
  EXPECT_EQ(read.currentpenalty(), No_Penalty);
  EXPECT_EQ(read.lastlaptime(), 0);
  EXPECT_EQ(read.bestlaptime(), 0);
  EXPECT_EQ(read.totaltime(), 0);

  // A real penalty is written, in field-number order between the times and the name.
  entry.set_currentpenalty(DriveThrough_Cutting);
  entry.set_currentpenaltyvalue(3);
  // 0x58 is field 11 varint with 1 = DriveThrough_Cutting, and 0x60 is field 12 with 3. Fields are
  // written by number, so both land between field 6's splits and field 13's name.
  const std::vector<std::uint8_t> withPenalty = {
      0x08, 0x07, 0x32, 0x03, 0x01, 0xAC, 0x02,
      0x58, 0x01,  // currentPenalty
      0x60, 0x03,  // currentPenaltyValue
      0x6A, 0x01, 'A', 0x78, 0x35,
  };
  EXPECT_EQ(serialise(entry), withPenalty);
}

// Four car models the enum does not declare: two in the gap 26 to 49, one just past 61, and one
// needing a two-byte varint. Each must still be written and read back as its raw number, because
// proto3 enums are open and keep unknown values.
TEST(MonitorSchema, UndeclaredCarModelTravelsAsItsNumber) {
  const std::vector<std::pair<int, std::vector<std::uint8_t>>> cases = {
      {26, {0x10, 0x1A}},
      {49, {0x10, 0x31}},
      {62, {0x10, 0x3E}},
      {255, {0x10, 0xFF, 0x01}},
  };
  for (const auto& [model, expected] : cases) {
    SCOPED_TRACE(model);
    // Confirms each case really is undeclared, so the test exercises open-enum handling rather
    // than a listed model.
    EXPECT_FALSE(ServerMonitorCarModelType_IsValid(model));

    ServerMonitorCarEntry car;
    // Casting from int is the way to store a number the enum does not list. carModel is field 2,
    // hence tag 0x10; 255 becomes 0xFF 0x01 (127 + 1 × 128).
    car.set_carmodel(static_cast<ServerMonitorCarModelType>(model));
    const std::vector<std::uint8_t> bytes = serialise(car);
    EXPECT_EQ(bytes, expected);

    ServerMonitorCarEntry read;
    ASSERT_TRUE(read.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(static_cast<int>(read.carmodel()), model);
  }
}

}  // namespace
