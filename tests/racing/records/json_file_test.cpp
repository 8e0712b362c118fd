// The record base's file binding and the JSON helpers, driven through a small
// probe record on real files in a temporary folder.
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/text.h"
#include "racing/records/json_helpers.h"
#include "racing/records/read_notes.h"
#include "tests/racing/records/temp_folder.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;
using namespace tqRacing;

namespace {

// Small element record for the list and nested members; its id starts at 7, so a test can tell
// whether an element was read.
struct Item : WritableRaceStructure {
    int32_t id = 7;
    // getJsonIntOr falls back to the current id, so an element such as {} or a non-object keeps 7,
    // as the items checks below rely on.
    void readFromJson(const JsonValue& v) override { id = getJsonIntOr(v, L"id", id); }
    void writeToJson(JsonWriter& w) const override {
        w.StartObject();
        writeJsonInt(w, L"id", id);
        w.EndObject();
    }
    // Both packet methods are left empty because these tests only use the JSON path.
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}
};

// One member of every kind the readers know.
struct Probe : WritableRaceStructure {
    // Every default is a distinct non-zero value, so expectDefaults can tell an untouched member
    // from one that was read.
    int32_t count = 11;
    uint8_t narrow = 5;
    float ratio = 0.5f;
    double precise = 2.5;
    std::wstring name = L"default";
    bool flag = true;
    bool jsonBool = true;
    // zeroed is read with getJsonInt, which has no fallback: a missing or wrong-typed value sets
    // it to 0 and logs "Error reading zeroed".
    int32_t zeroed = 9;
    // readJsonList appends rather than replacing, so reading the same file twice doubles the list.
    std::vector<Item> items;
    Item nested;

    Probe() : WritableRaceStructure(L"Probe/") {}
    // Two reader styles are mixed: the getJson…Or calls return the old value on failure, while the
    // tryReadJson… calls write into the member only when the value fits.
    void readFromJson(const JsonValue& v) override {
        count = getJsonIntOr(v, L"count", count);
        tryReadJsonInt(v, L"narrow", narrow);
        ratio = getJsonFloatOr(v, L"ratio", ratio);
        tryReadJsonDouble(v, L"precise", precise);
        tryReadJsonString(v, L"name", name);
        flag = getJsonBoolOr(v, L"flag", flag);
        tryReadJsonBool(v, L"jsonBool", jsonBool);
        zeroed = getJsonInt(v, L"zeroed");
        readJsonList(v, L"items", items);
        readJsonNested(v, L"nested", nested);
    }
    void writeToJson(JsonWriter& w) const override {
        w.StartObject();
        writeJsonInt(w, L"count", count);
        // The same count is also written unsigned, so -1 comes out as 4294967295 in the written
        // text.
        writeJsonUint(w, L"countUnsigned", count);
        writeJsonUint(w, L"narrow", narrow);
        writeJsonFloat(w, L"ratio", ratio);
        // The double goes through the same float writer as ratio, so 2.5 is written as "2.5".
        writeJsonFloat(w, L"precise", precise);
        writeJsonString(w, L"name", name);
        // writeJsonFlag writes the integer 1 or 0, while writeJsonBool below writes the literal
        // true or false.
        writeJsonFlag(w, L"flag", flag);
        writeJsonBool(w, L"jsonBool", jsonBool);
        writeJsonInt(w, L"zeroed", zeroed);
        writeJsonList(w, L"items", items);
        writeJsonNested(w, L"nested", nested);
        w.EndObject();
    }
    void writeToPacket(UDPPacket&) const override {}
    void readFromPacket(UDPPacket&) override {}
};

// Compares against a freshly built Probe; zeroed is left out because a read without that key sets
// it to 0, not to its default.
void expectDefaults(const Probe& p) {
    const Probe d;
    EXPECT_EQ(p.count, d.count);
    EXPECT_EQ(p.narrow, d.narrow);
    EXPECT_EQ(p.ratio, d.ratio);
    EXPECT_EQ(p.precise, d.precise);
    EXPECT_EQ(p.name, d.name);
    EXPECT_EQ(p.flag, d.flag);
    EXPECT_EQ(p.jsonBool, d.jsonBool);
    EXPECT_TRUE(p.items.empty());
    EXPECT_EQ(p.nested.id, d.nested.id);
}

