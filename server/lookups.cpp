// Lookups of players and entry-list items, and the effective number of car
// slots, which the handshake and the commands share.
#include <algorithm>

#include "core/log.h"
#include "server/entry_lookup.h"
#include "server/race_server.h"

namespace {

constexpr int32_t kPublicCarSlotCap = 30;
constexpr int32_t kBaseRatingSlots = 10;

}  // namespace

// Returns the first item with any driver of that player id; an empty id matches nothing and gives
// an empty result.
OptionalEntryListItem findEntryItemByPlayerId(const std::wstring& playerId, tqRacing::ServerEntryList& entryList) {
    if (playerId.empty()) return {};
    for (tqRacing::ServerEntryListItem& item : entryList.entries) {
        for (const tqRacing::DriverInfo& driver : item.drivers)
            if (driver.playerID == playerId) return OptionalEntryListItem(item);
    }
    return {};
}

// Returns the first connection with that player id, whatever its state; an empty id gives null.
Connection* RaceServer::getConnectionByPlayerId(const std::wstring& playerId) {
    if (playerId.empty()) return nullptr;
    for (const auto& connection : connections)
        if (connection->driverInfo.playerID == playerId) return connection.get();
    return nullptr;
}

// Each step below can only lower the slot count; log only decides whether each reduction is
// written.
int32_t RaceServer::getMaxCarSlots(bool log) {
    int32_t slots = settings.maxCarSlots;
    // A maxConnections of zero counts as one connection.
    const int32_t connectionSlots = configuration.maxConnections == 0 ? 1 : configuration.maxConnections;
    if (slots > connectionSlots) {
        if (log)
            logMessage(L"maxConnections %d is smaller than maxCarSlots %d, reducing car slots to %d", connectionSlots,
                       slots, connectionSlots);
        slots = connectionSlots;
    }

    const bool isPublic = isPublicServer();
    if (isPublic) {
        if (slots > kPublicCarSlotCap) {
            if (log)
                logMessage(L"maxCarSlots %d exceed the global maximum of 30 cars for public MP, reducing car slots to 30",
                           slots);
            slots = kPublicCarSlotCap;
        }
        // Track medals and safety rating buy slots on a public server.
        const float medals = static_cast<float>(std::clamp(settings.trackMedalsRequirement, 0, 3));
        const float safety =
            settings.safetyRatingRequirement < 0 ? 0.0f : static_cast<float>(settings.safetyRatingRequirement) * 0.25f;
        const int32_t allowed = static_cast<int32_t>(medals + static_cast<float>(kBaseRatingSlots) + safety);
        if (slots > allowed) {
            if (log)
                logMessageChannel(11,
                                  L"maxCarSlots %d exceeds the allowed slots by Rating requirement (%d). Add Track Medal "
                                  L"and Safety Rating Requirements to gain up to 30 slots (3 TM + 70 SA)",
                                  slots, allowed);
            slots = allowed;
        }
    }

    // Finally the track's pit count, public or private to match the server, caps the result.
    const int32_t pits = isPublic ? trackInfo.publicPitCount : trackInfo.privatePitCount;
    if (slots > pits) {
        if (log)
            logMessageChannel(11, L"maxCarSlots %d exceeds the pit count for %s. Setting car slots to %d", slots,
                              trackInfo.track.c_str(), pits);
        slots = pits;
    }
    return slots;
}
