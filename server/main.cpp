// The process's start: working folders, the logging core, the random seed,
// the network library and the race server, then the 3 ms server timer, which
// never returns; the process runs until it is stopped from outside, by a
// stop signal in order (server_tick.h).
#include "core/files.h"
#include "core/platform/clock.h"
#include "core/platform/process.h"
#include "core/platform/stop_signals.h"
#include "core/random.h"
#include "core/server_core.h"
#include "core/udp_socket.h"
#include "monitor/protobuf_log.h"
#include "server/config/command_line.h"
#include "server/race_server.h"
#include "server/step/server_tick.h"

int main(int argc, char** argv) {
    refuseArguments(argc, argv);
    // Before any thread starts; a stop that comes during start-up is acted
    // on once the timer runs.
    platform::catchStopSignals();
    ensureDirectory(L"cfg");
    ensureDirectory(L"cfg/current");
    ensureDirectory(L"log");
    ensureDirectory(L"results");

    {
        ServerCoreImpl logCore("log/server.log", false);
        setActiveCore(&logCore);
        // What writes that a crash or a kill cut short left behind.
        removeStaleTemporaryFiles(L"results");
        removeStaleTemporaryFiles(L"cfg/current");
        routeProtobufMessagesToLog();
        tqSrand(platform::tickCount32());
        initNetworking();

        RaceServer server(&logCore.time);
        platform::raiseTimerResolution();
        runServerTimer(server, 3);

        platform::restoreTimerResolution();
        shutdownNetworking();
    }  // the server, then the log core
    // Like every exit: flushed, and no static destructors while other
    // threads may still use those objects.
    platform::exitProcess(0);
}
