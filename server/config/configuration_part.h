// The configuration part of the race server: the configuration records
// and what the load makes of them. It has a header of its own so that a
// change of a configuration record rebuilds only the files that read it.
#pragma once

#include <cstdint>
#include <string>

#include "racing/records/bop.h"
#include "racing/records/entry_list.h"
#include "racing/records/server_configuration.h"
#include "racing/records/server_event_config.h"
#include "racing/records/server_settings.h"

// The configuration records and what the load makes of them. Lives for the
// process. Written by the configuration load (configuration_load.cpp); after
// start-up only through RaceServer's methods there (the administrator's
// switches, the latency mode, a competition event's records).
struct ConfigurationPart {
    tqRacing::ServerConfiguration configuration;
    tqRacing::ServerSettings settings;
    tqRacing::ServerEventConfig eventConfig;
    tqRacing::ServerEntryList entryList;
    tqRacing::ServerAdditionalBoP additionalBoP;
    // The text a server monitor presents in the handshake.
    std::wstring serverMonitorToken;
    // The latency mode given to every new connection.
    int32_t latencyStrategy = 0;
};