// Splits each wchar_t into its high byte and then its low byte, keeping only the low 16 bits. For
// example L'A' (0x41) gives 00 41, and bom prepends FE FF.
std::string utf16be(const std::wstring& text, bool bom) {
    std::string out = bom ? std::string("\xFE\xFF", 2) : std::string();
    for (wchar_t c : text) {
        out.push_back(static_cast<char>((c >> 8) & 0xFF));
        out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

// Fixture for these tests; its file helpers resolve names inside a fresh temporary folder.
class JsonFileTest : public ::testing::Test {
protected:
    // -1 turns write-failure injection off, so a test that stops midway does not leave failures
    // armed for the next test.
    void TearDown() override { injectWriteFailureAfter(-1); }
    std::wstring file(const std::string& name) const { return tmp.file(name); }
    void put(const std::string& name, const std::string& bytes) const { tmp.put(name, bytes); }
    std::string get(const std::string& name) const { return tmp.get(name); }
    // Names in the folder other than the given ones (left-over temporaries).
    std::vector<std::string> strayFiles(std::initializer_list<std::string> expected) const {
        std::vector<std::string> stray;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string n = entry.path().filename().string();
            // Any name not in the expected list is collected, for example a temporary file left
            // behind by an interrupted write.
            if (std::find(expected.begin(), expected.end(), n) == expected.end()) stray.push_back(n);
        }
        return stray;
    }
    TempFolder tmp;
    // dir refers into tmp and is declared after it, so tmp is already constructed when dir is
    // bound.
    const fs::path& dir = tmp.path();
};

// Each case is written as probe.json and read. Readable encodings give count 42 and the accented
// name. Unreadable ones leave every default and log exactly one error line naming the file and the
// cause.
TEST_F(JsonFileTest, EncodingsGiveTheirResultAndUnreadableFilesLogAnError) {
    // The name holds non-ASCII characters, so a wrong decoding would change it.
    const std::wstring doc = L"{\"count\": 42, \"name\": \"Caf\u00e9 \u0141\"}";
    struct Case {
        const char* what;
        std::string bytes;
        bool read;
        const wchar_t* errorFragment;  // nullptr: no error line
    };
    // In the BOM-and-comma case, column 14 is the closing brace counted from 1 without the BOM.
    // Byte 16 counts from 0 over the whole file, so it is the 3 BOM bytes plus offset 13.
    const Case cases[] = {
        {"UTF-16LE with BOM", utf16le(doc, true), true, nullptr},
        {"UTF-16LE without BOM", utf16le(doc, false), true, nullptr},
        {"UTF-8 without BOM", wideToUtf8(doc), true, nullptr},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + wideToUtf8(doc), true, nullptr},
        {"UTF-8 BOM and a trailing comma", "\xEF\xBB\xBF{\"count\": 42,}", false, L"not valid JSON (Missing a name for object member at line 1, column 14 (byte 16))"},
        {"UTF-16BE with BOM", utf16be(doc, true), false, L"big-endian"},
        {"UTF-16BE without BOM", utf16be(doc, false), false, L"not valid JSON"},
        {"empty", "", false, L"empty"},
        {"comment", "{\"count\": 42 // answer\n}", false, L"not valid JSON"},
        {"block comment UTF-16LE", utf16le(L"/* c */{\"count\": 42}", true), false, L"not valid JSON"},
        {"trailing comma", "{\"count\": 42,}", false, L"not valid JSON"},
        {"stray Latin-1 byte", "{\"count\": 42, \"name\": \"Caf\xE9\"}", false, L"not valid JSON"},
        {"two roots", "{\"count\": 42} {}", false, L"not valid JSON"},
        // Files that end inside a multi-byte character of a string.
        {"UTF-8 cut after a 4-byte lead", std::string("{\"serverName\": \"Truncated server name \xF0"), false,
         L"not valid JSON"},
        {"UTF-8 cut after a 3-byte lead", std::string("{\"serverName\": \"Truncated server name \xE2"), false,
         L"not valid JSON"},
        {"UTF-8 cut inside a 3-byte character", std::string("{\"serverName\": \"Truncated \xE2\x82"), false,
         L"not valid JSON"},
        {"UTF-16LE cut after a high surrogate", utf16le(std::wstring(L"{\"name\": \"x") + wchar_t(0xD83D)), false,
         L"not valid JSON"},
        {"number beyond the double range", "{\"precise\": 1e309}", false, L"Number too big"},
        {"negative number beyond the double range", utf16le(L"{\"precise\": -2e308}"), false, L"Number too big"},
        // UTF-16LE is not read again as UTF-8, where its first zero byte
        // would end the text after the stray "1".
        {"UTF-16LE with a stray character before the root", utf16le(L"1{\"count\": 42}", false), false,
         L"not valid JSON"},
        {"UTF-8 with a zero byte after the root", std::string("{\"count\": 42}\0{}", 15), false, L"not valid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("probe.json", c.bytes);
        // A fresh capture per case keeps the line counts per case.
        LogCapture log;
        Probe p;
        // Passing false suppresses the announcement line, so only error lines are captured.
        EXPECT_EQ(p.FileToStruct(file("probe.json"), false), c.read);
        if (c.read) {
            EXPECT_EQ(p.count, 42);
            EXPECT_EQ(p.name, L"Caf\u00e9 \u0141");
            EXPECT_FALSE(log.contains(L"Cannot read"));
        } else {
            expectDefaults(p);
            // ASSERT so that front() below is never taken on an empty capture; the first captured
            // line must be the error itself.
            ASSERT_EQ(log.count(L"Cannot read"), 1);
            const CapturedLine line = log.lines().front();
            EXPECT_TRUE(line.error);
            // The message must carry the full path as well as the cause fragment.
            EXPECT_NE(line.text.find(file("probe.json")), std::wstring::npos) << wideToUtf8(line.text);
            EXPECT_NE(line.text.find(c.errorFragment), std::wstring::npos) << wideToUtf8(line.text);
        }
    }
}

// 200000 levels of nesting would exhaust a recursive parser's stack.
TEST_F(JsonFileTest, DeeplyNestedBracketsDoNotOverflowTheStack) {
    const size_t depth = 200000;
    Probe p;
    put("probe.json", std::string(depth, '['));
    // An unclosed bracket run fails to parse.
    EXPECT_FALSE(p.FileToStruct(file("probe.json"), false));
    put("probe.json", std::string(depth, '[') + std::string(depth, ']'));
    // A balanced array root parses and the read succeeds, but it is not an object, so no member is
    // set.
    EXPECT_TRUE(p.FileToStruct(file("probe.json"), false));
    expectDefaults(p);
}

// The notes of a host's file walk its document too: a deeply nested value
// under an unknown key costs them no stack, and only the key is named.
TEST_F(JsonFileTest, NotesOfADeeplyNestedFileNameOnlyTheUnknownKey) {
    const size_t depth = 200000;
    // Only count and zeroed are known keys; deep holds 200000 nested objects.
    std::string text = "{\"count\": 3, \"zeroed\": 1, \"deep\": ";
    for (size_t i = 0; i < depth; ++i) text += "{\"a\": ";
    // The depth closing braces end the nested objects, and the last brace closes the root.
    text += "1" + std::string(depth, '}') + "}";
    put("probe.json", text);
    LogCapture log;
    Probe p;
    {
        // The notes are scoped with the display name used in the log line; log() is called before
        // they go out of scope.
        ReadNotes notes(L"cfg/probe.json");
        ASSERT_TRUE(p.FileToStruct(file("probe.json"), false));
        notes.log();
    }
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(log.count(L"cfg/probe.json: unknown key \"deep\" is ignored (key names are case-sensitive)"), 1);
    // No dotted path inside the unknown value is ever reported.
    EXPECT_EQ(log.count(L"\"deep.a"), 0);
}

// A file or folder that does not exist returns false without logging. A directory or a dangling
// link in the file's place is an error.
TEST_F(JsonFileTest, MissingFileIsQuietAndSomethingUnreadableIsAnError) {
    LogCapture log;
    Probe p;
    EXPECT_FALSE(p.FileToStruct(file("absent.json"), false));
    EXPECT_FALSE(p.FileToStruct(file("nofolder/absent.json"), false));
    EXPECT_TRUE(log.lines().empty());

    fs::create_directory(dir / "folder.json");
    // gone.json is never created, so the link points to nothing.
    fs::create_symlink(dir / "gone.json", dir / "dangling.json");
    EXPECT_FALSE(p.FileToStruct(file("folder.json"), false));
    EXPECT_FALSE(p.FileToStruct(file("dangling.json"), false));
    EXPECT_EQ(log.count(L"Cannot read"), 2);
    expectDefaults(p);
}

// With the switch on, both calls log their name and path, even when the file does not exist.
TEST_F(JsonFileTest, LogSwitchAnnouncesTheFile) {
    LogCapture log;
    Probe p;
    p.FileToStruct(file("absent.json"), true);
    p.StructToFile(file("out.json"), true);
    EXPECT_TRUE(log.contains(L"FileToStruct " + file("absent.json")));
    EXPECT_TRUE(log.contains(L"StructToFile " + file("out.json")));
}

// Every member in every document has the wrong type, or the root is no object. The read still
// succeeds, and nothing is set except zeroed, which becomes 0.
TEST_F(JsonFileTest, WrongTypedValuesCountAsMissing) {
    // 18446744073709551616 is 2^64, beyond any 64-bit integer. 1e2 is a number written as a
    // double, not an integer. The duplicate items key counts its first occurrence, 5.
    const char* cases[] = {
        R"({"count": "30", "narrow": "3", "ratio": "1.5", "precise": "1", "name": 5, "flag": "1"})",
        R"({"count": 1.5, "narrow": 2.0, "ratio": true, "precise": null, "name": null, "flag": 0.5})",
        R"({"count": true, "narrow": [], "ratio": {}, "precise": [1], "name": ["a"], "flag": true})",
        R"({"count": null, "narrow": {}, "ratio": null, "precise": false, "name": {}, "flag": null})",
        R"({"count": 1e2, "narrow": 18446744073709551616, "items": {}, "nested": 3})",
        R"({"count": [], "items": 5, "items": [{"id": 1}]})",
        R"([{"count": 1}])",
        R"(17)",
        R"("count")",
        R"(null)",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        put("probe.json", json);
        LogCapture log;
        Probe p;
        ASSERT_TRUE(p.FileToStruct(file("probe.json"), false));
        expectDefaults(p);
        EXPECT_EQ(p.zeroed, 0);
        // A missing key and a wrong-typed key each log exactly once, as the cases without items
        // show.
        EXPECT_EQ(log.count(L"Error reading zeroed"), 1);
        EXPECT_EQ(log.count(L"Error reading items"), 1);
        for (const auto& line : log.lines()) {
            // Field errors are record-channel notices, not errors, unlike an unreadable file.
            EXPECT_EQ(line.channel, kRecordLogChannel);
            EXPECT_FALSE(line.error);
        }
    }
}

// A nested value that is no object leaves the nested record untouched, logs once, and never calls
// its readFromJson, because that call would zero id and log "Error reading id".
TEST_F(JsonFileTest, ANestedRecordThatIsNoObjectCountsAsMissing) {
    struct Holder : WritableRaceStructure {
        struct Zeroing : WritableRaceStructure {
            int32_t id = 7;
            // No writeToJson here, because this record is only read.
            void readFromJson(const JsonValue& v) override { id = getJsonInt(v, L"id"); }
            void writeToPacket(UDPPacket&) const override {}
            void readFromPacket(UDPPacket&) override {}
        } nested;
        void readFromJson(const JsonValue& v) override { readJsonNested(v, L"nested", nested); }
        void writeToPacket(UDPPacket&) const override {}
        void readFromPacket(UDPPacket&) override {}
    };
    // {} is included: a missing nested key logs the same way as a wrong-typed one.
    for (const char* json : {R"({"nested": 3})", R"({"nested": [{"id": 1}]})", R"({"nested": null})", R"({})"}) {
        SCOPED_TRACE(json);
        put("holder.json", json);
        LogCapture log;
        Holder h;
        ASSERT_TRUE(h.FileToStruct(file("holder.json"), false));
        EXPECT_EQ(h.nested.id, 7);
        EXPECT_EQ(log.count(L"Error reading nested"), 1);
        EXPECT_EQ(log.count(L"Error reading id"), 0);
    }
}

TEST_F(JsonFileTest, ValuesAreTakenByTheConventions) {
    // Duplicate keys, out-of-range integers, escapes and mixed list elements, each checked below
    // against the rule that takes it.
    put("probe.json", R"({
        "count": 4294967297, "count": 2,
        "narrow": 300,
        "ratio": 3,
        "precise": 0.30000000000000004,
        "name": "a\u0000b\"\\",
        "flag": -1,
        "jsonBool": 1,
        "zeroed": -2147483649,
        "items": [{"id": 1}, {}, 5],
        "nested": {"id": -4}
    })");
    Probe p;
    ASSERT_TRUE(p.FileToStruct(file("probe.json"), false));
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1; the later "count": 2 is ignored.
    EXPECT_EQ(p.count, 1);  // first occurrence, low 32 bits
    EXPECT_EQ(p.narrow, 5);  // 300 does not fit: counts as missing, never wraps
    EXPECT_EQ(p.ratio, 3.0f);
    EXPECT_EQ(p.precise, 0.30000000000000004);
    // The escaped NUL stays inside the string, giving five units: a, NUL, b, quote, backslash.
    EXPECT_EQ(p.name, std::wstring(L"a\0b\"\\", 5));
    EXPECT_FALSE(p.flag);      // integer greater than 0 only
    EXPECT_FALSE(p.jsonBool);  // only the literal true sets it
    // Same low-32-bit rule: -2147483649 is -(2^31 + 1), which becomes 2^32 - 2^31 - 1 =
    // 2147483647.
    EXPECT_EQ(p.zeroed, 2147483647);
    ASSERT_EQ(p.items.size(), 3u);
    EXPECT_EQ(p.items[0].id, 1);
    // The {} element still gives an Item and keeps its default.
    EXPECT_EQ(p.items[1].id, 7);
    // The non-object element 5 is still appended, with the default id.
    EXPECT_EQ(p.items[2].id, 7);
    EXPECT_EQ(p.nested.id, -4);

    // A second read appends to the list.
    ASSERT_TRUE(p.FileToStruct(file("probe.json"), false));
    // 3 existing items plus 3 read again gives 6.
    EXPECT_EQ(p.items.size(), 6u);
}

