#include "racing/records/lap_log.h"

#include <utility>

namespace tqRacing {

LapLog::LapLog(const std::vector<Lap>& laps) {
    for (const Lap& lap : laps) push_back(lap);
}

void LapLog::push_back(Lap lap) {
    if (blocks_.empty() || blocks_.back()->size() == kBlockLaps) {
        auto block = std::make_shared<std::vector<Lap>>();
        block->reserve(kBlockLaps);
        blocks_.push_back(std::move(block));
    }
    blocks_.back()->push_back(std::move(lap));
    ++size_;
}

void LapLog::clear() {
    blocks_.clear();
    size_ = 0;
}

Lap& LapLog::change(std::size_t i) {
    std::shared_ptr<std::vector<Lap>>& block = blocks_[i / kBlockLaps];
    if (block.use_count() > 1) {
        auto own = std::make_shared<std::vector<Lap>>();
        own->reserve(kBlockLaps);
        *own = *block;
        block = std::move(own);
    }
    return (*block)[i % kBlockLaps];
}

ClosedLaps LapLog::freeze() const {
    std::vector<FrozenLapBlock> frozen;
    frozen.reserve(blocks_.size());
    for (const auto& block : blocks_) {
        if (block->size() == kBlockLaps) {
            frozen.push_back(block);
        } else {
            // The unfinished block goes on growing: the frozen list gets its
            // laps as a block of their own.
            frozen.push_back(std::make_shared<const std::vector<Lap>>(*block));
        }
    }
    return ClosedLaps(std::move(frozen), kBlockLaps);
}

}  // namespace tqRacing
