// The session, admission and rule switches of the server, read from
// cfg/settings.json. The three passwords live in the user's own file; they
// are never logged.
#pragma once

#include <cstdint>
#include <string>

#include "racing/records/car_group.h"
#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class ServerSettings : public WritableRaceStructure {
public:
    ServerSettings();

    // Reads every key; trackMedalsRequirement always ends in 0..3.
    void readFromJson(const JsonValue& value) override;
    void writeToJson(JsonWriter& writer) const override;
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}

    // The code of carGroup; an unknown name logs and gives FreeForAll.
    CarGroup getCarGroup() const;

    // A copy whose passwords read "********" when set, for the copies of the
    // active configuration that are written for people to look at.
    ServerSettings withSecretsMasked() const;

    std::wstring serverName = L"BVL Server (please edit settings.json)";
    std::wstring password;
    std::wstring spectatorPassword;
    std::wstring adminPassword;
    int32_t trackMedalsRequirement = -1;
    int32_t safetyRatingRequirement = -1;
    int32_t racecraftRatingRequirement = -1;
    int32_t competitionRatingMin = -1;
    int32_t competitionRatingMax = -1;
    uint8_t formationLapType = 3;
    uint8_t maxCarSlots = 30;
    std::wstring carGroup = L"FreeForAll";
    bool allowAutoDQ = true;
    bool dumpLeaderboards = false;
    bool dumpEntryList = false;
    bool isRaceLocked = true;
    bool isPrepPhaseLocked = false;
    bool shortFormationLap = true;
    bool doDriverSwapBroadcast = true;
    int32_t latencyStrategy = 0;
    bool writeLatencyFileDumps = false;
    bool isCPServer = false;
    bool isCPInvServer = false;
    std::wstring region;
    bool randomizeTrackWhenEmpty = false;
    bool randomizeEventOnTrackChange = false;
    bool useIgtDlcTracks = true;
    bool useBgtDlcTracks = true;
    bool useGt2Tracks = true;
    bool useN24 = true;
    bool ignorePrematureDisconnects = true;
    bool useAsyncLeaderboard = false;
    std::wstring centralEntryListPath;
    int32_t configVersion = 1;
};

}  // namespace tqRacing