// Each text is read in both UTF-8 and UTF-16LE and compared bit for bit, so -0.0 must differ from
// 0.0. Values too small to represent give 0 without error. 9007199254740993 is 2^53 + 1, halfway
// between two doubles, and rounds to the even one, 2^53.
TEST_F(JsonFileTest, NumbersReadAsTheirNearestDouble) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"0e44", 0.0},
        {"0e300", 0.0},
        {"0.0e-300", 0.0},
        {"-0e300", -0.0},
        {"1e-400", 0.0},
        {"4.9406564584124654e-324", 4.9406564584124654e-324},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"0.1", 0.1},
        {"7e22", 7e22},
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"18446744073709551616", 18446744073709551616.0},
        {"-9223372036854775809", -9223372036854775808.0},
        {"9007199254740993", 9007199254740992.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (const std::string& bytes : {std::string("{\"precise\": ") + c.text + "}",
                                         utf16le(utf8ToWide(std::string("{\"precise\": ") + c.text + "}"))}) {
            put("probe.json", bytes);
            Probe p;
            ASSERT_TRUE(p.FileToStruct(file("probe.json"), false));
            // memcmp rather than ==, because == treats 0.0 and -0.0 as equal.
            EXPECT_EQ(std::memcmp(&p.precise, &c.value, sizeof(double)), 0) << p.precise;
        }
    }
}

