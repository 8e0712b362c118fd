// The backend's frames: a command byte, then records of that command to the
// end of the frame. A command without payload is acted on once per frame.
//
// The receive only appends each frame to the backlog; update then acts on
// the records in order, a budget of them per step, so that a frame of a
// million records, or thousands of competition events, costs the race a
// little time in many steps instead of seconds in one. A competition event
// rebuilds the whole weekend, so a step sets up at most one, and an event
// that a later complete one in the backlog replaces is skipped unseen.
//
// What changes the server or hands out its secrets (competition events,
// bans, server messages, the join info) is taken only from a backend that
// has accepted the registration on this link; that stays so after a
// competition event, which makes the client register again, until a new
// attempt replaces the link. Lines written per record pass requestLines.
#include <chrono>
#include <cstdio>

#include "core/console.h"
#include "core/log.h"
#include "lobby/bv2_lobby_client.h"
#include "lobby/tqon_reader.h"
#include "lobby/tqon_writer.h"

namespace {

constexpr wchar_t kIgnoredBeforeAcceptance[] = L"Ignoring tqon cmd type %d before the lobby accepted the registration";
constexpr wchar_t kUnknownCommand[] = L"Received unknown tqon cmd type %d";
constexpr wchar_t kAcceptedLine[] = L"Lobby accepted connection";
constexpr wchar_t kSkippedEvents[] = L"Skipping %d competition events that a later one replaces";
// The packet's own line for a record that runs past the end of its frame.
constexpr wchar_t kRecordPastEnd[] = L"ERROR: UDPPacket over TCP data read out of range";

// What a frame in the backlog costs beside its bytes, so that a backlog of
// tiny frames is bounded in memory too.
constexpr std::size_t kBacklogFrameOverhead = 128;

bool hasPayload(uint8_t command) {
    return command == TQON_REGISTER_RESULT || command == TQON_CP_EVENT || command == TQON_BAN_PLAYER ||
           command == TQON_SERVER_MESSAGE;
}

bool needsRegistration(uint8_t command) {
    return command == TQON_CP_EVENT || command == TQON_BAN_PLAYER || command == TQON_SERVER_MESSAGE ||
           command == TQON_REQUEST_JOIN_INFO;
}

// How many complete competition events a frame holds, and where the last
// one starts. Reads a copy, without logging.
void scanEvents(const UDPPacket& frame, int& complete, uint32_t& lastStart) {
    UDPPacket copy = frame;
    copy.quietReadErrors = true;
    complete = 0;
    while (!copy.isFullyRead()) {
        const uint32_t start = copy.cursor;
        if (!readCpEvent(copy).complete) return;
        ++complete;
        lastStart = start;
    }
}

}  // namespace

bool BV2LobbyClient::admitLine(const wchar_t* kind) { return requestLines.admit(kind, now_); }

void BV2LobbyClient::onLobbyMessage(const UDPMessage& frame) {
    if (frame.data == nullptr || frame.size <= 0) return;
    // An acknowledgement only clears a flag, in any order: it must not wait
    // behind a backlog, or a busy link would time out.
    if (frame.data[0] == TQON_KEEPALIVE_ACK) {
        keepalivePending.store(false);
        return;
    }
    PendingFrame pending;
    pending.packet = UDPPacket(frame);
    pending.command = pending.packet.read<uint8_t>();
    pending.sequence = nextFrameSequence_++;
    if (pending.command == TQON_CP_EVENT) {
        scanEvents(pending.packet, pending.completeEvents, pending.lastEventStart);
        if (pending.completeEvents > 0) lastEventFrame_ = pending.sequence;
    }
    backlogBytes_ += pending.packet.getSize() + kBacklogFrameOverhead;
    backlog_.push_back(std::move(pending));
}

void BV2LobbyClient::actOnBacklog() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const auto slice = std::chrono::duration<double, std::milli>(timings_.recordTimeSliceMs);
    int records = 0;
    while (!backlog_.empty() && records < timings_.maxRecordsPerStep) {
        if (records > 0 && Clock::now() - start >= slice) return;
        const bool eventSetUp = actOnNextRecord();
        ++records;
        if (!backlog_.empty()) {
            PendingFrame& front = backlog_.front();
            const bool done = !hasPayload(front.command) || front.packet.isFullyRead() || front.packet.getSize() == 1;
            if (done) {
                backlogBytes_ -= front.packet.getSize() + kBacklogFrameOverhead;
                if (front.sequence == lastEventFrame_) lastEventFrame_ = 0;
                backlog_.pop_front();
            }
        }
        // A refusal ends the process at the next update; a set-up took the
        // step's time.
        if (eventSetUp || state.load() == LobbyState::Rejected) return;
    }
}

