// The weekend's list of session definitions, which one is current, and the
// current session's timetable.
//
// A session starts in WaitingForDrivers; startSession sets the waiting and
// pre-session ends. Every type but race and hotstint also gets its session
// and overtime ends at once. A race leaves them unset: while the formation
// runs, the session flow feeds the leader's lap position to one of the
// trigger updates, which first end the formation lap when the leader reaches
// the formation window and, in a later call, give the green flag when it
// reaches the green-flag window or the drawn trigger point.
//
// The manager never reads the clock: every time is an argument, in server
// milliseconds. Track positions are normalized lap positions in [0, 1); a
// range whose end is not above its start wraps past the line.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "racing/control/session_state.h"
#include "racing/vocab/track_status.h"
#include "racing/records/event_rules.h"
#include "racing/records/session_def.h"

class SessionManager {
public:
    // A draw of 0..32767 from the process-wide generator; tests script it.
    using RandomDraw = std::function<int()>;

    // Throws std::invalid_argument for an empty list or a start index
    // outside it (negative included), after logging the error.
    SessionManager(const std::vector<tqRacing::SessionDef>& definitions, const tqRacing::EventRules& rules,
                   int32_t startIndex, RandomDraw draw = defaultDraw());
    SessionManager(const std::vector<tqRacing::SessionDef>& definitions, int32_t startIndex,
                   RandomDraw draw = defaultDraw());

    SessionState getSessionState() const { return state; }

    // The session begins at t: waiting ends at t - 1 and the pre-session
    // follows. A race or hotstint waits for the trigger updates.
    void startSession(double t);

    void setGreenFlagTriggers(float formationStart, float greenStart, float greenEnd);
    // Draws greenFlagTriggerRandomPoint inside the green-flag window.
    void randomizeGreenFlagTriggers();
    // One formation step with the leader's position; true only in the call
    // that gives the green flag (3000 to 5500 ms from t).
    bool updateTriggersGreenWindow(double t, float leaderPosition);
    // The same with the drawn trigger point; the green flag falls 1000 ms from t.
    void updateTriggersRandomPoint(double t, float leaderPosition);
    // Green flag at t + delay; returns the overtime end.
    double startGreenFlagAt(double t, double delay);
    // Moves the overtime end to t + overtimeDuration, only the first time.
    void startOvertime(double t);
    // The phase at t becomes SessionCompleted.
    void endSessionNow(double t);

    // The current definition again, all ends unset; index and track status kept.
    void restartSession();
    void resetToFirstSession();
    // Moves to the next definition, wrapping to the first after the last,
    // and carries the live track surface into it. Always true.
    bool advanceToNextSession(const TrackStatus& liveTrackStatus);
    // Replaces the definitions and starts over at the first; an empty list is
    // refused with an error log and changes nothing (false).
    bool resetEvent(const std::vector<tqRacing::SessionDef>& newDefinitions);
    // The definition after the current one and its index; a default
    // definition and -1 when the current one is the last.
    int32_t getNextSessionDef(tqRacing::SessionDef& definition) const;
    int32_t countSessionsOfType(SessionType type) const;

    // Where the formation lap ends, moved back from the track's value.
    static float adjustFormationTriggerStart(float position, bool shortFormationLap);
    // start <= position < end, with a wrap past the line when start is not
    // less than end (start == end is the whole lap).
    static bool isInNormalizedRange(float position, float start, float end);

    std::vector<tqRacing::SessionDef> sessionDefs;
    tqRacing::EventRules eventRules;
    SessionState state;
    int32_t sessionIndex = 0;
    TrackStatus trackStatus;  // the surface carried into the current session
    float formationTriggerNormalizedRangeStart = 0.8f;
    float greenFlagTriggerNormalizedRangeStart = 0.89f;
    float greenFlagTriggerNormalizedRangeEnd = 0.95f;
    float greenFlagTriggerRandomPoint = 0.825f;
    RandomDraw randomDraw;

private:
    static RandomDraw defaultDraw();
    void applyFirstDefinition();
    // Ends the formation lap once the leader reaches the formation window.
    void updateFormationEnd(double t, float leaderPosition);
    void setGreenFlag(double greenFlagTime);
};
