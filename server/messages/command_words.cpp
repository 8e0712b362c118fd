/*
 * Turns a word a player typed into a 32-bit int with range checks, and rejoins command words from
 * an index onward.
 */
#include "server/messages/command_words.h"

#include <cwctype>
#include <limits>

bool parseInt(const std::wstring& text, int32_t& value) {
    size_t at = 0;
    while (at < text.size() && std::iswspace(static_cast<wint_t>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) negative = text[at++] == L'-';

    // Accumulated as a magnitude in 64 bits; anything past 2^31 no longer fits.
    constexpr int64_t kLimit = static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1;
    int64_t magnitude = 0;
    size_t digits = 0;
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at, ++digits) {
        magnitude = magnitude * 10 + (text[at] - L'0');
        // Stopping once past 2^31 keeps the 64-bit product from overflowing on long runs of
        // digits.
        if (magnitude > kLimit) return false;
    }
    if (digits == 0) return false;
    // Only a negative number may reach 2^31: "-2147483648" is accepted, "2147483648" is refused.
    if (!negative && magnitude == kLimit) return false;
    value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return true;
}

std::wstring joinWords(const std::vector<std::wstring>& words, size_t first) {
    std::wstring joined;
    for (size_t i = first; i < words.size(); ++i) {
        // A blank goes only between words, so a first index at or past the end yields an empty
        // string.
        if (i > first) joined += L' ';
        joined += words[i];
    }
    return joined;
}
