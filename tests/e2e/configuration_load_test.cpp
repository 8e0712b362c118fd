// The real bvlServer started on small cfg folders: what a host's mistakes
// log and how the process ends, the rules of a public server, and which
// configuration files the start-up writes back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// The fragment run() waits for to know that a start-up got past every check; rows also list it as
// absent to show that a start-up meant to stop never got as far as listening.
constexpr char listeningLine[] = "Listening to TCP ";

// What one run() leaves for the checks: whether the process ended on its own, with which code, and
// its log as lines.
struct StartUp {
    bool exited = false;  // ended by itself (else it started and was stopped)
    // Stays -1 whenever run() had to kill the process, because the code is read only from a
    // process that exited by itself.
    int exitCode = -1;
    std::vector<std::string> lines;  // the log's lines without their time
};

// A private server on free loopback ports; lobby addresses on loopback so
// that nothing here ever leaves the machine.
std::string configurationJson(bool registerToLobby, int configVersion = 1) {
    // Each call picks free ports at that moment, with the lobby port as a second free TCP port.
    // configVersion 1 asks for no rewrite unless a test passes 0.
    return "{\"tcpPort\": " + std::to_string(freeTcpPort()) + ", \"udpPort\": " + std::to_string(freeUdpPort()) +
           ", \"registerToLobby\": " + (registerToLobby ? "1" : "0") +
           ", \"lobbyPrimaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\", \"lobbySecondaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\"" +
           ", \"lobbyPort_DO_NOT_PUBLISH\": " + std::to_string(freeTcpPort()) +
           ", \"configVersion\": " + std::to_string(configVersion) + "}";
}

// Fixture for every test here. `work` is the server's folder holding cfg/ and log/, `output` keeps
// each run's stdout and stderr, and `runs` numbers those files so several runs in one test keep
// their output apart.
class ConfigurationLoad : public ::testing::Test {
protected:
    TempDir work;
    TempDir output;
    int runs = 0;

    // Paths are relative to the working folder, where the server looks for cfg/ at start-up.
    void write(const std::string& name, const std::string& text) { work.write(name, text); }

    // Starts the server; returns when it ended by itself or, once it is
    // listening, after stopping it.
    StartUp run() {
        // A test that wrote its own configuration.json keeps it; otherwise a private one is
        // written, with no lobby registration and free ports.
        if (!std::filesystem::exists(work / "cfg/configuration.json"))
            write("cfg/configuration.json", configurationJson(false));
        // The last run's log would answer the wait below.
        std::filesystem::remove(work / "log/server.log");
        // The runs are named server0, server1 and so on, so a test with two runs keeps both
        // outputs.
        const std::string name = "server" + std::to_string(runs++);
        // Starts the server binary on the working folder, with its stdout and stderr going to
        // files named for this run.
        ChildProcess process(ChildProcess::Options{BVL_SERVER_PATH, {}, work.path(), {}, output / (name + ".out"),
                                                   output / (name + ".err")});
        StartUp result;
        // Settled means the process has ended (a fatal check) or the log already holds the
        // listening line. Polling the log file is how a successful start is seen.
        const bool settled = waitUntil(
            [&] { return !process.running() || log().find(listeningLine) != std::string::npos; }, 20s);
        // A run that neither ended nor listened within 20 s fails here but goes on, so the log is
        // still returned and the process is still killed below.
        EXPECT_TRUE(settled) << log();
        // A process still running here reached listening or timed out, and it is killed. exited
        // then stays false and exitCode keeps -1.
        if (process.running()) {
            process.kill();
        } else {
            // Only a process that ended by itself has its exit status read.
            result.exited = process.exited();
            result.exitCode = process.exitCode();
        }
        // The log is read again after the stop, so lines written between the wait and the kill are
        // in the result as well.
        result.lines = lines(log());
        return result;
    }

    // Read afresh on each call; run() polls it while it waits.
    std::string log() const { return work.read("log/server.log"); }

    // Splits a log into lines and drops a leading time stamp, which counts as one only when a run
    // of digits is followed by ": ". Example: "1234: Server starting" gives "Server starting",
    // while "==ERR: x" stays whole because its first non-digit is not that colon.
    static std::vector<std::string> lines(const std::string& log) {
        std::vector<std::string> out;
        // Only text up to the last newline is kept, so a line the server is still writing is not
        // read half. A log without any newline gives npos + 1 == 0 and so no lines.
        std::istringstream in(log.substr(0, log.rfind('\n') + 1));
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(": ");
            // colon > 0 rejects a line that begins with ": ". find(": ") takes the first
            // separator, so "12:30: x" stays whole: its first non-digit, the ':' at index 2, comes
            // before that separator at index 5.
            const bool timed = colon != std::string::npos && colon > 0 &&
                               line.find_first_not_of("0123456789") == colon;
            out.push_back(timed ? line.substr(colon + 2) : line);
        }
        return out;
    }
};

// Counts only lines equal to the whole given line; tests use it where a line must appear exactly
// once, and not merely inside a longer line.
int count(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}

// Counts the lines that hold the fragment anywhere. The "absent" checks need this to be 0.
int countContaining(const std::vector<std::string>& lines, const std::string& fragment) {
    int n = 0;
    for (const std::string& l : lines) n += l.find(fragment) != std::string::npos;
    return n;
}

// Each expected line appears, in this order, as a whole line.
::testing::AssertionResult hasLinesInOrder(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& expected) {
    // `at` only moves forward, so each expected line must come after the previous match. Two equal
    // expected lines need two separate log lines.
    size_t at = 0;
    for (const std::string& want : expected) {
        while (at < lines.size() && lines[at] != want) ++at;
        // Running off the end means the line is missing or appears only before the previous match.
        // The message prints the whole log with a "  |" prefix, so empty lines stay visible.
        if (at == lines.size()) {
            std::string all;
            for (const std::string& l : lines) all += "  |" + l + "\n";
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << want << "\"\nlog:\n" << all;
        }
        // Steps past the match, so the next expected line cannot match the same log line.
        ++at;
    }
    // An empty expected list passes at once.
    return ::testing::AssertionSuccess();
}

// A UTF-16LE file as 8-bit text (every character of these files is ASCII).
std::string fromUtf16Le(const std::string& bytes) {
    // Takes the low byte of each 16-bit unit and writes '?' where the high byte is not zero. The i
    // + 1 bound drops an odd trailing byte. Example: the bytes '{', 0, 'a', 0 give "{a".
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
    return text;
}

// One row of the start-up table: which files to write, whether the server must end by itself with
// code 1, the log lines that must appear in order, and fragments no line may hold.
struct StartCase {
    const char* name;
    std::map<std::string, std::string> files;  // beside a private configuration.json unless given
    // false means the process must still be running when run() stops it.
    bool stops;                               // exits by itself with code 1
    std::vector<std::string> expected;        // whole lines, in order
    std::vector<std::string> absent;          // fragments no line may hold
};

// Two race sessions and no practice or qualifying, which the start-up treats as fatal.
const std::string onlyRaces = R"({"sessions": [{"sessionType": "R"}, {"sessionType": "R", "sessionDurationMinutes": 30}]})";
// The exact line a public server logs when no rating requirement is set. Several rows use it, and
// one string keeps them matched.
const std::string rankedSlotsLine =
    "maxCarSlots 30 exceeds the allowed slots by Rating requirement (10). Add Track Medal and Safety Rating "
    "Requirements to gain up to 30 slots (3 TM + 70 SA)";

