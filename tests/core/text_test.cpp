#include "core/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cwchar>

#include "core/log.h"
#include "tests/support/log_capture.h"

namespace {

std::wstring formatUnlimited(const wchar_t* f, ...) {
    va_list args;
    va_start(args, f);
    std::wstring out = formatWideUnlimited(f, args);
    va_end(args);
    return out;
}

TEST(Text, WideAndNarrowKeepBytesAndLowBytes) {
    EXPECT_EQ(toWide("\xE9"), std::wstring(1, wchar_t(0xFFE9)));
    EXPECT_EQ(toWide("a\x7F\x80"), (std::wstring{L'a', wchar_t(0x7F), wchar_t(0xFF80)}));
    EXPECT_EQ(toNarrow(std::wstring(1, wchar_t(0x141))), "\x41");
    EXPECT_EQ(toNarrow(toWide("\xE9\x01z")), "\xE9\x01z");
}

TEST(Text, Utf8RoundTripsAndStopsAtInvalidBytes) {
    struct Case {
        std::string bytes;
        std::wstring wide;
    } cases[] = {
        {"abc", L"abc"},
        {"\xC3\xA9", std::wstring(1, wchar_t(0xE9))},
        {"\xE2\x82\xAC", std::wstring(1, wchar_t(0x20AC))},
        {"\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"ok\xFFmore", L"ok"},             // invalid lead byte
        {"ok\xC3", L"ok"},                 // cut sequence
        {"ok\xC0\xAFx", L"ok"},            // overlong
        {"ok\xED\xA0\x80x", L"ok"},        // encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToWide(c.bytes), c.wide) << c.bytes;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(wideToUtf8(cases[i].wide), cases[i].bytes);
    EXPECT_EQ(wideToUtf8(std::wstring{L'a', wchar_t(0xD800), L'b'}), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(wideToUtf8(std::wstring(1, wchar_t(0xDC00))), "\xEF\xBF\xBD");
}

// The cut to 1023 characters is the console's: ServerCore.LongMessagesAreCutOnTheConsoleOnly.
TEST(Text, FormatReadsPercentSAsWideText) {
    EXPECT_EQ(formatUnlimited(L"%s=%d %ls", L"name", 7, L"x"), L"name=7 x");
    EXPECT_EQ(formatUnlimited(L"%-6s|%5.1f|%%s", L"ab", 2.25), L"ab    |  2.2|%s");
}

TEST(Text, UnlimitedFormatKeepsLongTextAndGivesABadFormatItself) {
    const std::wstring big(60000, L'y');
    EXPECT_EQ(formatUnlimited(L"%s!", big.c_str()), big + L"!");
    // A dangling percent sign and a character the C locale cannot print
    // fail at every buffer size.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(formatUnlimited(L"done 100%"), L"done 100%");
    EXPECT_EQ(formatUnlimited(L"char %c", 200), L"char %c");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

// What vswprintf itself writes for a format, %s read as wide text.
std::wstring printfReference(const wchar_t* f, ...) {
    va_list args;
    va_start(args, f);
    const std::wstring wide = widenFormat(f);
    std::wstring out(1 << 17, L'\0');
    const int n = std::vswprintf(out.data(), out.size(), wide.c_str(), args);
    va_end(args);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// The plain formats of log lines are written without vswprintf: every
// conversion they hold must come out as vswprintf writes it, and the rest
// must still go to vswprintf.
TEST(Text, PlainFormatsComeOutAsPrintfWritesThem) {
    const std::wstring odd{L'a', wchar_t(0xD83D), wchar_t(0xDE00), wchar_t(0xD800), L'\n', wchar_t(0xFFFF), L'%'};
    const struct {
        std::wstring got, want;
    } cases[] = {
        {formatUnlimited(L"New Split: %d for carId %d with lapstates: %s (raw %d)", 98765, 1001, L"HasCut, IsOutLap", 5),
         printfReference(L"New Split: %d for carId %d with lapstates: %s (raw %d)", 98765, 1001, L"HasCut, IsOutLap", 5)},
        {formatUnlimited(L"%d|%i|%u|%d", INT32_MIN, INT32_MAX, UINT32_MAX, 0),
         printfReference(L"%d|%i|%u|%d", INT32_MIN, INT32_MAX, UINT32_MAX, 0)},
        {formatUnlimited(L"Lap%ls and %s%%%s", L" 1:23.456", odd.c_str(), L""),
         printfReference(L"Lap%ls and %s%%%s", L" 1:23.456", odd.c_str(), L"")},
        {formatUnlimited(L"%5d|%-3s|%x|%.2f|%c", 7, L"ab", 255, 1.005, L'q'),
         printfReference(L"%5d|%-3s|%x|%.2f|%c", 7, L"ab", 255, 1.005, L'q')},
        {formatUnlimited(L"null %s", static_cast<const wchar_t*>(nullptr)),
         printfReference(L"null %s", static_cast<const wchar_t*>(nullptr))},
        {formatUnlimited(L""), L""},
        {formatUnlimited(L"no conversions at all"), L"no conversions at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // The longest text that formats, and one unit more, which gives the
    // format itself as before.
    const std::wstring longest(65535 - 2, L'z');
    EXPECT_TRUE(formatUnlimited(L"<%s>", longest.c_str()) == L"<" + longest + L">");
    const std::wstring tooLong(65536 - 2, L'z');
    EXPECT_TRUE(formatUnlimited(L"<%s>", tooLong.c_str()) == L"<%s>");
}

// A buffer that formatted a long text and then a short one gives the short
// one alone, by either way of formatting.
TEST(Text, FormatBufferGivesEachTextAloneWhateverCameBefore) {
    FormatBuffer buffer;
    auto format = [&](const wchar_t* f, ...) {
        va_list args;
        va_start(args, f);
        const std::wstring out(buffer.format(f, args));
        va_end(args);
        return out;
    };
    const std::wstring big(5000, L'y');
    EXPECT_EQ(format(L"%s", big.c_str()), big);
    EXPECT_EQ(format(L"x%d", 1), L"x1");
    EXPECT_EQ(format(L"%s|%4.1f", big.c_str(), 2.5), big + L"| 2.5");
    EXPECT_EQ(format(L"%3d", 1), L"  1");
    EXPECT_EQ(format(L"done 100%"), L"done 100%");
    EXPECT_EQ(format(L"%s-%d", L"a", -4), L"a--4");
}

TEST(Text, SplitDropsEmptyPieces) {
    EXPECT_EQ(splitString(L"kick  12", L" "), (std::vector<std::wstring>{L"kick", L"12"}));
    EXPECT_EQ(splitString(L",a;b,,", L",;"), (std::vector<std::wstring>{L"a", L"b"}));
    EXPECT_TRUE(splitString(L"", L" ").empty());
}

// %s reads wchar_t text: any other pointer would be read past its end, so
// the wrappers take numbers and wide-text pointers only.
static_assert(logdetail::isLogArgument<int>() && logdetail::isLogArgument<double>());
static_assert(logdetail::isLogArgument<const wchar_t*>() && logdetail::isLogArgument<wchar_t*>());
static_assert(!logdetail::isLogArgument<const char*>());
static_assert(!logdetail::isLogArgument<const char16_t*>());
static_assert(!logdetail::isLogArgument<const std::wstring*>());
static_assert(!logdetail::isLogArgument<std::wstring>());

TEST(Log, ArgumentsThatHoldPercentSignsArriveUnchanged) {
    LogCapture capture;
    logMessageChannel(11, L"Player %s joined", L"100% fast");
    logError(L"plain");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, L"Player 100% fast joined");
    EXPECT_EQ(lines[0].channel, 11);
    EXPECT_TRUE(lines[1].error);
}

}  // namespace
