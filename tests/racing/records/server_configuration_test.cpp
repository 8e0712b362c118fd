// configuration.json and settings.json as a user's server reads and writes
// them, and the car group names of the settings.
#include <functional>

#include <gtest/gtest.h>

#include "racing/records/car_group.h"
#include "racing/records/server_configuration.h"
#include "racing/records/server_settings.h"
#include "tests/racing/records/temp_folder.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;

namespace {

// The default struct writes only the keys that always appear, each at its default value. Members
// with no always-written rule are left out. The file is UTF-16LE with four-space indentation and
// no final newline, which is the form utf16le builds here.
TEST(ServerConfigurationFile, DefaultIsWrittenWithItsAlwaysKeysOnly) {
    TempFolder tmp;
    ASSERT_TRUE(ServerConfiguration().StructToFile(tmp.file("configuration.json"), false));
    // Booleans are written as the numbers 0 or 1 rather than JSON true or false, as
    // registerToLobby shows.
    EXPECT_EQ(tmp.get("configuration.json"), utf16le(L"{\n"
                                                      L"    \"udpPort\": 9600,\n"
                                                      L"    \"tcpPort\": 9601,\n"
                                                      L"    \"maxConnections\": 30,\n"
                                                      L"    \"registerToLobby\": 1,\n"
                                                      L"    \"configVersion\": 1\n"
                                                      L"}"));
}

// Every member set away from its default gets a line. The lines follow the writer's fixed order,
// not the order of assignment: cpSecret, set second, comes out next to last. configVersion is
// written last even when it is 0.
TEST(ServerConfigurationFile, ChangedKeysAreWrittenInWriteOrder) {
    TempFolder tmp;
    ServerConfiguration c;
    c.configVersion = 0;
    c.cpSecret = L"s3";
    c.printConditions = true;
    c.publicIP = L"203.0.113.9";
    c.lobbyPort_DO_NOT_PUBLISH = 903;
    c.sleepTimeIdle = -2;
    c.serverDiagnosticsUdpPort = 9700;
    c.useMegaPakets = false;
    c.lobbySecondaryIP_DO_NOT_PUBLISH = L"10.1.1.1";
    c.registerToLobby = false;
    ASSERT_TRUE(c.StructToFile(tmp.file("configuration.json"), false));
    EXPECT_EQ(tmp.get("configuration.json"), utf16le(L"{\n"
                                                      L"    \"udpPort\": 9600,\n"
                                                      L"    \"tcpPort\": 9601,\n"
                                                      L"    \"maxConnections\": 30,\n"
                                                      L"    \"registerToLobby\": 0,\n"
                                                      L"    \"sleepTimeIdle\": -2,\n"
                                                      L"    \"lobbySecondaryIP_DO_NOT_PUBLISH\": \"10.1.1.1\",\n"
                                                      L"    \"lobbyPort_DO_NOT_PUBLISH\": 903,\n"
                                                      L"    \"publicIP\": \"203.0.113.9\",\n"
                                                      L"    \"serverDiagnosticsUdpPort\": 9700,\n"
                                                      L"    \"useMegaPakets\": 0,\n"
                                                      L"    \"printConditions\": 1,\n"
                                                      L"    \"cpSecret\": \"s3\",\n"
                                                      L"    \"configVersion\": 0\n"
                                                      L"}"));
    // A fresh struct reads back every written value. lobbyPrimaryIP_DO_NOT_PUBLISH was never
    // written, so it keeps its default of 127.0.0.1. The two lobby addresses are therefore read
    // independently.
    ServerConfiguration back;
    ASSERT_TRUE(back.FileToStruct(tmp.file("configuration.json"), false));
    EXPECT_EQ(back.cpSecret, L"s3");
    EXPECT_EQ(back.publicIP, L"203.0.113.9");
    EXPECT_EQ(back.sleepTimeIdle, -2);
    EXPECT_EQ(back.lobbyPort_DO_NOT_PUBLISH, 903);
    EXPECT_EQ(back.lobbySecondaryIP_DO_NOT_PUBLISH, L"10.1.1.1");
    EXPECT_EQ(back.lobbyPrimaryIP_DO_NOT_PUBLISH, L"127.0.0.1");
    EXPECT_FALSE(back.useMegaPakets);
    EXPECT_FALSE(back.registerToLobby);
    EXPECT_EQ(back.configVersion, 0);
}

// Each JSON text in turn replaces the same file and is read into a fresh ServerConfiguration. The
// case's lambda then checks only the members that text touches.
TEST(ServerConfigurationFile, KeysFollowTheirReadRules) {
    struct Case {
        const char* json;
        std::function<void(const ServerConfiguration&)> check;
    };
    // registerToLobby is true only for 1 or JSON true, so 2 reads as false. useMegaPakets and
    // printSessionTime take any nonzero number as true, even -1 or -3.
    const Case cases[] = {
        {R"({"registerToLobby": 2})", [](auto& c) { EXPECT_FALSE(c.registerToLobby); }},
        {R"({"registerToLobby": 1})", [](auto& c) { EXPECT_TRUE(c.registerToLobby); }},
        {R"({"registerToLobby": true})", [](auto& c) { EXPECT_TRUE(c.registerToLobby); }},
        {R"({"registerToLobby": 0, "useMegaPakets": 0})",
         [](auto& c) {
             EXPECT_FALSE(c.registerToLobby);
             EXPECT_FALSE(c.useMegaPakets);
         }},
        {R"({"useMegaPakets": -1, "printSessionTime": -3})",
         [](auto& c) {
             EXPECT_TRUE(c.useMegaPakets);
             EXPECT_TRUE(c.printSessionTime);
         }},
        {R"({"maxConnections": 300, "udpPort": 70000, "dirtUpdateFrequencySeconds": -1})",
         [](auto& c) {
             // Numbers the members cannot hold count as missing, never wrap.
             EXPECT_EQ(c.maxConnections, 30);
             EXPECT_EQ(c.udpPort, 9600);
             EXPECT_EQ(c.dirtUpdateFrequencySeconds, 5);
         }},
        {R"({"maxConnections": "30", "tcpPort": 9601.5, "configVersion": null})",
         [](auto& c) {
             // A quoted number, a fraction and null each leave the member at a value equal to its
             // default (30, 9601, 1). The read still succeeds; this case cannot tell whether a
             // value was taken or kept.
             EXPECT_EQ(c.maxConnections, 30);
             EXPECT_EQ(c.tcpPort, 9601);
             EXPECT_EQ(c.configVersion, 1);
         }},
        {R"({"lobbyPrimaryIP_DO_NOT_PUBLISH": "192.0.2.1"})",
         [](auto& c) {
             // Setting only the primary lobby address leaves the secondary one at its default of
             // 127.0.0.1.
             EXPECT_EQ(c.lobbyPrimaryIP_DO_NOT_PUBLISH, L"192.0.2.1");
             EXPECT_EQ(c.lobbySecondaryIP_DO_NOT_PUBLISH, L"127.0.0.1");
         }},
        {R"({"lobbyPrimaryIP_DO_NOT_PUBLISH": 5, "cpSecret": 7})",
         [](auto& c) {
             // These string members become empty when the key holds a number; they do not keep a
             // default. For lobbyPrimaryIP_DO_NOT_PUBLISH that means losing 127.0.0.1.
             EXPECT_EQ(c.lobbyPrimaryIP_DO_NOT_PUBLISH, L"");
             EXPECT_EQ(c.cpSecret, L"");
         }},
    };
    // One folder is reused for all cases, and put overwrites configuration.json before each read,
    // so no case reads another's file.
    TempFolder tmp;
    for (const Case& c : cases) {
        // SCOPED_TRACE tags any failure with the JSON text of the case that produced it.
        SCOPED_TRACE(c.json);
        tmp.put("configuration.json", c.json);
        ServerConfiguration config;
        ASSERT_TRUE(config.FileToStruct(tmp.file("configuration.json"), false));
        c.check(config);
    }
}

// An array in a lobby address key empties that member and logs exactly one read error naming the
// key. The other lobby address is absent from the file and logs nothing. cpSecret and publicIP are
// preset but missing from the file, so they come out empty: these members are reset on every read,
// not kept. udpPort shows that keys are still read after the error.
TEST(ServerConfigurationFile, WrongTypedLobbyAddressLogsAndMissingSecretsBecomeEmpty) {
    TempFolder tmp;
    tmp.put("configuration.json", R"({"lobbySecondaryIP_DO_NOT_PUBLISH": [], "udpPort": 9700})");
    ServerConfiguration config;
    config.cpSecret = L"old secret";
    config.publicIP = L"198.51.100.4";
    // The capture is created before the read so that the lines logged by FileToStruct are in it.
    LogCapture log;
    ASSERT_TRUE(config.FileToStruct(tmp.file("configuration.json"), false));
    EXPECT_EQ(config.lobbySecondaryIP_DO_NOT_PUBLISH, L"");
    EXPECT_EQ(log.count(L"Error reading lobbySecondaryIP_DO_NOT_PUBLISH"), 1);
    EXPECT_FALSE(log.contains(L"lobbyPrimaryIP"));
    EXPECT_EQ(config.cpSecret, L"");
    EXPECT_EQ(config.publicIP, L"");
    EXPECT_EQ(config.udpPort, 9700);
}

// The deprecated maxClients key is read first, and maxConnections overrides it when both are
// present, so 10 then 20 gives 20. The deprecation line appears once for maxClients 10, with or
// without maxConnections. maxClients 30 is equal to the default and logs nothing.
TEST(ServerConfigurationFile, MaxClientsIsReadBeforeMaxConnections) {
    TempFolder tmp;
    const struct {
        const char* json;
        int expected;
        int deprecationLines;
    } cases[] = {
        {R"({"maxClients": 10, "maxConnections": 20})", 20, 1},
        {R"({"maxClients": 10})", 10, 1},
        {R"({"maxClients": 30})", 30, 0},
        {R"({"maxConnections": 12})", 12, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        tmp.put("configuration.json", c.json);
        LogCapture log;
        ServerConfiguration config;
        ASSERT_TRUE(config.FileToStruct(tmp.file("configuration.json"), false));
        EXPECT_EQ(config.maxConnections, c.expected);
        // Counting the shared fragment fixes how many deprecation lines there are. The full
        // wording, which quotes the value read, is checked only where a line is expected.
        EXPECT_EQ(log.count(L"the value is deprecated"), c.deprecationLines);
        if (c.deprecationLines) {
            EXPECT_TRUE(log.contains(
                L"Read maxClients=10, the value is deprecated. Please move to maxConnections in the future"));
        }
    }
}

// Both passwords and centralEntryListPath are always written, even when empty.
// trackMedalsRequirement holds the unset -1 but is written as 4294967295. The two rating
// requirements, also -1, are written signed.
TEST(ServerSettingsFile, DefaultIsWrittenWithItsAlwaysKeysOnly) {
    TempFolder tmp;
    ASSERT_TRUE(ServerSettings().StructToFile(tmp.file("settings.json"), false));
    EXPECT_EQ(tmp.get("settings.json"),
              utf16le(L"{\n"
                      L"    \"serverName\": \"BVL Server (please edit settings.json)\",\n"
                      L"    \"adminPassword\": \"\",\n"
                      L"    \"carGroup\": \"FreeForAll\",\n"
                      L"    \"trackMedalsRequirement\": 4294967295,\n"
                      L"    \"safetyRatingRequirement\": -1,\n"
                      L"    \"racecraftRatingRequirement\": -1,\n"
                      L"    \"password\": \"\",\n"
                      L"    \"spectatorPassword\": \"\",\n"
                      L"    \"dumpLeaderboards\": 0,\n"
                      L"    \"dumpEntryList\": 0,\n"
                      L"    \"isRaceLocked\": 1,\n"
                      L"    \"isPrepPhaseLocked\": 0,\n"
                      L"    \"shortFormationLap\": 1,\n"
                      L"    \"formationLapType\": 3,\n"
                      L"    \"doDriverSwapBroadcast\": 1,\n"
                      L"    \"latencyStrategy\": 0,\n"
                      L"    \"centralEntryListPath\": \"\",\n"
                      L"    \"configVersion\": 1\n"
                      L"}"));
}

TEST(ServerSettingsFile, EveryChangedKeyIsWrittenInWriteOrderAndReadsBack) {
    TempFolder tmp;
    ServerSettings s;
    s.serverName = L"Nürburg \"Nights\"";
    s.adminPassword = L"adm";
    s.carGroup = L"GT3";
    s.trackMedalsRequirement = 2;
    s.safetyRatingRequirement = 40;
    s.racecraftRatingRequirement = 35;
    s.allowAutoDQ = false;
    s.password = L"drv";
    s.maxCarSlots = 24;
    s.spectatorPassword = L"spec";
    s.dumpLeaderboards = true;
    s.isRaceLocked = false;
    s.formationLapType = 0;
    s.latencyStrategy = -3;
    s.writeLatencyFileDumps = true;
    s.isCPServer = true;
    s.isCPInvServer = true;
    s.region = L"EU";
    s.competitionRatingMin = 1200;
    s.competitionRatingMax = 2500;
    s.randomizeTrackWhenEmpty = true;
    s.randomizeEventOnTrackChange = true;
    s.useIgtDlcTracks = false;
    s.useBgtDlcTracks = false;
    s.useGt2Tracks = false;
    s.useN24 = false;
    s.ignorePrematureDisconnects = false;
    s.useAsyncLeaderboard = true;
    s.centralEntryListPath = L"/srv/shared";
    s.configVersion = 3;
    ASSERT_TRUE(s.StructToFile(tmp.file("settings.json"), false));
    // dumpEntryList, isPrepPhaseLocked and the other always-written keys appear at their unchanged
    // values, in their fixed places between the changed ones.
    EXPECT_EQ(tmp.get("settings.json"), utf16le(L"{\n"
                                                L"    \"serverName\": \"Nürburg \\\"Nights\\\"\",\n"
                                                L"    \"adminPassword\": \"adm\",\n"
                                                L"    \"carGroup\": \"GT3\",\n"
                                                L"    \"trackMedalsRequirement\": 2,\n"
                                                L"    \"safetyRatingRequirement\": 40,\n"
                                                L"    \"racecraftRatingRequirement\": 35,\n"
                                                L"    \"allowAutoDQ\": 0,\n"
                                                L"    \"password\": \"drv\",\n"
                                                L"    \"maxCarSlots\": 24,\n"
                                                L"    \"spectatorPassword\": \"spec\",\n"
                                                L"    \"dumpLeaderboards\": 1,\n"
                                                L"    \"dumpEntryList\": 0,\n"
                                                L"    \"isRaceLocked\": 0,\n"
                                                L"    \"isPrepPhaseLocked\": 0,\n"
                                                L"    \"shortFormationLap\": 1,\n"
                                                L"    \"formationLapType\": 0,\n"
                                                L"    \"doDriverSwapBroadcast\": 1,\n"
                                                L"    \"latencyStrategy\": -3,\n"
                                                L"    \"writeLatencyFileDumps\": 1,\n"
                                                L"    \"isCPServer\": 1,\n"
                                                L"    \"isCPInvServer\": 1,\n"
                                                L"    \"region\": \"EU\",\n"
                                                L"    \"competitionRatingMin\": 1200,\n"
                                                L"    \"competitionRatingMax\": 2500,\n"
                                                L"    \"randomizeTrackWhenEmpty\": 1,\n"
                                                L"    \"randomizeEventOnTrackChange\": 1,\n"
                                                L"    \"useIgtDlcTracks\": 0,\n"
                                                L"    \"useBgtDlcTracks\": 0,\n"
                                                L"    \"useGt2Tracks\": 0,\n"
                                                L"    \"useN24\": 0,\n"
                                                L"    \"ignorePrematureDisconnects\": 0,\n"
                                                L"    \"useAsyncLeaderboard\": 1,\n"
                                                L"    \"centralEntryListPath\": \"/srv/shared\",\n"
                                                L"    \"configVersion\": 3\n"
                                                L"}"));

    // A fresh struct reads back the escaped name, the negative latencyStrategy and the competition
    // ratings. The ratings were only written because isCPServer is true.
    ServerSettings back;
    ASSERT_TRUE(back.FileToStruct(tmp.file("settings.json"), false));
    EXPECT_EQ(back.serverName, s.serverName);
    EXPECT_EQ(back.adminPassword, L"adm");
    EXPECT_EQ(back.password, L"drv");
    EXPECT_EQ(back.spectatorPassword, L"spec");
    EXPECT_EQ(back.racecraftRatingRequirement, 35);
    EXPECT_EQ(back.trackMedalsRequirement, 2);
    EXPECT_EQ(back.competitionRatingMin, 1200);
    EXPECT_EQ(back.competitionRatingMax, 2500);
    EXPECT_EQ(back.latencyStrategy, -3);
    EXPECT_EQ(back.maxCarSlots, 24);
    EXPECT_EQ(back.formationLapType, 0);
    EXPECT_FALSE(back.ignorePrematureDisconnects);
    EXPECT_TRUE(back.useAsyncLeaderboard);
    EXPECT_FALSE(back.useN24);
    EXPECT_TRUE(back.isCPInvServer);
    EXPECT_EQ(back.region, L"EU");
    EXPECT_EQ(back.centralEntryListPath, L"/srv/shared");
    EXPECT_EQ(back.configVersion, 3);
}

// Only isCPServer makes the writer emit competitionRatingMin and competitionRatingMax. With
// isCPInvServer alone set, the changed minimum is left out, while isCPInvServer itself is written
// as 1.
TEST(ServerSettingsFile, CompetitionRatingsAreWrittenOnlyOnACompetitionServer) {
    TempFolder tmp;
    ServerSettings s;
    s.competitionRatingMin = 1000;
    s.isCPInvServer = true;
    ASSERT_TRUE(s.StructToFile(tmp.file("settings.json"), false));
    const std::string text = tmp.get("settings.json");
    // The search runs over the UTF-16LE bytes of the key prefix, so npos means neither rating key
    // appears anywhere in the file.
    EXPECT_EQ(text.find(utf16le(L"competitionRating")), std::string::npos);
    EXPECT_NE(text.find(utf16le(L"\"isCPInvServer\": 1")), std::string::npos);
}

// Each case reads into fresh settings and must log nothing at all, whatever odd values it holds.
TEST(ServerSettingsFile, KeysFollowTheirReadRules) {
    struct Case {
        const char* json;
        std::function<void(const ServerSettings&)> check;
    };
    // isRaceLocked -1 gives false and allowAutoDQ 2 gives true. A JSON true for dumpEntryList
    // leaves it false, so JSON booleans are not taken for this key.
    const Case cases[] = {
        {R"({"isRaceLocked": -1, "allowAutoDQ": 2, "dumpEntryList": true, "trackMedalsRequirement": 1})",
         [](auto& s) {
             EXPECT_FALSE(s.isRaceLocked);
             EXPECT_TRUE(s.allowAutoDQ);
             EXPECT_FALSE(s.dumpEntryList);
         }},
        {R"({"useBgtDlcTracks": 0, "trackMedalsRequirement": 1})",
         [](auto& s) {
             EXPECT_FALSE(s.useBgtDlcTracks);
             // useGt2Tracks is missing from the file, so it keeps its default of true. Only the
             // key that is present changes.
             EXPECT_TRUE(s.useGt2Tracks);
         }},
        {R"({"maxCarSlots": 260, "formationLapType": "1", "serverName": 4, "carGroup": "GT4", "trackMedalsRequirement": 0})",
         [](auto& s) {
             EXPECT_EQ(s.maxCarSlots, 30);  // 260 counts as missing
             // The quoted "1" is not converted, so formationLapType keeps its default of 3.
             EXPECT_EQ(s.formationLapType, 3);
             // A number for serverName keeps the default name. This differs from the string
             // members of ServerConfiguration, which become empty on a wrong type.
             EXPECT_EQ(s.serverName, L"BVL Server (please edit settings.json)");
             EXPECT_EQ(s.carGroup, L"GT4");
         }},
        {R"({"maxCarSlots": -5})",
         [](auto& s) {
             // A negative maxCarSlots falls back to 30, just as 260 does.
             EXPECT_EQ(s.maxCarSlots, 30);
         }},
    };
    TempFolder tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        tmp.put("settings.json", c.json);
        ServerSettings settings;
        LogCapture log;
        ASSERT_TRUE(settings.FileToStruct(tmp.file("settings.json"), false));
        c.check(settings);
        // None of these wrong or out-of-range values logs anything. trackMedalsRequirement and the
        // car group are the keys that do log.
        EXPECT_TRUE(log.lines().empty());
    }
}

// -1 is the unset value, whether the key is missing or holds it: 0 without
// a line, since a file that leaves the medals out is no mistake.
TEST(ServerSettingsFile, TrackMedalsOutsideZeroToThreeBecomeZeroWithAnError) {
    // Only 0 to 3 are kept. Any other value becomes 0 with exactly one error line quoting it,
    // except the unset -1 and its unsigned form 4294967295.
    TempFolder tmp;
    const struct {
        const char* json;
        int expected;
        const wchar_t* line;  // nullptr: nothing logged
    } cases[] = {
        {R"({})", 0, nullptr},
        {R"({"trackMedalsRequirement": -1})", 0, nullptr},
        {R"({"trackMedalsRequirement": 4})", 0, L"wrong value 4 for trackMedalsRequirement, defaulting to 0"},
        {R"({"trackMedalsRequirement": -7})", 0, L"wrong value -7 for trackMedalsRequirement, defaulting to 0"},
        // What the writer's unsigned call leaves for an unset -1.
        {R"({"trackMedalsRequirement": 4294967295})", 0, nullptr},
        {R"({"trackMedalsRequirement": 3})", 3, nullptr},
        {R"({"trackMedalsRequirement": 0})", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        tmp.put("settings.json", c.json);
        ServerSettings settings;
        LogCapture log;
        ASSERT_TRUE(settings.FileToStruct(tmp.file("settings.json"), false));
        EXPECT_EQ(settings.trackMedalsRequirement, c.expected);
        if (c.line) {
            // Asserting the size first means the index into the first line runs only when exactly
            // one line was logged.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_TRUE(log.lines()[0].error);
            EXPECT_EQ(log.lines()[0].text, c.line);
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
    }
}

TEST(ServerSettingsFile, PasswordsBecomeEmptyWhenMissingAndAreNeverLogged) {
    TempFolder tmp;
    tmp.put("settings.json", R"({"password": "hunter2", "adminPassword": "root-pw", "spectatorPassword": 3})");
    LogCapture log;
    ServerSettings settings;
    settings.spectatorPassword = L"left over";
    // spectatorPassword holds a number, so the preset "left over" is replaced by an empty string
    // rather than kept.
    ASSERT_TRUE(settings.FileToStruct(tmp.file("settings.json"), true));
    EXPECT_EQ(settings.password, L"hunter2");
    EXPECT_EQ(settings.adminPassword, L"root-pw");
    EXPECT_EQ(settings.spectatorPassword, L"");
    // Writing with the same flag adds whatever it logs to the capture, so the check at the end
    // covers the write as well.
    ASSERT_TRUE(settings.StructToFile(tmp.file("settings.json"), true));

    // A file without password keys clears the passwords read before. Passwords from an earlier
    // read do not survive a later one.
    tmp.put("settings.json", R"({"trackMedalsRequirement": 1})");
    ASSERT_TRUE(settings.FileToStruct(tmp.file("settings.json"), true));
    EXPECT_EQ(settings.password, L"");
    EXPECT_EQ(settings.adminPassword, L"");
    // Every line logged by both reads and the write is scanned for either password value.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.text.find(L"hunter2"), std::wstring::npos);
        EXPECT_EQ(line.text.find(L"root-pw"), std::wstring::npos);
    }
}

// withSecretsMasked returns a copy in which each set secret becomes eight asterisks. An empty
// secret stays empty, and path is copied unchanged. The original keeps its real password.
// ServerConfiguration masks cpSecret the same way and keeps its own path.
TEST(ServerSettingsFile, MaskedCopiesHideSetSecretsOnly) {
    ServerSettings s;
    s.password = L"drv";
    s.adminPassword = L"adm";
    const ServerSettings masked = s.withSecretsMasked();
    EXPECT_EQ(masked.password, L"********");
    EXPECT_EQ(masked.adminPassword, L"********");
    EXPECT_EQ(masked.spectatorPassword, L"");
    EXPECT_EQ(masked.path, L"ServerSessionConfig/");
    EXPECT_EQ(s.password, L"drv");

    ServerConfiguration c;
    EXPECT_EQ(c.withSecretsMasked().cpSecret, L"");
    c.cpSecret = L"cp";
    EXPECT_EQ(c.withSecretsMasked().cpSecret, L"********");
    EXPECT_EQ(c.withSecretsMasked().path, L"ServerConfig/");
}

TEST(CarGroups, NamesAreExactAndUnknownOnesDefaultToFreeForAll) {
    // The name list has exactly six entries in this order. Matching is exact, so case, trailing
    // spaces and unknown names all make a name invalid.
    EXPECT_EQ(buildCarGroupNames(), (std::vector<std::wstring>{L"FreeForAll", L"GT3", L"GT4", L"TCX", L"GT2", L"GTC"}));
    const struct {
        const wchar_t* name;
        bool valid;
        int code;
    } cases[] = {
        {L"FreeForAll", true, 250}, {L"GT3", true, 0},   {L"GT4", true, 7},   {L"TCX", true, 12},
        {L"GT2", true, 11},         {L"GTC", true, 249}, {L"freeforall", false, 250},
        {L"GT3 ", false, 250},      {L"", false, 250},   {L"GT5", false, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wideToUtf8(c.name));
        EXPECT_EQ(isValidCarGroup(c.name), c.valid);
        ServerSettings settings;
        settings.carGroup = c.name;
        LogCapture log;
        // getCarGroup maps each valid name to the code in the table, silently. Every invalid name,
        // the empty one included, gets FreeForAll's code 250 and exactly one log line quoting it.
        EXPECT_EQ(static_cast<int>(settings.getCarGroup()), c.code);
        if (c.valid)
            EXPECT_TRUE(log.lines().empty());
        else
            EXPECT_EQ(log.count(L"Invalid car group " + std::wstring(c.name) + L", defaulting to 'FreeForAll'"), 1);
    }
    // The explicit length keeps the embedded NUL, so the name is five characters. It is still
    // rejected: the whole string is compared, not just the part before the NUL.
    EXPECT_FALSE(isValidCarGroup(std::wstring(L"GT3\0x", 5)));
}

}  // namespace
