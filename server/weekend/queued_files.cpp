#include "server/weekend/queued_files.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/background_writer.h"
#include "core/log.h"
#include "core/text.h"
#include "core/platform/file_io.h"

namespace {

// What a result dump's copy is counted at until the writer has rendered it
// and counts its text: the copy shares the session's laps, so what it holds
// of its own is its leaderboard lines.
constexpr std::size_t kUnrenderedDumpBytes = std::size_t{64} << 10;
// A clash on disk moves a dump on by at most this many counters.
constexpr int kMaxNameTries = 1000;

// The folder is the working folder of when the file was queued, not of when
// the write runs.
std::string absolutePath(const std::wstring& fileName) {
    std::error_code ignored;
    return std::filesystem::absolute(wideToUtf8(fileName), ignored).string();
}

std::wstring dumpName(const std::wstring& stem, int number) {
    return number == 1 ? stem + L".json" : stem + L"_" + std::to_wstring(number) + L".json";
}

// A folder that went away while the server runs (a host's clean-up, a
// mount that is gone) is made again, one level, before the file is written
// into it: otherwise every later file would be kept until the stop and lost.
void remakeFolderOf(const std::string& path, const std::wstring& label) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    if (folder.empty() || std::filesystem::exists(folder, error) || error) return;
    if (std::filesystem::create_directory(folder, error))
        logMessage(L"The folder %s was gone, made it again for %s", utf8ToWide(folder.string()).c_str(),
                   label.c_str());
}

BackgroundWriter::FileJob stateFileJob(std::string bytes, const std::string& path, FileAccess access,
                                       const std::wstring& label) {
    return [path, access, label, bytes = std::move(bytes)](BackgroundWriter::FileAttempt& attempt) {
        remakeFolderOf(path, label);
        return access == FileAccess::ownerOnly ? platform::writeFileAtomically(path, bytes, attempt.error, 0600)
                                               : platform::writeFileAtomically(path, bytes, attempt.error);
    };
}

// The dump names this process used, by stem, with the count of names each
// stem has given, and the names found on disk at start-up. A stem holds the
// second it was made in, so it can only come again when the local clock
// repeats that second (the hour that a switch back from summer time
// repeats); stems older than that are let go, which keeps the record small
// however many dumps an uptime makes. The writer's exclusive create covers
// what the record no longer holds.
class DumpNames {
public:
    int claim(const std::wstring& stem) {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        while (!made_.empty() && now - made_.front().first > kKept) {
            used_.erase(made_.front().second);
            made_.pop_front();
        }
        auto [entry, isNew] = used_.try_emplace(stem, 0);
        if (isNew) made_.emplace_back(now, stem);
        int number = entry->second + 1;
        while (onDisk_.count(dumpName(stem, number))) ++number;
        entry->second = number;
        return number;
    }

    // Gives the name back when its dump was not queued and no later claim
    // of the stem came.
    void release(const std::wstring& stem, int number) {
        std::lock_guard lock(mutex_);
        if (const auto entry = used_.find(stem); entry != used_.end() && entry->second == number)
            entry->second = number - 1;
    }

    void noteOnDisk(const std::wstring& fileName) {
        std::lock_guard lock(mutex_);
        onDisk_.insert(fileName);
    }

private:
    static constexpr auto kKept = std::chrono::hours(3);
    std::mutex mutex_;
    std::unordered_map<std::wstring, int> used_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::wstring>> made_;
    std::unordered_set<std::wstring> onDisk_;
};

DumpNames& dumpNames() {
    static DumpNames* names = new DumpNames();  // never destroyed, like the writer
    return *names;
}

// A dump on its way to the disk: the record until the writer renders it,
// then its text; the name's counter goes up while the name is taken on disk.
struct DumpWrite {
    std::shared_ptr<const tqRacing::WritableRaceStructure> record;
    std::string bytes;
    std::wstring stem;        // as the step named it ("results/...")
    std::string absoluteStem; // the same in the working folder of the queueing
    int claimed = 1;
    int number = 1;
    std::shared_ptr<DumpReceipt> receipt;

    bool operator()(BackgroundWriter::FileAttempt& attempt) {
        const bool written = write(attempt);
        if (receipt) {
            receipt->settle(written, attempt.error);
            receipt.reset();  // the first outcome is the one the reply tells
        }
        return written;
    }