// The rows are built at instantiation, so the configurationJson() calls inside them pick their
// ports then, before any run.
std::vector<StartCase> startCases() {
    // Expected output for an unknown track: a heading, an empty line, then one line per known
    // track key in the order listed, each with the same "==ERR:    '" prefix.
    std::vector<std::string> unknownTrack = {"==ERR: Unknown track 'nowhere', please pick one of the following:",
                                             ""};
    for (const char* key :
         {"monza", "brands_hatch", "spa", "misano", "paul_ricard", "zolder", "silverstone", "hungaroring",
          "nurburgring", "barcelona", "zandvoort", "imola", "cota", "indianapolis", "watkins_glen", "valencia",
          "kyalami", "mount_panorama", "suzuka", "laguna_seca", "oulton_park", "snetterton", "donington",
          "red_bull_ring", "nurburgring_24h"})
        unknownTrack.push_back(std::string("==ERR:    '") + key + "'");

    // Each row is named so that the parameterised test reads as the case. For stopping rows the
    // listening line is listed as absent, which shows the stop came before the server listened.
    return {
        {"NoFilesStartsOnDefaults",
         {},
         false,
         {"Server starting with version 256", "Starting server BVL Server (please edit settings.json)",
          "Translated realtime interval hzToMiliseconds(18)=54", ""},
         {"==ERR", "Autogenerated"}},
        {"OnlyRaceSessions",
         {{"cfg/event.json", onlyRaces}},
         true,
         {"==ERR: There must be at least one non-Race-Session configured. Server will close."},
         {listeningLine}},
        {"UnknownCarGroup",
         {{"cfg/settings.json", R"({"carGroup": "GT5"})"}},
         true,
         {"==ERR: Unknown carGroup 'GT5', please use one of the following: FreeForAll GT3 GT4 TCX GT2 GTC. Server "
          "will close"},
         {listeningLine}},
        {"RacesAndUnknownCarGroupReportBoth",
         {{"cfg/settings.json", R"({"carGroup": "gt3"})"}, {"cfg/event.json", onlyRaces}},
         true,
         {"==ERR: Unknown carGroup 'gt3', please use one of the following: FreeForAll GT3 GT4 TCX GT2 GTC. Server "
          "will close",
          "==ERR: There must be at least one non-Race-Session configured. Server will close."},
         {listeningLine}},
        {"UnknownTrackListsEveryTrack", {{"cfg/event.json", R"({"track": "nowhere"})"}}, true, unknownTrack,
         {listeningLine}},
        {"CentralEntryListFolderMissing",
         {{"cfg/settings.json", R"({"centralEntryListPath": "no_such_folder"})"}, {"cfg/event.json", onlyRaces}},
         true,
         {"==ERR: centralEntryListPath was configured, but folder does not exist."},
         {"non-Race-Session", "Translated realtime interval", listeningLine}},
        {"CentralEntryListPathIsAFile",
         {{"cfg/settings.json", R"({"centralEntryListPath": "cfg/event.json"})"}, {"cfg/event.json", onlyRaces}},
         true,
         {"==ERR: centralEntryListPath was configured, but folder does not exist."},
         {"non-Race-Session", listeningLine}},
        {"TeamEntryWithoutOverrideDriverInfo",
         {{"cfg/entrylist.json",
           R"({"entries": [
                {"drivers": [{"playerID": "S1"}]},
                {"drivers": [{"playerID": "S2"}], "overrideDriverInfo": 1, "isServerAdmin": 1,
                 "ballastKg": 55, "restrictor": 15},
                {"drivers": [{"playerID": "S3"}, {"playerID": "S4"}, {"playerID": "S5"}], "overrideDriverInfo": 0,
                 "ballastKg": -12}]})"}},
         true,
         {"\tEntryList entry: id 0, isAdmin 0, overrideDI 0", "\tEntryList entry: id 1, isAdmin 1, overrideDI 1, 40 kg, 15%",
          "\tEntryList entry: id 2, isAdmin 0, overrideDI 0, -12 kg",
          "\tERROR: EntryList entry: id 2 has 3 drivers, but overrideDriverInfo: 0 - this doesn't work for teams. "
          "Please fill out the names",
          "Using entry list with 3 drivers",
          "==ERR: Entrylist has critical errors, please check the error messages. Server will shut down."},
         {listeningLine}},
        {"FormationLapType2OnPrivateServer",
         {{"cfg/settings.json", R"({"formationLapType": 2})"}},
         false,
         {"wrong formationLapType 2, defaulting to 3"},
         {"Manual formationLapType", "public server", "Rating requirement"}},
        {"FormationLapType1OnPrivateServerStays",
         {{"cfg/settings.json", R"({"formationLapType": 1})"}},
         false,
         {},
         {"formationLapType"}},
        {"PublicServerRules",
         {{"cfg/configuration.json", configurationJson(true)},
          {"cfg/settings.json",
           R"({"formationLapType": 1, "allowAutoDQ": 0, "dumpEntryList": 1, "shortFormationLap": 0})"},
          {"cfg/entrylist.json", R"({"entries": [], "forceEntryList": 1})"}},
         false,
         {"Entry list is set up with forceEntryList, but is a public server. Will NOT use forceEntryList!",
          "shortFormationLap is set to false, but is a public server. Will use short formation lap!",
          "Manual formationLapType 1 isn't allowed for public servers, defaulting to 3",
          "allowAutoDQ is set to false, but is a public server. Will use auto DQs!",
          "==ERR: dumpEntryList is set to true, but is a public server. Will not dump entry lists",
          rankedSlotsLine},
         {"Using entry list"}},
        {"PublicServerWithoutRatingRequirements",
         {{"cfg/configuration.json", configurationJson(true)}},
         false,
         {rankedSlotsLine},
         {"pit count"}},
        {"PublicServerWithFullRatingsMeetsThePits",
         {{"cfg/configuration.json", configurationJson(true)},
          {"cfg/settings.json", R"({"trackMedalsRequirement": 3, "safetyRatingRequirement": 70})"}},
         false,
         {"maxCarSlots 30 exceeds the pit count for monza. Setting car slots to 29"},
         {"Rating requirement"}},
        {"PasswordMakesTheServerPrivate",
         {{"cfg/configuration.json", configurationJson(true)},
          {"cfg/settings.json", R"({"password": "x", "allowAutoDQ": 0, "maxCarSlots": 70})"}},
         false,
         {"maxConnections 30 is smaller than maxCarSlots 70, reducing car slots to 30"},
         {"public server", "Rating requirement", "pit count"}},
        {"BalanceLineForUnknownTrack",
         {{"cfg/bop.json",
           R"({"entries": [{"track": "monza_2019", "carModel": 3, "ballastKg": 5, "restrictor": 7},
                           {"track": "nowhere", "carModel": 1, "ballastKg": 50, "restrictor": 30}]})"}},
         false,
         {"\tBop: carmodel 3 B:5|R:7 for track monza", "\tBop: carmodel 1 B:40|R:20 for track nowhere",
          "==ERR: Track nowhere doesn't exist, BoP line is ignored"},
         {"Track monza doesn't exist"}},
        {"InformationLines",
         {{"cfg/settings.json",
           R"({"isCPServer": 1, "competitionRatingMin": 20, "competitionRatingMax": 80, "isRaceLocked": 0})"}},
         false,
         {"Using CP 20 - 80", "Joining during race is allowed"},
         {}},
        {"UnparsableSettingsStop",
         {{"cfg/settings.json", R"({"serverName": "Mine", "password": "secret",)"}},
         true,
         {"==ERR: cfg/settings.json could not be read, the server will not start on default settings. Server will "
          "close"},
         {listeningLine, "secret"}},
    };
}

