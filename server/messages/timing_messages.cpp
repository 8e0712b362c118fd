// The TCP messages that feed official timing: splits and laps (with their
// relays to the other clients), leaving the track, penalties reported and
// served, driver stints, mandatory pit stops and the lap-list request.
//
// A split or lap that a client flags as after the end of its session is
// ignored: the server decides that itself, from the leaderboard, when the
// car crosses the line.
#include <algorithm>
#include <cstring>

#include "core/files.h"
#include "core/log.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/vocab/timing_codes.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/weekend/session_part.h"
#include "server/messages/tcp_messages.h"
#include "server/weekend/weekend_part.h"
#include "server/wire/wire_time.h"

namespace {

// Only this kind is acted on; any other kind is read and ignored.
constexpr uint8_t kOutOfTrackKindLeft = 0;
// The count of message 58 is a byte; a lap never holds more splits.
constexpr size_t kMaxLapSplits = 255;

// Names are joined with ", ", so two flags give "A, B" and an empty list gives an empty string.
std::wstring joinFlagNames(uint16_t flags) {
    std::wstring text;
    for (const std::wstring& name : lapStateFlagsToStrings(flags)) {
        if (!text.empty()) text += L", ";
        text += name;
    }
    return text;
}

// The phase is taken at the session's own clock, not the current server time, so it agrees with
// what the session flow last decided.
bool sessionTimeOver(const RaceServer& server) {
    // The phase that the session flow saw last, at its clock.
    const SessionPhase phase = server.session.sessionState.getPhase(server.session.sessionClock);
    return phase == SessionPhase::SessionOvertime || phase == SessionPhase::SessionCompleted;
}

// The index of the sender's player among the drivers of the car's
// entry-list item; 0 for a car without an item or a player not among them.
int32_t findDriverIndexOfConnection(const RaceServer& server, const ConnectedCar& car, const Connection& connection) {
    // A car without an entry-list id, or a sender without a player id, gets driver 0.
    if (car.entryListId < 0 || connection.driverInfo.playerID.empty()) return 0;
    const auto& entries = server.config.entryList.entries;
    // The item is searched by its own entryListId field, not by position in the list.
    const auto item = std::find_if(entries.begin(), entries.end(),
                                   [&car](const auto& entry) { return entry.entryListId == car.entryListId; });
    if (item == entries.end()) return 0;
    // The first driver with the sender's player id wins.
    for (size_t i = 0; i < item->drivers.size(); ++i)
        if (item->drivers[i].playerID == connection.driverInfo.playerID) return static_cast<int32_t>(i);
    return 0;
}

// Sends the relay to every other connected client. Its frame is the same
// for all of them but for the time stamp at timeAt, which is in each
// recipient's clock: the frame is written once and the stamp put in for
// each recipient (laps and splits go to the whole grid many times a second).
template <class Stamp>
void relayWithClientTime(RaceServer& server, double serverTime, const UDPPacket& relay, size_t timeAt,
                         const Connection& sender, Stamp (*stampOf)(double clientTime)) {
    // The frame is built once; frame.size() minus the payload size is the framing header's length,
    // so a 2-byte header with timeAt 10 puts the stamp at byte 12.
    std::vector<uint8_t> frame = UDPPacket::frame(relay.bytes.data(), relay.getSize());
    uint8_t* const stampAt = frame.data() + (frame.size() - relay.getSize()) + timeAt;
    const int frameSize = static_cast<int>(frame.size());
    server.forEachConnection(
        serverTime,
        [&frame, stampAt, frameSize, stampOf](double clientTime, TCPSocket& socket) {
            // Each recipient's stamp overwrites the same bytes of the shared frame before that
            // recipient's send.
            const Stamp stamp = stampOf(clientTime);
            std::memcpy(stampAt, &stamp, sizeof stamp);
            socket.send(frame.data(), frameSize);
        },
        &sender);
}

// The stamp's type must match the placeholder written into the relay: wireStamp for the 4-byte
// int32 placeholders, exactStamp for the 8-byte double one of the stint reset.
int32_t wireStamp(double clientTime) { return wireTime32(clientTime); }
double exactStamp(double clientTime) { return clientTime; }

}  // namespace

