// Files that the server step writes without waiting for the disk: the step
// renders the record's text at once (so the file shows the state of that
// moment) and the background writer replaces the file atomically, in the
// order queued. The result and entry-list dumps and the cfg/current copies
// go this way.
//
// A dump never replaces a file that this process wrote: its name is taken
// from the local time, and a name already used gets a counter before
// ".json" ("_2", "_3", ...), so two dumps of one second both stay and the
// first keeps the name it would have had alone.
#pragma once

#include <ctime>
#include <string>

#include "racing/records/writable_race_structure.h"

enum class FileAccess { usual, ownerOnly };

// Renders the record now and queues the write; false when the record gave
// no text (logged). A write that fails later logs its error line. A newer
// text of the same file replaces one still waiting; such a write (a file
// holding the current state) is never refused.
bool queueStructToFile(const tqRacing::WritableRaceStructure& record, const std::wstring& fileName,
                       FileAccess access = FileAccess::usual);

// Renders the record now and queues it as a new dump named stem + ".json",
// or stem + "_<n>.json" with the first free n from 2 when this process has
// used that name; returns the name used. A writer that is far behind may
// refuse the dump (logged by the writer); the name is still used up.
std::wstring queueDump(const tqRacing::WritableRaceStructure& record, const std::wstring& stem);

// The local date and time as "%y%m%d_%H%M%S", as the result file names use it.
std::wstring resultFileTimestamp(std::time_t when);
