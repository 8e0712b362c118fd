/*
 * Keeps notes about a configuration read in a per-thread stack of ReadNotes. Constructing one
 * makes it current and destroying it restores the one before, so collections must end in the
 * reverse order they began. beginDocument indexes the path of each object and list in the
 * document. Lookups, wrong types, narrowed, missing and clamped values are then reported, and
 * endDocument checks the objects that were looked into for unknown and repeated keys. Reports
 * outside a beginDocument/endDocument pair are ignored.
 */
#include "racing/records/read_notes.h"

#include <cwchar>

#include "core/log.h"
#include "racing/records/json_helpers.h"

namespace tqRacing {

namespace {

// There is one current collection per thread, so reads on different threads never mix their notes;
// nullptr means nothing is collected.
thread_local ReadNotes* inScope = nullptr;

// The match is on the bare key, not its path, so a key with one of these names hides its value at
// any depth.
bool isSecretKey(const std::wstring& key) {
    return key == L"password" || key == L"spectatorPassword" || key == L"adminPassword" || key == L"cpSecret";
}

// What a member keeps, as a note may show it.
std::wstring shown(const std::wstring& key, const std::wstring& value) {
    if (!isSecretKey(key)) return value;
    // Only an empty text, in the quoted form noteText gives it, is named; any other value of a
    // secret key is replaced by a phrase.
    return value == L"\"\"" ? L"empty text" : L"its earlier value";
}

std::wstring quotedKey(const std::wstring& path) { return L"\"" + path + L"\""; }

}  // namespace

std::wstring jsonTypeName(const JsonValue& value) {
    if (value.IsNull()) return L"null";
    if (value.IsBool()) return value.IsTrue() ? L"the boolean true" : L"the boolean false";
    if (value.IsObject()) return L"an object";
    if (value.IsArray()) return L"a list";
    if (value.IsString()) return L"a string";
    // rapidjson counts only numbers written without a fraction or an exponent as integers, so 1.0
    // and 1e3 fall through to the last line, while a value above the int64 range still counts
    // through IsUint64.
    if (value.IsInt64() || value.IsUint64()) return L"an integer";
    return L"a number with a fraction or an exponent";
}

std::wstring noteText(int64_t value) { return std::to_wstring(value); }

std::wstring noteText(double value) { return formatJsonDouble(value); }

std::wstring noteText(const std::wstring& value) { return L"\"" + value + L"\""; }

ReadNotes::ReadNotes(std::wstring fileName) : fileName_(std::move(fileName)), previous_(inScope) { inScope = this; }

ReadNotes::~ReadNotes() { inScope = previous_; }

ReadNotes* ReadNotes::current() { return inScope; }

// A note added here has no key and no written value, so takeNarrowed never removes it.
void ReadNotes::add(std::wstring text) { notes_.push_back({{}, std::nullopt, std::move(text)}); }

// Only narrowed() fills written, and only for keys of the root object, so this finds top-level
// integers; erasing the note keeps log from printing it once the caller has taken the value.
std::optional<int64_t> ReadNotes::takeNarrowed(const std::wstring& key) {
    for (auto it = notes_.begin(); it != notes_.end(); ++it) {
        if (it->key != key || !it->written) continue;
        const int64_t written = *it->written;
        notes_.erase(it);
        return written;
    }
    return std::nullopt;
}

void ReadNotes::log() const {
    for (const Note& note : notes_) logError(L"%s: %s", fileName_.c_str(), note.text.c_str());
}

// Per-document state is reset but notes_ is kept, so the notes of several documents read under one
// collection are logged together.
void ReadNotes::beginDocument(const JsonValue& root) {
    root_ = &root;
    parsed_ = true;
    rootIsObject_ = root.IsObject();
    paths_.clear();
    lookups_.clear();
    lookedInto_.clear();
    skipped_.clear();
    index(root, L"");
    if (!rootIsObject_)
        add(L"the file holds " + jsonTypeName(root) + L", not an object of keys; every key counts as missing");
}

void ReadNotes::endDocument() {
    if (root_) findUnknownKeys();
    // Clearing root_ turns every later report into a no-op until the next beginDocument.
    root_ = nullptr;
}

// Iterative, and only as deep as a record reads (a list of entries with
// lists of drivers), so that a file of deeply nested brackets costs neither
// stack nor memory here.
void ReadNotes::index(const JsonValue& root, const std::wstring& rootPath) {
    // Containers down to depth 8 still get a path, but their children are not queued; keys inside
    // deeper containers fall back to their bare name in pathOf.
    constexpr size_t kDeepestRead = 8;
    struct Pending {
        const JsonValue* value;
        std::wstring path;
        size_t depth;
    };
    std::vector<Pending> pending{{&root, rootPath, 0}};
    while (!pending.empty()) {
        Pending at = std::move(pending.back());
        pending.pop_back();
        const JsonValue& value = *at.value;
        if (!value.IsObject() && !value.IsArray()) continue;
        paths_[&value] = at.path;
        if (at.depth >= kDeepestRead) continue;
        if (value.IsObject()) {
            for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
                const std::wstring name(it->name.GetString(), it->name.GetStringLength());
                pending.push_back({&it->value, at.path.empty() ? name : at.path + L"." + name, at.depth + 1});
            }
        } else {
            rapidjson::SizeType i = 0;
            for (const JsonValue& element : value.GetArray())
                pending.push_back({&element, at.path + L"[" + std::to_wstring(i++) + L"]", at.depth + 1});
        }
    }
}

