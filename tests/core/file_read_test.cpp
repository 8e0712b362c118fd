// What the file layer reads: regular files up to the size limit, and
// nothing else. A FIFO, a device such as /dev/zero, a folder or an
// oversized file in the place of a configuration file is reported as
// unreadable with its reason, at once: nothing blocks and nothing reads
// without end. Each read runs on a thread of its own with a deadline, so a
// read that would block fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/text.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 5s;

std::wstring wide(const std::filesystem::path& path) { return utf8ToWide(path.string()); }

// Runs the call; when it has not returned by the deadline, opens the FIFO
// (if any) for writing, which releases an open that waits for a writer.
template <class R>
bool finishesInTime(std::function<R()> call, R& result, const std::filesystem::path& fifo = {}) {
    auto future = std::async(std::launch::async, std::move(call));
    if (future.wait_for(kDeadline) == std::future_status::ready) {
        result = future.get();
        return true;
    }
    if (!fifo.empty()) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    future.wait();
    return false;
}

struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::filesystem::path&)> make;
    FileReadStatus status;
    const char* reason;  // a fragment of the error text
    bool plainFile;      // still a plain file for the existence test
};

std::vector<Case> cases() {
    return {
        {"Fifo", [](const TempDir&, const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         FileReadStatus::unreadable, "not a regular file (a FIFO)", false},
        {"LinkToDevZero",
         [](const TempDir&, const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
         FileReadStatus::unreadable, "not a regular file (a device)", false},
        {"Folder", [](const TempDir&, const std::filesystem::path& p) { std::filesystem::create_directory(p); },
         FileReadStatus::unreadable, "Is a directory", false},
        {"DanglingLink",
         [](const TempDir& d, const std::filesystem::path& p) { std::filesystem::create_symlink(d / "gone", p); },
         FileReadStatus::unreadable, "No such file", false},
        {"OneByteOverTheLimit",
         [](const TempDir&, const std::filesystem::path& p) {
             // Sparse: the size without writing 16 MiB.
             const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::ftruncate(fd, platform::kMaxReadFileBytes + 1), 0);
             ::close(fd);
         },
         FileReadStatus::unreadable, "larger than 16 MiB", true},
        {"Missing", [](const TempDir&, const std::filesystem::path&) {}, FileReadStatus::notFound, "", false},
    };
}

class NotAFile : public ::testing::TestWithParam<Case> {};

TEST_P(NotAFile, IsReportedAtOnceWithItsReason) {
    const Case& c = GetParam();
    TempDir dir;
    const auto path = dir / "settings.json";
    c.make(dir, path);
    std::string bytes = "old";
    std::string error;
    FileReadStatus status = FileReadStatus::ok;
    ASSERT_TRUE(finishesInTime<FileReadStatus>([&] { return readWholeFile(path.string(), bytes, error); }, status,
                                               path))
        << "the read blocked";
    EXPECT_EQ(status, c.status);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_TRUE(bytes.empty());

    // The existence test and the index search answer at once: no file, and
    // no index (one above the size limit is not searched).
    bool exists = !c.plainFile;
    ASSERT_TRUE(finishesInTime<bool>([&] { return fileExists(wide(path), true); }, exists, path));
    EXPECT_EQ(exists, c.plainFile);
    const auto index = dir / "cars.bvd";
    c.make(dir, index);
    bool listed = true;
    ASSERT_TRUE(finishesInTime<bool>([&] { return findInArchive(wide(index), L"car.json"); }, listed, index));
    EXPECT_FALSE(listed);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NotAFile, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(FileRead, AFileOfExactlyTheLimitIsReadWhole) {
    TempDir dir;
    const auto path = dir / "entrylist.json";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, platform::kMaxReadFileBytes), 0);
    ASSERT_EQ(::pwrite(fd, "end", 3, platform::kMaxReadFileBytes - 3), 3);
    ::close(fd);
    std::string bytes;
    std::string error;
    ASSERT_EQ(readWholeFile(path.string(), bytes, error), FileReadStatus::ok) << error;
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), platform::kMaxReadFileBytes);
    EXPECT_EQ(bytes.substr(bytes.size() - 3), "end");
}

TEST(FileRead, ALinkToARegularFileIsFollowed) {
    TempDir dir;
    dir.write("real.json", "{}");
    std::filesystem::create_symlink(dir / "real.json", dir / "settings.json");
    std::string bytes;
    std::string error;
    EXPECT_EQ(readWholeFile((dir / "settings.json").string(), bytes, error), FileReadStatus::ok) << error;
    EXPECT_EQ(bytes, "{}");
    EXPECT_TRUE(fileExists(wide(dir / "settings.json"), true));
}

}  // namespace
