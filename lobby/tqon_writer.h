// The outbound tqon messages. Every payload starts with the same 11-byte
// header (':' , the command, int32 7, int32 6, a zero byte); numbers are
// little-endian, 8-bit strings carry the low byte of each UTF-16 unit and
// tqon strings a 16-bit length and UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/udp_packet.h"
#include "lobby/tqon_protocol.h"
#include "racing/records/leaderboard.h"
#include "racing/records/server_configuration.h"
#include "racing/records/server_settings.h"

void writeTqonHeader(UDPPacket& packet, TqonCommand command);

// What a registration is made of beyond the configuration and the settings.
struct LobbyRegistrationTexts {
    std::wstring prefix;
    std::wstring trackName;
    std::wstring longId;
    std::wstring shortId;
    bool runsUnderWine = false;
};

UDPPacket buildRegistration(const tqRacing::ServerConfiguration& configuration,
                            const tqRacing::ServerSettings& settings, const LobbyServerFacts& facts,
                            const LobbyRegistrationTexts& texts);
UDPPacket buildUnregistration(const std::wstring& prefix, uint32_t tcpPort);
// remainingMs below 0 (a session without end) goes out as 0 s; more than the
// field holds as its largest value.
UDPPacket buildSessionUpdate(int32_t sessionIndex, uint8_t phase, double remainingMs);
UDPPacket buildLapCompleted(int32_t carId, int32_t driverIndex, int32_t lapTimeMs, double lapEndServerTimeMs);
// Every entry is written; at most 255 fit the count byte.
UDPPacket buildConnectedDrivers(const std::vector<LobbyDriverEntry>& drivers);
UDPPacket buildWreckerReport(int32_t carId, const std::wstring& reportedPlayerId, const std::wstring& text,
                             const std::wstring& reportingPlayerId);
UDPPacket buildCPResults(const tqRacing::Leaderboard& leaderboard, const std::wstring& cpSecret);
UDPPacket buildJoinInfo(const std::wstring& monitorToken, const std::wstring& adminPassword,
                        const std::wstring& spectatorPassword);
UDPPacket buildKeepalive(const LobbyConditions& conditions);

// The largest number of entries a drivers report carries.
inline constexpr std::size_t kMaxReportedDrivers = 255;
