// The configuration files become the server's configuration members.
//
// The load reads the files of cfg/ (or the entry list and balance file of a
// central folder), logs every entry-list and balance line, applies the
// rules of a public server, fixes the season's rule blocks, builds the
// weekend's event and session definitions, checks the car group, the
// sessions and the track, makes the server-monitor token and writes back
// the files whose configVersion asks for it. A check that cannot work sets
// a flag and the load goes on, so that one start-up reports every problem
// it finds; only then does the process stop, 200 ms after the last line.
// The one exception is a central entry-list folder that does not exist,
// which stops the process at once.
//
// Each file is read with its notes in scope (read_notes.h), so the host is
// told, with the file named, what the server did not take as written; the
// values stay what the readers and checks make of them. Ports outside 1 to
// 65535, and any file of cfg (or of the central folder) that is there but
// cannot be read or whose root is no object, stop the start-up like the
// other fatal checks: on defaults the server would run another weekend than
// the host wrote. configuration_report.* holds the misnamed and misplaced
// files, the port check, the entry-list checks and the closing summary line.
//
// Whatever a file says (names, car groups, track keys) is only ever an
// argument of a log format, never the format.
//
// This file owns the configuration part of RaceServer: after start-up it
// changes only through the part's methods at the end (a competition event's
// records, the event's track, the latency mode).
#include "server/config/configuration_load.h"

#include <algorithm>
#include <cmath>

#include "core/files.h"
#include "core/log.h"
#include "core/platform/clock.h"
#include "core/platform/process.h"
#include "core/text.h"
#include "racing/control/weather_simulation.h"
#include "racing/records/car_group.h"
#include "racing/records/event_entity.h"
#include "racing/vocab/handicap_limits.h"
#include "racing/vocab/timing_codes.h"
#include "racing/vocab/track_table.h"
#include "racing/records/event_rules.h"
#include "racing/records/read_notes.h"
#include "racing/records/server_assist_settings.h"
#include "racing/records/threshold_rule.h"
#include "server/config/configuration_part.h"
#include "server/config/configuration_report.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

