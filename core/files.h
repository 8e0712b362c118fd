// Path and file helpers, and the fatal stop. Paths are wide text, relative
// to the working folder unless absolute; they reach the file system as UTF-8.
//
// A folder may come with a packed-data index, the ".bvd" archive index next
// to it (cfg/cars.bvd for cfg/cars): 32-bit little-endian integers, an
// optional header (-1111 and a version), then entries to the end of the
// file, each a name length n, n bytes of UTF-8 name, a count c and c * 4
// bytes of entry data. No header version is accepted, so an index with the
// header lists nothing. A damaged index (a name length below 0 or above
// 1024, a negative count, data past the end of the file) ends the search:
// the name is not found. An index that is no regular file, or is larger
// than the limit of every file read (kMaxReadFileBytes), is not searched.
#pragma once

#include <string>

#include "core/platform/file_io.h"

// Reading a whole file and replacing one atomically (see file_io.h).
using platform::FileReadStatus;
using platform::injectWriteFailureAfter;
using platform::readWholeFile;
using platform::writeFileAtomically;

// folder + "/" + name.
std::wstring joinPath(const std::wstring& folder, const std::wstring& name);

// Creates the folder (one level) unless a directory of that name exists;
// failures are ignored.
void ensureDirectory(const std::wstring& path);

bool isDirectory(const std::wstring& path);

// Removes the temporary files that writes of earlier runs left in the
// folder when their process died in the middle of one, and logs one line
// with their count and names when there were any.
void removeStaleTemporaryFiles(const std::wstring& folder);

// True when the folder's archive index lists the file (unless plainOnly) or
// the path is a plain file that opens for reading.
bool fileExists(const std::wstring& path, bool plainOnly = false);

// True when the archive index lists the name, compared exactly (case counts).
bool findInArchive(const std::wstring& archivePath, const std::wstring& name);

// Logs the text as an information line followed by an empty line, then
// fatalStop.
[[noreturn]] void fatalError(const std::wstring& text);

// Flushes every output (log file, console queue, stdio), then aborts; the
// crash guard, when installed, writes the call stack to the log first.
[[noreturn]] void fatalStop();
