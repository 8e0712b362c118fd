/*
 * Checks that makeRandomId returns the requested length, falls back to 32 characters when asked
 * for zero, draws only from the 49-character alphabet, reaches all of it over many draws, and
 * differs between calls.
 */
#include "lobby/random_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(RandomIdTest, LengthAlphabetAndSpread) {
    const std::wstring alphabet = L"123456789BCDFGHJKLMNPQRSTVWXZbcdfghjklmnpqrstvwxz";
    EXPECT_EQ(makeRandomId(64).size(), 64u);
    EXPECT_EQ(makeRandomId(10).size(), 10u);
    EXPECT_EQ(makeRandomId(0).size(), 32u);
    std::set<wchar_t> seen;
    for (int i = 0; i < 200; ++i) {
        for (wchar_t c : makeRandomId(64)) {
            EXPECT_NE(alphabet.find(c), std::wstring::npos) << static_cast<int>(c);
            seen.insert(c);
        }
    }
    // 12800 draws reach every one of the 49 characters.
    EXPECT_EQ(seen.size(), alphabet.size());
    EXPECT_NE(makeRandomId(64), makeRandomId(64));
}
