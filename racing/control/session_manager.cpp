/*
 * Keeps the weekend's session definitions and drives the current session's timetable by writing
 * phase end times into a SessionState. Construction and resetEvent copy the definitions, number
 * their rounds and clamp their track values. They then take one definition as current and draw a
 * green-flag trigger point. startSession lays out the ends from a given time; for race-ordered
 * types the formation and green-flag ends stay unset until the trigger updates see the leader in a
 * window, and setGreenFlag then fixes the session and overtime ends. Moving between sessions
 * rebuilds the state and blends the live track surface into the next definition's values.
 */
#include "racing/control/session_manager.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/log.h"
#include "core/random.h"
#include "racing/vocab/timing_codes.h"

using tqRacing::SessionDef;

namespace {

float clampUnit(float value) { return std::clamp(value, 0.0f, 1.0f); }

// Rounds count the sessions of one type in order; a type that runs only once
// in a row gets round 0. The track values and their carry-over share are
// kept inside [0, 1].
void numberRoundsAndClamp(std::vector<SessionDef>& definitions) {
    int32_t practices = 0;
    int32_t qualifyings = 0;
    int32_t races = 0;
    for (SessionDef& definition : definitions) {
        if (isSessionOfType(definition.sessionType, SessionType::Practice)) {
            definition.round = ++practices;
            // The counters never reset, so a session out of P, Q, R order is logged but still
            // numbered after the earlier ones.
            if (qualifyings > 0 || races > 0)
                logErrorChannel(1, L"Detected P after Q(%d) or R(%d)", qualifyings, races);
        } else if (isSessionOfType(definition.sessionType, SessionType::Qualifying)) {
            definition.round = ++qualifyings;
            if (races > 0) logErrorChannel(1, L"Detected Q after R(%d)", races);
        } else if (isRaceSession(definition.sessionType)) {
            definition.round = ++races;
        }

        definition.dynamicTrackMultiplier = clampUnit(definition.dynamicTrackMultiplier);
        TrackStatus& status = definition.trackStatus;
        for (float* value : {&status.idealLineGrip, &status.outsideLineGrip, &status.wetLevel, &status.puddlesLevel,
                             &status.wetDryLineLevel, &status.marblesLevel, &status.rubberedGripLevel})
            *value = clampUnit(*value);
    }

    // Example: P, P, Q, R gets rounds 1, 2, 1, 1 from the first loop; the Q and the R are each
    // round 1 followed by a different sessionType or by the end, so both become 0, while the
    // practices keep 1 and 2. Types outside practice, qualifying and race keep the round their
    // definition brought.
    for (std::size_t i = 0; i < definitions.size(); ++i) {
        if (definitions[i].round != 1) continue;
        bool last = i + 1 == definitions.size();
        if (last || definitions[i + 1].sessionType != definitions[i].sessionType) definitions[i].round = 0;
    }
}

void setEnd(tqRacing::SessionPhaseDescriptor& end, double time) {
    end.isSet = true;
    end.endTimeMS = time;
}

void unsetEnd(tqRacing::SessionPhaseDescriptor& end) {
    end.isSet = false;
    // An unset end is never passed by SessionState::getPhase, whatever its time, so the -1 only
    // marks it.
    end.endTimeMS = -1.0;
}

}  // namespace

SessionManager::RandomDraw SessionManager::defaultDraw() { return tqRand; }

SessionManager::SessionManager(const std::vector<SessionDef>& definitions, const tqRacing::EventRules& rules,
                               int32_t startIndex, RandomDraw draw)
    : sessionDefs(definitions), eventRules(rules), sessionIndex(startIndex), randomDraw(std::move(draw)) {
    if (sessionDefs.empty()) {
        logMessage(L"ERROR: SessionManager::SessionManager() sessionIndex out of bound");
        throw std::invalid_argument("SessionManager::SessionManager sessionDefinitions is empty");
    }
    // A negative index is as far outside the list as one past its end.
    if (startIndex < 0 || static_cast<std::size_t>(startIndex) >= sessionDefs.size()) {
        logMessage(L"ERROR: SessionManager::SessionManager() sessionIndex out of bound");
        throw std::invalid_argument("SessionManager::SessionManager sessionIndex out of bound");
    }
    // Numbering and clamping work on the member copy, so the caller's list stays as given, and the
    // state built next holds the clamped definition.
    numberRoundsAndClamp(sessionDefs);
    state = SessionState(sessionDefs[sessionIndex]);
    trackStatus = sessionDefs[sessionIndex].trackStatus;
    // The window bounds still hold their defaults of 0.89 to 0.95 here, so a draw of half the
    // range gives 0.92.
    randomizeGreenFlagTriggers();
}

