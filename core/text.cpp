/*
 * Converts text between bytes, wide units and UTF-8, and formats wide log lines. toWide and
 * toNarrow map one byte to one unit and back. utf8ToWide decodes to UTF-16 units and stops at the
 * first malformed sequence, keeping what came before it. appendWideAsUtf8 encodes units back to
 * UTF-8 and replaces unpaired surrogates with U+FFFD. FormatBuffer::format writes simple patterns
 * itself; for any other pattern it widens the format so that %s reads wide strings, then runs
 * vswprintf in a buffer it grows and keeps between calls.
 */
#include "core/text.h"

#include <charconv>
#include <cstdint>
#include <cwchar>

std::wstring toWide(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (char c : text) {
        // The byte is sign-extended before it becomes a unit, so 0xE9 gives 0xFFE9 rather than
        // 0x00E9; bytes below 0x80 keep their value.
        const int16_t value = static_cast<signed char>(c);
        out.push_back(static_cast<wchar_t>(static_cast<uint16_t>(value)));
    }
    return out;
}

std::string toNarrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    // Only the low 8 bits of each unit are kept, so the 0xFFE9 that toWide made comes back as
    // 0xE9.
    for (wchar_t c : text) out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
    return out;
}

std::wstring utf8ToWide(const char* bytes, std::size_t count) {
    std::wstring out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    std::size_t i = 0;
    while (i < count) {
        const unsigned char b = p[i];
        uint32_t cp;
        std::size_t len;
        // The lead byte's marker bits give the sequence length, and its remaining bits start the
        // code point; each continuation byte then adds 6 more bits.
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            // A continuation byte or a byte from 0xF8 to 0xFF in lead position ends the decoding;
            // nothing is skipped or replaced.
            break;
        }
        // A sequence cut short by the end of the input also ends the decoding.
        if (i + len > count) break;
        bool valid = true;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The table, indexed by length, rejects overlong forms: C0 80 decodes to 0, which is below
        // 0x80, so decoding stops there.
        static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!valid || cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) break;
        // Example: U+1F600 leaves 0xF600 after the subtraction, which gives the pair 0xD83D,
        // 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += len;
    }
    return out;
}

std::wstring utf8ToWide(const std::string& bytes) { return utf8ToWide(bytes.data(), bytes.size()); }

namespace {

// Callers only pass code points up to 0x10FFFF, so four bytes are always enough.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::string wideToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    appendWideAsUtf8(out, text);
    return out;
}

void appendWideAsUtf8(std::string& out, std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const uint32_t unit = static_cast<uint32_t>(text[i]);
        // A high surrogate joins only with a low surrogate right after it: D83D DE00 becomes
        // 0x1F600, written as F0 9F 98 80.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) {
            const uint32_t low = static_cast<uint32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // A lone surrogate or a unit above 0x10FFFF is written as U+FFFD, the bytes EF BF BD.
        if ((unit >= 0xD800 && unit <= 0xDFFF) || unit > 0x10FFFF) {
            appendUtf8(out, 0xFFFD);
        } else {
            appendUtf8(out, unit);
        }
    }
}

std::wstring widenFormat(const wchar_t* format) {
    std::wstring out;
    widenFormatInto(out, format);
    return out;
}

// An l is inserted before each s conversion that has no length modifier, so %-5s becomes %-5ls; %%
// is copied unchanged, and a % at the very end stops the copy.
void widenFormatInto(std::wstring& out, const wchar_t* format) {
    out.clear();
    for (const wchar_t* p = format; *p; ++p) {
        out.push_back(*p);
        if (*p != L'%') continue;
        ++p;
        if (*p == L'%') {
            out.push_back(*p);
            continue;
        }
        // flags, width, precision
        while (*p && std::wcschr(L"-+ #0123456789.*'", *p)) out.push_back(*p++);
        bool hasLength = false;
        while (*p && std::wcschr(L"hlLqjzt", *p)) {
            hasLength = true;
            out.push_back(*p++);
        }
        if (!*p) break;
        if (*p == L's' && !hasLength) out.push_back(L'l');
        out.push_back(*p);
    }
}

namespace {
// The longest formatted line accepted, in units, on both the fast path and the vswprintf path.
constexpr std::size_t maxFormattedUnits = std::size_t{1} << 16;
}  // namespace

std::wstring formatWideUnlimited(const wchar_t* format, va_list args) {
    FormatBuffer buffer;
    return std::wstring(buffer.format(format, args));
}

namespace {

// Appends the decimal digits of value as printf's %d or %u writes them.
template <class T>
void appendDecimal(std::wstring& out, T value) {
    // 24 characters hold any 64-bit decimal value together with its sign.
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (const char* p = digits; p < end; ++p) out.push_back(static_cast<wchar_t>(*p));
}

// The formats of most log lines hold only %d, %i, %u, %s and %ls without
// flags, width or precision: those are written here, as vswprintf writes
// them, without its setup. False (out undefined) for anything else, which
// vswprintf formats.
bool formatPlain(std::wstring& out, const wchar_t* pattern, va_list args) {
    out.clear();
    for (const wchar_t* p = pattern; *p; ++p) {
        if (*p != L'%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        // %ls and %s both read a const wchar_t*, which matches what widenFormatInto makes of %s.
        if (*p == L'l' && p[1] == L's') ++p;
        switch (*p) {
        case L'%':
            out.push_back(L'%');
            break;
        case L'd':
        case L'i':
            appendDecimal(out, va_arg(args, int));
            break;
        case L'u':
            appendDecimal(out, va_arg(args, unsigned));
            break;
        case L's': {
            const wchar_t* text = va_arg(args, const wchar_t*);
            // A null string is left to the vswprintf path.
            if (!text) return false;
            out.append(text);
            break;
        }
        default:
            return false;
        }
        if (out.size() >= maxFormattedUnits) return false;
    }
    return out.size() < maxFormattedUnits;
}

}  // namespace

// The returned view points into plain_ or text_ and is valid only until the next call on this
// buffer; args is copied so that the fallback can read it again.
std::wstring_view FormatBuffer::format(const wchar_t* pattern, va_list args) {
    {
        va_list copy;
        va_copy(copy, args);
        const bool plain = formatPlain(plain_, pattern, copy);
        va_end(copy);
        if (plain) return plain_;
    }
    widenFormatInto(widened_, pattern);
    // Whatever an earlier text left in the buffer is written over, so its
    // size is only ever grown, never cleared.
    if (text_.size() < 256) text_.resize(256);
    for (;;) {
        va_list copy;
        va_copy(copy, args);
        const int n = std::vswprintf(text_.data(), text_.size(), widened_.c_str(), copy);
        va_end(copy);
        if (n >= 0 && static_cast<std::size_t>(n) < text_.size()) return {text_.data(), static_cast<std::size_t>(n)};
        // vswprintf reports a too-small buffer and a bad format alike. Past
        // the size of any real log line the format is at fault: the text is
        // the format itself, so the line still shows what was meant.
        if (text_.size() >= maxFormattedUnits) return pattern;
        text_.resize(text_.size() * 4);
    }
}

// Runs of delimiters, and delimiters at either end, make no empty pieces: "a,,b," split at ","
// gives {"a", "b"}.
std::vector<std::wstring> splitString(const std::wstring& text, const std::wstring& delimiters) {
    std::vector<std::wstring> pieces;
    std::wstring piece;
    for (wchar_t c : text) {
        if (delimiters.find(c) != std::wstring::npos) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    return pieces;
}