// Lets gtest print a row by its name in reports instead of dumping the struct.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture's run() and helpers with the table row as the parameter.
class StartCases : public ConfigurationLoad, public ::testing::WithParamInterface<StartCase> {};

// For each row: write its files over the default set-up, run once, check how the process ended,
// then check the ordered lines and the absent fragments.
TEST_P(StartCases, LogAndEnd) {
    const StartCase& c = GetParam();
    for (const auto& [name, text] : c.files) write(name, text);
    const StartUp result = run();
    // A stopping row needs both a self-exit and code 1, so any other end, such as a crash, fails.
    if (c.stops) {
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1);
    } else {
        // The exit code is streamed only to explain an unexpected exit.
        EXPECT_FALSE(result.exited) << "exit code " << result.exitCode;
    }
    EXPECT_TRUE(hasLinesInOrder(result.lines, c.expected));
    // Each fragment is checked on its own, so a failure names the one that turned up.
    for (const std::string& fragment : c.absent) EXPECT_EQ(countContaining(result.lines, fragment), 0) << fragment;
}

// The lambda makes each row's name its test name, so names must stay unique and be valid gtest
// names.
INSTANTIATE_TEST_SUITE_P(Table, StartCases, ::testing::ValuesIn(startCases()),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// Broken JSON in settings.json gives one "Cannot read" line naming the file, then one closing line
// that names it again.
TEST_F(ConfigurationLoad, UnparsableSettingsNameTheFileTwice) {
    write("cfg/settings.json", "{ not json");
    const StartUp result = run();
    EXPECT_EQ(result.exitCode, 1);
    // An ASSERT, so the later checks do not run when the reason line is missing.
    ASSERT_EQ(countContaining(result.lines, "==ERR: Cannot read cfg/settings.json: "), 1);
    EXPECT_EQ(countContaining(result.lines, "Server will close"), 1);
    // The file is the host's: it is left as it was.
    EXPECT_EQ(work.read("cfg/settings.json"), "{ not json");
}

// Something that is no configuration file in the place of one: a link to
// /dev/zero (read to its end it would take all memory), a FIFO (an open
// for reading would wait for a writer for good), a file above the size
// limit. Each is an unreadable file, told at once with its reason, and
// stops the start-up as any unreadable configuration file does.
TEST_F(ConfigurationLoad, WhatIsNoRegularFileOrIsTooLargeIsUnreadableAtOnce) {
    // Each case puts one kind of non-file where a cfg file belongs and gives the exact reason text
    // the server must log for it.
    const struct {
        const char* name;
        const char* file;
        const char* kind;  // "zero", "fifo" or "large"
        const char* reason;
    } cases[] = {
        {"settings linked to /dev/zero", "cfg/settings.json", "zero", "it is not a regular file (a device)"},
        {"settings as a FIFO", "cfg/settings.json", "fifo", "it is not a regular file (a FIFO)"},
        {"event as a FIFO", "cfg/event.json", "fifo", "it is not a regular file (a FIFO)"},
        {"entry list above the limit", "cfg/entrylist.json", "large", "it is larger than 16 MiB"},
    };
    // The cases share one fixture, so each starts from a fresh cfg folder. remove_all clears the
    // last case's link, FIFO or large file before the next one is made.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(work / "cfg");
        write("cfg/configuration.json", configurationJson(false));
        const std::filesystem::path path = work / c.file;
        const std::string kind = c.kind;
        if (kind == "zero") {
            // A symbolic link to the device, so the path exists but names a character device.
            std::filesystem::create_symlink("/dev/zero", path);
        } else if (kind == "fifo") {
            // A FIFO with mode 0600 and no writer, so an open for reading would wait; the time
            // check below would catch that.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            // Sparse: the size without writing 16 MiB.
            write(c.file, "");
            // 16 << 20 is 16 MiB (16,777,216 bytes); one more byte puts the file just past the
            // limit.
            std::filesystem::resize_file(path, (std::uintmax_t{16} << 20) + 1);
        }
        // The whole run is timed, including run()'s wait of up to 20 s, so a blocking read shows
        // up as a long time.
        const auto started = std::chrono::steady_clock::now();
        const StartUp result = run();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(countContaining(result.lines, std::string("==ERR: Cannot read ") + c.file + ": " + c.reason), 1);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1);
        // settings.json has its own closing text about default settings; every other file gets the
        // "will not start without it" text.
        const std::string closing = std::string(c.file) == "cfg/settings.json"
                                        ? "==ERR: cfg/settings.json could not be read, the server will not start "
                                          "on default settings. Server will close"
                                        : std::string("==ERR: ") + c.file +
                                              " could not be read, the server will not start without it. Server "
                                              "will close";
        EXPECT_TRUE(hasLinesInOrder(result.lines, {closing}));
        // Far below the 20 s wait of run(): the start-up neither blocks nor
        // reads without end (1 s is the aim on a Release build).
        EXPECT_LT(took, 10s);
    }
}

// Uses its own ChildProcess instead of run(), to measure the time from seeing a start-up line to
// the process exit.
TEST_F(ConfigurationLoad, AFatalCheckStopsAbout200MsAfterItsLastLine) {
    write("cfg/configuration.json", configurationJson(false));
    write("cfg/event.json", onlyRaces);
    // Its output files are named timed.out and timed.err, apart from run()'s server<N> files.
    ChildProcess process(ChildProcess::Options{BVL_SERVER_PATH, {}, work.path(), {}, output / "timed.out",
                                               output / "timed.err"});
    // Waits for this line to reach the log file, then starts the clock.
    ASSERT_TRUE(waitUntil([&] { return log().find("Translated realtime interval") != std::string::npos; }, 20s));
    const auto seen = std::chrono::steady_clock::now();
    // Waits up to 10 s for the fatal check to end the process.
    ASSERT_TRUE(process.waitForExit(10s));
    // The line reaches the file within a writer cycle (50 ms) of being logged.
    EXPECT_GE(std::chrono::steady_clock::now() - seen, 100ms);
    EXPECT_EQ(process.exitCode(), 1);
}

// Without a settings.json the start-up neither mentions the file nor stops.
TEST_F(ConfigurationLoad, MissingSettingsKeepTheDefaults) {
    const StartUp result = run();
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(countContaining(result.lines, "cfg/settings.json"), 0);
    EXPECT_EQ(countContaining(result.lines, "Server will close"), 0);
}

// configVersion 0 asks the start-up to write settings.json back once: the unknown key is dropped,
// the rules' values are applied and the version is raised to 1.
TEST_F(ConfigurationLoad, SettingsWithConfigVersion0AreRewrittenOnce) {
    write("cfg/settings.json",
          R"({"serverName": "Mine", "noSuchKey": 5, "formationLapType": 2, "maxCarSlots": 12, "configVersion": 0})");
    const StartUp first = run();
    ASSERT_FALSE(first.exited);
    // count() matches the whole line, so the log must say this exactly once.
    EXPECT_EQ(count(first.lines, "Autogenerated new settings.json options"), 1);

    const std::string bytes = work.read("cfg/settings.json");
    ASSERT_GE(bytes.size(), 2u);
    // "{\0" is the opening brace as a UTF-16LE unit; a byte-order mark would have put the bytes FF
    // FE first.
    EXPECT_EQ(bytes.substr(0, 2), std::string("{\0", 2)) << "UTF-16LE without a byte-order mark";
    const std::string text = fromUtf16Le(bytes);
    EXPECT_NE(text.find("\"serverName\": \"Mine\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"configVersion\": 1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"maxCarSlots\": 12"), std::string::npos) << text;
    // The 2 in the file is replaced by 3 before the write, following the "defaulting to 3" rule in
    // the start-up table.
    EXPECT_NE(text.find("\"formationLapType\": 3"), std::string::npos) << "the value after the rules: " << text;
    EXPECT_EQ(text.find("noSuchKey"), std::string::npos) << text;
    // The other files were not asked to be written.
    EXPECT_FALSE(std::filesystem::exists(work / "cfg/event.json"));
    EXPECT_EQ(countContaining(first.lines, "Autogenerated"), 1);

    // The second run reads the written UTF-16LE file. Its configVersion 1 asks for nothing, so the
    // bytes stay the same, and the server name read from it is used.
    const StartUp second = run();
    ASSERT_FALSE(second.exited);
    EXPECT_EQ(countContaining(second.lines, "Autogenerated"), 0);
    EXPECT_EQ(work.read("cfg/settings.json"), bytes);
    EXPECT_EQ(countContaining(second.lines, "Starting server Mine"), 1);
}

