#include "core/platform/log_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

namespace {

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::unique_ptr<LogFile> LogFile::open(const std::string& path) {
    const int lockFd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd < 0) return nullptr;
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd);
        return nullptr;
    }
    // No O_TRUNC: the file is emptied only once the lock is ours, so a
    // second server leaves the running server's log as it is. O_APPEND puts
    // every write at the end, also after a host truncated the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) {
        if (fd >= 0) ::close(fd);
        ::close(lockFd);
        return nullptr;
    }
    return std::unique_ptr<LogFile>(new LogFile(fd, lockFd));
}

LogFile::~LogFile() {
    ::close(fd_);
    ::close(lockFd_);
}

bool LogFile::append(const std::string& bytes, std::size_t& written, std::string& error) {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::system_category().message(n == 0 ? EIO : errno);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool LogFile::room(int64_t& freeBytes, int64_t& diskBytes) const {
    struct statvfs st;
    if (::fstatvfs(fd_, &st) != 0) return false;
    freeBytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    diskBytes = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
    return true;
}

}  // namespace platform
