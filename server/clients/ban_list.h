// The players refused at every handshake until the process ends. The list
// is bounded, since the players that an administrator or the lobby backend
// can name have no end: a ban past the bound is not remembered, and the
// bans lost are counted and told at most once a second.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

class BanList {
public:
    static constexpr std::size_t kMaxBannedPlayers = 50000;

    // Remembers the player; an empty id is never banned. now is the server
    // time, for the line that tells of bans past the bound.
    void ban(const std::wstring& playerId, double now);
    // An empty id is never banned.
    bool isBanned(const std::wstring& playerId) const;

    const std::unordered_set<std::wstring>& ids() const { return ids_; }
    // The bans past the bound since the start.
    long long notKept() const { return notKept_; }

private:
    friend struct RaceServerTestAccess;

    std::unordered_set<std::wstring> ids_;
    long long notKept_ = 0;
    double lastFullLog_ = -1.0e9;
};
