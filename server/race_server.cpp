#include "server/race_server.h"

#include "core/crash_guard.h"
#include "core/log.h"
#include "core/timer.h"

namespace {

// The game-client protocol version that the handshake requires.
constexpr int protocolVersion = 256;

}  // namespace

RaceServer::RaceServer(double* serverTime) : serverTime(serverTime) {
    tqInitTimer();
    logMessage(L"Server starting with version %d", protocolVersion);
    // The guard goes at the end of the constructor; the handler it installs stays.
    CrashGuard crashGuard(L"bvlServer.pdb");
}

RaceServer::~RaceServer() {
    tqShutdownTimer();
    logMessage(L"Server shutdown");
}

void RaceServer::step(double, double) {}

void RaceServer::perSecondUpdate() {}
