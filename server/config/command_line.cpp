/*
 * Ends the process before start-up when the command line carries any argument, printing a usage
 * text that names the program and the folders the server uses.
 */
#include "server/config/command_line.h"

#include <cstdio>

#include "core/platform/process.h"

namespace {

constexpr int kUsageExitCode = 2;

}  // namespace

void refuseArguments(int argc, char** argv) {
    // An argc of 1 is the program name alone, so start-up goes on.
    if (argc <= 1) return;
    // A null or empty argv[0] falls back to a fixed program name.
    const char* program = argv[0] != nullptr && argv[0][0] != '\0' ? argv[0] : "bvlServer";
    std::fprintf(stderr,
                 "usage: %s\n"
                 "The server takes no arguments. Start it in its working folder: it reads its\n"
                 "configuration from cfg/ there, creates cfg/, cfg/current/, log/ and results/\n"
                 "when they are missing, and logs to log/server.log.\n",
                 program);
    platform::exitProcess(kUsageExitCode);
}
