// Text from outside (names, chat, backend texts, file contents) on its way
// into a log line or the console. A line break in such a text would let its
// sender write a line of its own ("==ERR: ..." or a forged server line), and
// an escape sequence would drive the host's terminal; so every unit that can
// do either is replaced before the text is formatted into a line. Only the
// log sees the replaced form: what is relayed to peers or stored in files
// stays exactly as received.
#pragma once

#include <string>
#include <string_view>

// What a replaced unit becomes.
inline constexpr wchar_t kLogReplacementUnit = 0xFFFD;

// True for a unit that may not reach a log line as it is: the C0 controls
// (line feed, carriage return, tab, ESC, NUL, ...), DEL, the C1 controls
// (U+0085 next line among them), the line and paragraph separators
// U+2028 and U+2029, and the bidirectional embeddings, overrides and
// isolates (U+202A..U+202E, U+2066..U+2069), which reorder the rest of a
// line on screen.
constexpr bool isLogUnsafeUnit(wchar_t unit) {
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F) || unit == 0x2028 || unit == 0x2029 ||
           (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

// The text with every unsafe unit replaced by kLogReplacementUnit; the
// length stays the same.
std::wstring logSafeText(std::wstring_view text);

// Whether logSafeText would change the text.
bool needsLogCleaning(std::wstring_view text);
