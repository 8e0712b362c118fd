// A session's closed laps once the session is over: a list that no one
// changes any more, held by the stored result and by the result dump at the
// same time. Copies share the one list, so handing the laps of a long race
// (tens of thousands of laps) to both costs nothing per lap.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "racing/records/lap.h"

namespace tqRacing {

using SharedLaps = std::shared_ptr<const std::vector<Lap>>;

class ClosedLaps {
public:
    ClosedLaps() = default;
    // Takes the list over; the caller's list is left empty.
    explicit ClosedLaps(std::vector<Lap>&& laps);
    explicit ClosedLaps(SharedLaps laps) : laps_(std::move(laps)) {}

    // The laps in the order closed; an empty list when there are none.
    const std::vector<Lap>& list() const;
    // The list itself, for another holder; null when there are no laps.
    const SharedLaps& shared() const { return laps_; }

    std::size_t size() const { return laps_ ? laps_->size() : 0; }
    bool empty() const { return size() == 0; }
    const Lap& operator[](std::size_t i) const { return (*laps_)[i]; }
    std::vector<Lap>::const_iterator begin() const { return list().begin(); }
    std::vector<Lap>::const_iterator end() const { return list().end(); }

private:
    SharedLaps laps_;
};

}  // namespace tqRacing
