/*
 * Checks what the host wrote in the configuration files and logs what the server will make of it,
 * then builds the one summary line of the start-up. Folder scans go through forEachName. Each
 * found name is compared, in lower case, with every known name, directly and through
 * isKnownNameWithAnotherEnding. The entry-list checks walk the entries in file order and keep maps
 * from a race number, player id or grid position to the first entry that used it, so each clash
 * note names the earlier entry. Only checkPorts reports back, through its notes and its result;
 * the other checks only log.
 */
#include "server/config/configuration_report.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "racing/records/car_group.h"
#include "server/config/configuration_part.h"

namespace {

// Folds only the ASCII letters A to Z; any other letter keeps its case, so two names that differ
// only in such a letter never count as the same name.
std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// "Ann Alder, Bob Brook"; "no drivers" for an entry without any.
std::wstring driverNames(const tqRacing::ServerEntryListItem& entry) {
    std::wstring names;
    for (const tqRacing::DriverInfo& driver : entry.drivers) {
        std::wstring name = driver.firstName;
        if (!driver.lastName.empty()) name += (name.empty() ? L"" : L" ") + driver.lastName;
        // A driver with neither first nor last name is shown by player id instead, e.g. "playerID
        // 123".
        if (name.empty()) name = L"playerID " + driver.playerID;
        names += (names.empty() ? L"" : L", ") + name;
    }
    return names.empty() ? L"no drivers" : names;
}

std::wstring entryName(const tqRacing::ServerEntryList& entryList, size_t index) {
    // The index is the entry's zero-based position in the file, so the third entry reads "entry 2
    // (Ann Alder)".
    return L"entry " + std::to_wstring(index) + L" (" + driverNames(entryList.entries[index]) + L")";
}

const wchar_t* onOff(bool on) { return on ? L"on" : L"off"; }

}  // namespace

namespace {

bool endsWith(const std::wstring& text, const std::wstring& end) {
    // The size test comes first, so the offset of compare never wraps for a text shorter than its
    // ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names a known file gets when a host saves it by hand: an ending added
// by an editor, or by Windows with the endings hidden ("settings.json.txt",
// "settings.json.json"), or ".txt" in place of ".json"; in any letter case.
bool isKnownNameWithAnotherEnding(const std::wstring& lowerName, const std::wstring& lowerKnown) {
    // Only known names ending ".json" can match; "settings.json" gives the stem "settings" (5 is
    // the length of ".json").
    if (!endsWith(lowerKnown, L".json")) return false;
    const std::wstring stem = lowerKnown.substr(0, lowerKnown.size() - 5);
    return lowerName == lowerKnown + L".txt" || lowerName == lowerKnown + L".json" || lowerName == stem + L".txt";
}

// In name order, so that the lines come in the same order on every start.
template <class Visit>
void forEachName(const std::wstring& folder, const Visit& visit) {
    std::vector<std::wstring> names;
    std::error_code error;
    // A folder that cannot be opened yields no names at all; an error partway through keeps the
    // names already gathered.
    std::filesystem::directory_iterator it(wideToUtf8(folder), error);
    if (error) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        names.push_back(utf8ToWide(it->path().filename().string()));
    }
    // The order is by wide-character code, so upper case comes first: "Settings.json" sorts before
    // "entrylist.json".
    std::sort(names.begin(), names.end());
    for (const std::wstring& name : names) visit(name);
}

// A custom car file the entry names must be in the cars folder under
// exactly that name; without it the entry's drivers join on the car they
// chose.
template <class Note>
void checkCustomCarFile(const std::wstring& entry, const std::wstring& fileName, const EntryListLimits& limits,
                        const Note& note) {
    const std::wstring path = limits.carsFolder + L"/" + fileName;
    // The exact name is there, so nothing is logged.
    if (fileExists(path)) return;
    std::wstring otherCase;
    // Keeps only the first name that matches in lower case, in sorted order.
    forEachName(limits.carsFolder, [&](const std::wstring& name) {
        if (otherCase.empty() && lowerCase(name) == lowerCase(fileName)) otherCase = name;
    });
    if (!otherCase.empty()) {
        note(entry + L": customCar \"" + fileName + L"\" is not read: file names are case-sensitive, and " +
             limits.carsFolder + L" holds " + otherCase + L"; its drivers join on the car they chose instead");
        return;
    }
    note(entry + L": customCar \"" + fileName + L"\" is not in " + limits.carsFolder +
         L"; its drivers join on the car they chose instead");
}

}  // namespace

