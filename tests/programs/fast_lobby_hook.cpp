// Linked into a test build of bvlServer: the lobby client keeps its link
// with intervals of a second or two instead of half a minute, so that the
// end-to-end tests can watch keepalives, their time-out, the registration
// time-out and the reconnects of the real server within a short test.
// Installed before main by a static object of this file.
#include "server/links/lobby_timings.h"

namespace {

LobbyTimings fastLobbyTimings() {
    LobbyTimings timings;
    timings.retryIntervalMs = 1000;
    timings.longRetryIntervalMs = 2000;
    timings.jitterStepMs = 0;
    timings.handshakeTimeoutMs = 3000;
    timings.keepaliveIntervalMs = 1000;
    timings.keepaliveTimeoutMs = 3000;
    timings.quietAfterHelloMs = 200;
    return timings;
}

const bool installed = [] {
    setLobbyTimingsForTestBuild(fastLobbyTimings());
    return true;
}();

}  // namespace
