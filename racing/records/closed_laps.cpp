/*
 * Freezes laps into shared blocks and walks them. A list with no laps keeps list_ null, and then
 * begin and end both point at a static empty block list, so loops run zero times.
 */
#include "racing/records/closed_laps.h"

#include <utility>

namespace tqRacing {

namespace {

const std::vector<FrozenLapBlock> kNoBlocks;

}  // namespace

ClosedLaps::ClosedLaps(std::vector<Lap>&& laps) {
    if (!laps.empty()) {
        const std::size_t count = laps.size();
        // The single block's size is count, so operator[] divides by count and always lands in
        // block 0.
        std::vector<FrozenLapBlock> one{std::make_shared<const std::vector<Lap>>(std::move(laps))};
        list_ = std::make_shared<const Blocks>(Blocks{std::move(one), count, count});
    }
    // The contents of a moved-from vector are unspecified, so clearing it guarantees that the
    // caller's list is empty. This also covers the empty case.
    laps.clear();
}

ClosedLaps::ClosedLaps(std::vector<FrozenLapBlock> blocks, std::size_t blockSize) {
    std::size_t count = 0;
    for (const FrozenLapBlock& block : blocks) count += block->size();
    // When there are no laps, list_ stays null, so size() reports 0.
    if (count > 0) list_ = std::make_shared<const Blocks>(Blocks{std::move(blocks), blockSize, count});
}

ClosedLaps::const_iterator ClosedLaps::begin() const { return const_iterator(list_ ? &list_->blocks : &kNoBlocks, 0); }

ClosedLaps::const_iterator ClosedLaps::end() const {
    // The end position is (number of blocks, offset 0). operator++ reaches it after the last lap,
    // because it moves to the next block and resets the offset to 0.
    return list_ ? const_iterator(&list_->blocks, list_->blocks.size()) : const_iterator(&kNoBlocks, 0);
}

std::vector<Lap> ClosedLaps::copy() const {
    std::vector<Lap> laps;
    laps.reserve(size());
    for (const Lap& lap : *this) laps.push_back(lap);
    return laps;
}

}  // namespace tqRacing