void reportMiscasedFileNames(const std::wstring& folder, const std::vector<std::wstring>& knownNames) {
    forEachName(folder, [&](const std::wstring& name) {
        const std::wstring lowerName = lowerCase(name);
        for (const std::wstring& known : knownNames) {
            // The correctly named file is skipped. A name that resembles several known names gets
            // one line for each of them.
            if (name == known) continue;
            const std::wstring lowerKnown = lowerCase(known);
            if (lowerName == lowerKnown) {
                logError(L"%s/%s is not read: file names are case-sensitive, the server reads %s/%s", folder.c_str(),
                         name.c_str(), folder.c_str(), known.c_str());
            } else if (isKnownNameWithAnotherEnding(lowerName, lowerKnown)) {
                logError(L"%s/%s is not read: the server reads %s/%s; rename the file (Windows may hide its ending)",
                         folder.c_str(), name.c_str(), folder.c_str(), known.c_str());
            }
        }
    });
}

void reportFilesOutsideTheirFolder(const std::wstring& folder, const std::vector<std::wstring>& knownNames) {
    // Looks in the working folder, where even the exact known name is logged, since a file there
    // is never read.
    forEachName(L".", [&](const std::wstring& name) {
        const std::wstring lowerName = lowerCase(name);
        for (const std::wstring& known : knownNames) {
            const std::wstring lowerKnown = lowerCase(known);
            if (lowerName != lowerKnown && !isKnownNameWithAnotherEnding(lowerName, lowerKnown)) continue;
            logError(L"%s is in the working folder, where it is not read: the server reads %s/%s; move the file there",
                     name.c_str(), folder.c_str(), known.c_str());
        }
    });
}

bool checkPorts(const tqRacing::ServerConfiguration& configuration, tqRacing::ReadNotes& notes) {
    bool usable = true;
    auto check = [&](const wchar_t* key, int64_t member, bool zeroIsOff) {
        // A value kept in the notes while the file was read is checked in place of the member.
        // Otherwise the member is checked.
        const std::optional<int64_t> written = notes.takeNarrowed(key);
        const int64_t value = written.value_or(member);
        if ((value >= 1 && value <= 65535) || (zeroIsOff && value == 0)) return;
        // INT64_MAX is shown as the words "beyond 64 bits", not as digits.
        const std::wstring shown = value == INT64_MAX ? L"beyond 64 bits" : std::to_wstring(value);
        notes.add(std::wstring(L"\"") + key + L"\" " + shown + L" is no port: use 1 to 65535" +
                  (zeroIsOff ? L" (or 0 for none)" : L"") + L". Server will close");
        usable = false;
    };
    // Every port is checked even after a bad one, so each gets its own note.
    check(L"tcpPort", configuration.tcpPort, false);
    check(L"udpPort", configuration.udpPort, false);
    check(L"serverDiagnosticsUdpPort", configuration.serverDiagnosticsUdpPort, true);
    // The lobby port counts only when the server registers to the lobby.
    if (configuration.registerToLobby)
        check(L"lobbyPort_DO_NOT_PUBLISH", configuration.lobbyPort_DO_NOT_PUBLISH, false);
    return usable;
}

