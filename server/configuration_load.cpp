// The configuration files become the server's configuration members.
//
// For now this is the plain part of the load: each file is read into its
// record as it stands (a missing file keeps the defaults), the event is
// validated and built into the season with its session definitions, and the
// event's track row goes into trackInfo when the track is known. The checks
// that can end the start-up, the public-server rules, the monitor token and
// the write-backs come with the full configuration load.
#include "racing/records/event_entity.h"
#include "server/race_server.h"

bool RaceServer::isPublicServer() const {
    return configuration.registerToLobby && configuration.lobbyPort_DO_NOT_PUBLISH != 903 &&
           configuration.lobbyPort_DO_NOT_PUBLISH != 904 && settings.password.empty() && !settings.isCPServer &&
           !settings.isCPInvServer;
}

std::vector<tqRacing::SessionDef> RaceServer::loadConfiguration() {
    configuration.FileToStruct(L"cfg/configuration.json", false);
    settings.FileToStruct(L"cfg/settings.json", false);
    eventConfig.FileToStruct(L"cfg/event.json", false);
    entryList.FileToStruct(L"cfg/entrylist.json", false);
    for (size_t i = 0; i < entryList.entries.size(); ++i) entryList.entries[i].entryListId = static_cast<int32_t>(i);

    eventConfig.validate(isPublicServer());
    std::vector<tqRacing::SessionDef> sessionDefs;
    tqRacing::EventEntity event;
    eventConfig.buildEventEntity(event, sessionDefs);
    season.events.clear();
    season.events.push_back(event);

    std::vector<TrackInfo> tracks;
    buildTrackList(tracks, settings.useIgtDlcTracks, settings.useBgtDlcTracks, settings.useN24,
                   settings.useGt2Tracks);
    for (const TrackInfo& row : tracks) {
        if (row.track == event.trackName) {
            trackInfo = row;
            break;
        }
    }
    latencyStrategy = settings.latencyStrategy;
    return sessionDefs;
}
