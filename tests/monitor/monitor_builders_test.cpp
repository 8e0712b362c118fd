// The monitor message builders against a fixed race state: one table per
// message family with the value every field must carry on the wire, and
// the framing of a message as a monitor receives it over TCP.
#include "monitor/monitor_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "bvl_server_protocol.pb.h"
#include "core/tcp_socket.h"
#include "racing/control/session_manager.h"
#include "racing/control/track_services.h"
#include "racing/vocab/track_table.h"
#include "racing/control/weather_simulation.h"
#include "racing/records/entry_list.h"
#include "racing/records/leaderboard.h"
#include "racing/records/server_settings.h"
#include "racing/records/session_def.h"
#include "tests/support/log_capture.h"
#include "tests/support/monitor/message_fields.h"
#include "tests/support/monitor/scripted_monitor.h"

namespace {

using namespace std::chrono_literals;
using Row = std::pair<const char*, std::string>;

// Each row names a field and the text monitorField gives for it; in these tables "-" stands for a
// field that is not set and an empty string for an empty repeated field, and each failure prints
// the field name.
void expectFields(const google::protobuf::Message& message, const std::vector<Row>& rows) {
    for (const auto& [name, expected] : rows) EXPECT_EQ(monitorField(message, name), expected) << name;
}

// The message serialised and read back, as a monitor would see it.
template <class M>
M overTheWire(const M& built) {
    M received;
    EXPECT_TRUE(received.ParseFromString(built.SerializeAsString()));
    return received;
}

// Other session fields keep their defaults.
tqRacing::SessionDef session(uint8_t type, int hour, int minute, int durationS) {
    tqRacing::SessionDef d;
    d.sessionType = type;
    d.dateHour = hour;
    d.dateMinute = minute;
    d.sessionDuration = durationS;
    return d;
}

// Four sessions: a practice with every optional field set, a type 4 at 09:00 for 900 s, a race at
// 18:05 for an hour, and a type 11 left at zero in every field.
std::vector<tqRacing::SessionDef> weekend() {
    tqRacing::SessionDef practice = session(0, 14, 30, 1200);
    practice.round = 2;
    practice.raceDay = 1;
    practice.timeMultiplier = 2.5f;
    practice.overtimeDuration = 90;
    practice.preSessionDuration = 15;
    tqRacing::SessionDef race = session(10, 18, 5, 3600);
    race.raceDay = 3;
    race.round = 0;  // not on the wire
    return {practice, session(4, 9, 0, 900), race, session(11, 0, 0, 0)};
}

// Each session's minute of day is hour × 60 + minute, so 14:30 gives 870, 09:00 gives 540 and
// 18:05 gives 1085; zero values, such as practice's type 0, the race's round 0 and the last
// session's time and duration, read as "-".
TEST(MonitorConfiguration, EveryFieldAndSessionDefinition) {
    TrackInfo track;
    track.track = L"monza";
    tqRacing::ServerSettings settings;
    settings.serverName = L"Caf\u00e9 night";
    settings.password = L"secret";
    settings.trackMedalsRequirement = 2;
    settings.safetyRatingRequirement = 45;
    tqRacing::ServerEntryList entryList;
    entryList.forceEntryList = true;
    SessionManager manager(weekend(), 0);
    manager.sessionDefs = weekend();  // as they stand, without the manager's numbering

    ServerMonitorConfigurationState built;
    // A non-empty password sets isPwProtected, the forced entry list sets isLockedEntryList, and
    // the server name goes out as UTF-8, with é as C3 A9.
    fillMonitorConfiguration(built, track, settings, entryList, manager, 24);
    const auto message = overTheWire(built);
    expectFields(message, {
                              {"serverName", "Caf\xc3\xa9 night"},
                              {"trackName", "monza"},
                              {"maxSlots", "24"},
                              {"trackMedals", "2"},
                              {"saRequired", "45"},
                              {"isPwProtected", "true"},
                              {"isLockedEntryList", "true"},
                          });
    // All four definitions are sent, in order.
    ASSERT_EQ(message.sessions_size(), 4);
    expectFields(message.sessions(0), {
                                          {"sessionType", "-"},  // practice is 0
                                          {"round", "2"},
                                          {"durationSeconds", "1200"},
                                          {"raceDay", "1"},
                                          {"minuteOfDay", "870"},
                                          {"timeMultiplier", "2.5"},
                                          {"overtimeDurationS", "90"},
                                          {"preRaceWaitTimeS", "15"},
                                      });
    expectFields(message.sessions(1), {{"sessionType", "4"}, {"minuteOfDay", "540"}, {"durationSeconds", "900"}});
    expectFields(message.sessions(2), {{"sessionType", "10"},
                                       {"round", "-"},
                                       {"raceDay", "3"},
                                       {"minuteOfDay", "1085"},
                                       {"durationSeconds", "3600"}});
    expectFields(message.sessions(3), {{"sessionType", "11"}, {"minuteOfDay", "-"}, {"durationSeconds", "-"}});
}

// With no password, no forced entry list, zero slots and zero medals, each of those fields stays
// unset, while a safety requirement of -1 is sent as -1 and a default TrackInfo names the track
// "undefined".
TEST(MonitorConfiguration, OpenServerWithoutEntryListLeavesTheFlagsOff) {
    TrackInfo track;
    tqRacing::ServerSettings settings;
    settings.trackMedalsRequirement = 0;
    settings.safetyRatingRequirement = -1;
    tqRacing::ServerEntryList entryList;
    SessionManager manager(weekend(), 0);
    ServerMonitorConfigurationState message;
    fillMonitorConfiguration(message, track, settings, entryList, manager, 0);
    expectFields(overTheWire(message), {{"isPwProtected", "-"},
                                        {"isLockedEntryList", "-"},
                                        {"maxSlots", "-"},
                                        {"trackMedals", "-"},
                                        {"saRequired", "-1"},
                                        {"trackName", "undefined"}});
}

// Weekend time 123456.99 s is cut to 123456; floats are compared as monitorField prints them, so
// 0.97f reads 0.970000029, the nearest float to 0.97, while 21.5 and 0.125 are exact.
TEST(MonitorSessionState, EveryFieldFromManagerWeatherAndTrackSurface) {
    SessionManager manager(weekend(), 0);
    manager.sessionIndex = 2;
    WeatherSimulation weather;
    weather.weekendTime = 123456.99;
    weather.currentStatus.ambientTemperature = 21.5f;
    weather.currentStatus.roadTemperature = 28.25f;
    weather.currentStatus.cloudLevel = 0.4f;
    weather.currentStatus.rainLevel = 0.125f;
    weather.currentStatus.rainForecast10Min = 0.25f;
    weather.currentStatus.rainForecast30Min = 0.5f;
    TrackServices surface;
    surface.trackStatus.idealLineGrip = 0.97f;
    surface.trackStatus.outsideLineGrip = 0.61f;
    surface.trackStatus.wetLevel = 0.3f;
    surface.trackStatus.puddlesLevel = 0.05f;
    surface.trackStatus.wetDryLineLevel = 0.2f;
    surface.trackStatus.marblesLevel = 0.7f;

    ServerMonitorSessionState message;
    fillMonitorSessionState(message, manager, weather, surface, 7);
    expectFields(overTheWire(message), {
                                           {"currentSessionIndex", "2"},
                                           {"weekendTimeSeconds", "123456"},
                                           {"idealLineGrip", "0.970000029"},
                                           {"ambientTemp", "21.5"},
                                           {"roadTemp", "28.25"},
                                           {"cloudLevel", "0.400000006"},
                                           {"rainLevel", "0.125"},
                                           {"trackWetness", "0.300000012"},
                                           {"dryLineWetness", "0.200000003"},
                                           {"trackPuddles", "0.0500000007"},
                                           {"rainForecast10min", "0.25"},
                                           {"rainForecast30min", "0.5"},
                                           {"carsConnected", "7"},
                                       });
}

// Weekend time is truncated toward zero: -0.9 becomes 0 and is not sent, -1.5 becomes -1, and 1e12
// seconds saturates at 2147483647 instead of wrapping.
TEST(MonitorSessionState, WeekendTimeTruncatesTowardZeroAndSaturates) {
    SessionManager manager(weekend(), 0);
    TrackServices surface;
    for (const auto& [seconds, expected] : std::vector<std::pair<double, std::string>>{
             {-0.9, "-"}, {-1.5, "-1"}, {259199.999, "259199"}, {1e12, "2147483647"}}) {
        WeatherSimulation weather;
        weather.weekendTime = seconds;
        ServerMonitorSessionState message;
        fillMonitorSessionState(message, manager, weather, surface, 0);
        EXPECT_EQ(monitorField(message, "weekendTimeSeconds"), expected) << seconds;
    }
}

// A fully populated line: last and best laps with three splits each, a lap count, total time, a
// shortcut penalty, one missing pitstop and two driver total times.
tqRacing::LeaderboardLine line(int carId, int model, const std::wstring& first, const std::wstring& last) {
    tqRacing::LeaderboardLine l;
    l.car.carId = carId;
    l.car.carModel = model;
    l.currentDriver.firstName = first;
    l.currentDriver.lastName = last;
    l.currentDriver.shortName = L"RAM";
    l.currentDriver.playerId = L"S76561198000000001";
    l.timing.lastLap = 101500;
    l.timing.lastSplits = {30000, 40000, 31500};
    l.timing.bestLap = 100250;
    l.timing.bestSplits = {29900, 39850, 30500};
    l.timing.lapCount = 12;
    l.timing.totalTime = 1234567;
    l.penaltyShortcut.code = 16;
    l.penaltyShortcut.value = 3;
    l.missingMandatoryPitstop = 1;
    l.driverTotalTimes = {600000.0f, 634567.0f};
    return l;
}

// The board's third best split, 30400, differs from the first line's 30500, so a board value
// cannot pass for a line value; the second line is stripped of timing, penalty, pitstop count and
// driver times.
tqRacing::Leaderboard standings() {
    tqRacing::Leaderboard board;
    board.bestlap = 100250;
    board.bestSplits = {29900, 39850, 30400};
    board.isWetSession = true;
    board.leaderBoardLines.push_back(line(1001, 30, L"Ren\u00e9", L"M\u00fcller"));
    board.leaderBoardLines.push_back(line(1002, 255, L"Ann", L"Lee"));
    board.leaderBoardLines[1].penaltyShortcut = {};
    board.leaderBoardLines[1].timing = {};
    board.leaderBoardLines[1].missingMandatoryPitstop = -1;
    board.leaderBoardLines[1].driverTotalTimes.clear();
    return board;
}

// One combination of the two options, with the rows expected on the board and on its first line.
struct LeaderboardCase {
    bool selfContained;
    bool extended;
    std::vector<Row> board;
    std::vector<Row> first;
};

// selfContained swaps the car entry and connection id for the driver name, short name and car
// model; extended adds the board's best lap, splits and wet flag and each line's missing pitstops,
// driver times and last lap; the rows in always appear in all four cases.
TEST(MonitorLeaderboard, TheTwoOptionsSelectTheFields) {
    const std::vector<Row> noExtendedBoard{{"bestLap", "-"}, {"bestSplits", ""}, {"isDeclaredWetSession", "-"}};
    const std::vector<Row> extendedBoard{
        {"bestLap", "100250"}, {"bestSplits", "29900,39850,30400"}, {"isDeclaredWetSession", "true"}};
    const std::vector<Row> always{{"bestLapTime", "100250"}, {"bestLapSplits", "29900,39850,30500"},
                                  {"lapCount", "12"},        {"totalTime", "1234567"},
                                  {"currentPenalty", "16"},  {"currentPenaltyValue", "3"}};
    const std::vector<Row> identity{{"carEntry", "1001"},
                                    {"currentConnectionSteamId", "S76561198000000001"},
                                    {"driverName", "-"},
                                    {"driverShortName", "-"},
                                    {"carModel", "-"}};
    // The driver name joins first and last name with a space.
    const std::vector<Row> names{{"carEntry", "-"},
                                 {"currentConnectionSteamId", "-"},
                                 {"driverName", "Ren\xc3\xa9 M\xc3\xbcller"},
                                 {"driverShortName", "RAM"},
                                 {"carModel", "30"}};
    // Driver total times are floats but read as whole numbers, 600000 and 634567.
    const std::vector<Row> extendedLine{{"missingMandatoryPitstops", "1"},
                                        {"driverTimes", "600000,634567"},
                                        {"lastLapTime", "101500"},
                                        {"lastLapSplits", "30000,40000,31500"}};
    const std::vector<Row> plainLine{
        {"missingMandatoryPitstops", "-"}, {"driverTimes", ""}, {"lastLapTime", "-"}, {"lastLapSplits", ""}};
    auto join = [](std::vector<Row> a, const std::vector<Row>& b, const std::vector<Row>& c) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    const std::vector<LeaderboardCase> cases{
        {false, false, noExtendedBoard, join(identity, plainLine, always)},
        {true, false, noExtendedBoard, join(names, plainLine, always)},
        {false, true, extendedBoard, join(identity, extendedLine, always)},
        {true, true, extendedBoard, join(names, extendedLine, always)},
    };
    const tqRacing::Leaderboard board = standings();
    for (const LeaderboardCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << "selfContained " << c.selfContained << " extended " << c.extended);
        ServerMonitorLeaderboard built;
        fillMonitorLeaderboard(built, board, c.selfContained, c.extended);
        const auto message = overTheWire(built);
        expectFields(message, c.board);
        ASSERT_EQ(message.entries_size(), 2);
        expectFields(message.entries(0), c.first);
        // The second line: no time, no penalty, so nothing of it on the wire
        // but who it is.
        const auto& second = message.entries(1);
        // Every timing and penalty field of the stripped line is unset in all four cases.
        for (const char* field : {"bestLapTime", "lapCount", "totalTime", "currentPenalty", "currentPenaltyValue"})
            EXPECT_EQ(monitorField(second, field), "-") << field;
        // Its identity still goes out: model 255 when self-contained, car entry 1002 otherwise.
        EXPECT_EQ(monitorField(second, c.selfContained ? "carModel" : "carEntry"), c.selfContained ? "255" : "1002");
        if (c.selfContained) {
            EXPECT_EQ(monitorField(second, "driverName"), "Ann Lee");
        }
    }
}

