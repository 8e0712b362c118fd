// Whole files on the system: reading one, telling a file that is not there
// from one that is there but cannot be read, and replacing one so that a
// failed write never damages the old file. Callers reach these through
// core/files.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

enum class FileReadStatus { ok, notFound, unreadable };

// The largest file readWholeFile reads: far above any configuration file
// (a full entry list is well below 1 MiB), and small enough that a file
// which is no configuration cannot take the process's memory.
inline constexpr int64_t kMaxReadFileBytes = int64_t{16} << 20;

// Reads the whole file at path (UTF-8 file-system name). notFound when no file
// of that name exists; unreadable, with the reason in error, when something is
// there that cannot be opened or read (a directory, no permission, a broken
// link, a read error), when it is no regular file (a FIFO, a device such as
// /dev/zero, a socket: none of them is opened in a way that could block or
// read without end), or when it holds more than kMaxReadFileBytes.
FileReadStatus readWholeFile(const std::string& path, std::string& bytes, std::string& error);

// Opens a regular file for binary reading; nullptr when there is none of
// that name, or it is no regular file, or it cannot be opened. Never waits
// (a FIFO is not opened for reading).
std::FILE* openRegularFileForReading(const std::string& path);

// Replaces the file at path with bytes: writes a temporary file in the same
// folder, checks every write, flushes it to disk and renames it over the
// target. An existing target keeps its permission bits (and its owner where
// the process may set it); a link is followed so the link itself stays. On
// any failure the result is false, error holds the reason, the temporary file
// is removed and the old file is as it was. A target that cannot be opened
// for writing (read-only) is refused and left alone, and so is a file that
// the disk has no room for (nothing is written). Creates no folders.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string& error);
// The same, but the file ends up with exactly these permission bits (0600
// for a file only its owner may read), whether it is new or replaced; the
// bytes are never readable with wider bits, not even for a moment.
bool writeFileAtomically(const std::string& path, const std::string& bytes, std::string& error,
                         unsigned permissions);

enum class NewFile { written, exists, failed };

// Writes bytes as a new file at path, never over one that is there: the
// whole file appears under the name at once (written, flushed, then renamed
// into place only if the name is free). exists when something already has
// the name (nothing is written); failed with the reason in error otherwise.
NewFile writeNewFile(const std::string& path, const std::string& bytes, std::string& error);

// Removes from the folder the temporary files that writes of this kind
// leave when their process dies in the middle (".NAME.tmpPID-N"), when no
// process PID runs any more; the names removed. Files of a running process,
// this one included, and every other file stay.
std::vector<std::string> removeStaleTemporaryFiles(const std::string& folder);

// For tests: makes the next writes of writeFileAtomically and writeNewFile fail once this many
// bytes of the temporary file are written; a negative count turns it off.
void injectWriteFailureAfter(int64_t bytes);

}  // namespace platform