void handleSectorSplit(TcpMessage& message) {
    UDPPacket& packet = message.packet;
    // Every field is read before the session-over test returns, so even an ignored split leaves
    // the packet fully read.
    const int32_t splitTime = packet.read<int32_t>();
    const uint8_t splitIndex = packet.read<uint8_t>();
    const double timestamp = clientTimeToServer(message.sender, packet.read<int32_t>());
    uint16_t flags = packet.read<uint16_t>();
    if (hasLapFlag(flags, LapStateFlags::IsSessionOver)) {
        logMessage(L"Received split with isSessionOver flag; will ignore it");
        return;
    }
    const int32_t carId = message.sender.carId;
    logMessageChannel(11, L"New Split: %d for carId %d with lapstates: %s (raw %d)", wireTime32(timestamp), carId,
                      joinFlagNames(flags).c_str(), static_cast<int>(flags));

    RaceServer& server = message.server;
    // Looked at in place: a line holds its drivers' names, and splits come
    // many times a second.
    if (const tqRacing::LeaderboardLine* line = server.session.currentLeaderboard.findLineByCarId(carId))
        server.process.officialTiming->keepSessionOverFlag(flags, *line);
    else
        logErrorChannel(4, L"BVP_SECTOR_SPLIT hit empty leaderboard");

    ConnectedCar* car = server.findCar(carId);
    if (!car) {
        logErrorChannel(11, L"received BVP_SECTOR_SPLIT, but no car %d found", carId);
        return;
    }
    // Without the marker the split is neither timed nor relayed; the car records the skip instead.
    if (!car->firstSplitMarker()) {
        logErrorChannel(4, L"Car %d did not finish the formation lap, won't count his first split.", carId);
        car->onFirstSplitSkipped();
        return;
    }
    // Official timing gets every accepted split; the cap below limits only the relayed list.
    server.process.officialTiming->addSplit(carId, message.driverIndex, splitTime, splitIndex, timestamp, flags);
    // The cap keeps the relay's count within its byte: a 256th split on one lap is timed but left
    // out of the relay.
    if (car->currentLapSplits.size() < kMaxLapSplits) car->currentLapSplits.push_back(splitTime);
    car->currentLapFlags = flags;

    UDPPacket relay;
    relay.write<uint8_t>(GameMessage::BVP_SECTOR_SPLIT_RELAY);
    relay.write<uint16_t>(car->carId);
    relay.write<uint8_t>(static_cast<uint8_t>(car->currentLapSplits.size()));
    for (const int32_t split : car->currentLapSplits) relay.write<int32_t>(split);
    // timeAt is the offset of the placeholder that each recipient's stamp replaces.
    const size_t timeAt = relay.getSize();
    relay.write<int32_t>(0);
    relay.write<uint16_t>(car->currentLapFlags);
    // The relay is timed from the message's arrival, not from the client's own split time.
    relayWithClientTime(server, message.now, relay, timeAt, message.sender, wireStamp);
}

