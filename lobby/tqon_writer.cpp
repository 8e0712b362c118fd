/*
 * Builds the outbound tqon payloads, one function per command. Each function makes a fresh
 * UDPPacket, writes the common header through writeTqonHeader, then writes its fields in wire
 * order and returns the packet. Numbers wider than their field go through low8 or low16, which
 * keep the low bits. Counts are capped instead, so that each count matches the entries that follow
 * it. The builders share no state and may be called in any order.
 */
#include "lobby/tqon_writer.h"

#include <algorithm>

#include "core/numeric.h"

namespace {

// Keeps the low 8 bits of the two's-complement value: 300 gives 44 and -1 gives 255. Going through
// uint32 keeps the conversion well defined for negative values.
uint8_t low8(int32_t value) { return static_cast<uint8_t>(static_cast<uint32_t>(value)); }
// Keeps the low 16 bits, read back as signed: 70000 gives 4464 and 40000 gives -25536.
int16_t low16(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(value))); }

// The registration's mode byte: invitation-only competition, competition,
// or an ordinary server.
uint8_t registrationMode(const tqRacing::ServerSettings& settings) {
    // The invitation flag is tested first, so a server with both flags set registers as mode 2.
    if (settings.isCPInvServer) return 2;
    if (settings.isCPServer) return 1;
    return 0;
}

// Writes one session definition as a 10-byte entry of four single bytes and three int16 values; a
// 5400-second session goes out as 90 minutes.
void writeSessionEntry(UDPPacket& packet, const tqRacing::SessionDef& def) {
    packet.write<uint8_t>(def.sessionType);
    packet.write<uint8_t>(low8(def.raceDay));
    packet.write<uint8_t>(low8(def.dateHour));
    // Whole minutes, divided in single precision as the backend expects.
    packet.write<int16_t>(low16(saturatingInt32(static_cast<float>(def.sessionDuration) / 60.0f)));
    packet.write<int16_t>(low16(def.preSessionDuration));
    packet.write<int16_t>(low16(def.overtimeDuration));
    packet.write<uint8_t>(low8(saturatingInt32(def.timeMultiplier)));
}

}  // namespace

void writeTqonHeader(UDPPacket& packet, TqonCommand command) {
    // Every builder here calls this first, so byte 0 is always 0x3A and byte 1 the command.
    packet.write<uint8_t>(0x3A);
    packet.write<uint8_t>(command);
    packet.write<int32_t>(7);
    packet.write<int32_t>(6);
    packet.write<uint8_t>(0);
}

UDPPacket buildRegistration(const tqRacing::ServerConfiguration& configuration,
                            const tqRacing::ServerSettings& settings, const LobbyServerFacts& facts,
                            const LobbyRegistrationTexts& texts) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_REGISTER_SERVER);
    // Only the registration has the 'D' byte before the prefix; buildUnregistration starts
    // straight with the prefix.
    packet.write<uint8_t>('D');
    packet.writeNarrowString(texts.prefix);
    packet.write<uint32_t>(configuration.tcpPort);
    packet.write<uint32_t>(configuration.udpPort);
    packet.writeTqonString(settings.serverName);
    packet.writeNarrowString(texts.trackName);
    packet.write<uint8_t>(low8(facts.maxCarSlots));
    // The backend learns only whether (and roughly how long) a password is set.
    packet.write<uint8_t>(static_cast<uint8_t>(settings.password.size()));
    packet.write<uint8_t>(low8(settings.trackMedalsRequirement));
    packet.write<uint8_t>(low8(settings.safetyRatingRequirement));
    packet.write<uint8_t>(low8(settings.racecraftRatingRequirement));
    packet.write<uint8_t>(static_cast<uint8_t>(settings.getCarGroup()));
    packet.write<uint8_t>(settings.isRaceLocked ? 1 : 0);
    packet.write<uint8_t>(settings.isPrepPhaseLocked ? 1 : 0);
    packet.write<uint8_t>(settings.ignorePrematureDisconnects ? 1 : 0);
    packet.write<uint8_t>(texts.runsUnderWine ? 1 : 0);
    packet.write<uint8_t>(low8(facts.mandatoryPitstopCount));
    const uint8_t mode = registrationMode(settings);
    packet.write<uint8_t>(mode);
    // The optional tail depends on the mode. Mode 2 adds the region. Mode 1 adds the rating range,
    // and the region only when the maximum rating is 7. Mode 0 adds nothing. The offset of the
    // weather byte that follows therefore changes with the mode.
    if (mode == 2) {
        packet.writeNarrowString(settings.region);
    } else if (mode == 1) {
        packet.write<uint8_t>(low8(settings.competitionRatingMin));
        packet.write<uint8_t>(low8(settings.competitionRatingMax));
        if (settings.competitionRatingMax == 7) packet.writeNarrowString(settings.region);
    }
    packet.write<uint8_t>(low8(facts.weatherRandomness));
    // The count byte and the entries agree even past 255 definitions.
    const std::size_t sessions = std::min<std::size_t>(facts.sessionDefs.size(), 255);
    packet.write<uint8_t>(static_cast<uint8_t>(sessions));
    for (std::size_t i = 0; i < sessions; ++i) writeSessionEntry(packet, facts.sessionDefs[i]);
    packet.write<uint8_t>(low8(facts.currentSessionIndex));
    packet.writeNarrowString(configuration.publicIP);
    packet.writeTqonString(texts.longId);
    packet.writeTqonString(texts.shortId);
    return packet;
}

