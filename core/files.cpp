/*
 * Path helpers over std::filesystem, where errors turn into false or no action, plus the
 * archive-index lookup and the fatal stop. Wide paths are converted to UTF-8 before they reach the
 * file system. fileExists first searches the index named after the file's folder, then falls back
 * to opening the path as a regular file. findInArchive walks the index entry by entry and gives up
 * at the first malformed value. fatalError logs, then hands the process to fatalStop.
 */
#include "core/files.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "core/log_text.h"
#include "core/platform/file_io.h"
#include "core/platform/process.h"
#include "core/text.h"

namespace {

std::filesystem::path toPath(const std::wstring& path) { return std::filesystem::path(wideToUtf8(path)); }

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Regular files only, opened without waiting: a FIFO or a device in the
// place of a configuration file or an index is no file to read.
File openForReading(const std::wstring& path) { return File(platform::openRegularFileForReading(wideToUtf8(path))); }

// Assembles four bytes as little-endian on any host byte order, so bytes 0x10 0x00 0x00 0x00 give
// 16. A short read returns false.
bool readInt32(std::FILE* file, int32_t& value) {
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, file) != 4) return false;
    value = static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    return true;
}

constexpr int32_t archiveHeaderMark = -1111;
constexpr int32_t maxArchiveNameLength = 1024;

}  // namespace

std::wstring joinPath(const std::wstring& folder, const std::wstring& name) { return folder + L"/" + name; }

void ensureDirectory(const std::wstring& path) {
    if (isDirectory(path)) return;
    std::error_code ignored;
    std::filesystem::create_directory(toPath(path), ignored);
}

void removeStaleTemporaryFiles(const std::wstring& folder) {
    const std::vector<std::string> removed = platform::removeStaleTemporaryFiles(wideToUtf8(folder));
    if (removed.empty()) return;
    // The names are the disk's: logged cleaned, and the first few only (a
    // crash loop leaves one file per crash).
    constexpr std::size_t kNamesShown = 10;
    std::wstring names;
    for (std::size_t i = 0; i < removed.size() && i < kNamesShown; ++i)
        names += (i == 0 ? L"" : L", ") + logSafeText(utf8ToWide(removed[i]));
    // Marks that more files were removed than are named.
    if (removed.size() > kNamesShown) names += L", ...";
    logMessage(L"Removed %d temporary file(s) that an earlier run left in %s: %s", static_cast<int>(removed.size()),
               folder.c_str(), names.c_str());
}

bool isDirectory(const std::wstring& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(toPath(path), ignored);
}

bool fileExists(const std::wstring& path, bool plainOnly) {
    const auto separator = path.find_last_of(L"/\\");
    // The index is the parent path plus ".bvd": for cfg/cars/a.ini it is cfg/cars.bvd, and the
    // name looked up is a.ini. A path without a separator looks in a.ini.bvd for a.ini.
    const std::wstring archive =
        (separator == std::wstring::npos ? path : path.substr(0, separator)) + L".bvd";
    const std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
    if (!plainOnly && findInArchive(archive, name)) return true;
    // A directory opens for reading here, but it is no file.
    if (isDirectory(path)) return false;
    return openForReading(path) != nullptr;
}

bool findInArchive(const std::wstring& archivePath, const std::wstring& name) {
    File file = openForReading(archivePath);
    if (!file) return false;
    std::error_code error;
    const auto size = std::filesystem::file_size(toPath(archivePath), error);
    if (error) return false;
    const int64_t fileSize = static_cast<int64_t>(size);
    // An index is a small file; one beyond the limit of every file this
    // system reads would only cost the search its time.
    if (fileSize > platform::kMaxReadFileBytes) return false;

    int32_t first = 0;
    // An index that starts with the header mark lists nothing. Otherwise the first integer was
    // already a name length, so the file is rewound to read it again.
    if (!readInt32(file.get(), first) || first == archiveHeaderMark) return false;
    std::rewind(file.get());

    char nameBytes[maxArchiveNameLength];
    for (;;) {
        int32_t length = 0;
        // A clean end of file also lands here, so an index that does not list the name returns
        // false.
        if (!readInt32(file.get(), length)) return false;
        // The bound keeps the read within nameBytes.
        if (length < 0 || length > maxArchiveNameLength) return false;
        if (std::fread(nameBytes, 1, static_cast<std::size_t>(length), file.get()) != static_cast<std::size_t>(length))
            return false;
        if (utf8ToWide(nameBytes, static_cast<std::size_t>(length)) == name) return true;
        int32_t count = 0;
        if (!readInt32(file.get(), count) || count < 0) return false;
        const int64_t position = std::ftell(file.get());
        const int64_t skip = int64_t{count} * 4;
        // The skip is computed in 64 bits so a large count cannot overflow, and it is compared
        // with the bytes left. At position 20 in a 100-byte file, a count of 21 (84 bytes) ends
        // the search.
        if (position < 0 || skip > fileSize - position) return false;
        if (std::fseek(file.get(), static_cast<long>(skip), SEEK_CUR) != 0) return false;
    }
}

void fatalError(const std::wstring& text) {
    logMessage(L"%s\n", text.c_str());
    fatalStop();
}

void fatalStop() { platform::abortProcess(); }