// Only objects that a reader looked into are judged, in the order the
// readers came to them: the contents of an unknown key, or of a list read
// as missing, are not the reader's.
void ReadNotes::findUnknownKeys() {
    for (const JsonValue* object : lookedInto_) {
        const std::set<std::wstring>& looked = lookups_[object];
        std::set<std::wstring> seen;
        for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
            const std::wstring name(it->name.GetString(), it->name.GetStringLength());
            const std::wstring path = pathOf(*object, name);
            // Every repeat of a name is reported, even in a skipped object and whether or not any
            // reader asked for it.
            if (!seen.insert(name).second) {
                add(quotedKey(path) + L" is given twice; the first one counts, this one is ignored");
            } else if (looked.count(name) == 0 && skipped_.count(object) == 0) {
                add(L"unknown key " + quotedKey(path) + L" is ignored (key names are case-sensitive)");
            }
        }
    }
}

void ReadNotes::lookedUp(const JsonValue& object, const std::wstring& key) {
    if (!root_) return;
    std::set<std::wstring>& keys = lookups_[&object];
    // An object is registered on its first lookup, so lookedInto_ lists each object once, in the
    // order readers first reached it.
    if (keys.empty()) lookedInto_.push_back(&object);
    keys.insert(key);
}

void ReadNotes::skipRest(const JsonValue& object) {
    if (root_) skipped_.insert(&object);
}

std::wstring ReadNotes::pathOf(const JsonValue& object, const std::wstring& key) const {
    const auto it = paths_.find(&object);
    // Unindexed objects and the root itself give the bare key, with no leading dot.
    if (it == paths_.end() || it->second.empty()) return key;
    return it->second + L"." + key;
}

void ReadNotes::wrongType(const JsonValue& object, const std::wstring& key, const JsonValue& found,
                          const wchar_t* expected, const std::wstring& kept) {
    if (!root_) return;
    add(quotedKey(pathOf(object, key)) + L" is " + jsonTypeName(found) + L" where " + expected +
        L" belongs; it counts as missing and " + shown(key, kept) + L" is used instead");
}

void ReadNotes::narrowed(const JsonValue& object, const std::wstring& key, const JsonValue& found, int64_t used,
                         int64_t min, int64_t max) {
    if (!root_) return;
    const std::wstring written = found.IsInt64() ? std::to_wstring(found.GetInt64()) : std::to_wstring(found.GetUint64());
    const std::wstring path = pathOf(object, key);
    Note note{&object == root_ ? key : std::wstring(), std::nullopt,
              quotedKey(path) + L" " + written + L" is outside " + std::to_wstring(min) + L" to " +
                  std::to_wstring(max) + L"; " + std::to_wstring(used) + L" is used instead"};
    if (found.IsInt64()) note.written = found.GetInt64();
    else note.written = INT64_MAX;
    notes_.push_back(std::move(note));
}

void ReadNotes::missing(const JsonValue& object, const std::wstring& key, const std::wstring& used) {
    if (!root_) return;
    add(quotedKey(pathOf(object, key)) + L" is missing; " + shown(key, used) + L" is used instead");
}

void ReadNotes::clamped(const JsonValue& object, const std::wstring& key, const std::wstring& written,
                        const std::wstring& used, const std::wstring& range) {
    if (!root_) return;
    add(quotedKey(pathOf(object, key)) + L" " + written + L" is outside " + range + L"; " + used +
        L" is used instead");
}

}  // namespace tqRacing
