// The numbers that players type into chat commands, read like a wide input
// stream reads an int.
#include <gtest/gtest.h>

#include <string>

#include "server/messages/command_words.h"

namespace {

// Each row is one text with the flag and value parseInt must give, covering blanks, signs,
// trailing text, leading zeros, other bases and the int32 bounds. For example "3.9" reads 3
// because the read stops at the dot, and "0x10" reads 0 because the 'x' ends the number. Texts
// past the int32 range are refused instead of wrapped.
TEST(ParseInt, ReadsTheLeadingNumberAndRefusesWhatHasNone) {
    const struct {
        const wchar_t* text;
        bool read;
        int32_t value;
    } cases[] = {
        {L" 12", true, 12},
        {L"\t 7", true, 7},
        {L"-3", true, -3},
        {L"+4", true, 4},
        {L"12kg", true, 12},
        {L"007", true, 7},
        {L"3.9", true, 3},
        {L"0x10", true, 0},
        {L"2147483647", true, 2147483647},
        {L"-2147483648", true, -2147483647 - 1},
        {L"x", false, 0},
        {L"", false, 0},
        {L" ", false, 0},
        {L"-", false, 0},
        {L"+-1", false, 0},
        {L"- 1", false, 0},
        {L"kg12", false, 0},
        {L"2147483648", false, 0},
        {L"-2147483649", false, 0},
        {L"99999999999", false, 0},
        {L"99999999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE takes a narrow string, so each wide character is narrowed through the
        // iterator-range constructor; every text in the table is ASCII.
        SCOPED_TRACE(std::string(c.text, c.text + std::wstring(c.text).size()));
        // -777 is a sentinel that no row expects, so a refused text that still wrote into value
        // would show up here.
        int32_t value = -777;
        EXPECT_EQ(parseInt(c.text, value), c.read);
        EXPECT_EQ(value, c.read ? c.value : -777) << "a refused text leaves the value as it was";
    }
}

// The index counts from 0. An index at or past the number of words, such as 4 or 9 on these four,
// gives an empty string.
TEST(JoinWords, JoinsTheWordsFromTheIndexWithSingleBlanks) {
    const std::vector<std::wstring> words{L"dt", L"7", L"rammed", L"me"};
    EXPECT_EQ(joinWords(words, 2), L"rammed me");
    EXPECT_EQ(joinWords(words, 3), L"me");
    EXPECT_EQ(joinWords(words, 4), L"");
    EXPECT_EQ(joinWords(words, 9), L"");
}

}  // namespace
