#include "racing/records/lap_log.h"

#include <atomic>
#include <utility>

namespace tqRacing {

LapLog::LapLog(const std::vector<Lap>& laps) {
    for (const Lap& lap : laps) push_back(lap);
}

LapLog::LapLog(const LapLog& other) : blocks_(other.blocks_), size_(other.size_) {
    if (!blocks_.empty() && blocks_.back()->size() < kBlockLaps) {
        auto own = std::make_shared<std::vector<Lap>>();
        own->reserve(kBlockLaps);
        *own = *blocks_.back();
        blocks_.back() = std::move(own);
    }
}

LapLog& LapLog::operator=(const LapLog& other) {
    if (this != &other) *this = LapLog(other);
    return *this;
}

LapLog::LapLog(LapLog&& other) noexcept
    : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {
    other.blocks_.clear();
}

LapLog& LapLog::operator=(LapLog&& other) noexcept {
    if (this != &other) {
        blocks_ = std::move(other.blocks_);
        size_ = std::exchange(other.size_, 0);
        other.blocks_.clear();
    }
    return *this;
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
    // use_count() is a relaxed read. The last other owner may have been a
    // frozen list dropped on another thread (the result writer) right after
    // it read the block; the acquire fence puts that thread's reads, which
    // come before its release of the count, before the write below.
    if (block.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
    } else {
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
