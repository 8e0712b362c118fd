// Wrong passwords and the waits they cause: free tries, a wait that doubles
// to its cap, tries during the wait that neither count nor lengthen it, one
// log line a second, a budget of wrong tries in all, and an address table
// that stays bounded.
#include <gtest/gtest.h>

#include "server/clients/password_throttle.h"

namespace {

TEST(PasswordTries, FreeTriesThenAWaitThatDoublesUpToItsCap) {
    PasswordTries tries;
    double now = 1000.0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(tries.mayTry(now));
        tries.onFailure(now, 3);
    }
    EXPECT_TRUE(tries.mayTry(now)) << "three free tries";
    double expectedWait = PasswordTries::kFirstWaitMs;
    for (int i = 0; i < 10; ++i) {
        tries.onFailure(now, 3);
        EXPECT_FALSE(tries.mayTry(now + expectedWait - 1));
        EXPECT_EQ(tries.waitLeftMs(now), static_cast<int32_t>(expectedWait));
        now += expectedWait;
        EXPECT_TRUE(tries.mayTry(now));
        expectedWait = std::min(expectedWait * 2, PasswordTries::kMaxWaitMs);
    }
    EXPECT_EQ(expectedWait, PasswordTries::kMaxWaitMs);
}

TEST(PasswordTries, AThrottledTryIsLoggedOnceASecond) {
    PasswordTries tries;
    int logged = 0;
    for (int i = 0; i < 3000; ++i)
        if (tries.logThrottledTry(1000.0 + i)) ++logged;
    EXPECT_EQ(logged, 3);
}

TEST(PasswordThrottle, AddressesAreApartAndUnknownOnesMayTry) {
    PasswordThrottle throttle;
    for (int i = 0; i <= PasswordThrottle::kFreeTriesPerAddress; ++i) throttle.onFailure(0x0100007F, 1000.0);
    EXPECT_FALSE(throttle.mayTry(0x0100007F, 1000.0));
    EXPECT_TRUE(throttle.mayTry(0x0200007F, 1000.0));
    EXPECT_TRUE(throttle.mayTry(0x0100007F, 1000.0 + PasswordTries::kFirstWaitMs));
}

// A crowd of addresses, each with one wrong try: past the budget in all
// no try from anyone is checked, a second later a few are again; far fewer
// than a hundred a second get checked however many addresses guess.
TEST(PasswordThrottle, WrongTriesFromACrowdOfAddressesAreCheckedSlowly) {
    PasswordThrottle throttle;
    double now = 1000.0;
    int checked = 0;
    for (uint32_t a = 1; a <= 5000; ++a) {
        now += 0.2;  // 5,000 tries a second
        if (!throttle.mayTry(a, now)) continue;
        ++checked;
        throttle.onFailure(a, now);
    }
    const double seconds = (now - 1000.0) / 1000.0;
    EXPECT_LE(checked,
              PasswordThrottle::kWrongTriesBurstInAll + PasswordThrottle::kWrongTriesPerSecondInAll * seconds + 1);
    EXPECT_GE(checked, PasswordThrottle::kWrongTriesBurstInAll);
    EXPECT_FALSE(throttle.mayTry(0x0A0A0A0A, now)) << "an address it has not seen waits as well";
    EXPECT_TRUE(throttle.throttledInAll(0x0A0A0A0A, now));
    EXPECT_TRUE(throttle.mayTry(0x0A0A0A0A, now + 1000.0)) << "once the tries stop";
}

// A table full of recent failures keeps them all and does not check a try
// from an address it does not hold; once they are old enough it makes room.
TEST(PasswordThrottle, AFullTableRefusesNewAddressesInsteadOfForgettingOldOnes) {
    PasswordThrottle throttle;
    double now = 1000.0;
    for (uint32_t a = 1; a <= PasswordThrottle::kMaxAddresses; ++a) throttle.onFailure(a, now += 1.0);
    ASSERT_EQ(throttle.size(), PasswordThrottle::kMaxAddresses);
    now += 10000.0;  // the budget in all is full again
    EXPECT_FALSE(throttle.mayTry(PasswordThrottle::kMaxAddresses + 1, now));
    throttle.onFailure(PasswordThrottle::kMaxAddresses + 1, now);
    EXPECT_EQ(throttle.size(), PasswordThrottle::kMaxAddresses);
    EXPECT_NE(throttle.find(1), nullptr) << "the oldest address is kept";
    EXPECT_TRUE(throttle.mayTry(1, now)) << "and keeps its own free tries";
    now += PasswordThrottle::kForgetAfterMs;
    EXPECT_TRUE(throttle.mayTry(PasswordThrottle::kMaxAddresses + 1, now));
}

}  // namespace