// The server keeps one message per pair of options and fills it again after
// clearing it, for every change of a long race: a refill must be the bytes
// of a fresh fill, whatever the message held before (more lines, other
// options, longer names).
TEST(MonitorLeaderboard, AMessageClearedAndFilledAgainIsTheFreshOne) {
    tqRacing::Leaderboard large = standings();
    for (int32_t car = 1003; car < 1010; ++car)
        large.leaderBoardLines.push_back(line(car, 7, L"Maximiliane-Alexandra", L"Vandenberghe-Oosterhuis"));
    const tqRacing::Leaderboard small = standings();
    const tqRacing::Leaderboard empty;
    for (const bool selfContained : {false, true}) {
        for (const bool extended : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "selfContained " << selfContained << " extended " << extended);
            ServerMonitorLeaderboard reused;
            // The first fill uses the opposite options, so the message starts out holding fields
            // the later fills must not carry.
            fillMonitorLeaderboard(reused, large, !selfContained, !extended);
            // Large, small, empty, then large again: each refill must drop earlier lines, names
            // and options, and grow back without leftovers.
            for (const tqRacing::Leaderboard* board : std::vector<const tqRacing::Leaderboard*>{&large, &small, &empty, &large}) {
                reused.Clear();
                fillMonitorLeaderboard(reused, *board, selfContained, extended);
                ServerMonitorLeaderboard fresh;
                fillMonitorLeaderboard(fresh, *board, selfContained, extended);
                // Comparing serialised bytes also catches stale fields that the field-by-field
                // tables would not ask about.
                EXPECT_EQ(reused.SerializeAsString(), fresh.SerializeAsString());
            }
        }
    }
}

