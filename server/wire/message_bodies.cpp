/*
 * Writes server records into packet bodies in a fixed field order: session descriptors and phase
 * states, leaderboards with their lines, drivers and splits, lap lists, grid rows, damage and dirt
 * bytes, car system words, chat and weather. Each list goes out as a count (countByte or
 * countWord) followed by a loop that runs to exactly that written count, so the reader sees as
 * many elements as announced. Leaderboard lines carry optional parts behind flag bytes. The plain
 * writeLeaderboard passes writeLeaderboardLine to the callback form, and a caller can pass its own
 * line writer with a context pointer.
 */
#include "server/wire/message_bodies.h"

#include <algorithm>

#include "core/log.h"
#include "racing/records/rating_records.h"
#include "server/wire/message_ids.h"
#include "server/wire/wire_numbers.h"
#include "core/numeric.h"

namespace {

// Largest split the 16-bit form carries: 65535 still goes as uint16_t, while 65536 makes every
// split of that line go as int32_t.
constexpr int32_t kNarrowSplitLimit = 65535;

// Whether any split of the line needs the 32-bit form.
bool needsWideSplits(const tqRacing::TimingData& timing) {
    const auto wide = [](int32_t split) { return split > kNarrowSplitLimit; };
    return std::any_of(timing.lastSplits.begin(), timing.lastSplits.end(), wide) ||
           std::any_of(timing.bestSplits.begin(), timing.bestSplits.end(), wide);
}

// The wide choice covers the whole list; the reader learns it from the flag byte that
// writeLeaderboardLine writes before both lists.
void writeSplits(UDPPacket& packet, const std::vector<int32_t>& splits, bool wide) {
    const uint8_t count = countByte(splits.size());
    packet.write<uint8_t>(count);
    for (uint8_t i = 0; i < count; ++i) {
        if (wide)
            packet.write<int32_t>(splits[i]);
        else
            packet.write<uint16_t>(static_cast<uint16_t>(splits[i]));
    }
}

// Four strings in fixed order, then the category as one byte and the nationality as two.
void writeLeaderboardDriver(UDPPacket& packet, const tqRacing::DriverEntry& driver) {
    packet.writeString(driver.playerId);
    packet.writeString(driver.shortName);
    packet.writeString(driver.firstName);
    packet.writeString(driver.lastName);
    packet.write<uint8_t>(static_cast<uint8_t>(driver.driverCategory));
    packet.write<uint16_t>(static_cast<uint16_t>(driver.nationality));
}

// A single line with missingMandatoryPitstop >= 0 makes the extra pitstop byte appear on every
// line of the board, so the reader decides once per board rather than per line.
bool hasExtendedLines(const tqRacing::Leaderboard& leaderboard) {
    return std::any_of(leaderboard.leaderBoardLines.begin(), leaderboard.leaderBoardLines.end(),
                       [](const tqRacing::LeaderboardLine& line) { return line.missingMandatoryPitstop >= 0; });
}

}  // namespace

// raceDay goes zero-based, so day 1 is sent as 0; hour, minute, round and preSessionDuration are
// narrowed to the widths written here.
void writeSessionDescriptor(UDPPacket& packet, const tqRacing::SessionDef& definition) {
    packet.write<uint8_t>(static_cast<uint8_t>(definition.dateHour));
    packet.write<uint8_t>(static_cast<uint8_t>(definition.dateMinute));
    packet.write<uint8_t>(static_cast<uint8_t>(definition.raceDay - 1));
    packet.write<float>(definition.timeMultiplier);
    packet.write<uint16_t>(static_cast<uint16_t>(definition.preSessionDuration));
    packet.write<int32_t>(definition.sessionDuration);
    packet.write<int32_t>(definition.overtimeDuration);
    packet.write<uint8_t>(static_cast<uint8_t>(definition.round));
    packet.write<uint8_t>(definition.sessionType);
    packet.write<float>(definition.dynamicTrackMultiplier);
}

// A presence byte, then the phase end relative to the receiving client's offset: endTimeMS 120000
// with offset 20000 is sent as 100000.0f. An unset phase is just the zero byte.
void writeSessionPhase(UDPPacket& packet, const tqRacing::SessionPhaseDescriptor& phase, int32_t timeOffset) {
    packet.write<uint8_t>(phase.isSet ? 1 : 0);
    if (phase.isSet) packet.write<float>(static_cast<float>(phase.endTimeMS - static_cast<double>(timeOffset)));
}

