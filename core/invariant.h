// BV_ASSERT(condition): an invariant that the code after it relies on, such
// as an object that the start-up makes and only the teardown frees, stated
// where a test of it would otherwise stand. Debug builds check it: a broken
// invariant logs the condition and where it was stated, then ends the
// process through the fatal stop (the log flushed first), so that the test
// that broke it fails at once and says why. Release builds (NDEBUG) do not
// evaluate the condition; the code must not depend on it being evaluated.
#pragma once

[[noreturn]] void invariantBroken(const wchar_t* condition, const char* file, int line);

#ifdef NDEBUG
#define BV_ASSERT(condition) static_cast<void>(0)
#else
#define BV_ASSERT(condition) \
    ((condition) ? static_cast<void>(0) : ::invariantBroken(L"" #condition, __FILE__, __LINE__))
#endif