SessionManager::SessionManager(const std::vector<SessionDef>& definitions, int32_t startIndex, RandomDraw draw)
    : SessionManager(definitions, tqRacing::EventRules(), startIndex, std::move(draw)) {}

void SessionManager::startSession(double t) {
    const SessionDef& definition = state.sessionDef;
    // Example: t = 10000, a 60 s pre-session, a 1800 s session and 120 s of overtime give ends at
    // 69999, 1869999 and 1989999 ms.
    double preSessionEnd = t - 1.0 + definition.preSessionDuration * 1000.0;
    // Waiting ends one millisecond before t, so getPhase(t) already reports PreSession.
    setEnd(state.end(PhaseEnd::WaitingForDrivers), t - 1.0);
    setEnd(state.end(PhaseEnd::PreSession), preSessionEnd);

    // After the pre-session, getPhase stays in Formation until updateFormationEnd sets that end; a
    // fresh trigger point is drawn at each start.
    if (isRaceOrderedSessionType(static_cast<SessionType>(definition.sessionType))) {
        unsetEnd(state.end(PhaseEnd::Formation));
        unsetEnd(state.end(PhaseEnd::DoubleFile));
        unsetEnd(state.end(PhaseEnd::Session));
        unsetEnd(state.end(PhaseEnd::Overtime));
        randomizeGreenFlagTriggers();
        return;
    }

    // Other types pass through formation and double-file at the pre-session end and go straight to
    // Session.
    setEnd(state.end(PhaseEnd::Formation), preSessionEnd);
    setEnd(state.end(PhaseEnd::DoubleFile), preSessionEnd);
    // The session and overtime ends are left as they were; unlimitedSession alone holds the phase
    // at Session until endSessionNow.
    if (definition.sessionDuration < 0) {
        state.unlimitedSession = true;
        return;
    }
    double sessionEnd = preSessionEnd + definition.sessionDuration * 1000.0;
    setEnd(state.end(PhaseEnd::Session), sessionEnd);
    setEnd(state.end(PhaseEnd::Overtime), sessionEnd + definition.overtimeDuration * 1000.0);
}

void SessionManager::setGreenFlagTriggers(float formationStart, float greenStart, float greenEnd) {
    formationTriggerNormalizedRangeStart = formationStart;
    greenFlagTriggerNormalizedRangeStart = greenStart;
    greenFlagTriggerNormalizedRangeEnd = greenEnd;
    randomizeGreenFlagTriggers();
}

void SessionManager::randomizeGreenFlagTriggers() {
    float start = greenFlagTriggerNormalizedRangeStart;
    float end = greenFlagTriggerNormalizedRangeEnd;
    // The draw is scaled into [0, 1]. The window's width is end - start, or end + 1 - start when
    // it wraps.
    float u = static_cast<float>(randomDraw()) / 32767.0f;
    float point;
    // Example: start 0.95, end 0.05 and u = 0.5 give 0.5 * 0.1 + 0.95 = 1.0, which is folded back
    // to 0.0. When start equals end, the point is start.
    if (end < start) {
        point = u * (end + 1.0f - start) + start;
        if (point >= 1.0f) point -= 1.0f;
    } else {
        point = u * (end - start) + start;
    }
    greenFlagTriggerRandomPoint = point;
    logMessage(L"SessionManager::randomizeGreenFlagTriggers: s:%f e:%f r:%f", static_cast<double>(start),
               static_cast<double>(end), static_cast<double>(point));
}

void SessionManager::updateFormationEnd(double t, float leaderPosition) {
    float greenStart = greenFlagTriggerNormalizedRangeStart;
    // The formation window closes 0.05 before the green window opens and wraps below the line: a
    // green start of 0.89 gives 0.84, and one of 0.02 gives 0.97.
    float formationEnd = greenStart >= 0.05f ? greenStart - 0.05f : greenStart + 0.95f;
    if (!isInNormalizedRange(leaderPosition, formationTriggerNormalizedRangeStart, formationEnd)) return;
    logMessage(L"SessionManager::Formation end: leader:%f f_start:%f f_end::%f", static_cast<double>(leaderPosition),
               static_cast<double>(formationTriggerNormalizedRangeStart), static_cast<double>(formationEnd));
    // The phase turns to DoubleFile one second later. Both callers return after this, so the green
    // flag can only come in a later call.
    setEnd(state.end(PhaseEnd::Formation), t + 1000.0);
}

