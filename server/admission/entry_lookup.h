// The entry-list item of a player, when there is one. The item is a
// read-only reference into the configuration's entry list (which only the
// configuration load changes) and stays valid only while the entry list is
// unchanged, so a lookup is used at once and never kept.
#pragma once

#include <string>

#include "racing/records/entry_list.h"

class OptionalEntryListItem {
public:
    OptionalEntryListItem() = default;
    explicit OptionalEntryListItem(const tqRacing::ServerEntryListItem& item) : item_(&item) {}

    bool found() const { return item_ != nullptr; }
    // Only when found.
    const tqRacing::ServerEntryListItem& get() const { return *item_; }
    // Calls the callback with the item when there is one; returns whether
    // there was.
    template <class Callback>
    bool ifPresent(Callback&& callback) const {
        if (!item_) return false;
        callback(*item_);
        return true;
    }

private:
    const tqRacing::ServerEntryListItem* item_ = nullptr;
};

// The first item, in list order, one of whose drivers has exactly this
// player id (same length and characters). An empty player id finds nothing.
OptionalEntryListItem findEntryItemByPlayerId(const std::wstring& playerId, const tqRacing::ServerEntryList& entryList);