// The phases go out in container order before the descriptor, so the reader must know how many
// phases a state has.
void writeSessionState(UDPPacket& packet, int32_t sessionIndex, const SessionState& state, int32_t timeOffset) {
    packet.write<uint8_t>(static_cast<uint8_t>(sessionIndex));
    for (const tqRacing::SessionPhaseDescriptor& phase : state.phases) writeSessionPhase(packet, phase, timeOffset);
    writeSessionDescriptor(packet, state.sessionDef);
}

void writeLeaderboardLine(UDPPacket& packet, const tqRacing::LeaderboardLine& line, bool extended) {
    const tqRacing::CarEntry& car = line.car;
    const tqRacing::TimingData& timing = line.timing;
    packet.write<uint16_t>(static_cast<uint16_t>(car.carId));
    packet.write<uint16_t>(static_cast<uint16_t>(car.raceNumber));
    packet.write<uint8_t>(static_cast<uint8_t>(car.carModel));
    packet.write<uint8_t>(car.cupCategory);
    packet.write<uint16_t>(timing.lastLapFlags);

    // Ballast and restrictor are sent only when either is nonzero; ballast 0 with restrictor 0.05
    // still gives flag 1 and both values.
    const bool balanced = car.ballastKg != 0 || car.restrictor != 0.0f;
    packet.write<uint8_t>(balanced ? 1 : 0);
    if (balanced) {
        packet.write<uint16_t>(static_cast<uint16_t>(car.ballastKg));
        packet.write<float>(car.restrictor);
    }
    // Present only when the whole board was found extended by hasExtendedLines.
    if (extended) packet.write<uint8_t>(static_cast<uint8_t>(line.missingMandatoryPitstop));

    const uint8_t timeCount = countByte(line.driverTotalTimes.size());
    packet.write<uint8_t>(timeCount);
    for (uint8_t i = 0; i < timeCount; ++i) packet.write<float>(line.driverTotalTimes[i]);

    const uint8_t driverCount = countByte(car.drivers.size());
    packet.write<uint8_t>(driverCount);
    for (uint8_t i = 0; i < driverCount; ++i) writeLeaderboardDriver(packet, car.drivers[i]);
    packet.write<uint16_t>(static_cast<uint16_t>(line.currentDriverIndex));

    packet.write<int32_t>(timing.bestLap);
    packet.write<int32_t>(timing.lastLap);
    packet.write<uint16_t>(static_cast<uint16_t>(timing.lapCount));
    packet.write<int32_t>(timing.totalTime);
    // A lastSplitId above 255 is sent as 255 instead of wrapping to a small id.
    packet.write<uint8_t>(timing.lastSplitId > 255 ? uint8_t{255} : static_cast<uint8_t>(timing.lastSplitId));

    // Decided from the last and best splits together, so both lists always share one width.
    const bool wide = needsWideSplits(timing);
    packet.write<uint8_t>(wide ? 1 : 0);
    writeSplits(packet, timing.lastSplits, wide);
    writeSplits(packet, timing.bestSplits, wide);

    packet.write<uint8_t>(line.penaltyShortcut.code);
    packet.write<uint8_t>(line.penaltyShortcut.value);
}

// The callback ignores its context, which is why nullptr is passed.
void writeLeaderboard(UDPPacket& packet, const tqRacing::Leaderboard& leaderboard) {
    writeLeaderboard(
        packet, leaderboard,
        [](void*, UDPPacket& out, const tqRacing::LeaderboardLine& line, bool extended) {
            writeLeaderboardLine(out, line, extended);
        },
        nullptr);
}

// Board layout: best lap, best splits (always 32-bit), extended flag, line count, each line
// through writeLine with context as its first argument, then board type and wet flag.
void writeLeaderboard(UDPPacket& packet, const tqRacing::Leaderboard& leaderboard, LeaderboardLineWriter writeLine,
                      void* context) {
    packet.write<int32_t>(leaderboard.bestlap);
    const uint8_t splitCount = countByte(leaderboard.bestSplits.size());
    packet.write<uint8_t>(splitCount);
    for (uint8_t i = 0; i < splitCount; ++i) packet.write<int32_t>(leaderboard.bestSplits[i]);

    const bool extended = hasExtendedLines(leaderboard);
    packet.write<uint8_t>(extended ? 1 : 0);
    const uint16_t lineCount = countWord(leaderboard.leaderBoardLines.size());
    packet.write<uint16_t>(lineCount);
    for (uint16_t i = 0; i < lineCount; ++i) writeLine(context, packet, leaderboard.leaderBoardLines[i], extended);

    packet.write<uint8_t>(static_cast<uint8_t>(leaderboard.type));
    packet.write<uint8_t>(leaderboard.isWetSession ? 1 : 0);
}

