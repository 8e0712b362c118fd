// The JSON file binding of every record.
//
// Reading takes the whole file, parses it first as UTF-16LE (a leading
// byte-order mark dropped), code unit for code unit into the wide document,
// and when that fails as UTF-8 without a byte-order mark. A file that is not
// there is a quiet false; a file that is there but cannot be opened, read or
// parsed is a false with an error line naming the file, and the record is
// not touched in either case.
//
// Writing builds the whole text in memory first, encodes it as UTF-16LE
// without a byte-order mark and replaces the file atomically, so a failed
// write keeps the old file.
#include "racing/records/writable_race_structure.h"

#include <rapidjson/error/en.h>
#include <rapidjson/stream.h>

#include "core/log.h"
#include "core/text.h"
#include "racing/records/record_files.h"

namespace tqRacing {

namespace {

// Full precision, so a number reads back as the double it was written from;
// iterative, so a file of deeply nested brackets cannot overflow the stack.
constexpr unsigned kParseFlags =
    rapidjson::kParseDefaultFlags | rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag;

// UTF-16LE bytes as a stream of code units, low byte first. Tell counts bytes
// so that parse errors point into the file.
class Utf16LeByteStream {
public:
    using Ch = wchar_t;
    Utf16LeByteStream(const std::string& bytes, size_t start) : bytes_(bytes), pos_(start) {}

    Ch Peek() const { return unitAt(pos_); }
    Ch Take() {
        const Ch c = unitAt(pos_);
        if (pos_ < bytes_.size()) pos_ += 2;
        return c;
    }
    size_t Tell() const { return std::min(pos_, bytes_.size()); }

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
    size_t pos_;
};

bool startsWith(const std::string& bytes, const char* prefix, size_t n) {
    return bytes.size() >= n && bytes.compare(0, n, prefix, n) == 0;
}

std::wstring parseErrorText(const JsonDocument& document) {
    std::wstring what = toWide(GetParseError_En(document.GetParseError()));
    if (!what.empty() && what.back() == L'.') what.pop_back();
    return what + L" at byte " + std::to_wstring(document.GetErrorOffset());
}

// Why a file that failed both parses cannot be read, in the user's terms.
std::wstring unparsableReason(const std::string& bytes, const JsonDocument& asUtf16, const JsonDocument& asUtf8) {
    if (bytes.empty()) return L"the file is empty";
    if (startsWith(bytes, "\xEF\xBB\xBF", 3))
        return L"UTF-8 text with a byte-order mark is not read; save it as UTF-16LE or as UTF-8 without one";
    if (startsWith(bytes, "\xFE\xFF", 2)) return L"UTF-16 big-endian text is not read; save it as UTF-16LE";
    // Text with a zero high byte up front is UTF-16LE; report that parse.
    const bool looksUtf16 = startsWith(bytes, "\xFF\xFE", 2) || (bytes.size() >= 2 && bytes[1] == '\0');
    return L"not valid JSON (" + parseErrorText(looksUtf16 ? asUtf16 : asUtf8) + L")";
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

    JsonDocument asUtf16;
    const size_t start = startsWith(bytes, "\xFF\xFE", 2) ? 2 : 0;
    Utf16LeByteStream units(bytes, start);
    asUtf16.ParseStream<kParseFlags, JsonEncoding>(units);
    if (!asUtf16.HasParseError()) {
        readFromJson(asUtf16);
        return true;
    }

    JsonDocument asUtf8;
    rapidjson::StringStream utf8(bytes.c_str());
    asUtf8.ParseStream<kParseFlags, rapidjson::UTF8<>>(utf8);
    if (!asUtf8.HasParseError()) {
        readFromJson(asUtf8);
        return true;
    }

    logError(L"Cannot read %s: %s", fileName.c_str(), unparsableReason(bytes, asUtf16, asUtf8).c_str());
    return false;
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
