// A broken invariant stops a debug build at once, with the condition and
// its place in the log; a kept one costs nothing and says nothing.
#include "core/invariant.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "core/log.h"
#include "core/text.h"
#include "tests/support/log_capture.h"

namespace {

// Prints each line to standard error, where a death test reads it.
struct StderrCore : CoreImpl {
    static void put(const wchar_t* format, va_list args) {
        std::fputs((wideToUtf8(formatWideUnlimited(format, args)) + "\n").c_str(), stderr);
    }
    void printChannel(int, const wchar_t* format, va_list args) override { put(format, args); }
    void print(const wchar_t* format, va_list args) override { put(format, args); }
    void printErrorChannel(int, const wchar_t* format, va_list args) override { put(format, args); }
    void printError(const wchar_t* format, va_list args) override { put(format, args); }
};

TEST(Invariant, AKeptInvariantSaysNothing) {
    LogCapture log;
    const auto object = std::make_unique<int>(7);
    BV_ASSERT(object);
    BV_ASSERT(*object == 7);
    EXPECT_TRUE(log.lines().empty());
}

TEST(Invariant, ABrokenInvariantStopsADebugBuildNamingTheCondition) {
#ifdef NDEBUG
    GTEST_SKIP() << "release builds do not check invariants";
#else
    std::unique_ptr<int> missing;
    EXPECT_EXIT(
        {
            StderrCore core;
            setActiveCore(&core);
            BV_ASSERT(missing);
        },
        ::testing::KilledBySignal(SIGABRT), "Invariant broken: missing \\(.*invariant_test\\.cpp:[0-9]+\\)");
#endif
}

}  // namespace
