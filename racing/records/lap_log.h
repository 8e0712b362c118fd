// The closed laps of the running session, in the order closed: a list that
// only grows, kept in blocks of a fixed size that never move once made. The
// session's end freezes it into ClosedLaps by sharing its full blocks and
// copying only the last, unfinished one: at most a block of laps, however
// long the race, where a copy of the whole list held the step up for some
// 10 ms at 90,000 laps. A lap stays where it was put, so references to laps
// hold while the list grows.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "racing/records/closed_laps.h"
#include "racing/records/lap.h"

namespace tqRacing {

class LapLog {
public:
    // A power of two, so that finding a lap is a shift and a mask.
    static constexpr std::size_t kBlockLaps = 1024;
    using const_iterator = LapBlockIterator<std::shared_ptr<std::vector<Lap>>>;

    LapLog() = default;
    explicit LapLog(const std::vector<Lap>& laps);
    // A copy shares the full blocks (change() copies a shared one before it
    // writes) and gets the unfinished block as one of its own, since both
    // lists go on growing into their last block.
    LapLog(const LapLog& other);
    LapLog& operator=(const LapLog& other);
    // The list moved from is left empty.
    LapLog(LapLog&& other) noexcept;
    LapLog& operator=(LapLog&& other) noexcept;

    void push_back(Lap lap);
    void clear();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Lap& operator[](std::size_t i) const { return (*blocks_[i / kBlockLaps])[i % kBlockLaps]; }
    const Lap& back() const { return blocks_.back()->back(); }
    // A lap to change in place: its block is copied first when it was ever
    // shared with a frozen list or a copy, so that what was frozen stays as
    // it was; only the copy is changed in place afterwards.
    Lap& change(std::size_t i);
    const_iterator begin() const { return const_iterator(&blocks_, 0); }
    const_iterator end() const { return const_iterator(&blocks_, blocks_.size()); }

    // The laps closed so far as a list of their own that no one changes.
    ClosedLaps freeze() const;

private:
    // Full blocks are never changed again (change() copies a shared one).
    std::vector<std::shared_ptr<std::vector<Lap>>> blocks_;
    // Per block: whether it was shared with a frozen list or a copy.
    // Marked by freeze() and by copying, which are const for the list they
    // read from, hence mutable.
    mutable std::vector<bool> handedOut_;
    std::size_t size_ = 0;
};

}  // namespace tqRacing
