// Files that the server step writes without waiting for the disk: the step
// renders the record's text at once (so the file shows the state of that
// moment) and the background writer replaces the file atomically, in the
// order queued. The result and entry-list dumps and the cfg/current copies
// go this way.
#pragma once

#include <ctime>
#include <string>

#include "racing/records/writable_race_structure.h"

enum class FileAccess { usual, ownerOnly };

// Renders the record now and queues the write; false when the record gave
// no text (logged). A write that fails later logs its error line.
bool queueStructToFile(const tqRacing::WritableRaceStructure& record, const std::wstring& fileName,
                       FileAccess access = FileAccess::usual);

// The local date and time as "%y%m%d_%H%M%S", as the result file names use it.
std::wstring resultFileTimestamp(std::time_t when);
