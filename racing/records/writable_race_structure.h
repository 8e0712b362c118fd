// The base of every record: a value with a folder-like path name, read from
// and written to JSON files through FileToStruct/StructToFile, and sent in
// packets through writeToPacket/readFromPacket.
//
// JSON lives in memory as RapidJSON's UTF-16 form on wchar_t: each wchar_t
// holds one UTF-16 code unit, so UTF-16LE files pass unit for unit.
#pragma once

#include <string>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

class UDPPacket;

namespace tqRacing {

// RapidJSON's UTF-16 on wchar_t, except that a code point which is itself a
// surrogate (an escaped lone "\uDFAA", or one that UTF-8 text spells out) is
// kept as the code unit it names instead of tripping the library's
// assertion, and a code point beyond U+10FFFF becomes U+FFFD. Wide text
// holds code units anyway, so such text reads alike in every build and
// writes back unit for unit.
struct JsonEncoding : rapidjson::UTF16<wchar_t> {
    template <typename OutputStream>
    static void Encode(OutputStream& os, unsigned codepoint) {
        encodeWith(codepoint, [&os](unsigned unit) { os.Put(static_cast<typename OutputStream::Ch>(unit)); });
    }
    template <typename OutputStream>
    static void EncodeUnsafe(OutputStream& os, unsigned codepoint) {
        encodeWith(codepoint,
                   [&os](unsigned unit) { rapidjson::PutUnsafe(os, static_cast<typename OutputStream::Ch>(unit)); });
    }

private:
    template <typename Put>
    static void encodeWith(unsigned codepoint, Put put) {
        if (codepoint <= 0xFFFF) {
            put(codepoint);
        } else if (codepoint <= 0x10FFFF) {
            const unsigned v = codepoint - 0x10000;
            put(0xD800 | (v >> 10));
            put(0xDC00 | (v & 0x3FF));
        } else {
            put(0xFFFD);
        }
    }
};
using JsonValue = rapidjson::GenericValue<JsonEncoding>;
using JsonDocument = rapidjson::GenericDocument<JsonEncoding>;
using JsonStringBuffer = rapidjson::GenericStringBuffer<JsonEncoding>;
using JsonWriter = rapidjson::PrettyWriter<JsonStringBuffer, JsonEncoding, JsonEncoding>;

class WritableRaceStructure {
public:
    WritableRaceStructure() = default;
    explicit WritableRaceStructure(std::wstring pathName) : path(std::move(pathName)) {}
    WritableRaceStructure(const WritableRaceStructure&) = default;
    WritableRaceStructure& operator=(const WritableRaceStructure&) = default;
    virtual ~WritableRaceStructure() = default;

    // Clamps the record to its allowed ranges.
    virtual void sanitize() {}
    // Reads the record's members from a JSON value (normally an object).
    virtual void readFromJson(const JsonValue& value) { (void)value; }
    // Writes the record as one JSON object.
    virtual void writeToJson(JsonWriter& writer) const { (void)writer; }
    // Appends the record's binary form.
    virtual void writeToPacket(UDPPacket& packet) const = 0;
    // Reads the record's binary form at the packet's cursor.
    virtual void readFromPacket(UDPPacket& packet) = 0;

    // Reads the JSON file into this record; true when it was found and parsed.
    bool FileToStruct(const std::wstring& fileName, bool log);
    // Writes this record into the file, replacing it atomically; true when
    // written. On failure the old file stays as it was.
    bool StructToFile(const std::wstring& fileName, bool log) const;
    // The bytes StructToFile writes (UTF-16LE JSON); false, with an error
    // line naming the file, when the record gives no complete JSON text.
    bool renderFileBytes(std::string& bytes, const std::wstring& fileName) const;

    std::wstring path;

private:
    // readFromJson with the ReadNotes in scope watching; true.
    bool readDocument(const JsonValue& root);
};

}  // namespace tqRacing
