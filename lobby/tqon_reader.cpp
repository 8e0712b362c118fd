/*
 * Decodes the backend's inbound records from a UDPPacket, moving its cursor forward field by
 * field, with every text capped by readBackendText. A competition event is read section by
 * section. Each list stops once the cursor has run past the frame's end, so a record cut short
 * yields a partial event marked incomplete instead of reading further.
 */
#include "lobby/tqon_reader.h"

namespace {

// A cursor beyond the frame's size means some read wanted more bytes than the frame holds.
bool ranPastEnd(const UDPPacket& packet) { return packet.cursor > packet.getSize(); }

TqonCpSession readSession(UDPPacket& packet) {
    TqonCpSession session;
    session.dayOfWeekend = packet.read<uint8_t>();
    session.hourOfDay = packet.read<uint8_t>();
    session.timeMultiplier = packet.read<uint8_t>();
    session.sessionType = readBackendText(packet);
    session.durationMinutes = packet.read<uint16_t>();
    return session;
}

TqonCpDriver readDriver(UDPPacket& packet) {
    TqonCpDriver driver;
    driver.firstName = readBackendText(packet);
    driver.lastName = readBackendText(packet);
    driver.driverCategory = packet.read<uint8_t>();
    driver.playerId = readBackendText(packet);
    packet.read<uint8_t>();  // a byte the server has no use for
    return driver;
}

// False when the entry did not fit; the entry keeps what was read.
bool readEntry(UDPPacket& packet, TqonCpEntry& entry) {
    // Returns at the first driver that runs past the end, so a cut-short entry keeps its grid,
    // model and number fields at their defaults.
    const uint8_t drivers = packet.read<uint8_t>();
    for (uint8_t i = 0; i < drivers; ++i) {
        entry.drivers.push_back(readDriver(packet));
        if (ranPastEnd(packet)) return false;
    }
    entry.defaultGridPosition = packet.read<int8_t>();
    entry.forcedCarModel = packet.read<int8_t>();
    entry.overrideDriverInfo = packet.read<uint8_t>() != 0;
    entry.raceNumber = packet.read<uint16_t>();
    return !ranPastEnd(packet);
}

}  // namespace

std::wstring readBackendText(UDPPacket& packet) {
    std::wstring text = packet.readTqonWString();
    if (text.size() <= kMaxBackendTextUnits) return text;
    std::size_t keep = kMaxBackendTextUnits;
    // A high surrogate at the cut is dropped too, so the text never ends in half a UTF-16 pair:
    // with a cap of 4, a text whose fourth unit opens a pair keeps 3 units.
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
    text.resize(keep);
    return text;
}

uint8_t readRegisterResult(UDPPacket& packet) { return packet.read<uint8_t>(); }

TqonTextPair readTextPair(UDPPacket& packet) {
    TqonTextPair pair;
    pair.playerId = readBackendText(packet);
    pair.text = readBackendText(packet);
    return pair;
}

TqonCpEvent readCpEvent(UDPPacket& packet) {
    TqonCpEvent event;
    event.frameSize = packet.getSize();
    event.serverName = readBackendText(packet);
    event.trackMedalsRequirement = packet.read<int8_t>();
    event.safetyRatingRequirement = packet.read<int8_t>();
    event.track = readBackendText(packet);
    event.ambientTemp = packet.read<uint8_t>();
    event.cloudLevelHundredths = packet.read<uint8_t>();
    event.rainHundredths = packet.read<uint8_t>();
    event.weatherRandomness = packet.read<uint8_t>();
    event.postQualySeconds = packet.read<uint16_t>();
    event.postRaceSeconds = packet.read<uint16_t>();
    event.preRaceWaitingTimeSeconds = packet.read<uint16_t>();
    event.sessionOverTimeSeconds = packet.read<uint16_t>();
    const uint8_t sessions = packet.read<uint8_t>();
    // Checked before each session, so nothing is appended once the frame is exhausted, though the
    // session that crossed the end is kept.
    for (uint8_t i = 0; i < sessions && !ranPastEnd(packet); ++i) event.sessions.push_back(readSession(packet));
    // When the sessions ran out, every later field is skipped and stays zero, and the entries stay
    // empty.
    if (!ranPastEnd(packet)) {
        event.qualifyStandingType = packet.read<uint8_t>();
        event.pitWindowLengthSec = packet.read<int32_t>();
        event.driverStintTimeSec = packet.read<int32_t>();
        event.isRefuellingAllowedInRace = packet.read<uint8_t>() != 0;
        event.isRefuellingTimeFixed = packet.read<uint8_t>() != 0;
        event.maxDriversCount = packet.read<uint8_t>();
        event.mandatoryPitstopCount = packet.read<int8_t>();
        event.maxTotalDrivingTime = packet.read<int32_t>();
        event.isMandatoryPitstopRefuellingRequired = packet.read<uint8_t>() != 0;
        event.isMandatoryPitstopTyreChangeRequired = packet.read<uint8_t>() != 0;
        event.isMandatoryPitstopSwapDriverRequired = packet.read<uint8_t>() != 0;
        event.forceEntryList = packet.read<uint8_t>() != 0;
        const uint8_t entries = packet.read<uint8_t>();
        for (uint8_t i = 0; i < entries && !ranPastEnd(packet); ++i) {
            TqonCpEntry entry;
            // A partial entry is still pushed, then the loop ends so that no later entry is read
            // from past the frame.
            const bool fitted = readEntry(packet, entry);
            event.entries.push_back(std::move(entry));
            if (!fitted) break;
        }
    }
    event.complete = !ranPastEnd(packet);
    // Can exceed frameSize when the event is incomplete.
    event.endPosition = packet.cursor;
    return event;
}
