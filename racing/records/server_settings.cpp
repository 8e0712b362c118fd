/*
 * Reads and writes the server's admission, rule and track-pool switches. readFromJson leaves most
 * members unchanged when their key is absent, but always replaces the three passwords, and then
 * forces trackMedalsRequirement into 0..3. writeToJson always writes the names, passwords,
 * requirements and several switches. The remaining switches are written only when they differ from
 * a default-constructed record, and the competition ratings only on a CP server. getCarGroup turns
 * the stored group name into its code, and withSecretsMasked produces a copy with the passwords
 * starred.
 */
#include "racing/records/server_settings.h"

#include "core/log.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

ServerSettings::ServerSettings() : WritableRaceStructure(L"ServerSessionConfig/") {}

void ServerSettings::readFromJson(const JsonValue& value) {
    // Each flag falls back to its current value, so a missing key leaves the member as it was.
    auto flag = [&value](const wchar_t* key, bool& member) { member = getJsonBoolOr(value, key, member); };
    // The passwords become empty when missing, so an old password never
    // survives a file that no longer sets one.
    auto secret = [&value](const wchar_t* key, std::wstring& member) { member = getJsonString(value, key, false); };

    tryReadJsonString(value, L"serverName", serverName);
    secret(L"adminPassword", adminPassword);
    tryReadJsonInt(value, L"trackMedalsRequirement", trackMedalsRequirement);
    tryReadJsonInt(value, L"safetyRatingRequirement", safetyRatingRequirement);
    tryReadJsonInt(value, L"racecraftRatingRequirement", racecraftRatingRequirement);
    secret(L"password", password);
    tryReadJsonInt(value, L"maxCarSlots", maxCarSlots);
    tryReadJsonString(value, L"carGroup", carGroup);
    secret(L"spectatorPassword", spectatorPassword);
    flag(L"allowAutoDQ", allowAutoDQ);
    flag(L"isRaceLocked", isRaceLocked);
    flag(L"isPrepPhaseLocked", isPrepPhaseLocked);
    flag(L"ignorePrematureDisconnects", ignorePrematureDisconnects);
    flag(L"dumpLeaderboards", dumpLeaderboards);
    flag(L"isCPServer", isCPServer);
    flag(L"isCPInvServer", isCPInvServer);
    tryReadJsonString(value, L"region", region);
    flag(L"randomizeTrackWhenEmpty", randomizeTrackWhenEmpty);
    flag(L"useIgtDlcTracks", useIgtDlcTracks);
    flag(L"useBgtDlcTracks", useBgtDlcTracks);
    flag(L"useGt2Tracks", useGt2Tracks);
    flag(L"useN24", useN24);
    flag(L"randomizeEventOnTrackChange", randomizeEventOnTrackChange);
    tryReadJsonInt(value, L"competitionRatingMin", competitionRatingMin);
    tryReadJsonInt(value, L"competitionRatingMax", competitionRatingMax);
    tryReadJsonString(value, L"centralEntryListPath", centralEntryListPath);
    flag(L"dumpEntryList", dumpEntryList);
    flag(L"shortFormationLap", shortFormationLap);
    tryReadJsonInt(value, L"formationLapType", formationLapType);
    flag(L"doDriverSwapBroadcast", doDriverSwapBroadcast);
    tryReadJsonInt(value, L"latencyStrategy", latencyStrategy);
    flag(L"useAsyncLeaderboard", useAsyncLeaderboard);
    flag(L"writeLatencyFileDumps", writeLatencyFileDumps);
    tryReadJsonInt(value, L"configVersion", configVersion);

    // Medals run from 0 to 3; anything else means 0. The unset -1 (the
    // default, or what a written-back file holds for it) is no mistake and
    // gets no line.
    if (static_cast<uint32_t>(trackMedalsRequirement) > 3) {
        // The unsigned cast folds negatives into the same test: -1 becomes 4294967295, exceeds 3
        // and ends as 0, just as 7 does. Only values other than -1 are logged.
        if (trackMedalsRequirement != -1)
            logError(L"wrong value %d for trackMedalsRequirement, defaulting to 0", trackMedalsRequirement);
        trackMedalsRequirement = 0;
    }
}

