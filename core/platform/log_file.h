// Opens the server log so that one process alone writes it: an advisory lock
// on the file keeps a second server from taking it over, while anyone may
// still read it.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// Opens the path for writing and empties it, but only once this process
// holds the file's exclusive lock; nullptr when the file cannot be opened or
// another process (or another open of it) holds the lock. The lock lasts
// until the stream is closed.
std::FILE* openExclusiveLogFile(const std::string& path);

}  // namespace platform
