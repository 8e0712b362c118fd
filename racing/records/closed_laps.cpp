#include "racing/records/closed_laps.h"

namespace tqRacing {

ClosedLaps::ClosedLaps(std::vector<Lap>&& laps) {
    if (!laps.empty()) laps_ = std::make_shared<const std::vector<Lap>>(std::move(laps));
    laps.clear();
}

const std::vector<Lap>& ClosedLaps::list() const {
    static const std::vector<Lap> none;
    return laps_ ? *laps_ : none;
}

}  // namespace tqRacing