UDPPacket buildUnregistration(const std::wstring& prefix, uint32_t tcpPort) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_UNREGISTER_SERVER);
    // Carries the same prefix and TCP port that follow the 'D' byte in the registration.
    packet.writeNarrowString(prefix);
    packet.write<uint32_t>(tcpPort);
    return packet;
}

UDPPacket buildSessionUpdate(int32_t sessionIndex, uint8_t phase, double remainingMs) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_SESSION_UPDATE);
    packet.write<uint8_t>(low8(sessionIndex));
    packet.write<uint8_t>(phase);
    // For example, 3,600,000 ms gives 3600, while 100,000,000 ms gives 100000 and is capped to
    // 65535 below.
    const int32_t seconds = saturatingInt32(std::max(0.0, remainingMs) / 1000.0);
    packet.write<uint16_t>(static_cast<uint16_t>(std::min<int32_t>(seconds, 0xFFFF)));
    packet.write<uint8_t>(0);
    return packet;
}

UDPPacket buildLapCompleted(int32_t carId, int32_t driverIndex, int32_t lapTimeMs, double lapEndServerTimeMs) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_LAP_COMPLETED);
    // The car id and driver index keep only their low 16 bits; the lap time goes out unchanged as
    // an int32.
    packet.write<uint16_t>(static_cast<uint16_t>(carId));
    packet.write<uint16_t>(static_cast<uint16_t>(driverIndex));
    packet.write<int32_t>(lapTimeMs);
    packet.write<int32_t>(wireTime32(lapEndServerTimeMs));
    return packet;
}

UDPPacket buildConnectedDrivers(const std::vector<LobbyDriverEntry>& drivers) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_CONNECTED_DRIVERS);
    // The count byte and the loop use the same capped count, so a list of 300 drivers reports 255
    // and writes only the first 255.
    const std::size_t count = std::min(drivers.size(), kMaxReportedDrivers);
    packet.write<uint8_t>(static_cast<uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        packet.write<int32_t>(drivers[i].carId);
        packet.writeTqonString(drivers[i].playerId);
        // A driver whose car model is empty sends 0.
        packet.write<uint8_t>(drivers[i].carModel.value_or(0));
    }
    return packet;
}

UDPPacket buildWreckerReport(int32_t carId, const std::wstring& reportedPlayerId, const std::wstring& text,
                             const std::wstring& reportingPlayerId) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_WRECKER_REPORT);
    // Three tqon strings follow the 16-bit car id: the reported player, the text, then the
    // reporting player.
    packet.write<uint16_t>(static_cast<uint16_t>(carId));
    packet.writeTqonString(reportedPlayerId);
    packet.writeTqonString(text);
    packet.writeTqonString(reportingPlayerId);
    return packet;
}

UDPPacket buildCPResults(const tqRacing::Leaderboard& leaderboard, const std::wstring& cpSecret) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_CP_RESULTS);
    packet.write<int32_t>(7);
    packet.write<int32_t>(8);
    packet.write<int32_t>(7);
    // The line count is capped at 65535 so that the 16-bit count matches the lines written.
    const std::size_t lines = std::min<std::size_t>(leaderboard.leaderBoardLines.size(), 0xFFFF);
    packet.write<uint16_t>(static_cast<uint16_t>(lines));
    for (std::size_t i = 0; i < lines; ++i) {
        const tqRacing::LeaderboardLine& line = leaderboard.leaderBoardLines[i];
        // Each line is the int32 12, the car id's low 16 bits, the car model's low byte, the byte
        // 1, and the current driver's player id as an 8-bit string.
        packet.write<int32_t>(12);
        packet.write<int16_t>(low16(line.car.carId));
        packet.write<uint8_t>(low8(line.car.carModel));
        packet.write<uint8_t>(1);
        packet.writeNarrowString(line.currentDriver.playerId);
    }
    // The secret follows the last line, so a reader reaches it only after walking every line.
    packet.writeNarrowString(cpSecret);
    return packet;
}

UDPPacket buildJoinInfo(const std::wstring& monitorToken, const std::wstring& adminPassword,
                        const std::wstring& spectatorPassword) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_JOIN_INFO);
    packet.writeTqonString(monitorToken);
    packet.writeTqonString(adminPassword);
    packet.writeTqonString(spectatorPassword);
    return packet;
}

UDPPacket buildKeepalive(const LobbyConditions& conditions) {
    UDPPacket packet;
    writeTqonHeader(packet, TQON_KEEPALIVE);
    // The rain level goes out as a percentage byte: 0.5 gives 50. A zero byte follows it.
    packet.write<uint8_t>(low8(saturatingInt32(conditions.rainLevel * 100.0f)));
    packet.write<uint8_t>(0);
    // HHMM / 60 / 1.666666666667 truncated: 14:30 gives 14, and 15:00 also
    // 14, since the quotient lies a hair below 15; the field has always
    // carried this number.
    packet.write<uint8_t>(low8(saturatingInt32(conditions.timeOfDayHHMM / 60.0 / 1.666666666667)));
    return packet;
}