// Output is the shortest text that reads back to the same double. Integral values keep ".0". The
// exponent form starts at 1e21 and below 1e-6. NaN and infinity are written as 0.0. A float
// widened to double shows its exact double digits, so 0.3f becomes 0.30000001192092896.
TEST_F(JsonFileTest, FloatTextIsShortestInRapidJsonLayout) {
    const struct {
        double value;
        const wchar_t* text;
    } cases[] = {
        {1.0, L"1.0"},
        {static_cast<float>(0.3), L"0.30000001192092896"},
        {static_cast<float>(0.1), L"0.10000000149011612"},
        {0.1, L"0.1"},
        {-1.0, L"-1.0"},
        {0.0, L"0.0"},
        {-0.0, L"-0.0"},
        {123.456, L"123.456"},
        {1e20, L"100000000000000000000.0"},
        {1e21, L"1e21"},
        {1.5e300, L"1.5e300"},
        {0.000001, L"0.000001"},
        {0.00000123, L"0.00000123"},
        {1e-7, L"1e-7"},
        {-2.5e-8, L"-2.5e-8"},
        {5e-324, L"5e-324"},
        {1.7976931348623157e308, L"1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), L"0.0"},
        {std::numeric_limits<double>::infinity(), L"0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatJsonDouble(c.value), c.text) << c.value;
}

// Random finite bit patterns plus three-decimal floats are written and read back; every value must
// match bit for bit.
TEST_F(JsonFileTest, WrittenDoublesReadBackExactly) {
    struct Doubles : WritableRaceStructure {
        std::vector<double> values;
        void readFromJson(const JsonValue& v) override {
            const JsonValue* array = findJsonMember(v, L"values");
            // A missing or non-array key leaves the list empty.
            if (!array || !array->IsArray()) return;
            for (const auto& element : array->GetArray()) {
                double d = 0;
                // Only elements that read as a double are kept.
                if (readJsonDoubleValue(element, d)) values.push_back(d);
            }
        }
        void writeToJson(JsonWriter& w) const override {
            w.StartObject();
            writeJsonKey(w, L"values");
            w.StartArray();
            for (double d : values) writeJsonFloatValue(w, d);
            w.EndArray();
            w.EndObject();
        }
        void writeToPacket(UDPPacket&) const override {}
        void readFromPacket(UDPPacket&) override {}
    };
    // The fixed seed makes the same values appear on every run.
    std::mt19937_64 random(12345);
    Doubles out;
    // Each pass adds one or two values, so the list ends at 3000 or 3001; the size check below
    // compares both lists, not a fixed count.
    while (out.values.size() < 3000) {
        uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) out.values.push_back(value);
        // 0 to 99999 divided by 1000 gives values up to 99.999, stored as float and then widened.
        out.values.push_back(static_cast<float>(random() % 100000) / 1000.0f);
    }
    ASSERT_TRUE(out.StructToFile(file("doubles.json"), false));
    Doubles back;
    ASSERT_TRUE(back.FileToStruct(file("doubles.json"), false));
    ASSERT_EQ(back.values.size(), out.values.size());
    for (size_t i = 0; i < out.values.size(); ++i)
        ASSERT_EQ(std::memcmp(&back.values[i], &out.values[i], sizeof(double)), 0)
            << wideToUtf8(formatJsonDouble(out.values[i]));
}

// The file is UTF-16LE without a BOM, indented by four spaces, with keys in write order. Tab,
// quote, backslash and U+0001 are escaped, while é and the surrogate pair are written raw.
TEST_F(JsonFileTest, WrittenTextIsUtf16LePrettyJsonInWriteOrder) {
    Probe p;
    p.count = -1;
    p.ratio = 0.3f;
    // 0xD83C 0xDFC1 is one surrogate pair, which must stay together in the output.
    p.name = L"tab\there \"q\" \\ \x01 \u00e9" + std::wstring{wchar_t(0xD83C), wchar_t(0xDFC1)};
    p.items.resize(2);
    p.items[1].id = 2;
    ASSERT_TRUE(p.StructToFile(file("probe.json"), false));

    const std::wstring expected =
        L"{\n"
        L"    \"count\": -1,\n"
        L"    \"countUnsigned\": 4294967295,\n"
        L"    \"narrow\": 5,\n"
        L"    \"ratio\": 0.30000001192092896,\n"
        L"    \"precise\": 2.5,\n"
        L"    \"name\": \"tab\\there \\\"q\\\" \\\\ \\u0001 \u00e9\xD83C\xDFC1\",\n"
        L"    \"flag\": 1,\n"
        L"    \"jsonBool\": true,\n"
        L"    \"zeroed\": 9,\n"
        L"    \"items\": [\n"
        L"        {\n"
        L"            \"id\": 7\n"
        L"        },\n"
        L"        {\n"
        L"            \"id\": 2\n"
        L"        }\n"
        L"    ],\n"
        L"    \"nested\": {\n"
        L"        \"id\": 7\n"
        L"    }\n"
        L"}";
    // The expected text is encoded without a BOM, matching what StructToFile writes.
    EXPECT_EQ(get("probe.json"), utf16le(expected, false));

    Probe back;
    ASSERT_TRUE(back.FileToStruct(file("probe.json"), false));
    EXPECT_EQ(back.count, -1);
    EXPECT_EQ(back.name, p.name);
    EXPECT_EQ(back.items.size(), 2u);
}

// A lone high surrogate in UTF-16LE input is kept as it is, not replaced or rejected.
TEST_F(JsonFileTest, UnpairedSurrogatesPassUnitForUnit) {
    const std::wstring doc = std::wstring(L"{\n    \"name\": \"x") + wchar_t(0xD800) + L"y\"\n}";
    put("probe.json", utf16le(doc, true));
    Probe p;
    ASSERT_TRUE(p.FileToStruct(file("probe.json"), false));
    EXPECT_EQ(p.name, std::wstring(L"x") + wchar_t(0xD800) + L"y");
}

// An escaped code point that is itself a surrogate is the code unit it
// names, in every build, and writes back as it was read.
TEST_F(JsonFileTest, EscapedLoneSurrogatesReadAsTheirUnit) {
    const std::wstring expected = std::wstring(L"a") + wchar_t(0xDFAA) + L"b";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"escaped, UTF-8", "{\"name\": \"a\\uDFAAb\"}"},
        {"escaped, UTF-16LE", utf16le(L"{\"name\": \"a\\uDFAAb\"}", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("probe.json", c.bytes);
        Probe p;
        ASSERT_TRUE(p.FileToStruct(file("probe.json"), false));
        EXPECT_EQ(p.name, expected);
        ASSERT_TRUE(p.StructToFile(file("back.json"), false));
        Probe back;
        ASSERT_TRUE(back.FileToStruct(file("back.json"), false));
        EXPECT_EQ(back.name, expected);
    }
    // A high surrogate escaped without its low half is no text, nor is a
    // surrogate spelled out in UTF-8, which is no valid UTF-8.
    for (const std::string& bytes : {std::string("{\"name\": \"a\\uD800b\"}"),
                                    std::string("{\"name\": \"a\xED\xBE\xAA" "b\"}")}) {
        // Both the escaped lone high surrogate and the raw UTF-8 surrogate bytes make the whole
        // read fail.
        put("probe.json", bytes);
        Probe p;
        EXPECT_FALSE(p.FileToStruct(file("probe.json"), false));
    }
}

// A missing folder is not created; the write fails with one log line.
TEST_F(JsonFileTest, WriteIntoMissingFolderFailsAndCreatesNothing) {
    LogCapture log;
    Probe p;
    EXPECT_FALSE(p.StructToFile(file("missing/probe.json"), false));
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_EQ(log.count(L"Cannot write"), 1);
}

// Whatever byte the injected failure hits, the old file stays byte for byte and no extra file
// remains. With injection off, the write goes through.
TEST_F(JsonFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
    const std::string old = utf16le(L"{\"count\": 3}", false);
    put("probe.json", old);
    Probe p;
    // 5000 characters are 10000 bytes in UTF-16, so every failure offset below, up to 9000, lands
    // inside the write.
    p.name = std::wstring(5000, L'x');
    for (int64_t failAt : {0, 1, 4096, 9000}) {
        SCOPED_TRACE(failAt);
        injectWriteFailureAfter(failAt);
        LogCapture log;
        EXPECT_FALSE(p.StructToFile(file("probe.json"), false));
        EXPECT_EQ(log.count(L"Cannot write"), 1);
        // The old content is compared byte for byte.
        EXPECT_EQ(get("probe.json"), old);
        EXPECT_TRUE(strayFiles({"probe.json"}).empty());
    }
    injectWriteFailureAfter(-1);
    EXPECT_TRUE(p.StructToFile(file("probe.json"), false));
    Probe back;
    ASSERT_TRUE(back.FileToStruct(file("probe.json"), false));
    EXPECT_EQ(back.name, p.name);
    EXPECT_TRUE(strayFiles({"probe.json"}).empty());
}

// Writing through a symlink updates the target and keeps the link and the target's mode. A
// read-only file or a directory in the target's place makes the write fail and leaves it as it
// was.
TEST_F(JsonFileTest, RewriteKeepsPermissionBitsAndLinks) {
    put("real.json", "{}");
    ASSERT_EQ(::chmod((dir / "real.json").c_str(), 0640), 0);
    fs::create_symlink("real.json", dir / "link.json");
    Probe p;
    p.count = 99;
    ASSERT_TRUE(p.StructToFile(file("link.json"), false));
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    struct stat st;
    ASSERT_EQ(::stat((dir / "real.json").c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so any change to them is
    // caught.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    Probe back;
    ASSERT_TRUE(back.FileToStruct(file("real.json"), false));
    EXPECT_EQ(back.count, 99);

    // A read-only file is not replaced, as it could not be opened for writing.
    ASSERT_EQ(::chmod((dir / "real.json").c_str(), 0444), 0);
    // Taken before the failed write, so that write can be shown to have changed nothing.
    const std::string before = get("real.json");
    {
        LogCapture log;
        p.count = 5;
        EXPECT_FALSE(p.StructToFile(file("real.json"), false));
        EXPECT_EQ(log.count(L"Cannot write"), 1);
    }
    EXPECT_EQ(get("real.json"), before);
    EXPECT_TRUE(strayFiles({"real.json", "link.json"}).empty());

    // A directory in the target's place is not replaced.
    fs::create_directory(dir / "folder.json");
    // The directory must still be there after the failed write.
    EXPECT_FALSE(p.StructToFile(file("folder.json"), false));
    EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
}

// Silent overrides no writeToJson. StructToFile must then return false and leave the existing file
// untouched.
TEST_F(JsonFileTest, IncompleteWriterOutputIsNotWritten) {
    struct Silent : WritableRaceStructure {
        void writeToPacket(UDPPacket&) const override {}
        void readFromPacket(UDPPacket&) override {}
    };
    put("probe.json", "{}");
    Silent s;
    // The old "{}" content must survive.
    EXPECT_FALSE(s.StructToFile(file("probe.json"), false));
    EXPECT_EQ(get("probe.json"), "{}");
}

}  // namespace