namespace {

constexpr int32_t kFatalExitCode = 1;
constexpr int32_t kFatalExitDelayMs = 200;

const wchar_t* const kConfigurationFile = L"cfg/configuration.json";
const wchar_t* const kSettingsFile = L"cfg/settings.json";
const wchar_t* const kEventFile = L"cfg/event.json";
const wchar_t* const kEntryListFile = L"cfg/entrylist.json";
const wchar_t* const kBoPFile = L"cfg/bop.json";
const wchar_t* const kCarsFolder = L"cfg/cars";
const wchar_t* const kEventRulesFile = L"cfg/eventRules.json";
const wchar_t* const kAssistRulesFile = L"cfg/assistRules.json";
const wchar_t* const kWeatherRulesFile = L"cfg/weatherRules.json";

// Every exit leaves a complete log: the exit helper flushes the log file
// and the console queue first.
[[noreturn]] void stopStartUp(bool afterDelay) {
    if (afterDelay) platform::sleepMilliseconds(kFatalExitDelayMs);
    platform::exitProcess(kFatalExitCode);
}

// Whether something of that name is there although the record layer could
// not read it (it has logged why).
bool existsButUnreadable(const std::wstring& fileName) {
    std::string bytes;
    std::string error;
    return readWholeFile(wideToUtf8(fileName), bytes, error) != FileReadStatus::notFound;
}

// What became of a host's file at start-up.
enum class HostFile { missing, read, unreadable };

// Reads the file into the record, its notes logged. A file that is there
// but cannot be read (not JSON, an encoding not read), or whose root is no
// object, is unreadable: the record then holds its defaults, which would
// run another weekend than the host wrote, so the start-up must stop.
template <class Record>
HostFile readHostFile(Record& record, const std::wstring& fileName) {
    tqRacing::ReadNotes notes(fileName);
    const bool read = record.FileToStruct(fileName, false);
    notes.log();
    if (read) return notes.rootIsObject() ? HostFile::read : HostFile::unreadable;
    return existsButUnreadable(fileName) ? HostFile::unreadable : HostFile::missing;
}

// The closing line of a file the start-up cannot do without; the reason and
// the place are on the line before.
void refuseUnreadable(const std::wstring& fileName) {
    logError(L"%s could not be read, the server will not start without it. Server will close", fileName.c_str());
}

// The rule files are read at every weekend reset; at start-up each that is
// there must be readable, or the first weekend would run without it. The
// records read here are dropped (the reset reads them again, with their
// notes), so only the reason a file cannot be read is logged here.
template <class Record>
bool ruleFileReadable(const wchar_t* fileName) {
    Record record;
    tqRacing::ReadNotes quiet(fileName);
    if (record.FileToStruct(fileName, false)) {
        if (quiet.rootIsObject()) return true;
        logError(L"%s: the file holds no object of keys", fileName);
        return false;
    }
    return !existsButUnreadable(fileName);
}

// A line for the host about a file, naming it.
void noteFile(const std::wstring& fileName, const std::wstring& text) {
    logError(L"%s: %s", fileName.c_str(), text.c_str());
}

void noteClamp(const std::wstring& fileName, const std::wstring& key, const std::wstring& written,
               const std::wstring& used, const wchar_t* range) {
    if (written == used) return;
    noteFile(fileName, L"\"" + key + L"\" " + written + L" is outside " + range + L"; " + used + L" is used instead");
}

// Logs each entry with its handicap; false when an entry cannot work.
bool checkEntryList(tqRacing::ServerEntryList& entryList, const std::wstring& fileName) {
    bool usable = true;
    for (size_t index = 0; index < entryList.entries.size(); ++index) {
        tqRacing::ServerEntryListItem& entry = entryList.entries[index];
        const int id = static_cast<int>(index);
        entry.entryListId = id;
        const std::wstring key = L"entries[" + std::to_wstring(index) + L"].";
        const int32_t ballastWritten = entry.ballastKg;
        const long percentWritten = std::lround(entry.restrictor * 100.0f);
        entry.ballastKg = clampBallastKg(entry.ballastKg);
        entry.restrictor = clampRestrictor(entry.restrictor);
        noteClamp(fileName, key + L"ballastKg", std::to_wstring(ballastWritten), std::to_wstring(entry.ballastKg),
                  L"-40 to 40");
        noteClamp(fileName, key + L"restrictor", std::to_wstring(percentWritten),
                  std::to_wstring(std::lround(entry.restrictor * 100.0f)), L"0 to 20");

        std::wstring handicap;
        if (entry.ballastKg != 0) handicap += L", " + std::to_wstring(entry.ballastKg) + L" kg";
        if (entry.restrictor != 0.0f)
            handicap += L", " + std::to_wstring(std::lround(entry.restrictor * 100.0f)) + L"%";
        logMessage(L"\tEntryList entry: id %d, isAdmin %d, overrideDI %d%s", id, static_cast<int>(entry.isServerAdmin),
                   static_cast<int>(entry.overrideDriverInfo), handicap.c_str());

        if (entry.drivers.size() > 1 && !entry.overrideDriverInfo) {
            logMessage(L"\tERROR: EntryList entry: id %d has %d drivers, but overrideDriverInfo: 0 - this doesn't "
                       L"work for teams. Please fill out the names",
                       id, static_cast<int>(entry.drivers.size()));
            usable = false;
        }
    }
    return usable;
}

// Logs each balance line; a line for a track the server does not know stays
// in the list, where it never matches.
void checkBoP(tqRacing::ServerAdditionalBoP& bop, const tqRacing::ServerSettings& settings) {
    const std::vector<TrackInfo> tracks = trackListFor(settings);
    for (tqRacing::ServerAdditionalBoPEntry& line : bop.entries) {
        line.ballastKg = clampBallastKg(line.ballastKg);
        line.restrictor = clampRestrictor(line.restrictor);
        logMessage(L"\tBop: carmodel %d B:%d|R:%d for track %s", static_cast<int>(line.carModel), line.ballastKg,
                   static_cast<int>(line.restrictor * 100.0f), line.track.c_str());
        if (!findTrack(tracks, line.track)) logError(L"Track %s doesn't exist, BoP line is ignored", line.track.c_str());
    }
}

// The event's own checks clamp some values without a line; the host is
// told here, the values stay as the checks leave them. The pre-race time
// and a weather randomness above 10 have lines of their own. An event file
// that was not there gives no line: its default session is no mistake.
void noteEventChecks(const tqRacing::ServerEventConfig& asRead, const tqRacing::ServerEventConfig& checked,
                     bool fileRead) {
    if (!fileRead) return;
    const std::wstring file = kEventFile;
    noteClamp(file, L"ambientTemp", std::to_wstring(asRead.ambientTemp), std::to_wstring(checked.ambientTemp),
              L"12 to 45");
    noteClamp(file, L"trackTemp", std::to_wstring(asRead.trackTemp), std::to_wstring(checked.trackTemp), L"10 to 70");
    noteClamp(file, L"cloudLevel", tqRacing::noteText(static_cast<double>(asRead.cloudLevel)),
              tqRacing::noteText(static_cast<double>(checked.cloudLevel)), L"0 to 1");
    noteClamp(file, L"rain", tqRacing::noteText(static_cast<double>(asRead.rain)),
              tqRacing::noteText(static_cast<double>(checked.rain)), L"0 to 1");
    if (asRead.weatherRandomness < 0)
        noteClamp(file, L"weatherRandomness", std::to_wstring(asRead.weatherRandomness),
                  std::to_wstring(checked.weatherRandomness), L"0 to 10");
    if (asRead.sessions.empty())
        noteFile(file, L"no session is configured (\"sessions\" missing, empty or no list); one 20-minute practice "
                       L"is used instead");
}

// The entry list's facts that otherwise show only when a driver joins: the
// custom car folder, the car slots, and the maxDriversCount the host wrote
// in the event rules that this server reads (none on a public server).
EntryListLimits entryListLimits(const ConfigurationPart& config, bool publicServer, int32_t carSlots,
                                const TrackInfo& track) {
    EntryListLimits limits;
    limits.carGroup = config.settings.carGroup;
    const std::wstring& central = config.settings.centralEntryListPath;
    limits.carsFolder = central.empty() ? std::wstring(kCarsFolder) : joinPath(central, L"cars");
    limits.carSlots = carSlots;
    limits.entryCars = std::min<int32_t>(config.configuration.maxConnections,
                                         publicServer ? track.publicPitCount : track.privatePitCount);
    if (publicServer || config.settings.isCPInvServer) return limits;
    tqRacing::EventRules rules;
    rules.maxDriversCount = 0;  // stays 0 when the file does not give it
    tqRacing::ReadNotes quiet(kEventRulesFile);
    if (rules.FileToStruct(kEventRulesFile, false) && quiet.rootIsObject() && rules.maxDriversCount > 0) {
        limits.rulesFile = kEventRulesFile;
        limits.maxDriversCount = rules.maxDriversCount;
    }
    return limits;
}

// Writes the record back with configVersion 1 when its file asks for it.
template <class Record>
void writeBackWhenAsked(Record& record, const wchar_t* fileName, const wchar_t* line) {
    if (record.configVersion >= 1) return;
    record.configVersion = 1;
    logMessageChannel(11, L"%s", line);
    record.StructToFile(fileName, false);
}

}  // namespace

