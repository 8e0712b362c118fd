#include "core/platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdio.h>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

namespace {

std::atomic<int64_t> writeFailureAfter{-1};
std::atomic<unsigned> temporaryCounter{0};

std::string errnoText(int error) { return std::system_category().message(error); }

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all bytes; false with errno set on the first failed write.
bool writeAll(int fd, const std::string& bytes) {
    const int64_t failAfter = writeFailureAfter.load();
    size_t done = 0;
    while (done < bytes.size()) {
        size_t chunk = bytes.size() - done;
        if (failAfter >= 0) {
            if (static_cast<int64_t>(done) >= failAfter) {
                errno = EIO;
                return false;
            }
            chunk = std::min<size_t>(chunk, static_cast<size_t>(failAfter) - done);
        }
        const ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A write that cannot fit is not begun: a large file that fails for want
// of room would otherwise fill the disk with its temporary copy on every
// try, and take from the log and the other files what room there is. Root
// may use the blocks kept for it. True when the room is there or unknown.
bool roomFor(const std::string& folder, std::size_t bytes, std::string& error) {
    struct statvfs disk;
    if (::statvfs(folder.c_str(), &disk) != 0) return true;
    const unsigned long long blocks = ::geteuid() == 0 ? disk.f_bfree : disk.f_bavail;
    const unsigned long long room = blocks * static_cast<unsigned long long>(disk.f_frsize);
    if (room >= bytes) return true;
    error = errnoText(ENOSPC) + " (" + std::to_string(bytes) + " bytes to write, " + std::to_string(room) +
            " free)";
    return false;
}

}  // namespace

void injectWriteFailureAfter(int64_t bytes) { writeFailureAfter.store(bytes); }

namespace {

// Why something that is there is no file to read; empty for a regular file.
std::string notRegularReason(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return errnoText(EISDIR);
    if (S_ISFIFO(st.st_mode)) return "it is not a regular file (a FIFO)";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is not a regular file (a device)";
    if (S_ISSOCK(st.st_mode)) return "it is not a regular file (a socket)";
    return "it is not a regular file";
}

std::string tooLargeReason() {
    return "it is larger than " + std::to_string(kMaxReadFileBytes >> 20) + " MiB";
}

// Opens a regular file without waiting: O_NONBLOCK keeps the open of a FIFO
// from waiting for a writer, and the type is checked on the name first
// (a device is never opened) and again on the open file (the name may have
// been replaced in between). -1 with the reason in error otherwise; notFound
// tells a name with nothing behind it.
int openRegular(const std::string& path, std::string& error, bool& notFound) {
    notFound = false;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        const int statError = errno;
        // Nothing of that name (not even a dangling link) means not found.
        if ((statError == ENOENT || statError == ENOTDIR) && ::lstat(path.c_str(), &st) != 0) {
            notFound = true;
            return -1;
        }
        error = errnoText(statError);
        return -1;
    }
    if (error = notRegularReason(st); !error.empty()) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = errnoText(errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0 || !(error = notRegularReason(st)).empty()) {
        if (error.empty()) error = errnoText(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FileReadStatus readWholeFile(const std::string& path, std::string& bytes, std::string& error) {
    bytes.clear();
    bool notFound = false;
    const int fd = openRegular(path, error, notFound);
    if (fd < 0) return notFound ? FileReadStatus::notFound : FileReadStatus::unreadable;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > kMaxReadFileBytes) {
        error = tooLargeReason();
        ::close(fd);
        return FileReadStatus::unreadable;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errnoText(errno);
            ::close(fd);
            bytes.clear();
            return FileReadStatus::unreadable;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        // A file that grows while it is read is held to the same limit.
        if (static_cast<int64_t>(bytes.size()) > kMaxReadFileBytes) {
            error = tooLargeReason();
            ::close(fd);
            bytes.clear();
            return FileReadStatus::unreadable;
        }
    }
    ::close(fd);
    return FileReadStatus::ok;
}

std::FILE* openRegularFileForReading(const std::string& path) {
    std::string error;
    bool notFound = false;
    const int fd = openRegular(path, error, notFound);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) ::close(fd);
    return file;
}

namespace {

// forcedMode below 0 keeps an existing file's bits and gives a new file the
// usual 0666 under the umask.
bool replaceFile(const std::string& path, const std::string& bytes, std::string& error, int forcedMode) {
    std::string target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) {
            error = "cannot follow the link: " + errnoText(errno);
            return false;
        }
        target = real;
        std::free(real);
    }
    bool replacing = false;
    if (::stat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = "it is not a regular file";
            return false;
        }
        // A rename would replace a file that cannot be opened for writing;
        // a file without any write bit is marked read-only even for root.
        if ((st.st_mode & 0222) == 0) {
            error = "the file is read-only";
            return false;
        }
        if (::access(target.c_str(), W_OK) != 0) {
            error = errnoText(errno);
            return false;
        }
        replacing = true;
    }

    const std::string folder = folderOf(target);
    if (!roomFor(folder, bytes.size(), error)) return false;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder + "/." + nameOf(target) + ".tmp" + std::to_string(::getpid()) + "-" +
                    std::to_string(temporaryCounter.fetch_add(1));
        // 0666 like any new file, so the umask applies as usual; a forced
        // mode from the first byte on.
        const mode_t mode = forcedMode >= 0 ? static_cast<mode_t>(forcedMode) : 0666;
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = errnoText(errno);
        return false;
    }