// Four files each ask for a rewrite (configVersion 0, or -3 for event.json). settings.json also
// names an unknown car group that stops the start-up, and all four rewrites must still happen, in
// this order.
TEST_F(ConfigurationLoad, EveryFileAskingIsWrittenBackInOrderEvenWhenTheStartUpStops) {
    write("cfg/configuration.json", configurationJson(false, 0));
    write("cfg/settings.json", R"({"carGroup": "GT5", "configVersion": 0})");
    write("cfg/event.json", R"({"configVersion": -3})");
    write("cfg/entrylist.json", R"({"entries": [], "configVersion": 0})");
    // An empty cars folder; without it entrylist.json is not written back (see
    // EntryListIsWrittenBackOnlyWithACarsFolder).
    std::filesystem::create_directories(work / "cfg/cars");
    const StartUp result = run();
    // The exit code 1 comes from the unknown car group.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(hasLinesInOrder(result.lines, {"Autogenerated new configuration.json options",
                                               "Autogenerated new settings.json options",
                                               "Autogenerated new event.json options",
                                               "Autogenerated new entrylist.json options"}));
    // Each of the four files now carries configVersion 1.
    for (const char* file : {"cfg/configuration.json", "cfg/settings.json", "cfg/event.json", "cfg/entrylist.json"})
        EXPECT_NE(fromUtf16Le(work.read(file)).find("\"configVersion\": 1"), std::string::npos) << file;
    // Written back as read: the unknown car group is still there for the host to fix.
    EXPECT_NE(fromUtf16Le(work.read("cfg/settings.json")).find("\"carGroup\": \"GT5\""), std::string::npos);
}

// With weatherRandomness 0 and rain 0.6, the cloudLevel of 0.1 is raised. The expected text is the
// single-precision 0.8 printed at double precision, followed by a comma.
TEST_F(ConfigurationLoad, StaticRainRaisesTheCloudLevel) {
    write("cfg/event.json", R"({"weatherRandomness": 0, "rain": 0.6, "cloudLevel": 0.1, "configVersion": 0})");
    ASSERT_FALSE(run().exited);
    const std::string text = fromUtf16Le(work.read("cfg/event.json"));
    EXPECT_NE(text.find("\"cloudLevel\": 0.800000011920929,"), std::string::npos) << text;
}

// With weatherRandomness 2 the same rain leaves cloudLevel at 0.1, written as the single-precision
// 0.1 at double precision.
TEST_F(ConfigurationLoad, VariableWeatherKeepsTheCloudLevel) {
    write("cfg/event.json", R"({"weatherRandomness": 2, "rain": 0.6, "cloudLevel": 0.1, "configVersion": 0})");
    ASSERT_FALSE(run().exited);
    const std::string text = fromUtf16Le(work.read("cfg/event.json"));
    EXPECT_NE(text.find("\"cloudLevel\": 0.10000000149011612,"), std::string::npos) << text;
}

// Ballast 90 is clamped to 40 in both runs; only the rewrite depends on whether cfg/cars exists.
TEST_F(ConfigurationLoad, EntryListIsWrittenBackOnlyWithACarsFolder) {
    const std::string entryList = R"({"entries": [{"drivers": [{"playerID": "S1"}], "ballastKg": 90}], "configVersion": 0})";
    write("cfg/entrylist.json", entryList);
    // First run, with no cfg/cars folder.
    const StartUp withoutCars = run();
    ASSERT_FALSE(withoutCars.exited);
    // The one line about the file is the clamp of its ballast: nothing
    // written back, no write that failed.
    EXPECT_EQ(countContaining(withoutCars.lines, "entrylist.json"), 1);
    EXPECT_EQ(count(withoutCars.lines,
                    "==ERR: cfg/entrylist.json: \"entries[0].ballastKg\" 90 is outside -40 to 40; 40 is used instead"),
              1);
    // The file keeps its exact bytes, including configVersion 0 and the ballast of 90.
    EXPECT_EQ(work.read("cfg/entrylist.json"), entryList);

    // In the second run the folder exists, and the version-0 request is carried out.
    std::filesystem::create_directories(work / "cfg/cars");
    const StartUp withCars = run();
    ASSERT_FALSE(withCars.exited);
    EXPECT_EQ(count(withCars.lines, "Autogenerated new entrylist.json options"), 1);
    const std::string text = fromUtf16Le(work.read("cfg/entrylist.json"));
    EXPECT_NE(text.find("\"configVersion\": 1"), std::string::npos) << text;
    // The written value is the clamped one, so the clamp happens before the write.
    EXPECT_NE(text.find("\"ballastKg\": 40"), std::string::npos) << "clamped before the write: " << text;
}

// centralEntryListPath names a folder whose entrylist.json and bop.json are used instead of the
// local ones. Neither is written back, despite configVersion 0 and a cars folder in cfg.
TEST_F(ConfigurationLoad, CentralEntryListIsReadButNeverWrittenBack) {
    const std::string central = R"({"entries": [{"drivers": [{"playerID": "S1"}, {"playerID": "S2"}], "overrideDriverInfo": 1}], "configVersion": 0})";
    write("central/entrylist.json", central);
    write("central/bop.json", R"({"entries": [{"track": "spa", "carModel": 2, "ballastKg": 10}]})");
    // The local list has two entries, so "1 drivers" in the expected lines shows that the central
    // file, with its one entry, was read.
    write("cfg/entrylist.json", R"({"entries": [{"drivers": [{"playerID": "L1"}]}, {"drivers": []}]})");
    write("cfg/settings.json", R"({"centralEntryListPath": "central"})");
    std::filesystem::create_directories(work / "cfg/cars");
    // Kept to compare the bytes after the run.
    const std::string local = work.read("cfg/entrylist.json");

    const StartUp result = run();
    ASSERT_FALSE(result.exited);
    // overrideDI 1 and the spa ballast of 10 can only come from the central files. The restrictor
    // is not given there and shows as 0.
    EXPECT_TRUE(hasLinesInOrder(result.lines, {"\tEntryList entry: id 0, isAdmin 0, overrideDI 1",
                                               "\tBop: carmodel 2 B:10|R:0 for track spa",
                                               "Using entry list with 1 drivers"}));
    EXPECT_EQ(countContaining(result.lines, "Autogenerated"), 0);
    EXPECT_EQ(work.read("cfg/entrylist.json"), local);
    EXPECT_EQ(work.read("central/entrylist.json"), central);
    // The test never made this folder, so the start-up created it beside the central entry list.
    EXPECT_TRUE(std::filesystem::is_directory(work / "central/cars"));
}