std::vector<TrackInfo> trackListFor(const tqRacing::ServerSettings& settings) {
    std::vector<TrackInfo> tracks;
    buildTrackList(tracks, settings.useIgtDlcTracks, settings.useBgtDlcTracks, settings.useN24,
                   settings.useGt2Tracks);
    return tracks;
}

int32_t hzToMiliseconds(int32_t rateHz) {
    if (rateHz <= 0) return 0;
    return 1000 / rateHz / 3 * 3;
}

bool RaceServer::isPublicServer() const {
    return config.configuration.registerToLobby && config.configuration.lobbyPort_DO_NOT_PUBLISH != 903 &&
           config.configuration.lobbyPort_DO_NOT_PUBLISH != 904 && config.settings.password.empty() &&
           !config.settings.isCPServer && !config.settings.isCPInvServer;
}

std::vector<tqRacing::SessionDef> RaceServer::loadConfiguration() {
    bool entryListCritical = false;
    bool configurationFatal = false;
    // A host file that is there but cannot be read stops the start-up
    // instead of being run on defaults.
    const auto refuseWhenUnreadable = [&configurationFatal](const std::wstring& file, bool unreadable) {
        if (!unreadable) return;
        refuseUnreadable(file);
        configurationFatal = true;
    };

    const std::vector<std::wstring> cfgFiles = {L"configuration.json", L"settings.json",   L"event.json",
                                                L"entrylist.json",     L"bop.json",        L"eventRules.json",
                                                L"assistRules.json",   L"weatherRules.json"};
    std::vector<std::wstring> cfgNames = cfgFiles;
    cfgNames.push_back(L"cars");
    reportMiscasedFileNames(L"cfg", cfgNames);
    reportFilesOutsideTheirFolder(L"cfg", cfgFiles);
    {
        tqRacing::ReadNotes notes(kConfigurationFile);
        const bool read = config_.configuration.FileToStruct(kConfigurationFile, false);
        if (!checkPorts(config.configuration, notes)) configurationFatal = true;
        notes.log();
        refuseWhenUnreadable(kConfigurationFile,
                             (!read && existsButUnreadable(kConfigurationFile)) || (read && !notes.rootIsObject()));
    }
    {
        // Settings that are there but cannot be read must not turn into the
        // defaults: those would open a password-protected server to
        // everyone. A root that is no object is as unreadable.
        tqRacing::ReadNotes notes(kSettingsFile);
        const bool read = config_.settings.FileToStruct(kSettingsFile, false);
        notes.log();
        if ((!read && existsButUnreadable(kSettingsFile)) || (read && !notes.rootIsObject())) {
            logError(L"%s could not be read, the server will not start on default settings. Server will close",
                     kSettingsFile);
            configurationFatal = true;
        }
    }
    const HostFile eventFile = readHostFile(config_.eventConfig, kEventFile);
    const bool eventRead = eventFile == HostFile::read;
    refuseWhenUnreadable(kEventFile, eventFile == HostFile::unreadable);
    logMessage(L"Starting server %s", config.settings.serverName.c_str());

    std::wstring entryListFile = kEntryListFile;
    std::wstring bopFile = kBoPFile;
    if (!config.settings.centralEntryListPath.empty()) {
        const std::wstring& central = config.settings.centralEntryListPath;
        if (!isDirectory(central)) {
            logError(L"centralEntryListPath was configured, but folder does not exist.");
            stopStartUp(false);
        }
        ensureDirectory(joinPath(central, L"cars"));
        reportMiscasedFileNames(central, {L"entrylist.json", L"bop.json", L"cars"});
        entryListFile = joinPath(central, L"entrylist.json");
        bopFile = joinPath(central, L"bop.json");
    }
    const HostFile entryListState = readHostFile(config_.entryList, entryListFile);
    const HostFile bopState = readHostFile(config_.additionalBoP, bopFile);
    const bool entryListRead = entryListState == HostFile::read;
    const bool bopRead = bopState == HostFile::read;
    refuseWhenUnreadable(entryListFile, entryListState == HostFile::unreadable);
    refuseWhenUnreadable(bopFile, bopState == HostFile::unreadable);
    refuseWhenUnreadable(kEventRulesFile, !ruleFileReadable<tqRacing::EventRules>(kEventRulesFile));
    refuseWhenUnreadable(kAssistRulesFile, !ruleFileReadable<tqRacing::ServerAssistSettings>(kAssistRulesFile));
    refuseWhenUnreadable(kWeatherRulesFile,
                         !ruleFileReadable<tqRacing::MultiplayerRaceWeekendThresholdRule>(kWeatherRulesFile));

    const tqRacing::ServerEventConfig eventAsRead = config.eventConfig;
    config_.eventConfig.validate(isPublicServer());
    noteEventChecks(eventAsRead, config.eventConfig, eventRead);
    if (entryListRead) {
        if (!checkEntryList(config_.entryList, entryListFile)) entryListCritical = true;
        checkEntryListClashes(config.entryList, entryListFile);
    }
    if (bopRead) checkBoP(config_.additionalBoP, config_.settings);

    applyPublicServerRules();

    if (!config.entryList.entries.empty())
        logMessage(L"Using entry list with %d drivers", static_cast<int>(config.entryList.entries.size()));
    if (config.settings.isCPServer)
        logMessage(L"Using CP %d - %d", config.settings.competitionRatingMin, config.settings.competitionRatingMax);
    if (!config.settings.isRaceLocked) logMessage(L"Joining during race is allowed");

    // A static weather with rain gets at least the clouds that go with it.
    if (config.eventConfig.weatherRandomness == 0)
        config_.eventConfig.cloudLevel =
            WeatherSimulation::cloudLevelForRain(config.eventConfig.rain, config.eventConfig.cloudLevel);

    const std::vector<tqRacing::SessionDef> sessionDefs = takeConfiguredEvent();
    const tqRacing::EventEntity& event = weekend.season.events.front();

    if (!tqRacing::isValidCarGroup(config.settings.carGroup)) {
        std::wstring line = L"Unknown carGroup '" + config.settings.carGroup + L"', please use one of the following:";
        for (const std::wstring& name : tqRacing::buildCarGroupNames()) line += L" " + name;
        line += L". Server will close";
        logError(L"%s", line.c_str());
        configurationFatal = true;
    }

    if (!sessionDefs.empty() && std::all_of(sessionDefs.begin(), sessionDefs.end(), [](const tqRacing::SessionDef& d) {
            return isRaceSession(d.sessionType);
        })) {
        logError(L"There must be at least one non-Race-Session configured. Server will close.");
        configurationFatal = true;
    }

    const std::vector<TrackInfo> tracks = trackListFor(config.settings);
    if (const TrackInfo* row = findTrack(tracks, event.trackName)) {
        takeConfiguredTrack(*row);
    } else {
        logErrorChannel(1, L"Unknown track '%s', please pick one of the following:\n", event.trackName.c_str());
        for (const TrackInfo& listed : tracks) logErrorChannel(1, L"   '%s'", listed.track.c_str());
        configurationFatal = true;
    }

    // Only the warnings matter here: they tell the operator how many cars
    // the server takes.
    getMaxCarSlots(true);
    config_.latencyStrategy = config_.settings.latencyStrategy;
    if (entryListRead)
        checkEntryListAgainstServer(config.entryList, entryListFile,
                                    entryListLimits(config, isPublicServer(), getMaxCarSlots(false),
                                                    weekend.trackInfo));

    config_.serverMonitorToken = makeServerMonitorToken();
    if (config.serverMonitorToken.empty()) {
        // An empty token would let in every monitor that sends no password.
        logError(L"The system's secure random source failed, no server monitor token. Server will close");
        configurationFatal = true;
    }

    logMessageChannel(11, L"Translated realtime interval hzToMiliseconds(%d)=%d\n",
                      static_cast<int>(config.configuration.realtimeUpdateRate),
                      hzToMiliseconds(config.configuration.realtimeUpdateRate));

    writeBackConfigurationFiles();

    if (entryListCritical) {
        logError(L"Entrylist has critical errors, please check the error messages. Server will shut down.");
        stopStartUp(true);
    }
    if (configurationFatal) stopStartUp(true);
    logMessage(L"%s", configurationSummary(config, isPublicServer(), getMaxCarSlots(false)).c_str());
    return sessionDefs;
}

