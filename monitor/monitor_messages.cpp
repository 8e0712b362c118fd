/*
 * Frames monitor messages and fills the generated protobuf messages from race records.
 * sendServerMonitorMessage wraps writeServerMonitorMessage, which appends a type byte and the
 * serialised message to a packet marked as TCP. The fill functions copy fields from settings,
 * session definitions, weather, track status and the leaderboard into a message the caller owns.
 * sendServerMonitorConfiguration chains one fill with one send. Wide texts pass through the UTF-8
 * helpers on their way out, and monitorNameForLog prepares a monitor's name for a log line.
 */
#include "monitor/monitor_messages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "bvl_server_protocol.pb.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/tcp_socket.h"
#include "core/text.h"
#include "core/udp_packet.h"
#include "racing/control/session_manager.h"
#include "racing/control/track_services.h"
#include "racing/vocab/track_table.h"
#include "racing/control/weather_simulation.h"
#include "racing/records/entry_list.h"
#include "racing/records/leaderboard.h"
#include "racing/records/server_settings.h"
#include "racing/records/session_def.h"

namespace {

// Every string field filled here goes through this or through appendWideAsUtf8.
std::string utf8(const std::wstring& text) { return wideToUtf8(text); }

// The weekend time in whole seconds, truncated toward zero; a value that
// does not fit saturates instead of wrapping (NaN gives 0).
int32_t truncatedSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (seconds <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    // Inside the range the cast truncates toward zero: 3599.9 gives 3599 and -2.5 gives -2.
    return static_cast<int32_t>(seconds);
}

}  // namespace

void sendServerMonitorMessage(MonitorMessageType type, const google::protobuf::MessageLite& message,
                              TCPSocket& socket) {
    UDPPacket packet;
    writeServerMonitorMessage(packet, type, message);
    packet.sendOverTCP(socket);
}

void writeServerMonitorMessage(UDPPacket& packet, MonitorMessageType type, const google::protobuf::MessageLite& message) {
    // The packet is marked as a TCP frame, whatever it held before.
    packet.cameOverUdp = false;
    packet.write<uint8_t>(static_cast<uint8_t>(type));
    // ByteSizeLong must run before SerializeWithCachedSizesToArray, which writes using the sizes
    // it cached. The bytes are then serialised straight into the room made at the end of the
    // packet, after the type byte.
    const size_t size = message.ByteSizeLong();
    const size_t start = packet.bytes.size();
    packet.bytes.resize(start + size);
    // An empty message leaves the frame as the type byte alone and serialises nothing.
    if (size > 0) message.SerializeWithCachedSizesToArray(packet.bytes.data() + start);
}

void fillMonitorSessionDef(ServerMonitorSessionDef& message, const tqRacing::SessionDef& definition) {
    // Session types without a name in the enumeration go out as their number.
    message.set_sessiontype(static_cast<ServerMonitorSessionType>(definition.sessionType));
    message.set_round(definition.round);
    message.set_durationseconds(definition.sessionDuration);
    message.set_raceday(definition.raceDay);
    // This is minutes since midnight: hour 14 and minute 30 give 870.
    message.set_minuteofday(definition.dateHour * 60 + definition.dateMinute);
    message.set_timemultiplier(definition.timeMultiplier);
    message.set_overtimedurations(definition.overtimeDuration);
    message.set_preracewaittimes(definition.preSessionDuration);
}

void fillMonitorConfiguration(ServerMonitorConfigurationState& message, const TrackInfo& track,
                              const tqRacing::ServerSettings& settings, const tqRacing::ServerEntryList& entryList,
                              const SessionManager& sessionManager, int32_t maxSlots) {
    message.set_servername(utf8(settings.serverName));
    message.set_trackname(utf8(track.track));
    message.set_maxslots(maxSlots);
    message.set_trackmedals(settings.trackMedalsRequirement);
    message.set_sarequired(settings.safetyRatingRequirement);
    // The monitor learns only whether a password is set, not its text or its length.
    message.set_ispwprotected(!settings.password.empty());
    message.set_islockedentrylist(entryList.forceEntryList);
    // Sessions are appended in the manager's order, so the message is expected to start without
    // sessions.
    for (const tqRacing::SessionDef& definition : sessionManager.sessionDefs)
        fillMonitorSessionDef(*message.add_sessions(), definition);
}

void sendServerMonitorConfiguration(TCPSocket& socket, const TrackInfo& track,
                                    const tqRacing::ServerSettings& settings,
                                    const tqRacing::ServerEntryList& entryList, const SessionManager* sessionManager,
                                    int32_t maxSlots) {
    if (sessionManager == nullptr) {
        logError(L"X0981735");
        return;
    }
    ServerMonitorConfigurationState message;
    fillMonitorConfiguration(message, track, settings, entryList, *sessionManager, maxSlots);
    sendServerMonitorMessage(MonitorMessageType::ServerConfiguration, message, socket);
}