// Extended still sends the three zero splits, since every element of a repeated field is
// serialised even when zero; without extended, nothing on an empty board is set and the message
// serialises to zero bytes.
TEST(MonitorLeaderboard, AnEmptyLeaderboardHasNoEntriesButItsBestLapWhenExtended) {
    tqRacing::Leaderboard board;
    board.bestlap = 0;
    board.bestSplits = {0, 0, 0};
    ServerMonitorLeaderboard extended;
    fillMonitorLeaderboard(extended, board, true, true);
    EXPECT_EQ(extended.entries_size(), 0);
    EXPECT_EQ(monitorField(overTheWire(extended), "bestSplits"), "0,0,0");
    ServerMonitorLeaderboard plain;
    fillMonitorLeaderboard(plain, board, true, false);
    EXPECT_EQ(plain.ByteSizeLong(), 0u);
}

// The lone high surrogate 0xD800 and the lone low surrogate 0xDFFF each become U+FFFD, written as
// EF BF BD, so the string stays valid UTF-8 and the message still parses; first and last name are
// still joined by a space.
TEST(MonitorText, AnUnpairedSurrogateBecomesTheReplacementCharacterAndTheMessageParses) {
    tqRacing::Leaderboard board = standings();
    board.leaderBoardLines[0].currentDriver.firstName = std::wstring(L"A") + wchar_t(0xD800) + L"B";
    board.leaderBoardLines[0].currentDriver.lastName = std::wstring(1, wchar_t(0xDFFF));
    ServerMonitorLeaderboard built;
    fillMonitorLeaderboard(built, board, true, false);
    ServerMonitorLeaderboard received;
    ASSERT_TRUE(received.ParseFromString(built.SerializeAsString()));
    EXPECT_EQ(received.entries(0).drivername(), "A\xef\xbf\xbd" "B \xef\xbf\xbd");
}

