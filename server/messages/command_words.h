// The words of a chat command as the command handlers read them: numbers
// typed by a player, and the rest of a line put back together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads an int the way a wide input stream does: leading white space and a
// sign are allowed, reading stops at the first character that cannot
// continue the number ("12kg" is 12). False when no digit could be read or
// the number does not fit in 32 bits; value is then unchanged.
bool parseInt(const std::wstring& text, int32_t& value);

// The words from index first on, joined by single blanks; empty when there
// are none.
std::wstring joinWords(const std::vector<std::wstring>& words, size_t first);
