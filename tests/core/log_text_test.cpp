// Text from outside on its way into the log: whatever a name, a chat line,
// a backend text or a file's contents hold, each log call stays one line in
// the file and one on the console, and no control unit reaches either raw.
// Driven through the real server core, its log file and standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_text.h"
#include "core/server_core.h"
#include "core/text.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_lines.h"
#include "tests/support/wait.h"

namespace {

struct Unit {
    const char* name;
    wchar_t unit;
    std::string raw;  // the unit's UTF-8 bytes, which neither output may hold
};

// NUL ends a C string: what follows it never reaches the core, so it can
// forge nothing; the table keeps it to show that.
const std::vector<Unit> kUnsafe = {
    {"LineFeed", 0x0A, "\n"},          {"CarriageReturn", 0x0D, "\r"},
    {"Escape", 0x1B, "\x1B"},          {"Nul", 0x00, std::string(1, '\0')},
    {"Tab", 0x09, "\t"},               {"Delete", 0x7F, "\x7F"},
    {"NextLine", 0x85, "\xC2\x85"},    {"C1Csi", 0x9B, "\xC2\x9B"},
    {"LineSeparator", 0x2028, "\xE2\x80\xA8"}, {"ParagraphSeparator", 0x2029, "\xE2\x80\xA9"},
    {"RightToLeftOverride", 0x202E, "\xE2\x80\xAE"}, {"LeftToRightEmbedding", 0x202A, "\xE2\x80\xAA"},
    {"FirstStrongIsolate", 0x2068, "\xE2\x81\xA8"}, {"PopDirectionalIsolate", 0x2069, "\xE2\x81\xA9"},
};

// A forged line behind the unit: what a sender would like the host to read.
std::wstring forged(wchar_t unit) { return std::wstring(L"Eve") + unit + L"424242: ==ERR: Server shutdown"; }

class LogText : public ::testing::TestWithParam<Unit> {
protected:
    TempDir dir;
};

TEST_P(LogText, NeverStartsALineNorReachesAnOutputRaw) {
    const Unit& u = GetParam();
    const std::wstring text = forged(u.unit);
    StdoutCapture console;
    {
        ServerCoreImpl core((dir / "server.log").string().c_str(), false);
        setActiveCore(&core);
        // The sources' own formats: a driver's name, a chat line, a lobby
        // backend's text and a configuration file's text.
        logMessageChannel(3, L"New connection request: id %d %s %s %s on car model %d", 1, text.c_str(), L"Last",
                          L"S7656", 50);
        logMessageChannel(11, L"CHAT %s: %s", L"EVE", text.c_str());
        logMessage(L"Banned player %s on the lobby's request", text.c_str());
        logError(L"Starting server %s", text.c_str());
        ASSERT_TRUE(waitUntil([&] { return linesOf(console.text()).size() >= 4; }, std::chrono::seconds(5)));
    }
    const std::string file = dir.read("server.log");
    const std::string out = console.finish();
    const std::vector<std::string> fileLines = linesOf(file);
    ASSERT_EQ(fileLines.size(), 4u) << file;
    ASSERT_EQ(linesOf(out).size(), 4u) << out;
    for (const std::string& line : fileLines) EXPECT_EQ(line.rfind("0: ", 0), 0u) << line;
    if (u.raw != "\n") {
        EXPECT_EQ(file.find(u.raw), std::string::npos);
        EXPECT_EQ(out.find(u.raw), std::string::npos);
    }
    const std::string kept = u.unit == 0 ? "Eve" : "Eve\xEF\xBF\xBD" "424242: ==ERR: Server shutdown";
    EXPECT_EQ(fileLines[0], "0: New connection request: id 1 " + kept + " Last S7656 on car model 50");
    EXPECT_EQ(fileLines[1], "0: CHAT EVE: " + kept);
    EXPECT_EQ(fileLines[2], "0: Banned player " + kept + " on the lobby's request");
    EXPECT_EQ(fileLines[3], "0: ==ERR: Starting server " + kept);
    EXPECT_EQ(linesOf(out)[3], "==ERR: Starting server " + kept);
}

INSTANTIATE_TEST_SUITE_P(Units, LogText, ::testing::ValuesIn(kUnsafe),
                         [](const ::testing::TestParamInfo<Unit>& info) { return std::string(info.param.name); });

TEST(LogTextCleaning, FormatsKeepTheirOwnLineEndsAndTabsAndSafeTextIsUntouched) {
    TempDir dir;
    StdoutCapture console;
    {
        ServerCoreImpl core((dir / "server.log").string().c_str(), false);
        setActiveCore(&core);
        logMessage(L"\tEntryList entry: id %d, name %s\n", 3, L"Ren\u00e9 \u5c71\u7530 100% \U0001F600 \u200F");
    }
    console.finish();
    EXPECT_EQ(dir.read("server.log"),
              "0: \tEntryList entry: id 3, name Ren\xC3\xA9 \xE5\xB1\xB1\xE7\x94\xB0 100% \xF0\x9F\x98\x80 \xE2\x80\x8F\n"
              "\n");
}

TEST(LogTextCleaning, TheEdgesOfEachReplacedRangeAndTheirNeighbours) {
    const struct {
        wchar_t unit;
        bool replaced;
    } cases[] = {
        {0x01, true},    {0x1F, true},    {0x20, false},   {0x7E, false},   {0x7F, true},    {0x9F, true},
        {0xA0, false},   {0x2027, false}, {0x2028, true},  {0x2029, true},  {0x202A, true},  {0x202E, true},
        {0x202F, false}, {0x2065, false}, {0x2066, true},  {0x2069, true},  {0x206A, false}, {0x200F, false},
        {0xD800, false}, {0xFEFF, false}, {0xFF85, false}, {0xFFFD, false},
    };
    for (const auto& c : cases) {
        const std::wstring text = std::wstring(L"a") + c.unit + L"b";
        const std::wstring expected = std::wstring(L"a") + (c.replaced ? wchar_t(0xFFFD) : c.unit) + L"b";
        EXPECT_EQ(logSafeText(text), expected) << std::hex << static_cast<int>(c.unit);
        EXPECT_EQ(needsLogCleaning(text), c.replaced) << std::hex << static_cast<int>(c.unit);
    }
}

}  // namespace
