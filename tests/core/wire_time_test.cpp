/*
 * Checks that wireTime32 truncates milliseconds toward zero and then wraps modulo 2^32, so -1
 * gives 0xFFFFFFFF and 2^32 + 7 gives 7, while NaN gives 0 and infinity gives 0xFFFFFFFF.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/numeric.h"

TEST(WireTimeTest, TruncatesThenWrapsModulo2To32) {
    struct Case {
        double ms;
        uint32_t wire;
    };
    // -0.5 truncates to 0 rather than -1, so it does not wrap.
    const std::vector<Case> cases = {
        {0.0, 0},
        {123456.9, 123456},
        {-1.0, 0xFFFFFFFFu},
        {-0.5, 0},
        {2147483647.0, 2147483647u},
        // 24.8 days and more: the count goes on through the sign bit and wraps.
        {2147483648.0, 2147483648u},
        {4294967296.0 + 7.0, 7},
        {1e12, static_cast<uint32_t>(static_cast<uint64_t>(1e12))},
        {NAN, 0},
        {std::numeric_limits<double>::infinity(), 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(static_cast<uint32_t>(wireTime32(c.ms)), c.wire);
    }
}