void fillMonitorSessionState(ServerMonitorSessionState& message, const SessionManager& sessionManager,
                             const WeatherSimulation& weather, const TrackServices& trackServices, int32_t carCount) {
    // Grip, track wetness and puddles come from the track status; temperatures, clouds, rain and
    // forecasts come from the weather's current status.
    const TrackStatus& track = trackServices.getTrackStatus();
    const tqRacing::WeatherStatus& now = weather.currentStatus;
    message.set_currentsessionindex(sessionManager.sessionIndex);
    // weekendTime is a double in seconds; truncatedSeconds keeps it from overflowing the int32
    // field.
    message.set_weekendtimeseconds(truncatedSeconds(weather.weekendTime));
    message.set_ideallinegrip(track.idealLineGrip);
    message.set_ambienttemp(now.ambientTemperature);
    message.set_roadtemp(now.roadTemperature);
    message.set_cloudlevel(now.cloudLevel);
    message.set_rainlevel(now.rainLevel);
    message.set_trackwetness(track.wetLevel);
    message.set_drylinewetness(track.wetDryLineLevel);
    message.set_trackpuddles(track.puddlesLevel);
    message.set_rainforecast10min(now.rainForecast10Min);
    message.set_rainforecast30min(now.rainForecast30Min);
    message.set_carsconnected(carCount);
}

void fillMonitorLeaderboard(ServerMonitorLeaderboard& message, const tqRacing::Leaderboard& leaderboard,
                            bool selfContained, bool extended) {
    // The board-wide best lap, splits and wet flag are written only in the extended form. Each
    // entry's best splits below go out in either form.
    if (extended) {
        message.set_bestlap(leaderboard.bestlap);
        for (const int32_t split : leaderboard.bestSplits) message.add_bestsplits(split);
        message.set_isdeclaredwetsession(leaderboard.isWetSession);
    }
    // Entries are added in the board's line order.
    for (const tqRacing::LeaderboardLine& line : leaderboard.leaderBoardLines) {
        ServerMonitorLeaderboardEntry& entry = *message.add_entries();
        const tqRacing::DriverEntry& driver = line.currentDriver;
        // Texts go into the entry's own strings, which keep their memory
        // when the message is cleared and filled again.
        if (selfContained) {
            std::string& name = *entry.mutable_drivername();
            name.clear();
            appendWideAsUtf8(name, driver.firstName);
            // First and last name are joined by one space: "A" and "B" give "A B". With an empty
            // last name the space still stays.
            name.push_back(' ');
            appendWideAsUtf8(name, driver.lastName);
            std::string& shortName = *entry.mutable_drivershortname();
            shortName.clear();
            appendWideAsUtf8(shortName, driver.shortName);
            // The car model number is cast to the enum as it is, so a model without a name there
            // goes out as its number.
            entry.set_carmodel(static_cast<ServerMonitorCarModelType>(line.car.carModel));
        } else {
            entry.set_carentry(line.car.carId);
            std::string& playerId = *entry.mutable_currentconnectionsteamid();
            playerId.clear();
            appendWideAsUtf8(playerId, driver.playerId);
        }
        if (extended) {
            entry.set_missingmandatorypitstops(line.missingMandatoryPitstop);
            for (const float time : line.driverTotalTimes) entry.add_drivertimes(time);
            entry.set_lastlaptime(line.timing.lastLap);
            for (const int32_t split : line.timing.lastSplits) entry.add_lastlapsplits(split);
        }
        entry.set_bestlaptime(line.timing.bestLap);
        for (const int32_t split : line.timing.bestSplits) entry.add_bestlapsplits(split);
        entry.set_lapcount(line.timing.lapCount);
        entry.set_totaltime(line.timing.totalTime);
        // The shortcut's code and value go out separately, with the code cast to the enum
        // unchanged.
        entry.set_currentpenalty(static_cast<ServerMonitorPenaltyShortcut>(line.penaltyShortcut.code));
        entry.set_currentpenaltyvalue(line.penaltyShortcut.value);
    }
}

std::wstring monitorNameForLog(const std::wstring& name) {
    size_t length = std::min(name.size(), kMonitorNameLogLength);
    // The cut moves back one unit only when it drops part of the name and its last kept unit is a
    // high surrogate. A 300-unit name with a high surrogate at index 255 keeps 255 units, so no
    // half pair reaches the log.
    if (length < name.size() && length > 0 && name[length - 1] >= 0xD800 && name[length - 1] <= 0xDBFF) --length;
    return logSafeText(std::wstring_view(name).substr(0, length));
}
