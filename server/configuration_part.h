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
// start-up only through the methods below, which live there too.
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

    // A competition event's records: three of the settings and 50 car
    // slots, the event (checked like event.json, but an event without
    // sessions stays without) and the entry list.
    void takeCompetitionRecords(const tqRacing::ServerSettings& newSettings,
                                const tqRacing::ServerEventConfig& newEvent,
                                const tqRacing::ServerEntryList& newEntryList);
    void setShortFormationLap(bool on);
    void setEventTrack(const std::wstring& track);
    void setLatencyStrategy(int32_t mode);
};