// Carriage return, line feed, escape, DEL, the C1 code 0x85, the line separator U+2028 and tab
// each become one U+FFFD, while the printable text after the escape, "[31mX", and é stay as they
// are.
TEST(MonitorText, LogNamesHaveTheirControlCharactersReplaced) {
    const std::wstring name = std::wstring(L"Mon\r\n") + wchar_t(0x1B) + L"[31mX" + wchar_t(0x7F) +
                              wchar_t(0x85) + wchar_t(0x2028) + L"\u00e9\t";
    const std::wstring r(1, wchar_t(0xFFFD));
    EXPECT_EQ(monitorNameForLog(name), L"Mon" + r + r + r + L"[31mX" + r + r + r + L"\u00e9" + r);
    // A name without control characters comes back unchanged.
    EXPECT_EQ(monitorNameForLog(L"Race Control 2"), L"Race Control 2");
}

// A null session manager produces exactly one log line carrying that tag, and it is the last line
// written and is marked as an error.
TEST(MonitorConfiguration, WithoutSessionManagerLogsAndSendsNothing) {
    LogCapture log;
    TCPSocket unconnected;
    sendServerMonitorConfiguration(unconnected, TrackInfo(), tqRacing::ServerSettings(), tqRacing::ServerEntryList(),
                                   nullptr, 10);
    ASSERT_EQ(log.count(L"X0981735"), 1);
    EXPECT_TRUE(log.lines().back().error);
}

