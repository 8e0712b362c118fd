// Wrong passwords and the waits they cause: free tries, a wait that doubles
// to its cap, tries during the wait that neither count nor lengthen it, one
// log line a second, and an address table that stays bounded.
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

TEST(PasswordThrottle, ACrowdOfAddressesStaysBoundedAndKeepsTheRecentOnes) {
    PasswordThrottle throttle;
    double now = 1000.0;
    for (uint32_t a = 1; a <= PasswordThrottle::kMaxAddresses * 3; ++a) throttle.onFailure(a, now += 1.0);
    EXPECT_LE(throttle.size(), PasswordThrottle::kMaxAddresses);
    EXPECT_NE(throttle.find(PasswordThrottle::kMaxAddresses * 3), nullptr) << "the newest address is kept";
}

}  // namespace