void ServerSettings::writeToJson(JsonWriter& writer) const {
    // A default-constructed record supplies the comparison values for the conditional keys below.
    const ServerSettings defaults;
    writer.StartObject();
    writeJsonString(writer, L"serverName", serverName);
    // The passwords are written as held, even when empty. Only a copy from withSecretsMasked shows
    // them starred.
    writeJsonString(writer, L"adminPassword", adminPassword);
    writeJsonString(writer, L"carGroup", carGroup);
    // Medals are a count, not a rating: they go through the unsigned call, so
    // an unset -1 (a default record, a competition event) shows as 4294967295.
    writeJsonUint(writer, L"trackMedalsRequirement", trackMedalsRequirement);
    writeJsonInt(writer, L"safetyRatingRequirement", safetyRatingRequirement);
    writeJsonInt(writer, L"racecraftRatingRequirement", racecraftRatingRequirement);
    // allowAutoDQ defaults to true, so this key appears only when it is switched off.
    if (allowAutoDQ != defaults.allowAutoDQ) writeJsonUint(writer, L"allowAutoDQ", allowAutoDQ);
    writeJsonString(writer, L"password", password);
    if (maxCarSlots != defaults.maxCarSlots) writeJsonUint(writer, L"maxCarSlots", maxCarSlots);
    writeJsonString(writer, L"spectatorPassword", spectatorPassword);
    writeJsonUint(writer, L"dumpLeaderboards", dumpLeaderboards);
    writeJsonUint(writer, L"dumpEntryList", dumpEntryList);
    writeJsonUint(writer, L"isRaceLocked", isRaceLocked);
    writeJsonUint(writer, L"isPrepPhaseLocked", isPrepPhaseLocked);
    writeJsonUint(writer, L"shortFormationLap", shortFormationLap);
    writeJsonUint(writer, L"formationLapType", formationLapType);
    writeJsonUint(writer, L"doDriverSwapBroadcast", doDriverSwapBroadcast);
    // latencyStrategy is written through the signed call, unlike the switches around it.
    writeJsonInt(writer, L"latencyStrategy", latencyStrategy);
    if (writeLatencyFileDumps != defaults.writeLatencyFileDumps)
        writeJsonUint(writer, L"writeLatencyFileDumps", writeLatencyFileDumps);
    if (isCPServer != defaults.isCPServer) writeJsonUint(writer, L"isCPServer", isCPServer);
    if (isCPInvServer != defaults.isCPInvServer) writeJsonUint(writer, L"isCPInvServer", isCPInvServer);
    if (region != defaults.region) writeJsonString(writer, L"region", region);
    // The competition ratings are written only for a CP server, and then even when they hold the
    // unset -1.
    if (isCPServer) {
        writeJsonInt(writer, L"competitionRatingMin", competitionRatingMin);
        writeJsonInt(writer, L"competitionRatingMax", competitionRatingMax);
    }
    if (randomizeTrackWhenEmpty != defaults.randomizeTrackWhenEmpty)
        writeJsonUint(writer, L"randomizeTrackWhenEmpty", randomizeTrackWhenEmpty);
    if (randomizeEventOnTrackChange != defaults.randomizeEventOnTrackChange)
        writeJsonUint(writer, L"randomizeEventOnTrackChange", randomizeEventOnTrackChange);
    if (useIgtDlcTracks != defaults.useIgtDlcTracks) writeJsonUint(writer, L"useIgtDlcTracks", useIgtDlcTracks);
    if (useBgtDlcTracks != defaults.useBgtDlcTracks) writeJsonUint(writer, L"useBgtDlcTracks", useBgtDlcTracks);
    if (useGt2Tracks != defaults.useGt2Tracks) writeJsonUint(writer, L"useGt2Tracks", useGt2Tracks);
    if (useN24 != defaults.useN24) writeJsonUint(writer, L"useN24", useN24);
    if (ignorePrematureDisconnects != defaults.ignorePrematureDisconnects)
        writeJsonUint(writer, L"ignorePrematureDisconnects", ignorePrematureDisconnects);
    if (useAsyncLeaderboard != defaults.useAsyncLeaderboard)
        writeJsonUint(writer, L"useAsyncLeaderboard", useAsyncLeaderboard);
    // The entry-list path is always written, as an empty string when unset.
    writeJsonString(writer, L"centralEntryListPath", centralEntryListPath);
    writeJsonInt(writer, L"configVersion", configVersion);
    writer.EndObject();
}

CarGroup ServerSettings::getCarGroup() const {
    // When findCarGroup yields nothing, for example for a misspelled name, the name is logged and
    // FreeForAll is returned. carGroup itself keeps the bad text.
    if (const auto group = findCarGroup(carGroup)) return *group;
    logMessage(L"Invalid car group %s, defaulting to 'FreeForAll'", carGroup.c_str());
    return CarGroup::FreeForAll;
}

ServerSettings ServerSettings::withSecretsMasked() const {
    ServerSettings copy = *this;
    // Each password is starred only when it is set, so an empty one stays empty and a reader can
    // still tell which ones are in use.
    for (std::wstring* secret : {&copy.password, &copy.spectatorPassword, &copy.adminPassword})
        if (!secret->empty()) *secret = L"********";
    return copy;
}

}  // namespace tqRacing