// What a host wrote that the server does not take as written: each mistake
// gets a line naming its file and key (or entry), and the start-up ends
// only where the server would otherwise run on something else than the
// host wrote for its ports or its settings.
struct Mistake {
    // The row's name, which also becomes its gtest name.
    const char* name;
    std::map<std::string, std::string> files;  // beside a private configuration.json unless given
    std::string line;                          // a whole line of the log
    int exitCode;                              // 1: stops; 0: runs on; -1: either
};

// The text as UTF-16LE without a byte-order mark (ASCII text only).
std::string toUtf16Le(const std::string& text) {
    // Appends a zero byte after each char, so only ASCII text comes out as real UTF-16LE. For
    // example, "{}" becomes the four bytes '{', 0, '}', 0.
    std::string bytes;
    for (char c : text) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

// configuration.json with one more member: the ports stay free loopback ones
// unless the member names them again (the first key counts).
std::string configurationWith(const std::string& member) {
    // configurationJson picks fresh free ports on each call.
    std::string text = configurationJson(false);
    // substr(1) drops the opening brace so that the member comes first. For "tcpPort": 70000 the
    // text becomes {"tcpPort": 70000, "tcpPort": <free port>, ...}, and because the first key
    // counts, the row's value is the one checked.
    return "{" + member + ", " + text.substr(1);
}

// A member, not a whole object: a row pastes it after its own key. It gives the event one practice
// and one race, so the races-only stop does not apply.
const std::string twoSessions = R"("sessions": [{"sessionType": "P"}, {"sessionType": "R"}])";

// Each row's line must appear exactly once. exitCode -1 marks a row whose end the test does not
// fix, such as a port that falls back to the fixed 9601.
std::vector<Mistake> mistakes() {
    // Several rows put "secret" in a password, so the final check of NameTheFileAndKey shows the
    // value never reaches the log, even when the file is unreadable.
    return {
        {"UnknownKey", {{"cfg/settings.json", R"({"pasword": "secret"})"}},
         "==ERR: cfg/settings.json: unknown key \"pasword\" is ignored (key names are case-sensitive)", 0},
        {"UnknownKeyInAList", {{"cfg/event.json", R"({"sessions": [{"sessionType": "P", "sesionDurationMinutes": 9}]})"}},
         "==ERR: cfg/event.json: unknown key \"sessions[0].sesionDurationMinutes\" is ignored (key names are "
         "case-sensitive)",
         0},
        {"KeyGivenTwice", {{"cfg/settings.json", R"({"password": "a", "password": "b"})"}},
         "==ERR: cfg/settings.json: \"password\" is given twice; the first one counts, this one is ignored", 0},
        {"StringForAFlag", {{"cfg/entrylist.json", R"({"entries": [], "forceEntryList": "1"})"}},
         "==ERR: cfg/entrylist.json: \"forceEntryList\" is a string where an integer belongs; it counts as missing "
         "and 0 is used instead",
         0},
        {"StringForAPort", {{"cfg/configuration.json", configurationWith(R"("tcpPort": "25001")")}},
         "==ERR: cfg/configuration.json: \"tcpPort\" is a string where an integer belongs; it counts as missing and "
         "9601 is used instead",
         -1},
        {"BooleanForAFlag", {{"cfg/settings.json", R"({"dumpLeaderboards": true})"}},
         "==ERR: cfg/settings.json: \"dumpLeaderboards\" is the boolean true where an integer belongs; it counts as "
         "missing and 0 is used instead",
         0},
        {"IntegerForAJsonBoolean", {{"cfg/weatherRules.json", R"({"isActive": 1, "withLogging": false})"}},
         "==ERR: cfg/weatherRules.json: \"isActive\" is an integer where true or false belongs; it counts as missing "
         "and false is used instead",
         0},
        {"NumberForAPasswordShowsNoPassword", {{"cfg/settings.json", R"({"password": 1234})"}},
         "==ERR: cfg/settings.json: \"password\" is an integer where a string belongs; it counts as missing and "
         "empty text is used instead",
         0},
        {"TypoInAWeatherRuleKey",
         {{"cfg/weatherRules.json", R"({"isActive": true, "withLoging": true})"}},
         "==ERR: cfg/weatherRules.json: unknown key \"withLoging\" is ignored (key names are case-sensitive)", 0},
        {"TcpPortBeyond16Bits", {{"cfg/configuration.json", configurationWith(R"("tcpPort": 70000)")}},
         "==ERR: cfg/configuration.json: \"tcpPort\" 70000 is no port: use 1 to 65535. Server will close", 1},
        {"UdpPortZero", {{"cfg/configuration.json", configurationWith(R"("udpPort": 0)")}},
         "==ERR: cfg/configuration.json: \"udpPort\" 0 is no port: use 1 to 65535. Server will close", 1},
        {"NegativeDiagnosticsPort", {{"cfg/configuration.json", configurationWith(R"("serverDiagnosticsUdpPort": -1)")}},
         "==ERR: cfg/configuration.json: \"serverDiagnosticsUdpPort\" -1 is no port: use 1 to 65535 (or 0 for "
         "none). Server will close",
         1},
        {"ConnectionsBeyond8BitsCountAsMissing",
         {{"cfg/configuration.json", configurationWith(R"("maxConnections": 300)")}},
         "==ERR: cfg/configuration.json: \"maxConnections\" 300 is outside 0 to 255; 30 is used instead", 0},
        {"NegativeCarSlotsCountAsMissing", {{"cfg/settings.json", R"({"maxCarSlots": -5})"}},
         "==ERR: cfg/settings.json: \"maxCarSlots\" -5 is outside 0 to 255; 30 is used instead", 0},
        {"BalanceLineForNoCarModelIsDropped",
         {{"cfg/bop.json", R"({"entries": [{"track": "monza", "carModel": 999, "ballastKg": 30}]})"}},
         "==ERR: cfg/bop.json: \"entries[0].carModel\" 999 is no car model (0 to 255); the line is dropped", 0},
        {"SettingsWithTheEndingTxt", {{"cfg/settings.json.txt", R"({"password": "secret"})"}},
         "==ERR: cfg/settings.json.txt is not read: the server reads cfg/settings.json; rename the file (Windows may "
         "hide its ending)",
         0},
        {"EventWithTheEndingTwice", {{"cfg/event.json.json", R"({"track": "spa"})"}},
         "==ERR: cfg/event.json.json is not read: the server reads cfg/event.json; rename the file (Windows may hide "
         "its ending)",
         0},
        {"SettingsInTheWorkingFolder", {{"settings.json", R"({"password": "secret"})"}},
         "==ERR: settings.json is in the working folder, where it is not read: the server reads cfg/settings.json; "
         "move the file there",
         0},
        {"Utf8EntryListWithAByteOrderMark",
         {{"cfg/entrylist.json", "\xEF\xBB\xBF{\"entries\": [{\"drivers\": [{\"playerID\": \"S1\"}], \"isServerAdmin\": 1}], "
                                 "\"forceEntryList\": 1}"}},
         "\tEntryList entry: id 0, isAdmin 1, overrideDI 0", 0},
        {"LobbySwitchThatIsNotOne", {{"cfg/configuration.json", configurationWith(R"("registerToLobby": 2)")}},
         "==ERR: cfg/configuration.json: \"registerToLobby\" 2 is outside 0 or 1 (only 1 turns it on); 0 is used "
         "instead",
         0},
        {"TooManyMandatoryStops", {{"cfg/eventRules.json", R"({"mandatoryPitstopCount": 150})"}},
         "==ERR: cfg/eventRules.json: \"mandatoryPitstopCount\" 150 is outside 0 to 99; 99 is used instead", 0},
        {"FileNameInAnotherCase", {{"cfg/Settings.json", R"({"password": "secret"})"}},
         "==ERR: cfg/Settings.json is not read: file names are case-sensitive, the server reads cfg/settings.json", 0},
        {"Utf16SettingsWithAStrayCharacter",
         {{"cfg/settings.json", toUtf16Le(R"(1{"password": "secret", "serverName": "League"})")}},
         "==ERR: cfg/settings.json could not be read, the server will not start on default settings. Server will "
         "close",
         1},
        {"SettingsInAList", {{"cfg/settings.json", R"([{"password": "secret"}])"}},
         "==ERR: cfg/settings.json: the file holds a list, not an object of keys; every key counts as missing", 1},
        {"SettingsNull", {{"cfg/settings.json", "null"}},
         "==ERR: cfg/settings.json could not be read, the server will not start on default settings. Server will "
         "close",
         1},
        {"EmptySessions", {{"cfg/event.json", R"({"sessions": []})"}},
         "==ERR: cfg/event.json: no session is configured (\"sessions\" missing, empty or no list); one 20-minute "
         "practice is used instead",
         0},
        {"SessionsAsAnObject", {{"cfg/event.json", R"({"sessions": {"sessionType": "R"}})"}},
         "==ERR: cfg/event.json: \"sessions\" is an object where a list belongs; it counts as missing and an empty "
         "list is used instead",
         0},
        {"SessionTooLong", {{"cfg/event.json", R"({"sessions": [{"sessionDurationMinutes": 5000}]})"}},
         "==ERR: cfg/event.json: \"sessions[0].sessionDurationMinutes\" 5000 is outside 1 to 1440; 1440 is used "
         "instead",
         0},
        {"SessionTypeInLowerCase", {{"cfg/event.json", R"({"sessions": [{"sessionType": "q"}]})"}},
         "==ERR: cfg/event.json: \"sessions[0].sessionType\" \"q\" is outside \"P\", \"Q\" or \"R\"; \"P\" is used "
         "instead",
         0},
        {"AmbientTooHot", {{"cfg/event.json", "{\"ambientTemp\": 60, " + twoSessions + "}"}},
         "==ERR: cfg/event.json: \"ambientTemp\" 60 is outside 12 to 45; 45 is used instead", 0},
        {"DriverWithoutPlayerId",
         {{"cfg/entrylist.json", R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder"}]}]})"}},
         "==ERR: cfg/entrylist.json: \"entries[0].drivers[0].playerID\" is missing; \"\" is used instead", 0},
        {"EntryWithoutDrivers", {{"cfg/entrylist.json", R"({"entries": [{"raceNumber": 7}]})"}},
         "==ERR: cfg/entrylist.json: \"entries[0].drivers\" is missing; no drivers (the entry keeps all its "
         "defaults) is used instead",
         0},
        {"RaceNumberOutOfRange",
         {{"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"}], "raceNumber": 1000}]})"}},
         "==ERR: cfg/entrylist.json: entry 0 (Ann Alder): raceNumber 1000 is outside 1 to 999; its car gets the "
         "number its driver chose instead",
         0},
        {"RaceNumberTwice",
         {{"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"}], "raceNumber": 7},
                           {"drivers": [{"firstName": "Bob", "lastName": "Brook", "playerID": "S2"},
                                        {"firstName": "Cy", "lastName": "Cole", "playerID": "S3"}],
                            "overrideDriverInfo": 1, "raceNumber": 7}]})"}},
         "==ERR: cfg/entrylist.json: entry 1 (Bob Brook, Cy Cole): raceNumber 7 is already the number of entry 0 (Ann "
         "Alder); whichever of the two cars joins later gets its driver's own number or the next free one instead",
         0},
        {"PlayerIdTwice",
         {{"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"}], "raceNumber": 7},
                           {"drivers": [{"firstName": "Ann", "lastName": "Again", "playerID": "S1"}], "raceNumber": 8}]})"}},
         "==ERR: cfg/entrylist.json: entry 1 (Ann Again): playerID S1 is already listed in entry 0 (Ann Alder); that "
         "player always gets entry 0 (Ann Alder), never this one",
         0},
        {"ForcedCarModelNoClientCanChoose",
         {{"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"}], "forcedCarModel": 999}]})"}},
         "==ERR: cfg/entrylist.json: entry 0 (Ann Alder): forcedCarModel 999 is no car model (0 to 255); every driver "
         "of this entry is refused at the join",
         0},
        {"ForcedCarModelOutsideTheCarGroup",
         {{"cfg/settings.json", R"({"carGroup": "GT3"})"},
          {"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"}], "forcedCarModel": 50}]})"}},
         "==ERR: cfg/entrylist.json: entry 0 (Ann Alder): forcedCarModel 50 is not a car of car group GT3 (settings.json "
         "carGroup); every driver of this entry is refused at the join",
         0},
        {"MoreDriversThanMaxDriversCount",
         {{"cfg/eventRules.json", R"({"maxDriversCount": 2})"},
          {"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"},
                                        {"firstName": "Bob", "lastName": "Brook", "playerID": "S2"},
                                        {"firstName": "Cy", "lastName": "Cole", "playerID": "S3"}],
                            "overrideDriverInfo": 1}]})"}},
         "==ERR: cfg/entrylist.json: entry 0 (Ann Alder, Bob Brook, Cy Cole) lists 3 drivers, more than maxDriversCount "
         "2 of cfg/eventRules.json; all of them can join, and a maximum driving time is shared among them as among 2",
         0},
        {"GridPositionTwice",
         {{"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"}], "defaultGridPosition": 1},
                           {"drivers": [{"firstName": "Bob", "lastName": "Brook", "playerID": "S2"}], "defaultGridPosition": 1}]})"}},
         "==ERR: cfg/entrylist.json: entry 1 (Bob Brook): defaultGridPosition 1 is already the grid position of entry 0 "
         "(Ann Alder); whichever of the two cars joins later starts from the next free position instead",
         0},
        {"CustomCarMissing",
         {{"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"}], "customCar": "ann.json"}]})"}},
         "==ERR: cfg/entrylist.json: entry 0 (Ann Alder): customCar \"ann.json\" is not in cfg/cars; its drivers join on "
         "the car they chose instead",
         0},
        {"CustomCarInAnotherCase",
         {{"cfg/cars/Ann.json", "{}"},
          {"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"firstName": "Ann", "lastName": "Alder", "playerID": "S1"}], "customCar": "ann.json"}]})"}},
         "==ERR: cfg/entrylist.json: entry 0 (Ann Alder): customCar \"ann.json\" is not read: file names are "
         "case-sensitive, and cfg/cars holds Ann.json; its drivers join on the car they chose instead",
         0},
        {"MoreEntriesThanCarSlots",
         {{"cfg/settings.json", R"({"maxCarSlots": 2})"},
          {"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"playerID": "S1"}]}, {"drivers": [{"playerID": "S2"}]}, {"drivers": [{"playerID": "S3"}]}]})"}},
         "==ERR: cfg/entrylist.json: 3 entries, more than the 2 car slots of this server; the entries' cars all get in "
         "(up to 30, the connections and the track's pits), and drivers in no entry are refused once 2 cars are on",
         0},
        {"MoreEntriesThanConnections",
         {{"cfg/configuration.json", configurationWith(R"("maxConnections": 2)")},
          {"cfg/entrylist.json",
           R"({"entries": [{"drivers": [{"playerID": "S1"}]}, {"drivers": [{"playerID": "S2"}]}, {"drivers": [{"playerID": "S3"}]}]})"}},
         "==ERR: cfg/entrylist.json: 3 entries, more than the 2 car slots of this server; the entries' cars get in up "
         "to 2 (the connections and the track's pits), then the drivers of the other entries are refused as the server "
         "is full",
         0},
        {"BallastBeyondTheLimit",
         {{"cfg/bop.json", R"({"entries": [{"track": "monza", "carModel": 3, "ballastKg": 55}]})"}},
         "==ERR: cfg/bop.json: \"entries[0].ballastKg\" 55 is outside -40 to 40; 40 is used instead", 0},
        {"LoneSurrogateInSettings", {{"cfg/settings.json", R"({"serverName": "League \uDFAA"})"}},
         "Starting server League \xEF\xBF\xBD", 0},
        {"LoneSurrogateInTheEvent", {{"cfg/event.json", R"({"metaData": "\uDFAA", "sessions": [{"sessionType": "P"}]})"}},
         "Starting server BVL Server (please edit settings.json)", 0},
        {"LoneSurrogateInTheEntryList",
         {{"cfg/entrylist.json", R"({"entries": [{"drivers": [{"firstName": "\uDFAA", "playerID": "S1"}]}]})"}},
         "Using entry list with 1 drivers", 0},
    };
}