void SessionManager::setGreenFlag(double greenFlagTime) {
    // Session and overtime durations count from the green flag, not from startSession's time.
    double sessionEnd = greenFlagTime + state.sessionDef.sessionDuration * 1000.0;
    setEnd(state.end(PhaseEnd::DoubleFile), greenFlagTime);
    setEnd(state.end(PhaseEnd::Session), sessionEnd);
    setEnd(state.end(PhaseEnd::Overtime), sessionEnd + state.sessionDef.overtimeDuration * 1000.0);
}

bool SessionManager::updateTriggersGreenWindow(double t, float leaderPosition) {
    // Until the formation ends, this call only watches the formation window and reports false,
    // even in the call that ends it.
    if (!state.end(PhaseEnd::Formation).isSet) {
        updateFormationEnd(t, leaderPosition);
        return false;
    }
    // A set double-file end means the green flag was already given, so later calls change nothing.
    if (state.end(PhaseEnd::DoubleFile).isSet) return false;

    float end = greenFlagTriggerNormalizedRangeEnd;
    // An end stored above 1 is folded onto the lap, which turns the range into one that wraps.
    if (end >= 1.0f) end -= 1.0f;
    if (!isInNormalizedRange(leaderPosition, greenFlagTriggerNormalizedRangeStart, end)) return false;
    // The green flag falls at least 3 s after t, and later with a larger draw.
    setGreenFlag(t + 3000.0 + randomDraw() * 0.07629628);
    return true;
}

void SessionManager::updateTriggersRandomPoint(double t, float leaderPosition) {
    if (!state.end(PhaseEnd::Formation).isSet) {
        updateFormationEnd(t, leaderPosition);
        return;
    }
    if (state.end(PhaseEnd::DoubleFile).isSet) return;

    // A little past the window, so a leader that steps over the point still
    // starts the race.
    float start = greenFlagTriggerNormalizedRangeStart;
    float end = greenFlagTriggerNormalizedRangeEnd;
    // Example: a 0.89 to 0.95 window stretches to 0.962. A 0.9 to 0.99 window becomes 1.008,
    // folded to 0.008, so the range from the drawn point wraps past the line.
    end = end + 0.2f * std::fabs(end - start);
    if (end >= 1.0f) end -= 1.0f;
    if (!isInNormalizedRange(leaderPosition, greenFlagTriggerRandomPoint, end)) return;
    setGreenFlag(t + 1000.0);
}

double SessionManager::startGreenFlagAt(double t, double delay) {
    setGreenFlag(t + delay);
    // The caller gets the end of the whole timetable: t + delay plus the session and overtime
    // durations in ms.
    return state.end(PhaseEnd::Overtime).endTimeMS;
}

void SessionManager::startOvertime(double t) {
    // A fresh state starts pending, and both this call and endSessionNow clear the flag, so a
    // repeat or a call after the end leaves the overtime end alone.
    if (!state.overtimePending) return;
    setEnd(state.end(PhaseEnd::Overtime), t + state.sessionDef.overtimeDuration * 1000.0);
    state.overtimePending = false;
}

void SessionManager::endSessionNow(double t) {
    // Without this, the flag would keep getPhase in Session after the end.
    if (state.unlimitedSession) {
        state.unlimitedSession = false;
        setEnd(state.end(PhaseEnd::Session), t);
    }
    state.overtimePending = false;
    for (PhaseEnd which : {PhaseEnd::WaitingForDrivers, PhaseEnd::PreSession, PhaseEnd::Formation,
                           PhaseEnd::DoubleFile, PhaseEnd::Session}) {
        tqRacing::SessionPhaseDescriptor& end = state.end(which);
        // Ends already passed keep their times; only unset or future ends are pulled to t.
        if (!end.isSet || end.endTimeMS > t) setEnd(end, t);
    }
    // Overtime always ends at t, so getPhase(t) passes every end and reports SessionCompleted.
    setEnd(state.end(PhaseEnd::Overtime), t);
}

