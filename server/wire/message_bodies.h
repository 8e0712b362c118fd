// The bodies of the messages that the server sends to game clients. Each
// writer appends to a packet that the caller has started with the message
// id; the caller sends it. Records with a packet form of their own go in
// with that form. Game clients read these bytes field by field, so every
// count byte is followed by exactly as many items (a count is capped at what
// its field can hold) and every value that comes from a client is clamped
// before it is narrowed to an integer.
//
// The bodies that read server state (the welcome data, a car's record with
// its drivers, the current weather, the diagnostics and the ping) are
// RaceServer members.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/udp_packet.h"
#include "racing/control/session_state.h"
#include "racing/vocab/track_status.h"
#include "racing/control/weekend_results.h"
#include "racing/records/driver_info.h"
#include "racing/records/lap.h"
#include "racing/records/leaderboard.h"
#include "racing/records/session_def.h"
#include "racing/records/session_res.h"
#include "racing/records/weather_records.h"

// The type of a chat line, as the game client shows it.
namespace ChatType {
inline constexpr uint8_t Player = 0;         // a player's line, also the latency check's
inline constexpr uint8_t Backend = 3;        // the lobby backend's server chat and ban reasons
inline constexpr uint8_t ServerNotice = 4;   // command replies and the server's own notices
inline constexpr uint8_t RemovalNotice = 5;  // the kick or ban notice before the connection closes
}  // namespace ChatType

// One chat line: its time (in the recipient's clock when sent), the
// sender's name, the text and the type.
struct ChatMessage {
    double time = 0.0;
    std::wstring senderName;
    std::wstring text;
    uint8_t type = 0;

    // A client's chat request: its text (string) and its time (int32); the
    // sender name and type are the caller's.
    static ChatMessage readFromPacket(UDPPacket& packet, const std::wstring& senderName, uint8_t type);
};

// The time of day, duration, round and type of a session (race day sent from 0).
void writeSessionDescriptor(UDPPacket& packet, const tqRacing::SessionDef& definition);
// The set flag, then the end in the recipient's clock when set.
void writeSessionPhase(UDPPacket& packet, const tqRacing::SessionPhaseDescriptor& phase, int32_t timeOffset);
// The session index, the seven phase ends and the descriptor (message 40).
void writeSessionState(UDPPacket& packet, int32_t sessionIndex, const SessionState& state, int32_t timeOffset);

// One line of a leaderboard; with the extended flag it carries the missing
// mandatory pit stops.
void writeLeaderboardLine(UDPPacket& packet, const tqRacing::LeaderboardLine& line, bool extended);
// The session's best times and every line (message 54).
void writeLeaderboard(UDPPacket& packet, const tqRacing::Leaderboard& leaderboard);
// The same with each line written by writeLine, which must write the bytes
// that writeLeaderboardLine writes for it.
using LeaderboardLineWriter = void (*)(void* context, UDPPacket& packet, const tqRacing::LeaderboardLine& line,
                                       bool extended);
void writeLeaderboard(UDPPacket& packet, const tqRacing::Leaderboard& leaderboard, LeaderboardLineWriter writeLine,
                      void* context);
// Every stored session result: its descriptor and its leaderboard (message 62).
void writeSessionResults(UDPPacket& packet, const std::vector<tqRacing::SessionRes>& results);
// The laps of one car in one session, then the car's line of the given
// leaderboard; a car without a line gets a default line with its car id
// (message 86).
void writeLapList(UDPPacket& packet, int32_t sessionIndex, int32_t carId, const std::vector<tqRacing::Lap>& laps,
                  const tqRacing::Leaderboard& leaderboard);
// The grid rows in grid order, without their cup category (message 63).
void writeGridPositions(UDPPacket& packet, const std::vector<GridResult>& rows);

void writeDamageZones(UDPPacket& packet, const std::array<float, 5>& zones);
void writeCarDirtStatus(UDPPacket& packet, const tqRacing::CarDirtStatus& dirt);
// Message 46 relayed.
void writeCarSystemUpdate(UDPPacket& packet, uint16_t carId, uint64_t carSystem);
// Message 43.
void writeChatMessage(UDPPacket& packet, const ChatMessage& message);
// Message 43 whole, its id first: the one builder of every chat line sent.
UDPPacket chatMessagePacket(const ChatMessage& message);
// The track surface, the weather and the time of day (message 55).
void writeWeatherBody(UDPPacket& packet, const TrackStatus& track, const tqRacing::WeatherStatus& weather,
                      double timeOfDaySeconds);
