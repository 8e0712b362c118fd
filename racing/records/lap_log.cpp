#include "racing/records/lap_log.h"

#include <utility>

namespace tqRacing {

LapLog::LapLog(const std::vector<Lap>& laps) {
    for (const Lap& lap : laps) push_back(lap);
}

LapLog::LapLog(const LapLog& other) : blocks_(other.blocks_), handedOut_(other.handedOut_), size_(other.size_) {
    if (!blocks_.empty() && blocks_.back()->size() < kBlockLaps) {
        auto own = std::make_shared<std::vector<Lap>>();
        own->reserve(kBlockLaps);
        *own = *blocks_.back();
        blocks_.back() = std::move(own);
    }
    // The full blocks are now in both lists.
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        if (blocks_[b]->size() < kBlockLaps) continue;
        handedOut_[b] = true;
        other.handedOut_[b] = true;
    }
}

LapLog& LapLog::operator=(const LapLog& other) {
    if (this != &other) *this = LapLog(other);
    return *this;
}

LapLog::LapLog(LapLog&& other) noexcept
    : blocks_(std::move(other.blocks_)), handedOut_(std::move(other.handedOut_)), size_(std::exchange(other.size_, 0)) {
    other.blocks_.clear();
    other.handedOut_.clear();
}

LapLog& LapLog::operator=(LapLog&& other) noexcept {
    if (this != &other) {
        blocks_ = std::move(other.blocks_);
        handedOut_ = std::move(other.handedOut_);
        size_ = std::exchange(other.size_, 0);
        other.blocks_.clear();
        other.handedOut_.clear();
    }
    return *this;
}

void LapLog::push_back(Lap lap) {
    if (blocks_.empty() || blocks_.back()->size() == kBlockLaps) {
        auto block = std::make_shared<std::vector<Lap>>();
        block->reserve(kBlockLaps);
        blocks_.push_back(std::move(block));
        handedOut_.push_back(false);
    }
    blocks_.back()->push_back(std::move(lap));
    ++size_;
}

void LapLog::clear() {
    blocks_.clear();
    handedOut_.clear();
    size_ = 0;
}

Lap& LapLog::change(std::size_t i) {
    const std::size_t b = i / kBlockLaps;
    std::shared_ptr<std::vector<Lap>>& block = blocks_[b];
    // A block that was ever handed out is copied, even when its use count
    // says nobody else holds it any more: that count is read without
    // ordering, and the last other holder may be a frozen list that the
    // result writer read and dropped on its own thread a moment ago, so a
    // write in place could race with its reads. The flag is this list's
    // own, kept on the step's thread only.
    if (handedOut_[b]) {
        handedOut_[b] = false;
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
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        const auto& block = blocks_[b];
        if (block->size() == kBlockLaps) {
            frozen.push_back(block);
            handedOut_[b] = true;
        } else {
            // The unfinished block goes on growing: the frozen list gets its
            // laps as a block of their own.
            frozen.push_back(std::make_shared<const std::vector<Lap>>(*block));
        }
    }
    return ClosedLaps(std::move(frozen), kBlockLaps);
}

}  // namespace tqRacing