    auto fail = [&](int code) {
        error = errnoText(code);
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return false;
    };

    if (forcedMode >= 0) {
        if (::fchmod(fd, static_cast<mode_t>(forcedMode)) != 0) return fail(errno);
    } else if (replacing) {
        // Keeps the owner when the process may; an ordinary user cannot and
        // then writes the file as its own, as any editor would. The mode
        // comes after, since a change of owner clears set-id bits.
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
            [[maybe_unused]] const int ignored = ::fchown(fd, st.st_uid, st.st_gid);
        }
        if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
    }
    if (!writeAll(fd, bytes)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(errno);

    // Makes the rename itself durable; a failure here loses nothing.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string& error) {
    return replaceFile(path, bytes, error, -1);
}

bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string& error,
                         unsigned permissions) {
    return replaceFile(path, bytes, error, static_cast<int>(permissions & 07777));
}

NewFile writeNewFile(const std::string& path, const std::string& bytes, std::string& error) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return NewFile::exists;
    const std::string folder = folderOf(path);
    if (!roomFor(folder, bytes.size(), error)) return NewFile::failed;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder + "/." + nameOf(path) + ".tmp" + std::to_string(::getpid()) + "-" +
                    std::to_string(temporaryCounter.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = errnoText(errno);
        return NewFile::failed;
    }
    auto fail = [&](int code) {
        error = errnoText(code);
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return NewFile::failed;
    };
    if (!writeAll(fd, bytes)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    // The whole file appears under its name at once, and only if nothing
    // has that name: never over a file that is there.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        const int renameError = errno;
        if (renameError == EEXIST) {
            ::unlink(temporary.c_str());
            return NewFile::exists;
        }
        if (renameError != EINVAL && renameError != ENOSYS) return fail(renameError);
        // A file system without that rename: a hard link fails just the same
        // on a name that is taken.
        if (::link(temporary.c_str(), path.c_str()) != 0) {
            const int linkError = errno;
            ::unlink(temporary.c_str());
            if (linkError == EEXIST) return NewFile::exists;
            error = errnoText(linkError);
            return NewFile::failed;
        }
        ::unlink(temporary.c_str());
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return NewFile::written;
}

namespace {

// The PID in a temporary file's name ".NAME.tmpPID-N"; 0 when the name is
// not one of them.
pid_t temporaryFileOwner(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return 0;
    const size_t mark = name.rfind(".tmp");
    if (mark == std::string::npos || mark == 0) return 0;
    const size_t dash = name.find('-', mark + 4);
    if (dash == std::string::npos || dash == mark + 4 || dash + 1 == name.size()) return 0;
    for (size_t i = mark + 4; i < name.size(); ++i)
        if (i != dash && (name[i] < '0' || name[i] > '9')) return 0;
    const long long pid = std::atoll(name.substr(mark + 4, dash - mark - 4).c_str());
    return pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

bool processRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder) {
    std::vector<std::string> removed;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return removed;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const pid_t owner = temporaryFileOwner(name);
        if (owner == 0 || owner == ::getpid() || processRuns(owner)) continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(name);
    }
    ::closedir(dir);
    return removed;
}

}  // namespace platform
