// The timetable of the running session: its definition and the end times of
// its phases. The phase at a time follows from which ends have passed, so
// moving an end time is all it takes to move the session along.
#pragma once

#include <array>
#include <cstddef>

#include "racing/vocab/timing_codes.h"
#include "racing/records/session_def.h"

// Which end a slot of SessionState::phases holds, in slot order.
enum class PhaseEnd : std::size_t {
    WaitingForDrivers = 0,
    PreSession = 1,
    Formation = 2,
    DoubleFile = 3,
    Session = 4,
    Overtime = 5,
    Completed = 6,  // carried and copied, never set by the session manager
};

struct SessionState {
    SessionState() = default;
    // A fresh state: every end unset, not unlimited, overtime still pending.
    explicit SessionState(const tqRacing::SessionDef& definition) : sessionDef(definition) {}

    tqRacing::SessionPhaseDescriptor& end(PhaseEnd which) { return phases[static_cast<std::size_t>(which)]; }
    const tqRacing::SessionPhaseDescriptor& end(PhaseEnd which) const {
        return phases[static_cast<std::size_t>(which)];
    }

    // Never Undefined.
    SessionPhase getPhase(double t) const;
    // -1 for an unlimited session; the whole duration before the Session
    // phase, what is left of it during the phase (never below 0), 0 after.
    double getRemainingTimeMs(double t) const;
    // Whether the first six ends agree; the completed end and the flags are
    // not compared.
    bool samePhaseTimes(const SessionState& other) const;

    tqRacing::SessionDef sessionDef;
    std::array<tqRacing::SessionPhaseDescriptor, 7> phases;
    bool unlimitedSession = false;  // no session end (a negative sessionDuration)
    bool overtimePending = true;    // startOvertime may still move the overtime end
};