void writeSessionResults(UDPPacket& packet, const std::vector<tqRacing::SessionRes>& results) {
    const uint8_t count = countByte(results.size());
    packet.write<uint8_t>(count);
    for (uint8_t i = 0; i < count; ++i) {
        writeSessionDescriptor(packet, results[i].sessionDef);
        writeLeaderboard(packet, results[i].snapShot);
    }
}

// Session index and car id, the car's laps with their 32-bit splits, then one non-extended
// leaderboard line for that car.
void writeLapList(UDPPacket& packet, int32_t sessionIndex, int32_t carId, const std::vector<tqRacing::Lap>& laps,
                  const tqRacing::Leaderboard& leaderboard) {
    packet.write<uint8_t>(static_cast<uint8_t>(sessionIndex));
    packet.write<uint16_t>(static_cast<uint16_t>(carId));
    const uint16_t lapCount = countWord(laps.size());
    packet.write<uint16_t>(lapCount);
    for (uint16_t i = 0; i < lapCount; ++i) {
        const tqRacing::Lap& lap = laps[i];
        packet.write<int32_t>(lap.lapTime);
        const uint8_t splitCount = countByte(lap.splits.size());
        packet.write<uint8_t>(splitCount);
        for (uint8_t s = 0; s < splitCount; ++s) packet.write<int32_t>(lap.splits[s]);
        packet.write<uint16_t>(static_cast<uint16_t>(lap.carId));
        packet.write<uint8_t>(static_cast<uint8_t>(lap.driverId));
        packet.write<uint16_t>(lap.flags);
    }
    // A car that has no line (it left, or the session had no timing for it)
    // still gets a complete body, so the client can read it to its end.
    tqRacing::LeaderboardLine line;
    // The fallback line holds default values plus the car id, so its body has the same layout as a
    // real line.
    if (!leaderboard.getLineByCarId(carId, line)) {
        line = tqRacing::LeaderboardLine();
        line.car.carId = carId;
    }
    writeLeaderboardLine(packet, line, false);
}

void writeGridPositions(UDPPacket& packet, const std::vector<GridResult>& rows) {
    const uint8_t count = countByte(rows.size());
    packet.write<uint8_t>(count);
    for (uint8_t i = 0; i < count; ++i) {
        packet.write<uint16_t>(static_cast<uint16_t>(rows[i].carId));
        packet.write<uint8_t>(static_cast<uint8_t>(rows[i].driverIndex));
        packet.write<int32_t>(rows[i].bestLap);
        packet.write<uint8_t>(static_cast<uint8_t>(rows[i].sessionCount));
    }
}

// Exactly five bytes with no count in front; the reader relies on the fixed array size.
void writeDamageZones(UDPPacket& packet, const std::array<float, 5>& zones) {
    for (float zone : zones) packet.write<uint8_t>(clampedByte(zone));
}

void writeCarDirtStatus(UDPPacket& packet, const tqRacing::CarDirtStatus& dirt) {
    // Each dirt value is scaled by 255 before clampedByte, so 0.5 is passed as 127.5.
    for (double value : {dirt.pickup, dirt.dust, dirt.dirt, dirt.windshieldScratch, dirt.windshieldDirt})
        packet.write<uint8_t>(clampedByte(value * 255.0));
}

void writeCarSystemUpdate(UDPPacket& packet, uint16_t carId, uint64_t carSystem) {
    packet.write<uint16_t>(carId);
    packet.write<uint64_t>(carSystem);
}

void writeChatMessage(UDPPacket& packet, const ChatMessage& message) {
    packet.writeString(message.senderName);
    packet.writeString(message.text);
    packet.write<int32_t>(wireTime32(message.time));
    packet.write<uint8_t>(message.type);
}

// Message id byte first, then the same body writeChatMessage produces elsewhere.
UDPPacket chatMessagePacket(const ChatMessage& message) {
    UDPPacket packet;
    packet.write<uint8_t>(GameMessage::BVP_CHAT_MESSAGE);
    writeChatMessage(packet, message);
    return packet;
}

// Track status values as floats, then the weather's own encoding, then the time of day in seconds
// narrowed to float.
void writeWeatherBody(UDPPacket& packet, const TrackStatus& track, const tqRacing::WeatherStatus& weather,
                      double timeOfDaySeconds) {
    for (float value : trackStatusValues(track)) packet.write<float>(value);
    weather.writeToPacket(packet);
    packet.write<float>(static_cast<float>(timeOfDaySeconds));
}
