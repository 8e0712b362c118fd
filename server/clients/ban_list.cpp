/*
 * A bounded set of banned player ids. ban ignores empty and repeated ids; once the set is full it
 * counts each lost ban and logs that count at most once per second of server time.
 */
#include "server/clients/ban_list.h"

#include "core/log.h"

void BanList::ban(const std::wstring& playerId, double now) {
    if (playerId.empty() || ids_.count(playerId) != 0) return;
    if (ids_.size() < kMaxBannedPlayers) {
        ids_.insert(playerId);
        return;
    }
    ++notKept_;
    if (now - lastFullLog_ < 1000.0) return;
    lastFullLog_ = now;
    logError(L"The ban list is full (%d players): %d bans were not kept", static_cast<int>(ids_.size()),
             static_cast<int>(notKept_));
}

bool BanList::isBanned(const std::wstring& playerId) const {
    if (playerId.empty()) return false;
    return ids_.count(playerId) != 0;
}