bool BV2LobbyClient::actOnNextRecord() {
    PendingFrame& frame = backlog_.front();
    UDPPacket& packet = frame.packet;
    const uint8_t command = frame.command;
    if (needsRegistration(command) && !linkAccepted_) {
        if (admitLine(kIgnoredBeforeAcceptance)) logError(kIgnoredBeforeAcceptance, static_cast<int>(command));
        packet.cursor = packet.getSize();  // the whole frame
        return false;
    }
    if (!hasPayload(command)) {
        handleRecord(command, packet);
        packet.cursor = packet.getSize();  // stray bytes are ignored
        return false;
    }
    if (command == TQON_CP_EVENT) return actOnCompetitionEvent(packet);
    // A lone command byte is still one record, read past the end. Only the
    // last record of a frame can run past its end; a few of their lines a
    // second are written.
    packet.quietReadErrors = !requestLines.wouldAdmit(kRecordPastEnd, now_);
    const uint32_t before = packet.cursor;
    handleRecord(command, packet);
    if (packet.cursor > packet.getSize()) {
        (void)admitLine(kRecordPastEnd);
    } else if (packet.cursor == before) {
        packet.cursor = packet.getSize();  // a record that took nothing ends the frame
    }
    return false;
}

bool BV2LobbyClient::actOnCompetitionEvent(UDPPacket& packet) {
    PendingFrame& frame = backlog_.front();
    // A later frame holds a complete event, or a later record of this one:
    // this event's weekend would be replaced before anyone raced it.
    int skipped = 0;
    if (lastEventFrame_ > frame.sequence) {
        skipped = frame.completeEvents;
        packet.cursor = packet.getSize();
    } else if (frame.completeEvents > 1 && packet.cursor < frame.lastEventStart) {
        skipped = frame.completeEvents - 1;
        packet.cursor = frame.lastEventStart;
    }
    if (skipped > 0) {
        if (admitLine(kSkippedEvents)) logMessage(kSkippedEvents, skipped);
        if (packet.isFullyRead()) return false;
    }
    packet.quietReadErrors = !requestLines.wouldAdmit(kRecordPastEnd, now_);
    const TqonCpEvent event = readCpEvent(packet);
    if (packet.cursor > packet.getSize()) (void)admitLine(kRecordPastEnd);
    if (hooks_.competitionEvent) hooks_.competitionEvent(event);
    return event.complete;
}

void BV2LobbyClient::handleRecord(uint8_t command, UDPPacket& packet) {
    switch (command) {
        case TQON_REGISTER_RESULT: takeRegisterResult(readRegisterResult(packet)); return;
        case TQON_REQUEST_DRIVERS: sendConnectedDrivers(); return;
        case TQON_BAN_PLAYER: {
            const TqonTextPair ban = readTextPair(packet);
            if (hooks_.banPlayer) hooks_.banPlayer(ban.playerId, ban.text);
            return;
        }
        case TQON_SERVER_MESSAGE: {
            const TqonTextPair message = readTextPair(packet);
            if (hooks_.serverMessage) hooks_.serverMessage(message.playerId, message.text);
            return;
        }
        case TQON_REQUEST_JOIN_INFO: {
            const tqRacing::ServerSettings current = settings();
            const std::wstring token = hooks_.monitorToken ? hooks_.monitorToken() : std::wstring{};
            queueReport(buildJoinInfo(token, current.adminPassword, current.spectatorPassword));
            return;
        }
        case TQON_KEEPALIVE_ACK: keepalivePending.store(false); return;
        default:
            if (admitLine(kUnknownCommand)) logError(kUnknownCommand, static_cast<int>(command));
            return;
    }
}

void BV2LobbyClient::takeRegisterResult(uint8_t reason) {
    // The first refusal stands: its reason is the one the process ends with.
    if (state.load() == LobbyState::Rejected) return;
    if (reason != static_cast<uint8_t>(LobbyRejectReason::NotRejected)) {
        rejectReason = reason;
        state.store(LobbyState::Rejected);
        return;
    }
    rejectReason = reason;
    // An acceptance counts only while this link is registering or
    // registered; after a competition event the client registers anew.
    const LobbyState now = state.load();
    if (now == LobbyState::Registering || now == LobbyState::Registered) acceptRegistration();
}

void BV2LobbyClient::acceptRegistration() {
    if (admitLine(kAcceptedLine)) {
        printConsole("Lobby accepted connection\n");
    }
    linkAccepted_ = true;
    const LobbySessionStatus session = hooks_.sessionStatus ? hooks_.sessionStatus(now_) : LobbySessionStatus{};
    queueSessionUpdate(session.sessionIndex, session.phase, session.remainingMs);
    sendConnectedDrivers();
    state.store(LobbyState::Registered);
}