void handleLapCompleted(TcpMessage& message) {
    UDPPacket& packet = message.packet;
    const int32_t lapTime = packet.read<int32_t>();
    const double timestamp = clientTimeToServer(message.sender, packet.read<int32_t>());
    const uint8_t fuel = packet.read<uint8_t>();
    uint16_t flags = packet.read<uint16_t>();
    // A trailing byte is read and dropped so the message is consumed to its end.
    packet.read<uint8_t>();
    if (hasLapFlag(flags, LapStateFlags::IsSessionOver)) {
        logMessage(L"Received lap with isSessionOver flag; will ignore it");
        return;
    }

    RaceServer& server = message.server;
    const int32_t carId = message.sender.carId;
    if (const tqRacing::LeaderboardLine* line = server.session.currentLeaderboard.findLineByCarId(carId)) {
        const auto& lines = server.session.currentLeaderboard.leaderBoardLines;
        // A line was found, so the list cannot be empty; front() below is the leader's line passed
        // to the session-over check.
        if (lines.empty()) {
            logError(L"Fatal error: BVP_LAP_COMPLETED currentLeaderboard.lines is empty, but getLineByCarId delivered");
            fatalStop();
        }
        const bool isRace = isRaceSession(server.session.sessionState.sessionDef.sessionType);
        server.process.officialTiming->updateSessionOverFlags(flags, timestamp, *line, lines.front(), isRace,
                                                      sessionTimeOver(server));
    } else {
        logErrorChannel(4, L"BVP_LAP_COMPLETED hit empty leaderboard");
    }

    // The lap goes to official timing and the lobby even when the car lookup below then fails.
    server.process.officialTiming->addLap(carId, message.driverIndex, lapTime, timestamp, static_cast<float>(fuel),
                                          flags);
    server.reportLapToLobby(carId, message.driverIndex, lapTime, timestamp);
    logMessageChannel(11, L"New laptime: %d for carId %d with lapstates: %s (raw %d)", lapTime, carId,
                      joinFlagNames(flags).c_str(), static_cast<int>(flags));

    ConnectedCar* car = server.findCar(carId);
    if (!car) {
        logErrorChannel(11, L"received BVP_LAP_COMPLETED, but no car %d found", carId);
        return;
    }
    // Clearing the flags also clears HasCut, so the next lap's first off-track is relayed again.
    car->currentLapSplits.clear();
    car->currentLapFlags = 0;
    UDPPacket relay;
    relay.write<uint8_t>(GameMessage::BVP_LAP_COMPLETED_RELAY);
    relay.write<uint16_t>(car->carId);
    relay.write<int32_t>(lapTime);
    relay.write<uint8_t>(fuel);
    const size_t timeAt = relay.getSize();
    relay.write<int32_t>(0);
    // The relay carries the flags from the message, since the car's own flags were just reset.
    relay.write<uint16_t>(flags);
    relayWithClientTime(server, message.now, relay, timeAt, message.sender, wireStamp);
}

void handleOutOfTrack(TcpMessage& message) {
    const uint8_t kind = message.packet.read<uint8_t>();
    // The time is read before the kind test so every kind leaves the packet fully read.
    const double time = clientTimeToServer(message.sender, message.packet.read<int32_t>());
    if (kind != kOutOfTrackKindLeft) return;
    ConnectedCar* car = message.server.findCar(message.sender.carId);
    if (!car) {
        logErrorChannel(11, L"received BVP_OUT_OF_TRACK, but no car %d found", message.sender.carId);
        return;
    }
    // Once per lap: the bit stays set until the lap is completed.
    if (hasLapFlag(car->currentLapFlags, LapStateFlags::HasCut)) return;
    // Setting HasCut both marks the lap and stops any further off-track relays for it.
    car->currentLapFlags |= lapFlagBit(LapStateFlags::HasCut);
    UDPPacket relay;
    relay.write<uint8_t>(GameMessage::BVP_OUT_OF_TRACK_RELAY);
    relay.write<uint16_t>(car->carId);
    relay.write<uint16_t>(car->currentLapFlags);
    const size_t timeAt = relay.getSize();
    relay.write<int32_t>(0);
    // The stamp comes from the event's own converted time rather than the arrival time.
    relayWithClientTime(message.server, time, relay, timeAt, message.sender, wireStamp);
}

void handlePenaltyReport(TcpMessage& message) {
    UDPPacket& packet = message.packet;
    const auto reason = static_cast<PenaltyReason>(packet.read<uint8_t>());
    const auto type = static_cast<PenaltyType>(packet.read<uint8_t>());
    // This time arrives as a double, not the 32-bit wire time, so it is tested for being finite
    // before conversion.
    const double clientTime = packet.read<double>();
    const int32_t value = packet.read<int32_t>();
    if (isMalformedNumber(message, {clientTime})) return;
    const double time = message.sender.clientToServerTime(clientTime);
    RaceServer& server = message.server;
    // Auto-disqualification needs the setting on and a raw reason of 0.
    const bool autoDisqualify = server.config.settings.allowAutoDQ && static_cast<uint8_t>(reason) == 0;
    // The penalty is always filed against driver index 0.
    server.process.officialTiming->addPenalty(message.sender.carId, 0, reason, type, time, value, autoDisqualify);
}

