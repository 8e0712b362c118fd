// Files that the server step writes without waiting for the disk: the file
// shows the state of the moment it was queued, and the background writer
// writes it whole, in the order queued. The result and entry-list dumps and
// the cfg/current copies go this way. A write that fails is kept and tried
// again until it is on disk (core/background_writer.h).
//
// A cfg/current copy is small and is rendered in the step, and so is an
// entry-list dump (it holds the cars, no laps). A result dump is not: at
// the end of a long race it holds every lap of the session, and its text
// takes many steps to render, so the step hands the writer a copy of the
// record (its values as they are now) and the writer renders it.
//
// A dump never replaces a file: its name is taken from the local time, and
// a name already used by this process or found on disk at start-up gets a
// counter before ".json" ("_2", "_3", ...), so two dumps of one second both
// stay and the first keeps the name it would have had alone. The writer
// creates the file exclusively all the same: a name that something else
// took meanwhile (a clock set back to a second of an earlier run) gets the
// next counter there, and the log says so.
//
// What a queued dump holds is counted when the step queues it. An entry
// list, which an administrator asks for at any time, is refused once the
// writer holds more than a few MiB, or while a write fails and waits to be
// tried again, a result dump only far above that; a refused dump is never
// written, and the caller says so. The reply to an entry list waits for the
// writer: it says "Saved" only once the file is on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "racing/records/writable_race_structure.h"

enum class FileAccess { usual, ownerOnly };

// Renders the record now and queues the write; false when the record gave
// no text (logged). A newer text of the same file replaces one still
// waiting; such a write (a file holding the current state) is never refused.
bool queueStructToFile(const tqRacing::WritableRaceStructure& record, const std::wstring& fileName,
                       FileAccess access = FileAccess::usual);

// What the writer made of a dump that a reply waits for: settled once the
// file is on disk under its name (renamed, flushed), or once its first try
// failed (it is kept and tried again, but the reply says so now).
class DumpReceipt {
public:
    enum class State { waiting, written, failed };
    State state() const;
    std::string error() const;  // why the first try failed
    // The writer's thread.
    void settle(bool written, const std::string& error);

private:
    mutable std::mutex mutex_;
    State state_ = State::waiting;
    std::string error_;
};

// What became of a dump the step queued.
struct QueuedDump {
    std::wstring fileName;  // the name it is written under; empty when it is not written
    std::wstring whyNot;    // when it is not written: why, for a reply
    std::shared_ptr<DumpReceipt> receipt;  // an entry-list dump's; settled by the writer
    bool queued() const { return !fileName.empty(); }
};

// The replies that wait for their dump to reach the disk; the step sends
// each one once its receipt is settled, to its connection if still there.
class DumpReplies {
public:
    struct Settled {
        uint16_t connectionId = 0;
        std::wstring fileName;
        bool written = false;
        std::wstring error;
    };
    void add(const QueuedDump& dump, uint16_t connectionId);
    // The replies whose dump is settled, in the order added; they leave the list.
    std::vector<Settled> takeSettled();

private:
    struct Waiting {
        std::shared_ptr<DumpReceipt> receipt;
        uint16_t connectionId = 0;
        std::wstring fileName;
    };
    std::vector<Waiting> waiting_;
};

// Bytes that the queued files may hold before an entry-list dump is refused.
inline constexpr std::size_t kRequestedDumpBound = std::size_t{2} << 20;

// Queues the record as a new result dump named stem + ".json", or stem +
// "_<n>.json" with the first free n from 2; the writer renders the copy.
QueuedDump queueDumpOf(std::shared_ptr<const tqRacing::WritableRaceStructure> record, const std::wstring& stem);

// The name the dump is written under; empty when it was refused (logged).
template <class Record>
std::wstring queueDump(Record record, const std::wstring& stem) {
    return queueDumpOf(std::make_shared<const Record>(std::move(record)), stem).fileName;
}

// Renders the record now and queues it as a new dump named like the result
// dumps, refused past kRequestedDumpBound; one that someone asked for and
// waits to hear of is refused too while a write fails and waits to be
// tried again (a dump the server makes itself is kept like every file).
QueuedDump queueRenderedDump(const tqRacing::WritableRaceStructure& record, const std::wstring& stem,
                             bool requested);

// Notes the names of the files in the folder, so that no dump is named like
// one of them; the start-up calls it for results/ before the first dump.
void noteFilesOnDisk(const std::wstring& folder);

// The local date and time as "%y%m%d_%H%M%S", as the result file names use it.
std::wstring resultFileTimestamp(std::time_t when);
