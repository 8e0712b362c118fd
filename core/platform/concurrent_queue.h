// A first-in first-out queue that any number of threads push to and pop
// from: the hand-over between a producing thread (log callers, the TCP
// accept thread) and the thread that consumes (the console writer, the
// server step). Each operation holds an internal lock only for the deque
// operation itself, so a producer never waits on the consumer's work.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {

template <class T>
class ConcurrentQueue {
public:
    void push(T value) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
    }

    // Appends the item; when the queue then holds more than limit items, the
    // oldest ones go. Returns how many went.
    std::size_t pushDroppingOldest(T value, std::size_t limit) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(value));
        std::size_t dropped = 0;
        while (items_.size() > limit) {
            items_.pop_front();
            ++dropped;
        }
        return dropped;
    }

    // Takes the oldest item; false when the queue is empty.
    bool tryPop(T& out) {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

    // Everything queued at this moment, oldest first; the queue is empty after.
    std::deque<T> takeAll() {
        std::deque<T> taken;
        std::lock_guard lock(mutex_);
        taken.swap(items_);
        return taken;
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return items_.empty();
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace platform
