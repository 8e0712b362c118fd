// Text conversions and formatting. Wide text is std::wstring whose every
// element is one UTF-16 code unit (0..0xFFFF); characters above U+FFFF are
// surrogate pairs, and counts are in code units as on the wire.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// 8-bit text to wide text, one unit per byte; each byte is taken as a signed
// 8-bit value, so 0x80..0xFF become U+FF80..U+FFFF.
std::wstring toWide(const std::string& text);

// Wide text to 8-bit text keeping the low byte of each code unit.
std::string toNarrow(const std::wstring& text);

// UTF-8 to wide text; decoding stops at the first invalid sequence and the
// text decoded before it is the result. Code points above U+FFFF become
// surrogate pairs.
std::wstring utf8ToWide(const char* bytes, std::size_t count);
std::wstring utf8ToWide(const std::string& bytes);

// Wide text to UTF-8; an unpaired surrogate becomes U+FFFD, so every text
// has a valid UTF-8 form.
std::string wideToUtf8(const std::wstring& text);
// The same, appended to out (whose memory a caller may keep between texts).
void appendWideAsUtf8(std::string& out, std::wstring_view text);

// Rewrites every %s conversion of a wide printf format to %ls, since the
// system's formats mean wide text by %s.
std::wstring widenFormat(const wchar_t* format);
// The same into out, whose memory a caller may keep between formats.
void widenFormatInto(std::wstring& out, const wchar_t* format);

// printf-style formatting, %s read as wide text, for texts up to 64K units;
// a format that cannot be formatted (a bad format, or text beyond that)
// gives the format itself, found in microseconds. The console's cut of a
// line to 1023 characters is the server core's (core/server_core.cpp).
std::wstring formatWideUnlimited(const wchar_t* format, va_list args);

// The same formatting into memory kept from one text to the next, so that a
// caller that formats often (a log line in the server step) allocates
// nothing once the memory has grown to its texts.
class FormatBuffer {
public:
    // The formatted text, valid until the next call (or the format itself,
    // as above).
    std::wstring_view format(const wchar_t* pattern, va_list args);

private:
    std::wstring plain_;
    std::wstring widened_;
    std::wstring text_;
};

// The pieces between delimiters, in order; any character of the delimiter
// set separates and empty pieces are dropped.
std::vector<std::wstring> splitString(const std::wstring& text, const std::wstring& delimiters);
