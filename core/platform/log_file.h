// The server log on the system: opened so that one server alone writes in
// its folder, for appending, so that a host can rotate it with a copy and a
// truncation while the server runs; written with plain writes whose errors
// the caller sees; and able to tell how much room its disk has left.
//
// The lock is held on the folder of the log, not on the file: a log that is
// moved away (rotated by a rename) keeps the folder locked all the same, so
// a second server in that folder still cannot start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class LogFile {
public:
    // Opens the path for appending and empties it, but only once this
    // process holds the exclusive lock of the file's folder; nullptr when
    // the file cannot be opened or another server (or another open in this
    // process) holds the lock. The lock lasts as long as the object.
    static std::unique_ptr<LogFile> open(const std::string& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends the bytes; false with the reason when a write failed (a full
    // disk, the file-size limit), with written telling how many went.
    bool append(const std::string& bytes, std::size_t& written, std::string& error);
    // Bytes free for this process on the log's disk and the disk's size;
    // false when the system cannot tell.
    bool room(int64_t& freeBytes, int64_t& diskBytes) const;

private:
    LogFile(int fd, int lockFd) : fd_(fd), lockFd_(lockFd) {}
    int fd_;
    int lockFd_;
};

}  // namespace platform
