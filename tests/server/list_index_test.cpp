// The index of the client lists answers every lookup as a pass over the list
// in its order would, after what is done to the lists between lookups:
// objects added at the end, removed from anywhere (the list closed up) or
// moved, without telling the index; replaced in place and keys changed, with
// the index told, as the lists' owners do; and, untold, a key changed to one
// that no other object holds.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "server/clients/list_index.h"

namespace {

struct Item {
    uint64_t key;
};

uint64_t keyOf(const Item& item) { return item.key; }

using Index = ListIndex<Item, uint64_t (*)(const Item&)>;
using List = std::vector<std::unique_ptr<Item>>;

Item* firstInList(const List& list, uint64_t key) {
    for (const auto& item : list)
        if (item->key == key) return item.get();
    return nullptr;
}

void expectSameAsAPass(Index& index, const List& list, uint64_t keys) {
    for (uint64_t key = 0; key <= keys; ++key)
        ASSERT_EQ(index.find(list, key), firstInList(list, key)) << "key " << key;
}

TEST(ListIndexTest, TheFirstOfEqualKeysInListOrderIsFound) {
    List list;
    for (const uint64_t key : {5u, 3u, 5u, 0u, 3u}) list.push_back(std::make_unique<Item>(Item{key}));
    Index index(&keyOf);
    EXPECT_EQ(index.find(list, 5), list[0].get());
    EXPECT_EQ(index.find(list, 3), list[1].get());
    EXPECT_EQ(index.find(list, 0), list[3].get());
    EXPECT_EQ(index.find(list, 4), nullptr);
    // The first holder leaves: the next one in the list is the answer.
    list.erase(list.begin());
    EXPECT_EQ(index.find(list, 5), list[1].get());
    // Taken from the middle, the ends unchanged.
    list.erase(list.begin() + 1);
    EXPECT_EQ(index.find(list, 5), nullptr);
    EXPECT_EQ(index.find(list, 3), list[0].get());
}

TEST(ListIndexTest, EveryLookupAnswersAsAPassOverTheListAfterRandomChanges) {
    std::mt19937 random(57);
    constexpr uint64_t kKeys = 40;
    std::uniform_int_distribution<uint64_t> anyKey(0, kKeys);
    List list;
    Index index(&keyOf);
    for (int round = 0; round < 3000; ++round) {
        const int what = static_cast<int>(random() % 6);
        if (what == 0 || list.empty()) {
            list.push_back(std::make_unique<Item>(Item{anyKey(random)}));
        } else if (what == 1) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(random() % list.size()));
        } else if (what == 2) {
            list[random() % list.size()] = std::make_unique<Item>(Item{anyKey(random)});
            index.invalidate();
        } else if (what == 3) {
            list[random() % list.size()]->key = anyKey(random);
            index.invalidate();
        } else if (what == 4) {
            // Untold, to a key nobody holds: found by the pass.
            list[random() % list.size()]->key = kKeys + 1 + static_cast<uint64_t>(round);
            ASSERT_EQ(index.find(list, kKeys + 1 + static_cast<uint64_t>(round)),
                      firstInList(list, kKeys + 1 + static_cast<uint64_t>(round)));
        } else {
            // One object moved to another place.
            const size_t from = random() % list.size();
            auto moved = std::move(list[from]);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(random() % (list.size() + 1)), std::move(moved));
        }
        expectSameAsAPass(index, list, kKeys);
    }
}

}  // namespace
