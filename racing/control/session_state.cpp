/*
 * Derives the session's phase and remaining time from the end times stored in SessionState. Ends
 * are checked in slot order, and the first one not yet passed names the phase. An unset end
 * therefore holds the session in that phase until an end time is written.
 */
#include "racing/control/session_state.h"

#include <algorithm>

namespace {

// An end counts as passed at exactly its time; an unset end never does.
bool passed(const tqRacing::SessionPhaseDescriptor& end, double t) { return end.isSet && t >= end.endTimeMS; }

}  // namespace

SessionPhase SessionState::getPhase(double t) const {
    if (!passed(end(PhaseEnd::WaitingForDrivers), t)) return SessionPhase::WaitingForDrivers;
    if (!passed(end(PhaseEnd::PreSession), t)) return SessionPhase::PreSession;
    if (!passed(end(PhaseEnd::Formation), t)) return SessionPhase::Formation;
    if (!passed(end(PhaseEnd::DoubleFile), t)) return SessionPhase::DoubleFile;
    // unlimitedSession keeps the phase at Session even after a stored session end has passed.
    if (!passed(end(PhaseEnd::Session), t) || unlimitedSession) return SessionPhase::Session;
    if (passed(end(PhaseEnd::Overtime), t)) return SessionPhase::SessionCompleted;
    return SessionPhase::SessionOvertime;
}

double SessionState::getRemainingTimeMs(double t) const {
    if (unlimitedSession) return -1.0;
    SessionPhase phase = getPhase(t);
    if (phase < SessionPhase::Session) return static_cast<float>(sessionDef.sessionDuration) * 1000.0f;
    if (phase == SessionPhase::Session) return std::max(0.0, end(PhaseEnd::Session).endTimeMS - t);
    return 0.0;
}

bool SessionState::samePhaseTimes(const SessionState& other) const {
    for (std::size_t i = 0; i < 6; ++i) {
        if (phases[i].isSet != other.phases[i].isSet) return false;
        if (phases[i].endTimeMS != other.phases[i].endTimeMS) return false;
    }
    return true;
}