// A real socket pair: the listener's accepted end sends, the scripted
// monitor reads the frames.
TEST(MonitorFraming, ATypeByteThenTheSerialisationInOneFrameEvenWhenEmpty) {
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    ScriptedMonitor monitor(listener.localPort(), 0);
    ASSERT_TRUE(monitor.connect());
    SocketHandle handle = net::kInvalidSocket;
    // Accepting is polled up to 500 times at 2 ms, about a second, before the test gives up.
    for (int i = 0; i < 500 && !listener.popAccepted(handle); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_NE(handle, net::kInvalidSocket);
    TCPSocket server;
    server.setSocket(handle);

    ServerMonitorHandshakeResult result;
    result.set_success(true);
    result.set_connectionid(65535);
    // Each frame is one type byte followed by the message's serialisation: 1 for the handshake
    // result, 3 for the session state.
    sendServerMonitorMessage(MonitorMessageType::RegistrationResult, result, server);
    sendServerMonitorMessage(MonitorMessageType::SessionState, ServerMonitorSessionState(), server);

    auto first = monitor.waitForRaw(ScriptedMonitor::kRegistrationResult, 2s);
    ASSERT_TRUE(first);
    // 1, then field 1 true (08 01) and field 2 65535 (10 ff ff 03).
    EXPECT_EQ(first->bytes, (gamewire::Bytes{1, 0x08, 0x01, 0x10, 0xFF, 0xFF, 0x03}));
    auto second = monitor.waitForRaw(ScriptedMonitor::kSessionState, 2s);
    ASSERT_TRUE(second);
    // An empty session state serialises to nothing, so its frame is the type byte alone.
    EXPECT_EQ(second->bytes, gamewire::Bytes{3});
}

}  // namespace
