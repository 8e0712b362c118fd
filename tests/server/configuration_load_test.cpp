// What the configuration load leaves in an in-process server: the season's
// rule blocks for competition, private and public servers, the entry ids
// and handicaps, and the track row. The start-up's lines and exits are
// tested on the real server (tests/e2e).
#include <gtest/gtest.h>

#include <string>

#include "server/config/configuration_part.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/server/in_process_server.h"

namespace {

// A public configuration whose lobby is a closed port on loopback.
std::string publicConfiguration() {
    // Each port is asked for separately from the free pool, so the lobby port is one no server
    // here listens on. Registering to the lobby is what makes the server public.
    return "{\"tcpPort\": " + std::to_string(freeTcpPort()) + ", \"udpPort\": " + std::to_string(freeUdpPort()) +
           ", \"registerToLobby\": 1, \"lobbyPrimaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\", "
           "\"lobbySecondaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\", \"lobbyPort_DO_NOT_PUBLISH\": " +
           std::to_string(freeTcpPort()) + "}";
}

// One row per kind of server, with the realism, assist and camera values its season must carry.
struct RulesCase {
    const char* name;
    bool isPublic;
    const char* settings;
    int fastRollingStart;
    int realismFlag1;
    float damageRate;
    float realismRate1;
    float realismRate2;
    int aids;     // autoGear and showIdealLine
    float stabilityControlLevelMax;
    int cameras;  // chase, bumper and bonnet camera modes
};

// The competition row gets zeros and full rates even with a short formation lap, while private
// servers get rates 0.8 and 0.5, aids and cameras at 2, and a fast rolling start only when the
// formation lap is short. The public row asks for the long lap but still gets the fast rolling
// start, because a public server forces the short lap first.
TEST(ConfigurationLoadRules, SeasonRuleBlocks) {
    const RulesCase cases[] = {
        {"competition", false, R"({"isCPServer": 1, "shortFormationLap": 1})", 0, 0, 1.0f, 1.0f, 1.0f, 0, 0.0f, 0},
        {"private, long formation lap", false, R"({"shortFormationLap": 0})", 0, 1, 0.8f, 1.0f, 0.5f, 2, 1.0f, 2},
        {"private, short formation lap", false, R"({"shortFormationLap": 1})", 1, 1, 0.8f, 1.0f, 0.5f, 2, 1.0f, 2},
        {"public: the short formation lap is forced first", true, R"({"shortFormationLap": 0})", 1, 1, 0.8f, 1.0f,
         0.5f, 2, 1.0f, 2},
    };
    for (const RulesCase& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessServer::Options options;
        options.cfgFiles["settings.json"] = c.settings;
        if (c.isPublic) options.cfgFiles["configuration.json"] = publicConfiguration();
        // Each case builds its own server, with the log capture created first so that the
        // start-up's lines are caught.
        LogCapture log;
        InProcessServer srv(options);
        ASSERT_EQ(srv->isPublicServer(), c.isPublic);
        const auto& realism = srv->weekend.season.realismRules;
        EXPECT_EQ(realism.fastRollingStart, c.fastRollingStart);
        EXPECT_EQ(realism.realismFlag1, c.realismFlag1);
        EXPECT_EQ(realism.damageRate, c.damageRate);
        EXPECT_EQ(realism.realismRate1, c.realismRate1);
        EXPECT_EQ(realism.realismRate2, c.realismRate2);
        // These seven flags are 1 for every kind of server.
        for (int flag : {realism.penalties, realism.realismFlag2, realism.realismFlag3, realism.realismFlag4,
                         realism.tyreFuelWear, realism.unlimitedTyreSet, realism.brakeFading})
            EXPECT_EQ(flag, 1);
        EXPECT_EQ(srv->weekend.season.assistRules.autoGear, c.aids);
        EXPECT_EQ(srv->weekend.season.assistRules.showIdealLine, c.aids);
        EXPECT_EQ(srv->weekend.season.assistRules.stabilityControlLevelMax, c.stabilityControlLevelMax);
        EXPECT_EQ(srv->weekend.season.onlineRules.chaseCameraMode, c.cameras);
        EXPECT_EQ(srv->weekend.season.onlineRules.bumperCameraMode, c.cameras);
        EXPECT_EQ(srv->weekend.season.onlineRules.bonnetCameraMode, c.cameras);
        ASSERT_EQ(srv->weekend.season.events.size(), 1u);
    }
}

// Ballast -75 is clamped to -40, and restrictor 35 is clamped to 20, stored as 0.2 and logged as
// 20%, while 4 stays 4. Entry ids follow list order. The track "spa_2020" resolves to the row
// "spa", whose private pit count is 82.
TEST(ConfigurationLoadRules, EntriesGetTheirIndexAndClampedHandicaps) {
    InProcessServer::Options options;
    options.cfgFiles["entrylist.json"] = R"({"entries": [
        {"drivers": [{"playerID": "S1"}], "ballastKg": -75, "restrictor": 35},
        {"drivers": [{"playerID": "S2"}], "ballastKg": 12, "restrictor": 4}]})";
    options.cfgFiles["event.json"] = R"({"track": "spa_2020"})";
    options.cfgFiles["settings.json"] = R"({"latencyStrategy": 1})";
    LogCapture log;
    InProcessServer srv(options);
    ASSERT_EQ(srv->config.entryList.entries.size(), 2u);
    EXPECT_EQ(srv->config.entryList.entries[0].entryListId, 0);
    EXPECT_EQ(srv->config.entryList.entries[0].ballastKg, -40);
    EXPECT_EQ(srv->config.entryList.entries[0].restrictor, 0.2f);
    EXPECT_EQ(srv->config.entryList.entries[1].entryListId, 1);
    EXPECT_EQ(srv->config.entryList.entries[1].ballastKg, 12);
    EXPECT_TRUE(log.contains(L"\tEntryList entry: id 0, isAdmin 0, overrideDI 0, -40 kg, 20%"));
    EXPECT_TRUE(log.contains(L"\tEntryList entry: id 1, isAdmin 0, overrideDI 0, 12 kg, 4%"));
    EXPECT_EQ(srv->weekend.trackInfo.track, L"spa");
    EXPECT_EQ(srv->weekend.trackInfo.privatePitCount, 82);
    EXPECT_EQ(srv->config.latencyStrategy, 1);
}

}  // namespace
