// The real bvlServer on free ports, registering with a scripted lobby
// backend on loopback, for the lobby and monitor tests of this folder, and
// the game-client lap those tests send.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/game_wire.h"
#include "tests/support/loopback.h"
#include "tests/support/scripted_lobby_backend.h"
#include "tests/support/server_process.h"

namespace registered {

using namespace std::chrono_literals;

// A practice of 10 minutes at 10:00 on Saturday, dry and static weather.
inline constexpr char kPracticeWeekend[] =
    R"({"track": "monza", "weatherRandomness": 0, "rain": 0.0, "cloudLevel": 0.0,
        "sessions": [{"hourOfDay": 10, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10}]})";

// cfg/configuration.json of a server that registers with the backend;
// more: further members, as JSON text without braces.
inline std::string lobbyConfiguration(uint16_t tcpPort, uint16_t udpPort, uint16_t lobbyPort,
                                      const std::string& more = "") {
    std::string text = "{\"tcpPort\": " + std::to_string(tcpPort) + ", \"udpPort\": " + std::to_string(udpPort) +
                       ", \"registerToLobby\": 1, \"lobbyPrimaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\"" +
                       ", \"lobbySecondaryIP_DO_NOT_PUBLISH\": \"127.0.0.1\", \"lobbyPort_DO_NOT_PUBLISH\": " +
                       std::to_string(lobbyPort);
    if (!more.empty()) text += ", " + more;
    return text + "}\n";
}

// Starts a server whose lobby is the backend, with the cfg files given
// (the practice weekend when there is no event.json); program empty: the
// normal build.
inline std::unique_ptr<ServerProcess> startServer(const lobbytest::ScriptedLobbyBackend& backend,
                                                  std::map<std::string, std::string> cfgFiles,
                                                  const std::string& program = "",
                                                  const std::string& configurationMembers = "") {
    ServerProcess::Options options;
    options.tcpPort = freeTcpAndUdpPort();
    options.udpPort = freeUdpPort();
    options.program = program;
    options.cfgFiles = std::move(cfgFiles);
    options.cfgFiles["configuration.json"] =
        lobbyConfiguration(options.tcpPort, options.udpPort, backend.port(), configurationMembers);
    if (!options.cfgFiles.count("event.json")) options.cfgFiles["event.json"] = kPracticeWeekend;
    auto server = std::make_unique<ServerProcess>(options);
    EXPECT_TRUE(server->start(std::chrono::seconds(20))) << server->log();
    return server;
}

// The game client's lap (message 33): lap time, its own time, fuel, flags
// and one byte.
inline gamewire::Bytes lapMessage(int32_t lapTime, int32_t clientTime) {
    return gamewire::Writer().u8(33).i32(lapTime).i32(clientTime).u8(30).u16(0).u8(0).take();
}

}  // namespace registered
