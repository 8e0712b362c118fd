#include "server/queued_files.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "core/background_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "core/platform/file_io.h"

namespace {

// The folder is the working folder of when the file was queued, not of when
// the write runs.
std::string absolutePath(const std::wstring& fileName) {
    std::error_code ignored;
    return std::filesystem::absolute(wideToUtf8(fileName), ignored).string();
}

bool postRendered(std::string bytes, const std::wstring& fileName, const std::string& path, FileAccess access,
                  BackgroundWriter::WhenFull whenFull) {
    const std::size_t size = bytes.size();
    return backgroundWriter().postFile(
        path, size,
        [fileName, path, access, bytes = std::move(bytes)] {
            std::string error;
            const bool written = access == FileAccess::ownerOnly
                                     ? platform::writeFileAtomically(path, bytes, error, 0600)
                                     : platform::writeFileAtomically(path, bytes, error);
            if (!written) logError(L"Cannot write %s: %s", fileName.c_str(), utf8ToWide(error).c_str());
        },
        whenFull);
}

bool queueRendered(const tqRacing::WritableRaceStructure& record, const std::wstring& fileName, FileAccess access,
                   BackgroundWriter::WhenFull whenFull) {
    std::string bytes;
    if (!record.renderFileBytes(bytes, fileName)) return false;
    return postRendered(std::move(bytes), fileName, absolutePath(fileName), access, whenFull);
}

// The dump names this process used, by stem, with the count of names each
// stem has given. A stem holds the second it was made in, so it can only
// come again when the local clock repeats that second (the hour that a
// switch back from summer time repeats); stems older than that are let go,
// which keeps the record small however many dumps an uptime makes.
class DumpNames {
public:
    std::wstring claim(const std::wstring& stem) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        while (!made_.empty() && now - made_.front().first > kKept) {
            used_.erase(made_.front().second);
            made_.pop_front();
        }
        auto [entry, isNew] = used_.try_emplace(stem, 0);
        if (isNew) made_.emplace_back(now, stem);
        const int count = ++entry->second;
        return count == 1 ? stem + L".json" : stem + L"_" + std::to_wstring(count) + L".json";
    }

private:
    static constexpr auto kKept = std::chrono::hours(3);
    std::mutex mutex_;
    std::unordered_map<std::wstring, int> used_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::wstring>> made_;
};

DumpNames& dumpNames() {
    static DumpNames* names = new DumpNames();  // never destroyed, like the writer
    return *names;
}

}  // namespace

bool queueStructToFile(const tqRacing::WritableRaceStructure& record, const std::wstring& fileName,
                       FileAccess access) {
    return queueRendered(record, fileName, access, BackgroundWriter::WhenFull::keep);
}

std::wstring queueDumpOf(std::shared_ptr<const tqRacing::WritableRaceStructure> record, const std::wstring& stem) {
    const std::wstring fileName = dumpNames().claim(stem);
    // The rendering runs on the writer's thread and queues the write there,
    // behind what was queued meanwhile; the pending-bytes bound applies to
    // the rendered text as to any other file.
    backgroundWriter().post([record = std::move(record), fileName, path = absolutePath(fileName)] {
        std::string bytes;
        if (!record->renderFileBytes(bytes, fileName)) return;
        postRendered(std::move(bytes), fileName, path, FileAccess::usual, BackgroundWriter::WhenFull::refuse);
    });
    return fileName;
}

std::wstring resultFileTimestamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%y%m%d_%H%M%S");
    return toWide(text.str());
}
