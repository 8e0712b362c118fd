// The server side of the monitor protocol that does not need the race
// server: the framing of one monitor message and the builders that turn
// race records into the generated protobuf messages.
//
// A monitor message is one TCP frame: a type byte, then the protobuf
// serialisation of the message that belongs to the type (possibly empty).
// Every string goes out as UTF-8; wide text with an unpaired surrogate
// becomes U+FFFD there, so no name can make a message unparsable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TCPSocket;
class UDPPacket;
class SessionManager;
class WeatherSimulation;
class TrackServices;
struct TrackInfo;

class ServerMonitorConfigurationState;
class ServerMonitorSessionDef;
class ServerMonitorSessionState;
class ServerMonitorLeaderboard;

namespace google::protobuf {
class MessageLite;
}

namespace tqRacing {
class ServerSettings;
class ServerEntryList;
class SessionDef;
class Leaderboard;
}  // namespace tqRacing

// The first byte of every frame to a monitor.
enum class MonitorMessageType : uint8_t {
    RegistrationResult = 1,
    ServerConfiguration = 2,
    SessionState = 3,
    CarEntry = 4,
    ConnectionEntry = 5,
    RealtimeUpdate = 6,
    LeaderboardUpdate = 7,
};

// The first byte of every frame from a monitor.
enum class MonitorRequestType : uint8_t {
    ProtocolRequestError = 0,
    RegisterForUpdates = 1,
    UnregisterInterface = 2,
};

// Sends one monitor message as one frame; a send failure is the socket's
// and shows in its next receive.
void sendServerMonitorMessage(MonitorMessageType type, const google::protobuf::MessageLite& message,
                              TCPSocket& socket);
// The frame's payload of one monitor message (its type, then the message),
// for a message that goes to several monitors as it is.
void writeServerMonitorMessage(UDPPacket& packet, MonitorMessageType type, const google::protobuf::MessageLite& message);

void fillMonitorSessionDef(ServerMonitorSessionDef& message, const tqRacing::SessionDef& definition);
void fillMonitorConfiguration(ServerMonitorConfigurationState& message, const TrackInfo& track,
                              const tqRacing::ServerSettings& settings, const tqRacing::ServerEntryList& entryList,
                              const SessionManager& sessionManager, int32_t maxSlots);
// Builds and sends SERVER_CONFIGURATION; without a session manager it logs
// the error "X0981735" and sends nothing.
void sendServerMonitorConfiguration(TCPSocket& socket, const TrackInfo& track,
                                    const tqRacing::ServerSettings& settings,
                                    const tqRacing::ServerEntryList& entryList, const SessionManager* sessionManager,
                                    int32_t maxSlots);

void fillMonitorSessionState(ServerMonitorSessionState& message, const SessionManager& sessionManager,
                             const WeatherSimulation& weather, const TrackServices& trackServices, int32_t carCount);

// selfContained: entries carry driver names and car model instead of the
// car id and player id. extended: the session's best lap, splits and wet
// flag, and each entry's pit stops, driver times and last lap. The message
// may be one filled before and cleared: its entries and their texts keep
// their memory for this fill.
void fillMonitorLeaderboard(ServerMonitorLeaderboard& message, const tqRacing::Leaderboard& leaderboard,
                            bool selfContained, bool extended);

// A monitor's display name as it may stand in a log line: cut to
// kMonitorNameLogLength units (never inside a surrogate pair), so that no
// name can outgrow a log line, and with the control characters that the
// log replaces (core/log_text.h) already replaced.
inline constexpr std::size_t kMonitorNameLogLength = 256;
std::wstring monitorNameForLog(const std::wstring& name);