// Lets gtest print a mistake row by its name.
void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

// Combines the fixture with a mistake row as the parameter.
class Mistakes : public ConfigurationLoad, public ::testing::WithParamInterface<Mistake> {};

// Writes the row's files, runs once, requires the row's line exactly once, then checks the end the
// row asks for.
TEST_P(Mistakes, NameTheFileAndKey) {
    const Mistake& m = GetParam();
    for (const auto& [name, text] : m.files) write(name, text);
    const StartUp result = run();
    // The lambda builds the whole log with a "  |" prefix on each line; gtest evaluates the
    // streamed text only when the count is wrong.
    EXPECT_EQ(count(result.lines, m.line), 1) << [&] {
        std::string all;
        for (const std::string& l : result.lines) all += "  |" + l + "\n";
        return all;
    }();
    // A mistake that stops the start-up must also never have reached the listening line.
    if (m.exitCode == 1) {
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(countContaining(result.lines, listeningLine), 0);
    } else if (m.exitCode == 0) {
        EXPECT_FALSE(result.exited) << "exit code " << result.exitCode;
    }
    // Not an abort, whichever way it ended.
    if (result.exited) {
        EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode;
    }
    // A password is never shown, whatever the mistake.
    EXPECT_EQ(countContaining(result.lines, "secret"), 0);
}

