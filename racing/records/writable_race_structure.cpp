// The JSON file binding of every record.
//
// Reading takes the whole file, parses it first as UTF-16LE (a leading
// byte-order mark dropped), code unit for code unit into the wide document,
// and when that fails as UTF-8, a leading byte-order mark skipped (Windows
// editors write one for "UTF-8 with BOM"). A file that is not
// there is a quiet false; a file that is there but cannot be opened, read or
// parsed is a false with an error line naming the file, and the record is
// not touched in either case. The parser never reads past the file's bytes,
// even when the file ends inside a character. Every fractional number reads
// as the double nearest to its text; one beyond the double range makes the
// file unreadable. Text that looks like UTF-16LE (a byte-order mark, or a
// zero second byte) is not tried as UTF-8, and a zero character inside the
// text makes it unreadable rather than ending it early.
//
// Writing builds the whole text in memory first, encodes it as UTF-16LE
// without a byte-order mark and replaces the file atomically, so a failed
// write keeps the old file.
#include "racing/records/writable_race_structure.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "racing/records/read_notes.h"

namespace tqRacing {

namespace {

// Iterative, so a file of deeply nested brackets cannot overflow the stack.
// No full-precision flag: the library's full-precision path misreads some
// numbers (a zero with a large exponent); NumberReader converts every
// fractional number again from its text instead.
constexpr unsigned kParseFlags = rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;

bool isNumberCharacter(unsigned c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// Byte input with a known end: past the last byte every read gives 0, which
// ends the document or fails the character it was meant to finish, so a
// file that ends inside a multi-byte character cannot make the parser read
// past its buffer.
class Utf8ByteStream {
public:
    using Ch = char;
    Utf8ByteStream(const std::string& bytes, size_t start) : bytes_(bytes), start_(start), pos_(start) {}

    Ch Peek() const { return pos_ < bytes_.size() ? bytes_[pos_] : '\0'; }
    Ch Take() {
        if (pos_ >= bytes_.size()) return '\0';
        return bytes_[pos_++];
    }
    size_t Tell() const { return pos_; }

    // The number that ends just before the current position.
    std::string numberTextBefore() const {
        size_t begin = pos_;
        while (begin > start_ && isNumberCharacter(static_cast<unsigned char>(bytes_[begin - 1]))) --begin;
        return bytes_.substr(begin, pos_ - begin);
    }

    // Input only.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    const std::string& bytes_;
    size_t start_;
    size_t pos_;
};

// UTF-16LE bytes as a stream of code units, low byte first. Tell counts bytes
// so that parse errors point into the file.
class Utf16LeByteStream {
public:
    using Ch = wchar_t;
    Utf16LeByteStream(const std::string& bytes, size_t start) : bytes_(bytes), start_(start), pos_(start) {}

    Ch Peek() const { return unitAt(pos_); }
    Ch Take() {
        const Ch c = unitAt(pos_);
        if (pos_ < bytes_.size()) pos_ += 2;
        return c;
    }
    size_t Tell() const { return std::min(pos_, bytes_.size()); }

    // The number that ends just before the current position.
    std::string numberTextBefore() const {
        std::string text;
        for (size_t at = pos_; at >= start_ + 2 && isNumberCharacter(unitAt(at - 2)); at -= 2)
            text.insert(text.begin(), static_cast<char>(unitAt(at - 2)));
        return text;
    }

    // Input only.
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch*) { return 0; }

private:
    Ch unitAt(size_t at) const {
        if (at >= bytes_.size()) return 0;
        const unsigned low = static_cast<unsigned char>(bytes_[at]);
        const unsigned high = at + 1 < bytes_.size() ? static_cast<unsigned char>(bytes_[at + 1]) : 0u;
        return static_cast<Ch>(low | (high << 8));
    }

    const std::string& bytes_;
    size_t start_;
    size_t pos_;
};

// Passes the parser's events on to the document, but takes a fractional or
// very large number as the nearest double to its text, converted by the C
// library (the parser calls Double right after the number's last character).
// Integers that fit 64 bits come exact from the parser itself.
template <class Stream>
class NumberReader {
public:
    NumberReader(JsonDocument& document, const Stream& stream) : document_(document), stream_(stream) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned u) { return document_.Uint(u); }
    bool Int64(int64_t i) { return document_.Int64(i); }
    bool Uint64(uint64_t u) { return document_.Uint64(u); }
    bool Double(double) {
        const std::string text = stream_.numberTextBefore();
        errno = 0;
        const double value = std::strtod(text.c_str(), nullptr);
        if (errno == ERANGE && std::isinf(value)) {
            numberTooBig = true;
            return false;
        }
        return document_.Double(value);
    }
    bool RawNumber(const wchar_t* s, rapidjson::SizeType n, bool copy) { return document_.RawNumber(s, n, copy); }
    bool String(const wchar_t* s, rapidjson::SizeType n, bool copy) { return document_.String(s, n, copy); }
    bool StartObject() { return document_.StartObject(); }
    bool Key(const wchar_t* s, rapidjson::SizeType n, bool copy) { return document_.Key(s, n, copy); }
    bool EndObject(rapidjson::SizeType members) { return document_.EndObject(members); }
    bool StartArray() { return document_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) { return document_.EndArray(elements); }