// What the admission does with such entries: a number outside 1 to 999 is
// no wish at all, so the driver's own number is used; a number already
// taken on the server goes to the car that came first, and a later car
// gets its driver's own number or the next free one; a player id is found
// in the first entry that lists it.
void checkEntryListClashes(const tqRacing::ServerEntryList& entryList, const std::wstring& fileName) {
    // Every line is prefixed with the file name, e.g. "entrylist.json: entry 3 (...): ...".
    auto note = [&fileName](const std::wstring& text) { logError(L"%s: %s", fileName.c_str(), text.c_str()); };
    std::map<int32_t, size_t> firstWithNumber;
    std::map<std::wstring, size_t> firstWithPlayer;
    for (size_t index = 0; index < entryList.entries.size(); ++index) {
        const tqRacing::ServerEntryListItem& entry = entryList.entries[index];
        const int32_t number = entry.raceNumber;
        // -1 means the entry sets no race number. 0 or 1000 give this note; 7 is recorded below.
        if (number != -1 && (number < 1 || number > 999)) {
            note(entryName(entryList, index) + L": raceNumber " + std::to_wstring(number) +
                      L" is outside 1 to 999; its car gets the number its driver chose instead");
        } else if (number != -1) {
            // emplace keeps the first index for a number; on a repeat, first->second names that
            // earlier entry.
            const auto [first, isNew] = firstWithNumber.emplace(number, index);
            if (!isNew)
                note(entryName(entryList, index) + L": raceNumber " + std::to_wstring(number) +
                          L" is already the number of " + entryName(entryList, first->second) +
                          L"; whichever of the two cars joins later gets its driver's own number or the next free "
                          L"one instead");
        }
        for (const tqRacing::DriverInfo& driver : entry.drivers) {
            // Entries without a player id are never compared.
            if (driver.playerID.empty()) continue;
            const auto [first, isNew] = firstWithPlayer.emplace(driver.playerID, index);
            // A player id listed twice within the same entry gives no note, since the first index
            // is this entry.
            if (isNew || first->second == index) continue;
            note(entryName(entryList, index) + L": playerID " + driver.playerID + L" is already listed in " +
                      entryName(entryList, first->second) + L"; that player always gets " +
                      entryName(entryList, first->second) + L", never this one");
        }
    }
}