// All ends come back unset, so getPhase reports WaitingForDrivers until startSession runs again;
// the trigger point is not redrawn.
void SessionManager::restartSession() { state = SessionState(state.sessionDef); }

void SessionManager::applyFirstDefinition() {
    sessionIndex = 0;
    state = SessionState(sessionDefs.front());
    trackStatus = sessionDefs.front().trackStatus;
}

void SessionManager::resetToFirstSession() { applyFirstDefinition(); }

bool SessionManager::advanceToNextSession(const TrackStatus& liveTrackStatus) {
    // The index wraps after the last definition; getNextSessionDef does not wrap and reports -1
    // there instead.
    sessionIndex = static_cast<int32_t>((static_cast<std::size_t>(sessionIndex) + 1) % sessionDefs.size());
    const SessionDef& definition = sessionDefs[sessionIndex];
    state = SessionState(definition);
    // On wrapping to the first definition, the surface starts over from its configured status with
    // nothing carried.
    if (sessionIndex == 0) {
        trackStatus = definition.trackStatus;
        return true;
    }

    // Each carried value moves from the definition's towards the live one by
    // the definition's share; the rubbered grip stays as it was carried.
    float share = definition.dynamicTrackMultiplier;
    // Example: base 0.9, live 1.0 and share 0.5 give 0.95. A share of 0 keeps the definition's
    // value and 1 takes the live one. The share is already clamped to [0, 1], so each result lies
    // between the two.
    auto carry = [share](float base, float live) { return base + (live - base) * share; };
    const TrackStatus& base = definition.trackStatus;
    trackStatus.idealLineGrip = carry(base.idealLineGrip, liveTrackStatus.idealLineGrip);
    trackStatus.outsideLineGrip = carry(base.outsideLineGrip, liveTrackStatus.outsideLineGrip);
    trackStatus.wetLevel = carry(base.wetLevel, liveTrackStatus.wetLevel);
    trackStatus.puddlesLevel = carry(base.puddlesLevel, liveTrackStatus.puddlesLevel);
    trackStatus.wetDryLineLevel = carry(base.wetDryLineLevel, liveTrackStatus.wetDryLineLevel);
    trackStatus.marblesLevel = carry(base.marblesLevel, liveTrackStatus.marblesLevel);
    return true;
}

bool SessionManager::resetEvent(const std::vector<SessionDef>& newDefinitions) {
    // Because the check comes first, a refused call leaves the list, index and state untouched.
    if (newDefinitions.empty()) {
        logError(L"SessionManager::resetEvent() with empty new_session_defs, reset impossible");
        return false;
    }
    sessionDefs = newDefinitions;
    numberRoundsAndClamp(sessionDefs);
    applyFirstDefinition();
    // Unlike resetToFirstSession, a new trigger point is drawn here.
    randomizeGreenFlagTriggers();
    return true;
}

int32_t SessionManager::getNextSessionDef(SessionDef& definition) const {
    std::size_t next = static_cast<std::size_t>(sessionIndex) + 1;
    // There is no wrap here: past the last definition, the out-parameter is overwritten with a
    // default definition.
    if (next >= sessionDefs.size()) {
        definition = SessionDef();
        return -1;
    }
    definition = sessionDefs[next];
    return static_cast<int32_t>(next);
}

int32_t SessionManager::countSessionsOfType(SessionType type) const {
    return static_cast<int32_t>(std::count_if(sessionDefs.begin(), sessionDefs.end(),
                                              [type](const SessionDef& d) { return isSessionOfType(d.sessionType, type); }));
}

float SessionManager::adjustFormationTriggerStart(float position, bool shortFormationLap) {
    // With a short formation lap, only positions past 0.7 move back half a lap (0.8 gives 0.3).
    // Otherwise the position moves back 0.16 and wraps below 0, so 0.1 gives 0.94.
    if (shortFormationLap) return position > 0.7f ? position - 0.5f : position;
    float moved = position - 0.16f;
    if (moved < 0.0f) moved += 1.0f;
    return moved;
}

bool SessionManager::isInNormalizedRange(float position, float start, float end) {
    // Example of a wrapped range, start 0.95 and end 0.05: 0.97 and 0.02 are inside, 0.5 is not.
    if (start < end) return start <= position && position < end;
    // The range runs from start over the line to end: it holds what lies on
    // either side of the line, whatever the two bounds are.
    return position >= start || position < end;
}
