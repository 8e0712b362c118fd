/*
 * Tests the file helpers against real files in a temporary folder: path joining, one-level folder
 * creation, existence checks that can fall back on a ".bvd" index, and lookup of names inside such
 * an index. The Index builder writes index bytes directly, so cases can be well formed or
 * deliberately damaged before fileExists and findInArchive read them from disk. The fatal-stop
 * tests run in death-test children and check what reached the log and standard output before the
 * abort. The writeNewFile tests put a file, a folder and a dangling link on taken names, then
 * inject a write failure and check that nothing is left behind.
 */
#include "core/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.h"
#include "core/platform/file_io.h"
#include "core/server_core.h"
#include "core/text.h"
#include "tests/support/temp_dir.h"

namespace {

// Builds ".bvd" index bytes.
class Index {
public:
    // Writes four bytes, least significant first; the unsigned cast keeps the bit pattern of
    // negative values, so 6 becomes 06 00 00 00 and -1 becomes FF FF FF FF.
    Index& int32(int32_t value) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
        return *this;
    }
    // Appends bytes with no length in front, so a case can declare a name length that its actual
    // bytes do not match.
    Index& raw(const std::string& bytes) {
        bytes_ += bytes;
        return *this;
    }
    // A whole entry: the name and `count` entries of data.
    Index& entry(const std::string& name, int32_t count = 2) {
        // The layout is the name length, the name bytes with no terminator, the count, then count
        // values 0..count-1. For example, entry("a.json") gives 4 + 6 + 4 + 2*4 = 22 bytes.
        int32(static_cast<int32_t>(name.size())).raw(name).int32(count);
        for (int32_t i = 0; i < count; ++i) int32(i);
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// Converts through UTF-8, because the files API takes wide strings.
std::wstring wide(const std::filesystem::path& path) { return utf8ToWide(path.string()); }

TEST(Paths, JoinPath) { EXPECT_EQ(joinPath(L"cfg", L"event.json"), L"cfg/event.json"); }

TEST(Paths, EnsureDirectoryCreatesOneLevelAndIgnoresFailures) {
    TempDir dir;
    ensureDirectory(wide(dir / "cfg"));
    EXPECT_TRUE(isDirectory(wide(dir / "cfg")));
    ensureDirectory(wide(dir / "cfg"));  // already there
    EXPECT_TRUE(isDirectory(wide(dir / "cfg")));

    // The parent "a" does not exist, so nothing is created and no error comes back.
    ensureDirectory(wide(dir / "a" / "b"));  // one level only
    EXPECT_FALSE(isDirectory(wide(dir / "a" / "b")));

    dir.write("plain", "x");
    // A plain file already holds the name, so it is left as it is with its content "x".
    ensureDirectory(wide(dir / "plain"));
    EXPECT_FALSE(isDirectory(wide(dir / "plain")));
    EXPECT_EQ(dir.read("plain"), "x");
}

TEST(Paths, FileExistsForPlainFilesOnly) {
    TempDir dir;
    dir.write("cfg/event.json", "{}");
    EXPECT_TRUE(fileExists(wide(dir / "cfg" / "event.json")));
    EXPECT_TRUE(fileExists(wide(dir / "cfg" / "event.json"), true));
    EXPECT_FALSE(fileExists(wide(dir / "cfg" / "missing.json")));
    EXPECT_FALSE(fileExists(wide(dir / "cfg"))) << "a folder is no file";
    EXPECT_FALSE(fileExists(L""));
}

TEST(Paths, FileExistsLooksInTheFolderIndexFirst) {
    TempDir dir;
    // There is no "cfg/cars" folder on disk; the lookup falls back to the index named after that
    // folder plus ".bvd", next to it.
    dir.write("cfg/cars.bvd", Index().entry("other.json").entry("car.json").bytes());
    EXPECT_TRUE(fileExists(wide(dir / "cfg" / "cars" / "car.json")));
    // With plainOnly set to true, only a real file on disk counts.
    EXPECT_FALSE(fileExists(wide(dir / "cfg" / "cars" / "car.json"), true)) << "plainOnly skips the index";
    EXPECT_FALSE(fileExists(wide(dir / "cfg" / "cars" / "Car.json"))) << "case counts";
    // A backslash separates as well.
    EXPECT_TRUE(fileExists(wide(dir / "cfg") + L"/cars\\car.json"));
}

TEST(Paths, BareNameUsesTheIndexNamedAfterItself) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    // With no folder in the path, the index is the file's own name plus ".bvd", in the working
    // directory.
    dir.write("bvlServer.pdb.bvd", Index().entry("bvlServer.pdb").bytes());
    EXPECT_TRUE(fileExists(L"bvlServer.pdb"));
    EXPECT_FALSE(fileExists(L"bvlServer.pdb", true));
    // Once an empty real file exists, plainOnly finds it as well.
    dir.write("bvlServer.pdb", "");
    EXPECT_TRUE(fileExists(L"bvlServer.pdb", true));
}

TEST(Archive, FindsNamesAndRejectsDamagedIndexes) {
    // A name of 1024 bytes is accepted; the case with 1025 bytes below must be rejected.
    const std::string longName(1024, 'n');
    const std::string utf8Name = "\xC3\xA9t\xC3\xA9.json";
    // Each case has a label for failure output, the index bytes to write, the name to look up, and
    // the expected result.
    struct Case {
        const char* what;
        std::string index;
        std::wstring name;
        bool found;
    } cases[] = {
        {"first entry", Index().entry("a.json").entry("b.json").bytes(), L"a.json", true},
        {"after skipping data", Index().entry("a.json", 7).entry("b.json").bytes(), L"b.json", true},
        {"entry without data", Index().entry("a.json", 0).entry("b.json", 0).bytes(), L"b.json", true},
        {"not listed", Index().entry("a.json").bytes(), L"c.json", false},
        {"case differs", Index().entry("A.json").bytes(), L"a.json", false},
        {"prefix only", Index().entry("a.json").bytes(), L"a.js", false},
        {"utf-8 name", Index().entry(utf8Name).bytes(), utf8ToWide(utf8Name), true},
        {"1024-byte name", Index().entry(longName).bytes(), utf8ToWide(longName), true},
        {"header hides everything", Index().int32(-1111).int32(1).entry("a.json").bytes(), L"a.json", false},
        {"header alone", Index().int32(-1111).bytes(), L"a.json", false},
        {"empty file", "", L"a.json", false},
        {"negative name length", Index().int32(-5).raw("a.json").bytes(), L"a.json", false},
        {"name length over 1024", Index().int32(1025).raw(std::string(1025, 'a')).bytes(), std::wstring(1025, L'a'), false},
        {"huge name length", Index().int32(0x7FFFFFFF).raw("a.json").bytes(), L"a.json", false},
        {"truncated name", Index().int32(20).raw("a.json").bytes(), L"a.json", false},
        {"truncated length", Index().entry("a.json").raw("\x06\x00").bytes(), L"b.json", false},
        {"negative count", Index().int32(6).raw("a.json").int32(-1).entry("b.json").bytes(), L"b.json", false},
        {"huge count", Index().int32(6).raw("a.json").int32(0x7FFFFFFF).entry("b.json").bytes(), L"b.json", false},
        {"count past the end", Index().int32(6).raw("a.json").int32(3).int32(0).bytes(), L"b.json", false},
        {"missing count after a match", Index().int32(6).raw("a.json").bytes(), L"a.json", true},
    };
    // Each case gets its own temporary folder, so no index from an earlier case stays around.
    for (const auto& c : cases) {
        TempDir dir;
        dir.write("index.bvd", c.index);
        EXPECT_EQ(findInArchive(wide(dir / "index.bvd"), c.name), c.found) << c.what;
    }
    TempDir dir;
    EXPECT_FALSE(findInArchive(wide(dir / "missing.bvd"), L"a.json"));
}

TEST(FatalStop, FlushesAndAborts) {
    // The empty pattern accepts any output; only the abnormal end is checked.
    EXPECT_DEATH(fatalError(L"Fatal error: emtpy session defs"), "");
}

TEST(FatalStop, TheLogAndTheConsoleAreCompleteWithoutTheCrashGuard) {
    // The buffered log file and the queued console line would both be lost
    // to the abort without the flush.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const std::string console = (dir / "console.txt").string();
    const std::string log = (dir / "server.log").string();
    // The child resets SIGABRT to its default and sends stdout to console.txt. The core is created
    // with new and never deleted, so whatever appears in the file and on the console afterwards
    // comes only from the flush inside fatalError.
    EXPECT_EXIT(
        {
            // Without the crash guard, also when an earlier test in this
            // process installed its handler.
            std::signal(SIGABRT, SIG_DFL);
            std::fflush(stdout);
            const int out = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            static ServerCoreImpl* core = new ServerCoreImpl(log.c_str(), false);
            setActiveCore(core);
            logMessage(L"before the stop");
            fatalError(L"Fatal error: emtpy session defs");
        },
        ::testing::KilledBySignal(SIGABRT), "");
    // The core's time is zero, so each file line starts with "0: ". Both outputs end with an empty
    // line after the fatal message.
    EXPECT_EQ(dir.read("server.log"), "0: before the stop\n0: Fatal error: emtpy session defs\n\n");
    EXPECT_EQ(dir.read("console.txt"), "before the stop\nFatal error: emtpy session defs\n\n");
}

// A new file never lands on a name that is taken, whatever is there; it
// appears whole or not at all, and leaves no temporary file behind.
TEST(NewFile, IsWrittenOnlyWhereTheNameIsFree) {
    TempDir dir;
    dir.write("taken.json", "an earlier run's result");
    std::filesystem::create_directory(dir / "a_folder.json");
    // The link's target "nowhere" does not exist; the link itself must count as taken, and its
    // target must not be created.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.json");
    struct Case {
        const char* name;
        platform::NewFile expected;
    };
    for (const Case c : {Case{"taken.json", platform::NewFile::exists}, Case{"a_folder.json", platform::NewFile::exists},
                         Case{"dangling.json", platform::NewFile::exists}, Case{"free.json", platform::NewFile::written}}) {
        SCOPED_TRACE(c.name);
        std::string error;
        // On a mismatch, error carries the reason from the writer.
        EXPECT_EQ(platform::writeNewFile((dir / c.name).string(), "new bytes", error), c.expected) << error;
    }
    EXPECT_EQ(dir.read("taken.json"), "an earlier run's result");
    EXPECT_EQ(dir.read("free.json"), "new bytes");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere")) << "a link was followed";

    // A write that fails leaves neither the name nor a temporary file.
    platform::injectWriteFailureAfter(3);
    std::string error;
    EXPECT_EQ(platform::writeNewFile((dir / "failed.json").string(), "new bytes", error), platform::NewFile::failed);
    // -1 turns the injected failure off again once the single failing call has been made.
    platform::injectWriteFailureAfter(-1);
    EXPECT_FALSE(error.empty());
    int files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
    // Only the three names set up earlier plus free.json may be present; a leftover temporary file
    // would make five.
    EXPECT_EQ(files, 4) << "taken, a_folder, dangling, free: and nothing else";
    EXPECT_FALSE(std::filesystem::exists(dir / "failed.json"));
}

}  // namespace