    bool write(BackgroundWriter::FileAttempt& attempt) {
        if (record) {
            const bool rendered = record->renderFileBytes(bytes, dumpName(stem, claimed));
            record.reset();
            if (!rendered) return true;  // logged by the record; nothing to write
            attempt.heldBytes = bytes.size();
        }
        remakeFolderOf(absoluteStem, dumpName(stem, claimed));
        for (int tries = 0; tries < kMaxNameTries; ++tries, ++number) {
            const std::string path = absoluteStem + wideToUtf8(dumpName(L"", number));
            switch (platform::writeNewFile(path, bytes, attempt.error)) {
                case platform::NewFile::written:
                    if (number != claimed)
                        logError(L"%s was taken on disk; the dump is written as %s",
                                 dumpName(stem, claimed).c_str(), dumpName(stem, number).c_str());
                    return true;
                case platform::NewFile::exists:
                    continue;
                case platform::NewFile::failed:
                    return false;
            }
        }
        attempt.error = "no free name after " + std::to_string(kMaxNameTries) + " tries";
        return false;
    }
};

std::wstring whyRefused() {
    if (backgroundWriter().keptWrites() > 0) return L"files cannot be written to the disk now (see the log)";
    return L"the file writer is behind with " + std::to_wstring(backgroundWriter().pendingBytes() >> 10) +
           L" KiB waiting";
}

QueuedDump postDump(DumpWrite write, std::size_t heldBytes, std::size_t bound, bool withReceipt = false) {
    std::shared_ptr<DumpReceipt> receipt;
    if (withReceipt) write.receipt = receipt = std::make_shared<DumpReceipt>();
    const std::wstring stem = write.stem;
    const int number = dumpNames().claim(stem);
    write.claimed = write.number = number;
    write.absoluteStem = absolutePath(stem);
    const std::wstring fileName = dumpName(stem, number);
    const std::string path = absolutePath(fileName);
    if (!backgroundWriter().postFile(path, heldBytes, std::move(write), BackgroundWriter::WhenFull::refuse,
                                     fileName, bound)) {
        dumpNames().release(stem, number);
        return {{}, whyRefused(), {}};
    }
    return {fileName, {}, std::move(receipt)};
}

}  // namespace

bool queueStructToFile(const tqRacing::WritableRaceStructure& record, const std::wstring& fileName,
                       FileAccess access) {
    std::string bytes;
    if (!record.renderFileBytes(bytes, fileName)) return false;
    const std::size_t size = bytes.size();
    const std::string path = absolutePath(fileName);
    return backgroundWriter().postFile(path, size, stateFileJob(std::move(bytes), path, access, fileName),
                                       BackgroundWriter::WhenFull::keep, fileName);
}

QueuedDump queueDumpOf(std::shared_ptr<const tqRacing::WritableRaceStructure> record, const std::wstring& stem) {
    DumpWrite write;
    write.record = std::move(record);
    write.stem = stem;
    return postDump(std::move(write), kUnrenderedDumpBytes, BackgroundWriter::maxPendingBytes);
}

QueuedDump queueRenderedDump(const tqRacing::WritableRaceStructure& record, const std::wstring& stem,
                             bool requested) {
    // Nothing is rendered for a dump that would be refused: one that would
    // pass the bound, or that would join a write failing now.
    const bool writesFail = backgroundWriter().keptWrites() > 0;
    if (backgroundWriter().pendingBytes() >= kRequestedDumpBound || (requested && writesFail)) {
        backgroundWriter().countRefusal(absolutePath(stem + L".json"));
        return {{}, whyRefused(), {}};
    }
    DumpWrite write;
    write.stem = stem;
    if (!record.renderFileBytes(write.bytes, stem + L".json")) return {{}, L"the record gave no text", {}};
    const std::size_t size = write.bytes.size();
    return postDump(std::move(write), size, kRequestedDumpBound, requested);
}

DumpReceipt::State DumpReceipt::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string DumpReceipt::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void DumpReceipt::settle(bool written, const std::string& error) {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return;
    state_ = written ? State::written : State::failed;
    error_ = error;
}

void DumpReplies::add(const QueuedDump& dump, uint16_t connectionId) {
    if (dump.receipt) waiting_.push_back({dump.receipt, connectionId, dump.fileName});
}

std::vector<DumpReplies::Settled> DumpReplies::takeSettled() {
    std::vector<Settled> settled;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        const DumpReceipt::State state = it->receipt->state();
        if (state == DumpReceipt::State::waiting) {
            ++it;
            continue;
        }
        settled.push_back({it->connectionId, std::move(it->fileName), state == DumpReceipt::State::written,
                           utf8ToWide(it->receipt->error())});
        it = waiting_.erase(it);
    }
    return settled;
}

void noteFilesOnDisk(const std::wstring& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(wideToUtf8(folder), error), end; !error && it != end;
         it.increment(error))
        dumpNames().noteOnDisk(folder + L"/" + utf8ToWide(it->path().filename().string()));
}

std::wstring resultFileTimestamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%y%m%d_%H%M%S");
    return toWide(text.str());
}
