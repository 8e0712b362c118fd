// What the configuration load tells a host beyond the records' own lines:
// files of cfg whose names differ from a known file only in letter case,
// ports that are no ports, entry-list entries that clash, and the one line
// that says what the files were read as.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "racing/records/read_notes.h"

namespace tqRacing {
class ServerConfiguration;
class ServerEntryList;
}  // namespace tqRacing
struct ConfigurationPart;

// Logs each entry of the folder whose name equals one of the known names
// but for letter case, or that is a known name with another ending
// ("settings.json.txt", "settings.json.json", "settings.txt"): such a file
// is not read.
void reportMiscasedFileNames(const std::wstring& folder, const std::vector<std::wstring>& knownNames);

// Logs each entry of the working folder that is named as one of the known
// files of the folder (in any letter case or with another ending): the
// server never reads it there.
void reportFilesOutsideTheirFolder(const std::wstring& folder, const std::vector<std::wstring>& knownNames);

// Adds a note for each port of the configuration outside 1 to 65535 (the
// diagnostics port may also be 0, off) as written in the file; false when
// one is, since the server would listen or send elsewhere than written.
// Each such note ends "Server will close".
bool checkPorts(const tqRacing::ServerConfiguration& configuration, tqRacing::ReadNotes& notes);

// Logs a line, naming the file, for each entry whose race number is outside
// 1 to 999, that repeats an earlier entry's race number, or that lists a
// player id an earlier entry lists, with what the server does with it.
void checkEntryListClashes(const tqRacing::ServerEntryList& entryList, const std::wstring& fileName);

// What the server holds the entry list to: the cars folder of its custom car
// files, the maxDriversCount of the rules file that applies (0: none
// applies), the car slots (-1: not known), and the cars that entries can
// bring in (the connections and the track's pits; the car slots do not
// hold back an entry's car).
struct EntryListLimits {
    // The server's car group, as settings.json names it.
    std::wstring carGroup;
    std::wstring carsFolder;
    std::wstring rulesFile;
    size_t maxDriversCount = 0;
    int32_t carSlots = -1;
    int32_t entryCars = 0;
};

// Logs a line, naming the file, for each entry whose forced car model no
// client can choose or the server's car group does not admit, that lists more drivers than maxDriversCount, that
// repeats an earlier entry's grid position, or whose custom car file is
// missing from the cars folder (or there in another letter case), and one
// line when there are more entries than car slots; each with what the
// server does with it at the join.
void checkEntryListAgainstServer(const tqRacing::ServerEntryList& entryList, const std::wstring& fileName,
                                 const EntryListLimits& limits);

// The start-up's summary of the configuration read: private or public, the
// passwords set (never their text), the lobby, car slots and connections,
// the track, the sessions, the entry list and the dumps.
std::wstring configurationSummary(const ConfigurationPart& config, bool publicServer, int32_t carSlots);
