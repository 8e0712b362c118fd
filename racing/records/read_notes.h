// What a configuration file said that the server did not take as written.
//
// A ReadNotes collects on its thread while it lives; whoever reads a host's
// file (the start-up, the weekend reset, the admission of a custom car)
// makes one for that file around the read and the checks that follow it,
// and logs it at the end. FileToStruct hands it the parsed document; the
// JSON helpers tell it each key they look up, each value of the wrong JSON
// type (with what the member keeps instead) and each integer the member
// cannot hold as written; once the record is read it finds the keys that
// no reader asked for. The values the readers take do not change: a note
// only says what happened. Where no ReadNotes lives nothing is collected,
// so tests and tools read records as before.
//
// No note ever shows the value of a key the server did not take, and the
// value of a secret key is never shown at all.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "racing/records/writable_race_structure.h"

namespace tqRacing {

class ReadNotes {
public:
    explicit ReadNotes(std::wstring fileName);
    ~ReadNotes();
    ReadNotes(const ReadNotes&) = delete;
    ReadNotes& operator=(const ReadNotes&) = delete;

    // The collection in scope on this thread, or nullptr.
    static ReadNotes* current();

    const std::wstring& fileName() const { return fileName_; }
    // Whether a document was parsed, and whether its root is an object.
    bool parsed() const { return parsed_; }
    bool rootIsObject() const { return rootIsObject_; }
    bool empty() const { return notes_.empty(); }

    // A line of the caller's own about this file (a check after the read).
    void add(std::wstring text);
    // The written value of a top-level integer key that its member could
    // not hold, removing that key's note; nothing when it fitted.
    std::optional<int64_t> takeNarrowed(const std::wstring& key);
    // Logs every note, one error line each, naming the file.
    void log() const;

    // For the record layer.
    void beginDocument(const JsonValue& root);
    void endDocument();
    void lookedUp(const JsonValue& object, const std::wstring& key);
    // The object's keys beyond those already looked up were not read
    // because of another key's note; they are not called unknown.
    void skipRest(const JsonValue& object);
    void wrongType(const JsonValue& object, const std::wstring& key, const JsonValue& found, const wchar_t* expected,
                   const std::wstring& kept);
    void narrowed(const JsonValue& object, const std::wstring& key, const JsonValue& found, int64_t used, int64_t min,
                  int64_t max);
    void missing(const JsonValue& object, const std::wstring& key, const std::wstring& used);
    void clamped(const JsonValue& object, const std::wstring& key, const std::wstring& written,
                 const std::wstring& used, const std::wstring& range);
    // The key's name in the file: "sessions[1].hourOfDay".
    std::wstring pathOf(const JsonValue& object, const std::wstring& key) const;

private:
    struct Note {
        std::wstring key;  // top-level key of a narrowed integer, else empty
        std::optional<int64_t> written;
        std::wstring text;
    };
    void index(const JsonValue& root, const std::wstring& rootPath);
    void findUnknownKeys();

    std::wstring fileName_;
    ReadNotes* previous_;
    const JsonValue* root_ = nullptr;
    bool parsed_ = false;
    bool rootIsObject_ = false;
    std::map<const JsonValue*, std::wstring> paths_;
    std::map<const JsonValue*, std::set<std::wstring>> lookups_;
    std::vector<const JsonValue*> lookedInto_;
    std::set<const JsonValue*> skipped_;
    std::vector<Note> notes_;
};

// The JSON type of a value as a host reads it: "a string", "an integer", ...
std::wstring jsonTypeName(const JsonValue& value);
// A member's value as a note shows it: numbers plain, text in quotes.
std::wstring noteText(int64_t value);
std::wstring noteText(double value);
std::wstring noteText(const std::wstring& value);

}  // namespace tqRacing