void handlePenaltyServed(TcpMessage& message) {
    const double clientTime = message.packet.read<double>();
    if (isMalformedNumber(message, {clientTime})) return;
    const double time = message.sender.clientToServerTime(clientTime);
    message.server.process.officialTiming->clearCurrentPenalty(message.sender.carId, time);
}

void handleDriverStintReset(TcpMessage& message) {
    // A nonzero byte starts a new stint for the sender's driver; zero ends the car's stints.
    const uint8_t withDriver = message.packet.read<uint8_t>();
    const double clientTime = message.packet.read<double>();
    if (isMalformedNumber(message, {clientTime})) return;
    const int32_t carId = message.sender.carId;
    logMessage(L"Receives driver stint reset for car %d", carId);
    const double time = message.sender.clientToServerTime(clientTime);
    RaceServer& server = message.server;
    ConnectedCar* car = server.findCar(carId);
    if (!car) {
        logError(L"Car not found: %d", carId);
        return;
    }
    // The driver index comes from the entry list by the sender's player id, not from
    // message.driverIndex.
    const int32_t driverIndex = findDriverIndexOfConnection(server, *car, message.sender);
    const uint16_t relayCarId = car->carId;
    if (withDriver) {
        server.process.officialTiming->onDriverChange(carId, driverIndex, time);
        UDPPacket relay;
        relay.write<uint8_t>(GameMessage::BVP_DRIVER_STINT_RESET);
        relay.write<uint16_t>(relayCarId);
        relay.write<uint8_t>(1);
        const size_t timeAt = relay.getSize();
        relay.write<double>(0.0);
        relayWithClientTime(server, time, relay, timeAt, message.sender, exactStamp);
    } else {
        server.process.officialTiming->endDriverStints(carId, time);
        UDPPacket relay;
        relay.write<uint8_t>(GameMessage::BVP_DRIVER_STINT_RESET);
        relay.write<uint16_t>(relayCarId);
        relay.write<uint8_t>(0);
        // This relay has no time stamp, so one identical frame goes to every other connection.
        server.sendToAllConnections(relay, &message.sender);
    }
}

void handleMandatoryPitstopServed(TcpMessage& message) {
    const uint16_t carId = message.packet.read<uint16_t>();
    // The car id in the message must be the sender's own; a spectator's -1 never matches.
    if (carId != message.sender.carId) {
        logError(L"Received BVP_MANDATORY_PITSTOP_SERVED for carId %d, but connection is %d", static_cast<int>(carId),
                 message.sender.carId);
        return;
    }
    logError(L"Served Mandatory Pitstop: %d", static_cast<int>(carId));
    message.server.process.officialTiming->onMandatoryPitstopServed(carId);
}

void handleLapListRequest(TcpMessage& message) {
    UDPPacket& packet = message.packet;
    const uint8_t sessionIndex = packet.read<uint8_t>();
    const uint16_t carId = packet.read<uint16_t>();
    // A trailing int32 is read only to consume the message.
    packet.read<int32_t>();

    // Only the requested car's laps are read and copied: a request may come
    // often, and a long race holds tens of thousands of laps. A finished
    // session's laps are read in place.
    RaceServer& server = message.server;
    const tqRacing::Leaderboard* leaderboard = &server.session.currentLeaderboard;
    std::vector<tqRacing::Lap> carLaps;
    // The current session's laps come from live official timing; any other index looks in the
    // stored results.
    if (sessionIndex == server.process.sessionManager->sessionIndex) {
        carLaps = server.process.officialTiming->timedLapsOf(carId);
    } else {
        const std::vector<tqRacing::SessionRes>& results = server.weekend.weekendResults->storedResults();
        // An index past the stored results gets no reply at all.
        if (sessionIndex >= results.size()) return;
        for (const tqRacing::Lap& lap : results[sessionIndex].laps)
            if (lap.carId == carId && lap.lapTime != tqRacing::kNoLapTime) carLaps.push_back(lap);
        // A finished session's list is written against that session's own snapshot, not the
        // current leaderboard.
        leaderboard = &results[sessionIndex].snapShot;
    }
    UDPPacket reply;
    reply.write<uint8_t>(GameMessage::BVP_LAP_LIST);
    writeLapList(reply, sessionIndex, carId, carLaps, *leaderboard);
    reply.sendOverTCP(message.sender.socket);
}