// Same naming scheme as the start-up table: row names become test names.
INSTANTIATE_TEST_SUITE_P(Table, Mistakes, ::testing::ValuesIn(mistakes()),
                         [](const ::testing::TestParamInfo<Mistake>& info) { return std::string(info.param.name); });

// A file that is there but cannot be read would leave the weekend to the
// defaults (another track, no forced entry list, no mandatory stop): the
// start-up stops, naming the file and the place of the mistake.
TEST_F(ConfigurationLoad, EveryUnreadableFileStopsTheStartUpNamingThePlace) {
    // configuration.json is in the list too: the good one is written first, then the broken text
    // over it, so that file is checked like the others.
    for (const char* file : {"cfg/configuration.json", "cfg/event.json", "cfg/entrylist.json", "cfg/bop.json",
                             "cfg/eventRules.json", "cfg/assistRules.json", "cfg/weatherRules.json"}) {
        SCOPED_TRACE(file);
        // A fresh cfg folder in each pass, so only one file is broken at a time.
        std::filesystem::remove_all(work / "cfg");
        write("cfg/configuration.json", configurationJson(false));
        // Notepad's UTF-16LE with a byte-order mark and CRLF, with a comma too many.
        write(file, "\xFF\xFE" + toUtf16Le("{\r\n    \"configVersion\": 1,\r\n}"));
        const StartUp result = run();
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 1);
        // The parser's own message appears in parentheses after "not valid JSON".
        EXPECT_EQ(count(result.lines, std::string("==ERR: Cannot read ") + file +
                                          ": not valid JSON (Missing a name for object member at line 3, column 1 "
                                          "(byte 58))"),
                  1);
        // Every file other than settings.json closes with the "will not start without it" text.
        EXPECT_EQ(count(result.lines, std::string("==ERR: ") + file +
                                          " could not be read, the server will not start without it. Server will close"),
                  1);
        // The stop comes before the server listens.
        EXPECT_EQ(countContaining(result.lines, listeningLine), 0);
    }
}

// The summary says what the files were read as; the passwords only as set.
TEST_F(ConfigurationLoad, TheSummaryLineSaysWhatTheFilesWereReadAs) {
    // Both passwords are set, so the summary must say "drivers, admin" without showing either
    // value.
    write("cfg/settings.json", R"({"password": "secret", "adminPassword": "boss", "maxCarSlots": 20,
                                   "trackMedalsRequirement": 0, "dumpLeaderboards": 1})");
    write("cfg/event.json", R"({"track": "spa", "sessions": [{"sessionType": "P", "sessionDurationMinutes": 30},
                                {"sessionType": "R", "sessionDurationMinutes": 45}]})");
    write("cfg/entrylist.json", R"({"entries": [{"drivers": [{"playerID": "S1"}]}], "forceEntryList": 1})");
    const StartUp result = run();
    ASSERT_FALSE(result.exited);
    // The summary gives what was read: private because of the password, 30 connections from a
    // configuration.json that sets none, and "1 entries" for the one-entry list.
    EXPECT_EQ(count(result.lines,
                    "Configuration read: private, passwords set: drivers, admin; lobby off; 20 car slots, 30 "
                    "connections; track spa; sessions P 30 min, R 45 min; entry list forced, 1 entries; result dumps "
                    "on, entry-list dumps off"),
              1);
    // Neither password value may appear in any line.
    EXPECT_EQ(countContaining(result.lines, "boss"), 0);
    EXPECT_EQ(countContaining(result.lines, "secret"), 0);
    // A clean file gives none of the mistake lines.
    EXPECT_EQ(countContaining(result.lines, "==ERR"), 0);
}

}  // namespace