void checkEntryListAgainstServer(const tqRacing::ServerEntryList& entryList, const std::wstring& fileName,
                                 const EntryListLimits& limits) {
    // The checks run in file order, so a grid-position clash always names the earliest entry that
    // holds the position.
    auto note = [&fileName](const std::wstring& text) { logError(L"%s: %s", fileName.c_str(), text.c_str()); };
    std::map<int32_t, size_t> firstOnGridPosition;
    for (size_t index = 0; index < entryList.entries.size(); ++index) {
        const tqRacing::ServerEntryListItem& entry = entryList.entries[index];
        // A client's car model is one byte: no driver can ever choose another.
        if (entry.forcedCarModel > 255)
            note(entryName(entryList, index) + L": forcedCarModel " + std::to_wstring(entry.forcedCarModel) +
                 L" is no car model (0 to 255); every driver of this entry is refused at the join");
        else if (entry.forcedCarModel >= 0 && !tqRacing::carGroupAdmits(limits.carGroup, entry.forcedCarModel))
            note(entryName(entryList, index) + L": forcedCarModel " + std::to_wstring(entry.forcedCarModel) +
                 L" is not a car of car group " + limits.carGroup +
                 L" (settings.json carGroup); every driver of this entry is refused at the join");
        // A maxDriversCount of 0 means no rules file applies, and the driver count is then not
        // checked.
        if (limits.maxDriversCount > 0 && entry.drivers.size() > limits.maxDriversCount)
            note(entryName(entryList, index) + L" lists " + std::to_wstring(entry.drivers.size()) +
                 L" drivers, more than maxDriversCount " + std::to_wstring(limits.maxDriversCount) + L" of " +
                 limits.rulesFile + L"; all of them can join, and a maximum driving time is shared among them as "
                 L"among " + std::to_wstring(limits.maxDriversCount));
        // A negative grid position means the entry sets none.
        if (entry.defaultGridPosition >= 0) {
            const auto [first, isNew] = firstOnGridPosition.emplace(entry.defaultGridPosition, index);
            if (!isNew)
                // The file counts grid positions from 1, the member from 0.
                note(entryName(entryList, index) + L": defaultGridPosition " +
                     std::to_wstring(entry.defaultGridPosition + 1) + L" is already the grid position of " +
                     entryName(entryList, first->second) +
                     L"; whichever of the two cars joins later starts from the next free position instead");
        }
        // Only entries that name a custom car file are checked against the cars folder.
        if (!entry.customCar.empty()) checkCustomCarFile(entryName(entryList, index), entry.customCar, limits, note);
    }
    // The car slots hold back only drivers in no entry; an entry's car
    // gets in while connections and pits leave room.
    if (limits.carSlots < 0 || entryList.entries.size() <= static_cast<size_t>(limits.carSlots)) return;
    // Reached only when the car slots are known and there are more entries than slots. With 30
    // entries and 24 slots, 26 entry cars take the first branch ("up to 26"); 30 or more entry
    // cars take the second.
    const std::wstring entries = std::to_wstring(entryList.entries.size()) + L" entries, more than the " +
                                 std::to_wstring(limits.carSlots) + L" car slots of this server; ";
    if (entryList.entries.size() > static_cast<size_t>(limits.entryCars))
        note(entries + L"the entries' cars get in up to " + std::to_wstring(limits.entryCars) +
             L" (the connections and the track's pits), then the drivers of the other entries are refused as the "
             L"server is full");
    else
        note(entries + L"the entries' cars all get in (up to " + std::to_wstring(limits.entryCars) +
             L", the connections and the track's pits), and drivers in no entry are refused once " +
             std::to_wstring(limits.carSlots) + L" cars are on");
}

// The car slots come from the caller, not from the records.
std::wstring configurationSummary(const ConfigurationPart& config, bool publicServer, int32_t carSlots) {
    const tqRacing::ServerSettings& settings = config.settings;
    std::wstring passwords;
    // Only the names of the passwords that are set are listed, never their text. With only the
    // admin password set the list reads "admin"; with none it reads "none".
    auto password = [&passwords](const std::wstring& text, const wchar_t* name) {
        if (text.empty()) return;
        passwords += (passwords.empty() ? L"" : L", ") + std::wstring(name);
    };
    password(settings.password, L"drivers");
    password(settings.spectatorPassword, L"spectators");
    password(settings.adminPassword, L"admin");
    if (passwords.empty()) passwords = L"none";

    std::wstring sessions;
    // Each session is written as its type and minutes, e.g. "Race 20 min", joined by commas. An
    // event without sessions leaves this part empty.
    for (const tqRacing::ServerSessionConfig& session : config.eventConfig.sessions)
        sessions += (sessions.empty() ? L"" : L", ") + session.sessionType + L" " +
                    std::to_wstring(session.sessionDurationMinutes) + L" min";

    const tqRacing::ServerEntryList& entryList = config.entryList;
    // The whole summary is a single line, with its parts separated by semicolons.
    return std::wstring(L"Configuration read: ") + (publicServer ? L"public" : L"private") + L", passwords set: " +
           passwords + L"; lobby " + onOff(config.configuration.registerToLobby) + L"; " + std::to_wstring(carSlots) +
           L" car slots, " + std::to_wstring(config.configuration.maxConnections) + L" connections; track " +
           config.eventConfig.track + L"; sessions " + sessions + L"; entry list " +
           (entryList.forceEntryList ? L"forced" : L"not forced") + L", " + std::to_wstring(entryList.entries.size()) +
           L" entries; result dumps " + onOff(settings.dumpLeaderboards) + L", entry-list dumps " +
           onOff(settings.dumpEntryList);
}
