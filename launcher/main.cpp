/*
 * Passes the launcher's whole command line to launchRaceHost and exits with whatever it returns.
 */
#include "launch_race_host.h"

int main(int argc, char** argv) {
    return launchRaceHost(argc, argv);
}
