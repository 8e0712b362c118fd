// Where in a client list (connections, cars) the entries with a key stand,
// so that the lookups of every datagram need not pass over every object of
// the list: those objects are spread over the heap, and the other threads
// push them out of the caches between two steps.
//
// The index is a guide, not the truth: an answer is checked against the
// list (the same object at the same place, still with the key) before it is
// given, and one that fails makes the index be built anew, as does a list
// whose length or ends changed. A key that the index does not know is
// looked for in the list itself. So a list changed behind the index's back
// costs a rebuild, and a key changed without telling it a pass over the
// list. The code that gives an object a key, or puts a new object in the
// place of another, tells the index (invalidate): otherwise, where a later
// object of the list had the same key already, the index would still answer
// with that one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

template <typename T, typename KeyOf>
class ListIndex {
public:
    explicit ListIndex(KeyOf keyOf) : keyOf_(keyOf) {}

    // A key of an object in the list changed.
    void invalidate() { built_ = false; }

    // The first object of the list with the key, as a pass in list order
    // finds it; nullptr when none has it.
    T* find(const std::vector<std::unique_ptr<T>>& list, uint64_t key) {
        // Objects that came or went at the list's ends are taken in at once.
        if (built_ && (list.size() != size_ || (!list.empty() && (list.front().get() != front_ ||
                                                                 list.back().get() != back_))))
            built_ = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!built_) build(list);
            const auto first = std::lower_bound(entries_.begin(), entries_.end(), key,
                                                [](const Entry& entry, uint64_t k) { return entry.key < k; });
            if (first == entries_.end() || first->key != key) break;
            if (first->position < list.size() && list[first->position].get() == first->object &&
                keyOf_(*first->object) == key)
                return first->object;
            built_ = false;  // the list changed since: built anew, and asked once more
        }
        for (const auto& object : list)
            if (keyOf_(*object) == key) return object.get();
        return nullptr;
    }

private:
    struct Entry {
        uint64_t key;
        size_t position;
        T* object;
    };

    void build(const std::vector<std::unique_ptr<T>>& list) {
        entries_.clear();
        for (size_t i = 0; i < list.size(); ++i) entries_.push_back({keyOf_(*list[i]), i, list[i].get()});
        // By key, then by place: the first entry of a key is the one a pass
        // over the list meets first.
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.key != b.key ? a.key < b.key : a.position < b.position;
        });
        size_ = list.size();
        front_ = list.empty() ? nullptr : list.front().get();
        back_ = list.empty() ? nullptr : list.back().get();
        built_ = true;
    }

    KeyOf keyOf_;
    std::vector<Entry> entries_;  // kept: a rebuild allocates nothing once warm
    bool built_ = false;
    // The list as it was built from: a change of its ends is seen before a
    // lookup, one within it when an answer fails its check.
    size_t size_ = 0;
    const T* front_ = nullptr;
    const T* back_ = nullptr;
};