void RaceServer::applyPublicServerRules() {
    if (isPublicServer() && config.entryList.forceEntryList) {
        logMessage(L"Entry list is set up with forceEntryList, but is a public server. Will NOT use forceEntryList!");
        config_.entryList.forceEntryList = false;
    }
    if (isPublicServer() && !config.settings.shortFormationLap) {
        logMessage(L"shortFormationLap is set to false, but is a public server. Will use short formation lap!");
        config_.settings.shortFormationLap = true;
    }
    if (config.settings.formationLapType == 2) {
        logMessage(L"wrong formationLapType %d, defaulting to 3", static_cast<int>(config.settings.formationLapType));
        config_.settings.formationLapType = 3;
    } else if (config.settings.formationLapType == 1 && isPublicServer()) {
        logMessage(L"Manual formationLapType %d isn't allowed for public servers, defaulting to 3",
                   static_cast<int>(config.settings.formationLapType));
        config_.settings.formationLapType = 3;
    }
    if (isPublicServer() && !config.settings.allowAutoDQ) {
        logMessage(L"allowAutoDQ is set to false, but is a public server. Will use auto DQs!");
        config_.settings.allowAutoDQ = true;
    }
    if (isPublicServer() && config.settings.dumpEntryList) {
        logError(L"dumpEntryList is set to true, but is a public server. Will not dump entry lists");
        config_.settings.dumpEntryList = false;
    }
}

