// The session state machine, run once in every server step.
//
// The session manager holds the phase end times; this file decides when they
// are set and reacts to each phase. updateSession reads the clock once and
// uses that time for the whole update. In order: the phase's own work (start
// a session when drivers arrive, find the leader of the formation lap, end
// the overtime when nobody is still racing, complete a session), a weekend
// reset when the last car has gone, the report of a changed session or
// phase (40 to clients, the lobby, the monitors), the weather and track
// surface, the leaderboard when it changed (54), and the weather (55) and
// ratings (78) at their cadences.
//
// A completed session is stored once: its results are stored and dumped,
// sent (62, and after qualifying the grid, 63), and the aftercare runs.
// When it ends, startNextSession moves on, and after the weekend's last
// session it resets the weekend, which returns to the first session.
#include <algorithm>
#include <ctime>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/background_writer.h"
#include "core/invariant.h"
#include "core/log.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/vocab/timing_codes.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "server/config/configuration_part.h"
#include "server/clients/connection.h"
#include "server/weekend/live_leaderboard.h"
#include "server/wire/message_bodies.h"
#include "server/wire/message_ids.h"
#include "server/weekend/queued_files.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/weekend/session_rules.h"
#include "server/weekend/weekend_part.h"

namespace {

constexpr double kWeatherBroadcastIntervalMs = 5000.0;
constexpr double kCarRatingsIntervalMs = 81000.0;

const wchar_t* typeName(uint8_t sessionType) { return sessionTypeToString(static_cast<SessionType>(sessionType)); }

UDPPacket chatPacket(const std::wstring& sender, const std::wstring& text, double time) {
    ChatMessage chat;
    chat.senderName = sender;
    chat.text = text;
    chat.time = time;
    chat.type = ChatType::ServerNotice;
    return chatMessagePacket(chat);
}

// Hands the value to the background writer, which frees it: the laps of a
// long session are tens of thousands of small blocks, milliseconds of the
// step to free. The writer's thread owns the value from here on.
template <class Value>
void freeOffTheStep(Value&& value) {
    auto held = std::make_shared<std::remove_reference_t<Value>>(std::move(value));
    backgroundWriter().post([held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace

void RaceServer::updateSession(double, double now) {
    session_.sessionClock = now;
    const SessionState startState = process.sessionManager->getSessionState();
    const SessionPhase startPhase = startState.getPhase(now);
    bool noCars = false;
    if (startPhase == SessionPhase::WaitingForDrivers) session_.sessionCompletionDone = false;

    runSessionPhase(startPhase, now, noCars);

    if (cars.empty() && startPhase != SessionPhase::WaitingForDrivers) {
        logMessageChannel(1, L"No drivers around, resetting session");
        // The laps driven so far go to a file before the reset clears them.
        dumpUnfinishedSession(L"no drivers left");
        setTrackAndResetWeekend(std::wstring());
    }

    bool indexChanged = false;
    if (process.sessionManager->sessionIndex != session.sessionIndex) {
        const SessionState current = process.sessionManager->getSessionState();
        logMessageChannel(1, L"Session changed: %s -> %s %d", typeName(startState.sessionDef.sessionType),
                          typeName(current.sessionDef.sessionType), current.sessionDef.round);
        session_.sessionIndex = process.sessionManager->sessionIndex;
        indexChanged = true;
    }

    reportSessionChange(indexChanged, now);

    if (!noCars) {
        process.weatherSimulation->update(now, session.sessionState.sessionDef.timeMultiplier);
        float activityKmh = 0.0f;
        for (const auto& car : cars) activityKmh += car->getSpeed() * 3.6f;
        process.trackServices->update(now, activityKmh, process.weatherSimulation->currentStatus);
        process.officialTiming->updateWetSession(process.trackServices->getTrackStatus().wetDryLineLevel);
    }

    updateLeaderboard(session.reportedPhase, now);

    // A negative time means due now: a change reported in this step sends
    // its weather too, even in the first seconds of uptime.
    if (session.lastWeatherBroadcast < 0.0 ||
        session.sessionClock - session.lastWeatherBroadcast > kWeatherBroadcastIntervalMs) {
        session_.lastWeatherBroadcast = session_.sessionClock;
        UDPPacket packet;
        packet.write<uint8_t>(GameMessage::BVP_WEATHER_STATUS_UPDATE);
        writeCurrentWeather(packet);
        sendToAllConnections(packet);
    }

    if (now - session.lastCarRatingsBroadcast > kCarRatingsIntervalMs) {
        session_.lastCarRatingsBroadcast = now;
        if (session.carRatingsChanged) {
            session_.carRatingsChanged = false;
            UDPPacket packet;
            packet.write<uint8_t>(GameMessage::BVP_CAR_RATINGS_UPDATE);
            // The count byte is followed by exactly as many cars.
            const size_t count = std::min<size_t>(cars.size(), 255);
            packet.write<uint8_t>(static_cast<uint8_t>(count));
            for (size_t i = 0; i < count; ++i) {
                const ConnectedCar& car = *cars[i];
                tqRacing::LeaderboardLine line;
                const bool hasLine = session.currentLeaderboard.getLineByCarId(car.carId, line);
                const auto rating = static_cast<uint16_t>(static_cast<int64_t>(car.rating) * 10);
                packet.write<uint16_t>(car.carId);
                packet.write<uint8_t>(hasLine ? static_cast<uint8_t>(line.currentDriverIndex) : 0);
                // The rating twice and a constant -1: the layout the game
                // client reads; the meaning of the second rating and the -1
                // is the client's, so they go out exactly so.
                packet.write<uint16_t>(rating);
                packet.write<uint16_t>(rating);
                packet.write<int32_t>(-1);
                packet.writeString(hasLine ? line.currentDriver.playerId : std::wstring());
            }
            sendToAllConnections(packet);
        }
    }
}

void RaceServer::runSessionPhase(SessionPhase phase, double now, bool& noCars) {
    switch (phase) {
        case SessionPhase::WaitingForDrivers: {
            if (cars.empty()) {
                noCars = true;
                return;
            }
            logMessageChannel(1, L"%d Driver(s) detected, starting session", static_cast<int32_t>(cars.size()));
            process.sessionManager->startSession(now);
            float formationStart = weekend.trackInfo.formationTriggerNormalizedRangeStart;
            if (config.settings.formationLapType != 3 && config.settings.formationLapType != 5)
                formationStart = SessionManager::adjustFormationTriggerStart(formationStart, config.settings.shortFormationLap);
            process.sessionManager->setGreenFlagTriggers(formationStart, weekend.trackInfo.greenFlagTriggerNormalizedRangeStart,
                                                 weekend.trackInfo.greenFlagTriggerNormalizedRangeEnd);
            if (isRaceSession(process.sessionManager->getSessionState().sessionDef.sessionType)) {
                const tqRacing::EventRules& rules = weekend.season.events.front().race.eventRules;
                for (const auto& car : cars)
                    process.officialTiming->addSpecialRules(rules, car->carId, carDriverCount(*car, config.entryList));
            }
            return;
        }
        case SessionPhase::Formation:
        case SessionPhase::DoubleFile: {
            std::vector<ConnectedCar*> order;
            for (const auto& car : cars) order.push_back(car.get());
            if (weekend.season.realismRules.fastRollingStart != 1)
                for (const auto& car : cars) car->updateSplineMarker();
            sortStartingOrder(order, phase);
            if (order.empty()) return;
            const ConnectedCar& leader = *order.front();
            if (!leader.checkDrivingState(phase == SessionPhase::Formation)) return;
            if (config.settings.formationLapType == 3 || config.settings.formationLapType == 5) {
                process.sessionManager->updateTriggersRandomPoint(now, leader.splinePosition);
            } else if (process.sessionManager->updateTriggersGreenWindow(now, leader.splinePosition)) {
                // Every game connection, still in its handshake or not.
                for (const auto& connection : connections)
                    chatPacket(std::wstring(), L"Race start initialized", connection->serverToClientTime(now))
                        .sendOverTCP(connection->socket);
            }
            return;
        }
        case SessionPhase::SessionOvertime: {
            const bool race = isRaceSession(session.sessionState.sessionDef.sessionType);
            const auto& lines = session.currentLeaderboard.leaderBoardLines;
            if (race && !lines.empty() && hasLapFlag(lines.front().timing.lastLapFlags, LapStateFlags::IsSessionOver))
                process.sessionManager->startOvertime(now);
            for (const auto& line : lines) {
                if (hasLapFlag(line.timing.lastLapFlags, LapStateFlags::IsSessionOver)) continue;
                const ConnectedCar* car = findCar(line.car.carId);
                if (car && car->checkActivity(race, now)) return;
            }
            process.sessionManager->endSessionNow(now);
            return;
        }
        case SessionPhase::SessionCompleted:
            completeSession(now);
            return;
        case SessionPhase::Undefined:
        case SessionPhase::PreSession:
        case SessionPhase::Session:
            return;
    }
}

void RaceServer::completeSession(double now) {
    if (session.aftercareEndTime < 0.0 && !session.sessionCompletionDone) {
        session_.sessionCompletionDone = true;
        const SessionState state = process.sessionManager->getSessionState();
        logMessage(L"Session completed: %s/%s with %d cars and %d connections", typeName(state.sessionDef.sessionType),
                   sessionPhaseToString(SessionPhase::SessionCompleted), static_cast<int32_t>(cars.size()),
                   static_cast<int32_t>(connections.size()));

        storeSessionResult(state.sessionDef);

        const bool race = isRaceSession(state.sessionDef.sessionType);
        if ((config.settings.isCPServer || config.settings.isCPInvServer) && race) {
            const std::vector<tqRacing::SessionRes>& results = weekend.weekendResults->storedResults();
            if (!results.empty() && isRaceSession(results.back().sessionDef.sessionType)) {
                BV_ASSERT(process.lobbyClient);
                process.lobbyClient->sendCPResults(results.back().snapShot, config.configuration.cpSecret);
                queueDump(results.back(), L"results/" + resultFileTimestamp(std::time(nullptr)) + L"_CP_" +
                                              std::to_wstring(process.sessionManager->sessionIndex));
                sendToAllConnections(chatPacket(L"Server", L"CP Results are calculating, you can leave the server any time", now));
            } else {
                logError(L"CP Server: Back() isn't a race result (size %d), falling back to current leaderboard",
                         static_cast<int32_t>(results.size()));
                BV_ASSERT(process.lobbyClient);
                process.lobbyClient->sendCPResults(session.currentLeaderboard, config.configuration.cpSecret);
            }
        }

        if (isSessionOfType(state.sessionDef.sessionType, SessionType::Qualifying)) {
            tqRacing::SessionDef next;
            process.sessionManager->getNextSessionDef(next);
            const std::vector<GridResult> rows = WeekendResults::buildRaceGrid(
                weekend.weekendResults->storedResults(), weekend.season.events.front().race.eventRules, next,
                process.sessionManager->countSessionsOfType(SessionType::Qualifying));
            const std::vector<GridResult> grid = assignGridPositions(rows, cars);
            markGridCountedFromOne();
            logMessage(L"Sending grid positions:");
            for (size_t i = 0; i < grid.size(); ++i)
                logMessage(L"   Car %d Pos %d", grid[i].carId, static_cast<int32_t>(i + 1));
            UDPPacket packet;
            packet.write<uint8_t>(GameMessage::BVP_GRID_POSITIONS);
            writeGridPositions(packet, grid);
            const int recipients = sendToAllConnections(packet);
            logMessage(L"Send grid positions to %d clients (%d byte, %d grid results)", recipients,
                       static_cast<int32_t>(packet.getSize()), static_cast<int32_t>(grid.size()));
            if (config.settings.dumpEntryList) dumpEntryListJson(cars);
        }

        UDPPacket results;
        results.write<uint8_t>(GameMessage::BVP_SESSION_RESULTS);
        writeSessionResults(results, weekend.weekendResults->storedResults());
        const int recipients = sendToAllConnections(results);
        logMessage(L"Send session results to %d clients (%d byte)", recipients, static_cast<int32_t>(results.getSize()));

        int32_t waitSeconds = 0;
        if (isSessionOfType(state.sessionDef.sessionType, SessionType::Qualifying)) {
            waitSeconds = config.eventConfig.postQualySeconds;
            logMessage(L"Session over, waiting %d postQualySeconds", waitSeconds);
        } else if (race) {
            waitSeconds = config.eventConfig.postRaceSeconds;
            logMessage(L"Session over, waiting %d postRaceSeconds", waitSeconds);
        }
        session_.aftercareEndTime = now + waitSeconds * 1000.0;
    }

    // An aftercare cut short (aftercareEndTime back at -1 after the results
    // were stored) ends here too.
    if (now > session.aftercareEndTime) {
        session_.aftercareEndTime = -1.0;
        logMessage(L"Session aftercare over, advancing to next session");
        startNextSession(now);
    }
}

void RaceServer::storeSessionResult(const tqRacing::SessionDef& definition) {
    LeaderboardInputs inputs;
    gatherLeaderboardInputs(inputs, *process.officialTiming, session.sessionState, cars, false, true);
    tqRacing::Leaderboard board;
    computeLeaderboard(board, inputs);
    // The session's laps, frozen for the stored result and the dump alike:
    // the laps of a long race are tens of thousands, and freezing shares
    // them but for the last unfinished block.
    const tqRacing::ClosedLaps closedLaps = process.officialTiming->laps.freeze();
    keepSessionResult(definition, board, closedLaps);
    queueResultDump(true, closedLaps, L"", &inputs, &board);
    // A board the dump did not take (dumps off, or a grid that placed some
    // of its lines) holds every car's line.
    if (!board.leaderBoardLines.empty()) freeOffTheStep(std::move(board));
}

void RaceServer::reportSessionChange(bool indexChanged, double now) {
    const SessionState state = process.sessionManager->getSessionState();
    const SessionPhase phase = state.getPhase(now);
    if (indexChanged || !state.samePhaseTimes(session.sessionState) || phase != session.reportedPhase) {
        logMessageChannel(11, L"Detected sessionPhase %s -> %s (%s)",
                          sessionPhaseToString(session.sessionState.getPhase(now)), sessionPhaseToString(phase),
                          typeName(state.sessionDef.sessionType));
        for (const auto& connection : connections) {
            if (!connection->isConnected()) continue;
            UDPPacket packet;
            packet.write<uint8_t>(GameMessage::BVP_SESSION_STATE_UPDATE);
            writeSessionState(packet, session.sessionIndex, state, connection->getTimeOffset());
            packet.sendOverTCP(connection->socket);
        }
        session_.lastWeatherBroadcast = -1.0;
        BV_ASSERT(process.lobbyClient);
        process.lobbyClient->sendSessionUpdate(session.sessionIndex, static_cast<uint8_t>(phase),
                                               state.getRemainingTimeMs(now));
        broadcastMonitorSessionState();
    }
    session_.sessionState = state;
    session_.reportedPhase = phase;
}

void RaceServer::updateLeaderboard(SessionPhase phase, double now) {
    // Nothing it is built from changed: the build would give the board the
    // step holds, which the comparison would find unchanged.
    LeaderboardInputs inputs;
    gatherLeaderboardInputs(inputs, *process.officialTiming, session.sessionState, cars, true,
                            phase == SessionPhase::SessionCompleted);
    if (inputs == session.currentLeaderboardInputs) {
        sendHeldLeaderboards();
        return;
    }
    // Built over the board of the step before, whose lines keep their memory.
    computeLeaderboard(session_.spareLeaderboard, inputs);
    session_.currentLeaderboardInputs = std::move(inputs);
    const bool changed = !session.spareLeaderboard.isEqual(session.currentLeaderboard);
    std::swap(session_.currentLeaderboard, session_.spareLeaderboard);
    if (!changed) {
        sendHeldLeaderboards();
        return;
    }

    UDPPacket packet;
    // The message is as long as the last one, give or take a line: written
    // into room taken at once, not grown (and copied) step by step.
    if (session.leaderboardFrame) packet.bytes.reserve(session.leaderboardFrame->size() + 1024);
    packet.write<uint8_t>(GameMessage::BVP_LEADERBOARD_UPDATE);
    session_.leaderboardWriter.write(packet, session.currentLeaderboard);
    session_.leaderboardFrame =
        std::make_shared<const std::vector<uint8_t>>(UDPPacket::frame(packet.bytes.data(), packet.getSize()));
    int recipients = 0;
    session_.heldLeaderboards = 0;
    const std::vector<WaitingMark>& marks = syncedWaitingMarks();
    for (size_t i = 0; i < connections.size(); ++i) {
        if (marks[i].unadmitted) continue;  // not connected
        const auto& connection = connections[i];
        if (!connection->isConnected()) continue;
        ++recipients;
        // A board changes a few times a second in a race; a line that has
        // not taken the one before, with much output waiting, is not fed
        // another on top (a flood of joins changes it every step): it gets
        // the latest once it has.
        if (leaderboardBacklogged(*connection)) {
            if (connection->leaderboardHeld) ++connection->leaderboardsSkipped;
            connection->leaderboardHeld = true;
            ++session_.heldLeaderboards;
            if (now - connection->leaderboardSkipLogged >= 1000.0) {
                connection->leaderboardSkipLogged = now;
                logMessage(L"Connection %d has not taken its last leaderboard yet; holding back updates (%d replaced)",
                           static_cast<int>(connection->connectionId), connection->leaderboardsSkipped);
            }
            continue;
        }
        sendLeaderboardFrame(*connection);
    }
    if (recipients > 0 && process.strangerLimits.leaderboardUpdates.allow(now))
        logMessageChannel(11, L"Updated leaderboard for %d clients (%s-%s %d min)", recipients,
                          typeName(session.sessionState.sessionDef.sessionType), sessionPhaseToString(phase),
                          static_cast<int32_t>(session.sessionState.getRemainingTimeMs(now) / 60000.0));
    broadcastMonitorLeaderboard();
}

void RaceServer::sendLeaderboardFrame(Connection& connection) {
    connection.leaderboardHeld = false;
    connection.socket.sendShared(session.leaderboardFrame);
    connection.leaderboardSentMark = connection.socket.outputMark();
}

bool RaceServer::leaderboardBacklogged(const Connection& connection) {
    // Far more than a client that reads at a race's pace ever has waiting:
    // the kernel's buffer for the socket is full and this is on top of it.
    constexpr size_t kLeaderboardBacklog = 256 * 1024;
    if (connection.socket.pendingOutputAtMost(kLeaderboardBacklog)) return false;
    return !connection.socket.takenUpTo(connection.leaderboardSentMark) &&
           connection.socket.pendingOutputBytes() > kLeaderboardBacklog;
}

void RaceServer::sendHeldLeaderboards() {
    if (session.heldLeaderboards == 0 || !session.leaderboardFrame) return;
    int32_t stillHeld = 0;
    for (const auto& connection : connections) {
        if (!connection->leaderboardHeld) continue;
        if (!connection->isConnected()) {
            connection->leaderboardHeld = false;
        } else if (!leaderboardBacklogged(*connection)) {
            sendLeaderboardFrame(*connection);
        } else {
            ++stillHeld;
        }
    }
    session_.heldLeaderboards = stillHeld;
}

void RaceServer::startNextSession(double now) {
    session_.sessionCompletionDone = false;
    process.sessionManager->advanceToNextSession(process.trackServices->getTrackStatus());
    const SessionState state = process.sessionManager->getSessionState();
    freeOffTheStep(std::exchange(process.officialTiming->laps, {}));
    if (config.settings.isCPServer &&
        (isSessionOfType(state.sessionDef.sessionType, SessionType::Practice) ||
         isSessionOfType(state.sessionDef.sessionType, SessionType::Qualifying))) {
        std::vector<uint16_t> carIds;
        for (const auto& car : cars) carIds.push_back(car->carId);
        process.officialTiming->resetWeekend(carIds);
    } else {
        process.officialTiming->resetSession(false);
    }

    if (process.sessionManager->sessionIndex != 0) {
        advanceWeekendTime(state.sessionDef.raceDay, state.sessionDef.dateHour);
    } else {
        freeOffTheStep(takeWeekendResults());
        UDPPacket results;
        results.write<uint8_t>(GameMessage::BVP_SESSION_RESULTS);
        writeSessionResults(results, weekend.weekendResults->storedResults());
        sendToAllConnections(results);
        setTrackAndResetWeekend(std::wstring());
    }

    resetFirstSplitMarkers(now);
}

// Every car's first split counts, except in a standing start.
void RaceServer::resetFirstSplitMarkers(double now) {
    const bool standingStart = isStandingStart(config.settings.formationLapType,
                                               weekend.season.realismRules.fastRollingStart,
                                               process.sessionManager->getSessionState(), now);
    for (const auto& car : cars) car->resetFirstSplitMarker(!standingStart);
}

void RaceServer::endAftercare() { session_.aftercareEndTime = -1.0; }

// A weekend set-up starts over: no aftercare, no completed session.
void RaceServer::startSessionOver() {
    session_.aftercareEndTime = -1.0;
    session_.sessionCompletionDone = false;
}

void RaceServer::markCarRatingsChanged(bool atOnce) {
    session_.carRatingsChanged = true;
    if (atOnce) session_.lastCarRatingsBroadcast = 0;
}
