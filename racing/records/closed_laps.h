// A session's closed laps once the session is over: a list that no one
// changes any more, held by the stored result and by the result dump at the
// same time. The laps lie in blocks that never change either; copies share
// the blocks, so handing the laps of a long race (tens of thousands of laps)
// to both costs nothing per lap, and the running session's list (LapLog)
// freezes into one by sharing its full blocks.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

#include "racing/records/lap.h"

namespace tqRacing {

// Walks a list of blocks of laps in order, block after block.
template <class BlockPtr>
class LapBlockIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Lap;
    using difference_type = std::ptrdiff_t;
    using pointer = const Lap*;
    using reference = const Lap&;

    LapBlockIterator() = default;
    LapBlockIterator(const std::vector<BlockPtr>* blocks, std::size_t block) : blocks_(blocks), block_(block) {}

    reference operator*() const { return (*(*blocks_)[block_])[offset_]; }
    pointer operator->() const { return &**this; }
    LapBlockIterator& operator++() {
        if (++offset_ == (*blocks_)[block_]->size()) {
            ++block_;
            offset_ = 0;
        }
        return *this;
    }
    LapBlockIterator operator++(int) {
        LapBlockIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const LapBlockIterator& other) const {
        return block_ == other.block_ && offset_ == other.offset_;
    }

private:
    const std::vector<BlockPtr>* blocks_ = nullptr;
    std::size_t block_ = 0;
    std::size_t offset_ = 0;
};

using FrozenLapBlock = std::shared_ptr<const std::vector<Lap>>;

class ClosedLaps {
public:
    using const_iterator = LapBlockIterator<FrozenLapBlock>;

    ClosedLaps() = default;
    // Takes the list over as one block; the caller's list is left empty.
    explicit ClosedLaps(std::vector<Lap>&& laps);
    // Blocks that are never changed again, none empty; every block but the
    // last holds blockSize laps.
    ClosedLaps(std::vector<FrozenLapBlock> blocks, std::size_t blockSize);

    std::size_t size() const { return list_ ? list_->size : 0; }
    bool empty() const { return size() == 0; }
    const Lap& operator[](std::size_t i) const {
        return (*list_->blocks[i / list_->blockSize])[i % list_->blockSize];
    }
    const_iterator begin() const;
    const_iterator end() const;
    // A list of the laps of one's own, to change.
    std::vector<Lap> copy() const;

private:
    struct Blocks;

public:
    // The list itself, to tell whether two hold the same one; null when
    // there are no laps.
    const std::shared_ptr<const Blocks>& shared() const { return list_; }

private:
    struct Blocks {
        std::vector<FrozenLapBlock> blocks;
        std::size_t blockSize = 1;
        std::size_t size = 0;
    };
    // One list however often the laps are copied; null when there are none.
    std::shared_ptr<const Blocks> list_;
};

}  // namespace tqRacing