// The values written are those after the checks and rules. The entry list
// goes to cfg/entrylist.json only where the host keeps custom cars, and
// never when it came from a central folder: that folder is shared, and the
// local file is not where it lives.
void RaceServer::writeBackConfigurationFiles() {
    writeBackWhenAsked(config_.configuration, kConfigurationFile, L"Autogenerated new configuration.json options");
    writeBackWhenAsked(config_.settings, kSettingsFile, L"Autogenerated new settings.json options");
    writeBackWhenAsked(config_.eventConfig, kEventFile, L"Autogenerated new event.json options");
    if (isDirectory(kCarsFolder) && config.settings.centralEntryListPath.empty())
        writeBackWhenAsked(config_.entryList, kEntryListFile, L"Autogenerated new entrylist.json options");
}

// A competition event brings its own name, requirements, event and entry
// list (with 50 car slots); every other setting stays as the files had it.
void RaceServer::takeCompetitionRecords(const tqRacing::ServerSettings& newSettings,
                                        const tqRacing::ServerEventConfig& newEvent,
                                        const tqRacing::ServerEntryList& newEntryList) {
    constexpr uint8_t kCompetitionCarSlots = 50;
    config_.settings.serverName = newSettings.serverName;
    config_.settings.safetyRatingRequirement = newSettings.safetyRatingRequirement;
    config_.settings.trackMedalsRequirement = newSettings.trackMedalsRequirement;
    config_.settings.maxCarSlots = kCompetitionCarSlots;

    // The backend's event goes through the same checks as event.json, but an
    // event without sessions stays without: the session manager then refuses
    // it and keeps the weekend it has, instead of a made-up practice.
    config_.eventConfig = newEvent;
    const bool noSessions = config.eventConfig.sessions.empty();
    config_.eventConfig.validate(false);
    if (noSessions) config_.eventConfig.sessions.clear();
    config_.entryList = newEntryList;
}

void RaceServer::setShortFormationLap(bool on) { config_.settings.shortFormationLap = on; }

void RaceServer::setEventTrack(const std::wstring& track) { config_.eventConfig.track = track; }

void RaceServer::setLatencyStrategy(int32_t mode) { config_.latencyStrategy = mode; }

bool RaceServer::toggleMegaPakets() {
    bool& mega = config_.configuration.useMegaPakets;
    mega = !mega;
    return mega;
}

bool RaceServer::togglePrintSwitch(PrintSwitch which) {
    tqRacing::ServerConfiguration& c = config_.configuration;
    bool& flag = which == PrintSwitch::Conditions  ? c.printConditions
                 : which == PrintSwitch::Bandwidth ? c.printBandwidthStatistics
                                                   : c.printNetcodeStatistics;
    flag = !flag;
    return flag;
}
