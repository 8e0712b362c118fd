// The one way a test (or a fuzz target) reaches the parts of a RaceServer
// that only their owners' files may change: to set up a state that the
// server's own paths would take long to reach, or to put a client straight
// into the lists. Everything else a test reads through the server's const
// views. The part owners' test knows this file as the seam.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/race_server.h"

struct RaceServerTestAccess {
    static std::vector<std::unique_ptr<Connection>>& connections(RaceServer& server) { return server.connections_; }
    static std::vector<std::unique_ptr<ConnectedCar>>& cars(RaceServer& server) { return server.cars_; }
    static std::vector<std::unique_ptr<Connection>>& monitorConnections(RaceServer& server) {
        return server.monitorConnections_;
    }
    static bool& gridPositionsCountFromOne(RaceServer& server) { return server.gridPositionsCountFromOne_; }
    static ConfigurationPart& config(RaceServer& server) { return server.config_; }
    static WeekendPart& weekend(RaceServer& server) { return server.weekend_; }
    static SessionPart& session(RaceServer& server) { return server.session_; }
    static StepStatistics& stats(RaceServer& server) { return server.stats_; }
    static TickFlags& tick(RaceServer& server) { return server.tick_; }
    // The ban list as a set, for a test that plants ids the list itself
    // would never take.
    static std::unordered_set<std::wstring>& bannedIds(RaceServer& server) { return server.process.bans.ids_; }
};