    bool numberTooBig = false;

private:
    JsonDocument& document_;
    const Stream& stream_;
};

// Parses the stream into the document through a NumberReader; the result
// says whether and where it failed.
template <class SourceEncoding, class Stream>
struct DocumentParse {
    Stream& stream;
    rapidjson::ParseResult result;
    bool numberTooBig = false;

    bool operator()(JsonDocument& document) {
        NumberReader<Stream> reader(document, stream);
        rapidjson::GenericReader<SourceEncoding, JsonEncoding, rapidjson::CrtAllocator> parser;
        result = parser.template Parse<kParseFlags>(stream, reader);
        numberTooBig = reader.numberTooBig;
        return !result.IsError();
    }
};

struct ParseOutcome {
    rapidjson::ParseResult result;
    bool numberTooBig = false;
};

template <class SourceEncoding, class Stream>
ParseOutcome parseInto(JsonDocument& document, Stream& stream) {
    DocumentParse<SourceEncoding, Stream> parse{stream, {}, false};
    document.Populate(parse);
    return {parse.result, parse.numberTooBig};
}

bool startsWith(const std::string& bytes, const char* prefix, size_t n) {
    return bytes.size() >= n && bytes.compare(0, n, prefix, n) == 0;
}

// Where a host finds the byte in an editor: its line and column, counted
// in characters (code units of UTF-16LE text, characters of UTF-8 text).
std::wstring placeOf(const std::string& bytes, size_t offset, bool utf16) {
    offset = std::min(offset, bytes.size());
    size_t line = 1;
    size_t column = 1;
    const size_t step = utf16 ? 2 : 1;
    const size_t bom = utf16 ? (startsWith(bytes, "\xFF\xFE", 2) ? 2 : 0) : (startsWith(bytes, "\xEF\xBB\xBF", 3) ? 3 : 0);
    for (size_t at = bom; at + step <= offset; at += step) {
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        const bool lineFeed = c == '\n' && (!utf16 || bytes[at + 1] == '\0');
        if (lineFeed) {
            ++line;
            column = 1;
        } else if (utf16 || (c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return L"line " + std::to_wstring(line) + L", column " + std::to_wstring(column) + L" (byte " +
           std::to_wstring(offset) + L")";
}

std::wstring parseErrorText(const ParseOutcome& parse, const std::string& bytes, bool utf16) {
    std::wstring what = parse.numberTooBig ? L"Number too big to be stored in double"
                                           : toWide(GetParseError_En(parse.result.Code()));
    if (!what.empty() && what.back() == L'.') what.pop_back();
    return what + L" at " + placeOf(bytes, parse.result.Offset(), utf16);
}

// A zero character ends the parser's input as the end of the file would; a
// parse that stops there before the file's last byte has not read the file.
void endsAtTheEnd(ParseOutcome& parse, size_t stoppedAt, size_t size) {
    if (parse.result.IsError() || stoppedAt >= size) return;
    parse.result.Set(rapidjson::kParseErrorDocumentRootNotSingular, stoppedAt);
}

// Text with a byte-order mark or a zero high byte up front is UTF-16LE.
bool looksUtf16Le(const std::string& bytes) {
    return startsWith(bytes, "\xFF\xFE", 2) || (bytes.size() >= 2 && bytes[1] == '\0');
}

// Why a file that failed both parses cannot be read, in the user's terms.
std::wstring unparsableReason(const std::string& bytes, const ParseOutcome& asUtf16, const ParseOutcome& asUtf8) {
    if (bytes.empty()) return L"the file is empty";
    if (startsWith(bytes, "\xFE\xFF", 2)) return L"UTF-16 big-endian text is not read; save it as UTF-16LE";
    const bool utf16 = looksUtf16Le(bytes);
    return L"not valid JSON (" + parseErrorText(utf16 ? asUtf16 : asUtf8, bytes, utf16) + L")";
}

}  // namespace

bool WritableRaceStructure::FileToStruct(const std::wstring& fileName, bool log) {
    if (log) logMessage(L"FileToStruct %ls", fileName.c_str());

    // A name listed only in an archive index has no plain file to open, so
    // reading the plain file directly answers as the index test would.
    std::string bytes;
    std::string error;
    switch (readWholeFile(wideToUtf8(fileName), bytes, error)) {
        case FileReadStatus::notFound:
            return false;
        case FileReadStatus::unreadable:
            logError(L"Cannot read %s: %s", fileName.c_str(), utf8ToWide(error).c_str());
            return false;
        case FileReadStatus::ok:
            break;
    }

    JsonDocument document;
    const size_t start = startsWith(bytes, "\xFF\xFE", 2) ? 2 : 0;
    Utf16LeByteStream units(bytes, start);
    ParseOutcome asUtf16 = parseInto<JsonEncoding>(document, units);
    endsAtTheEnd(asUtf16, units.Tell(), bytes.size());
    if (!asUtf16.result.IsError()) return readDocument(document);

    // Text that is UTF-16LE is never read again as UTF-8: there its first
    // zero byte would end the text, and whatever came before it (a stray
    // "1" before the "{") would be read as the whole file.
    ParseOutcome asUtf8;
    if (!looksUtf16Le(bytes)) {
        Utf8ByteStream utf8(bytes, startsWith(bytes, "\xEF\xBB\xBF", 3) ? 3 : 0);
        asUtf8 = parseInto<rapidjson::UTF8<>>(document, utf8);
        endsAtTheEnd(asUtf8, utf8.Tell(), bytes.size());
        if (!asUtf8.result.IsError()) return readDocument(document);
    }

    logError(L"Cannot read %s: %s", fileName.c_str(), unparsableReason(bytes, asUtf16, asUtf8).c_str());
    return false;
}

bool WritableRaceStructure::readDocument(const JsonValue& root) {
    ReadNotes* notes = ReadNotes::current();
    if (notes) notes->beginDocument(root);
    readFromJson(root);
    if (notes) notes->endDocument();
    return true;
}

bool WritableRaceStructure::StructToFile(const std::wstring& fileName, bool log) const {
    if (log) logMessage(L"StructToFile %ls", fileName.c_str());

    std::string bytes;
    if (!renderFileBytes(bytes, fileName)) return false;
    std::string error;
    if (!writeFileAtomically(wideToUtf8(fileName), bytes, error)) {
        logError(L"Cannot write %s: %s", fileName.c_str(), utf8ToWide(error).c_str());
        return false;
    }
    return true;
}

bool WritableRaceStructure::renderFileBytes(std::string& bytes, const std::wstring& fileName) const {
    JsonStringBuffer text;
    JsonWriter writer(text);
    writeToJson(writer);
    if (!writer.IsComplete()) {
        logError(L"Cannot write %s: the record gave no complete JSON text", fileName.c_str());
        return false;
    }

    const wchar_t* units = text.GetString();
    const size_t count = text.GetSize() / sizeof(wchar_t);
    bytes.clear();
    bytes.reserve(count * 2);
    auto put = [&bytes](unsigned unit) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    };
    for (size_t i = 0; i < count; ++i) {
        const unsigned c = static_cast<unsigned>(units[i]);
        if (c <= 0xFFFF) {
            put(c);
        } else if (c <= 0x10FFFF) {
            // Wide text holds code units, but a whole code point that slipped
            // in still gets its true UTF-16 form rather than a cut one.
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(0xFFFD);
        }
    }
    return true;
}

}  // namespace tqRacing
