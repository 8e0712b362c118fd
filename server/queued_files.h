// Files that the server step writes without waiting for the disk: the file
// shows the state of the moment it was queued, and the background writer
// replaces it atomically, in the order queued. The result and entry-list
// dumps and the cfg/current copies go this way.
//
// A cfg/current copy is small and is rendered in the step. A dump is not: at
// the end of a long race it holds every lap of the session, and its text
// takes many steps to render, so the step hands the writer a copy of the
// record (its values as they are now) and the writer renders it.
//
// A dump never replaces a file that this process wrote: its name is taken
// from the local time, and a name already used gets a counter before
// ".json" ("_2", "_3", ...), so two dumps of one second both stay and the
// first keeps the name it would have had alone.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "racing/records/writable_race_structure.h"

enum class FileAccess { usual, ownerOnly };

// Renders the record now and queues the write; false when the record gave
// no text (logged). A write that fails later logs its error line. A newer
// text of the same file replaces one still waiting; such a write (a file
// holding the current state) is never refused.
bool queueStructToFile(const tqRacing::WritableRaceStructure& record, const std::wstring& fileName,
                       FileAccess access = FileAccess::usual);

// Queues the record as a new dump named stem + ".json", or stem +
// "_<n>.json" with the first free n from 2 when this process has used that
// name; returns the name used. The writer renders the copy it is given; a
// writer that is far behind may refuse the rendered dump (logged by the
// writer); the name is still used up.
std::wstring queueDumpOf(std::shared_ptr<const tqRacing::WritableRaceStructure> record, const std::wstring& stem);

template <class Record>
std::wstring queueDump(Record record, const std::wstring& stem) {
    return queueDumpOf(std::make_shared<const Record>(std::move(record)), stem);
}

// The local date and time as "%y%m%d_%H%M%S", as the result file names use it.
std::wstring resultFileTimestamp(std::time_t when);