namespace {

// Reads a file from the source tree's examples folder as raw bytes; if the file cannot be opened,
// the iterators read nothing and the result is empty.
std::string readExample(const std::string& name) {
    std::ifstream in(std::filesystem::path(BV_SOURCE_DIR) / "examples" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Text as Notepad saves it: UTF-16LE with a byte-order mark and CRLF line
// ends (ASCII text only).
std::string notepadUtf16(const std::string& text) {
    // Puts a '\r' before each '\n', then widens the text and adds the FF FE mark in front.
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return "\xFF\xFE" + toUtf16Le(crlf);
}

// The same CRLF step without re-encoding, for files kept as UTF-8 or plain ASCII.
std::string withCrlf(const std::string& text) {
    std::string crlf;
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return crlf;
}

// A multi-class league season as hosts keep it: 50 entries of GT3 and GT4
// cars with 65 drivers (15 two-driver teams), forced models, grid slots,
// handicaps, custom cars and an administrator entry, in the encodings of
// Windows editors.
std::map<std::string, std::string> leagueSeason() {
    // Collects the 50 entry objects as text, one per line, joined by ",\n".
    std::string entries;
    // Counts across entries, so every driver gets a distinct number and player ID.
    int driver = 0;
    for (int entry = 0; entry < 50; ++entry) {
        // entry % 10 < 3 holds for 0, 1 and 2 of each ten: 3 per ten over 5 tens gives 15 teams,
        // and 50 + 15 = 65 drivers.
        const bool team = entry % 10 < 3;  // 15 teams of two
        std::string drivers;
        for (int d = 0; d < (team ? 2 : 1); ++d, ++driver) {
            // Driver numbers stay below 100, so substr(0, 2) keeps the whole number: driver 7
            // gives "D7", driver 42 gives "D42".
            const std::string n = std::to_string(driver);
            drivers += std::string(d ? ", " : "") + "{\"firstName\": \"Driver\", \"lastName\": \"No" + n +
                       "\", \"shortName\": \"D" + n.substr(0, 2) + "\", \"playerID\": \"S765611980" + n + "\"}";
        }
        // Entries 35 to 49, fifteen in all, are the GT4 part.
        const bool gt4 = entry >= 35;
        // raceNumber entry + 2 gives 2 to 51, all different. Every fourth entry forces model 50
        // (GT4) or 1, the rest -1. Entries 0 to 9 take grid positions 0 to 9. Entries with entry %
        // 7 == 3 (3, 10, 17, 24, 31, 38, 45) name a custom car. Ballast runs 0 to 20 in steps of
        // 5, inside the ±40 clamp, and restrictor 0 to 2.
        entries += std::string(entry ? ",\n" : "") + "        {\"drivers\": [" + drivers +
                   "], \"raceNumber\": " + std::to_string(entry + 2) +
                   ", \"forcedCarModel\": " + (entry % 4 == 0 ? (gt4 ? "50" : "1") : "-1") +
                   ", \"overrideDriverInfo\": " + (team ? "1" : "0") +
                   ", \"isServerAdmin\": " + (entry == 0 ? "1" : "0") +
                   ", \"defaultGridPosition\": " + (entry < 10 ? std::to_string(entry) : "-1") +
                   (entry % 7 == 3 ? ", \"customCar\": \"car-" + std::to_string(entry) + ".json\"" : "") +
                   ", \"ballastKg\": " + std::to_string(entry % 5 * 5) + ", \"restrictor\": " +
                   std::to_string(entry % 3) + "}";
    }
    // The keys are paths relative to the working folder.
    std::map<std::string, std::string> files;
    // The entry list in UTF-16LE with a mark and CRLF, forced, with configVersion 1 so that it is
    // not rewritten.
    files["cfg/entrylist.json"] =
        notepadUtf16("{\n    \"entries\": [\n" + entries + "\n    ],\n    \"forceEntryList\": 1,\n    \"configVersion\": 1\n}");
    // UTF-8 with a byte-order mark and CRLF. maxCarSlots 50 relies on the 80 connections the test
    // writes into configuration.json, since slots above maxConnections are reduced.
    files["cfg/settings.json"] =
        "\xEF\xBB\xBF" + withCrlf(R"({
    "serverName": "League Season 2027",
    "password": "league-drivers",
    "adminPassword": "league-control",
    "spectatorPassword": "league-spectators",
    "carGroup": "FreeForAll",
    "maxCarSlots": 50,
    "dumpLeaderboards": 1,
    "dumpEntryList": 1,
    "isRaceLocked": 1
})");
    // Plain CRLF text on spa with a 60-minute practice, 20-minute qualifying and 90-minute race,
    // as the summary line expects.
    files["cfg/event.json"] = withCrlf(R"({
    "track": "spa",
    "preRaceWaitingTimeSeconds": 60,
    "ambientTemp": 18,
    "cloudLevel": 0.2,
    "weatherRandomness": 2,
    "sessions": [
        {"hourOfDay": 10, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P", "sessionDurationMinutes": 60},
        {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "Q", "sessionDurationMinutes": 20},
        {"hourOfDay": 16, "dayOfWeekend": 3, "timeMultiplier": 2, "sessionType": "R", "sessionDurationMinutes": 90}
    ]
})");
    // UTF-16LE with a mark. maxDriversCount 2 covers the two-driver teams, so no entry lists more
    // drivers than allowed.
    files["cfg/eventRules.json"] = notepadUtf16(R"({
    "mandatoryPitstopCount": 1,
    "maxDriversCount": 2,
    "isMandatoryPitstopTyreChangeRequired": true
})");
    // Plain LF text. The test expects both lines to be accepted as two Bop lines, the second under
    // the name spa_2019.
    files["cfg/bop.json"] = R"({"entries": [
    {"track": "spa", "carModel": 1, "ballastKg": 10, "restrictor": 2},
    {"track": "spa_2019", "carModel": 50, "ballastKg": 5}
]})";
    // Integers 0 and 1 where this file's keys take integers.
    files["cfg/assistRules.json"] = R"({"disableIdealLine": 1, "stabilityControlLevelMax": 0})";
    // isActive as a JSON boolean, the type weatherRules.json asks for.
    files["cfg/weatherRules.json"] = notepadUtf16(R"({"isActive": true, "raceRainMax": 0.2})");
    // One example car file, copied under each name the custom-car entries use.
    const std::string car = readExample("endurance-weekend/cars/team-aurora-91.json");
    // The same stride of 7 from 3 as the customCar entries, so every named car exists in cfg/cars.
    for (int entry = 3; entry < 50; entry += 7) files["cfg/cars/car-" + std::to_string(entry) + ".json"] = car;
    return files;
}

}  // namespace

// The legal files of a real league, and files with only the keys a host
// changes: read as written, without one error line.
TEST_F(ConfigurationLoad, LegalFilesGiveNoErrorLine) {
    // Two set-ups run in turn; the second holds only a few keys and leaves the rest to the
    // defaults.
    const std::map<std::string, std::map<std::string, std::string>> setUps = {
        {"league season", leagueSeason()},
        {"only the keys a host changes",
         {{"cfg/settings.json", R"({"serverName": "Mine", "password": "drivers", "adminPassword": "control"})"},
          {"cfg/weatherRules.json", R"({"isActive": true})"}}},
    };
    for (const auto& [name, files] : setUps) {
        SCOPED_TRACE(name);
        // Cleared between set-ups, so the league's files do not carry over into the short one.
        std::filesystem::remove_all(work / "cfg");
        for (const auto& [file, text] : files) write(file, text);
        // Written after the set-up's files, so every set-up gets it. 80 connections keep the
        // league's 50 slots from being cut to the default 30.
        write("cfg/configuration.json", configurationWith(R"("maxConnections": 80)"));
        const StartUp result = run();
        EXPECT_FALSE(result.exited) << "exit code " << result.exitCode;
        // Each line is checked on its own, so a failure prints the line that held the error.
        for (const std::string& line : result.lines) EXPECT_EQ(line.find("==ERR"), std::string::npos) << line;
        EXPECT_EQ(countContaining(result.lines, "Error reading"), 0);
        // Only the league set-up has entries and balance lines to count.
        if (name == "league season") {
            // One line per entry, 50 in all.
            EXPECT_EQ(countContaining(result.lines, "\tEntryList entry: id "), 50);
            EXPECT_EQ(countContaining(result.lines, "\tBop: carmodel "), 2);
            EXPECT_EQ(count(result.lines,
                            "Configuration read: private, passwords set: drivers, spectators, admin; lobby off; 50 "
                            "car slots, 80 connections; track spa; sessions P 60 min, Q 20 min, R 90 min; entry list "
                            "forced, 50 entries; result dumps on, entry-list dumps on"),
                      1);
        }
    }
}
