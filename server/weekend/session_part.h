// The session part of the race server. It has a header of its own so that
// a change of the leaderboard's record rebuilds only the files that read it.
#pragma once

#include <cstdint>

#include "core/tcp_output.h"

#include "racing/control/session_state.h"
#include "racing/records/leaderboard.h"
#include "server/weekend/leaderboard_inputs.h"
#include "server/weekend/live_leaderboard.h"

// The running session as the session flow (session_flow.cpp) last saw and
// sent it, and the cadences of its broadcasts. Written by the session flow;
// the weekend set-ups, the administrator's commands and the admission reach
// it through RaceServer's methods there (endAftercare, markCarRatingsChanged,
// startSessionOver).
struct SessionPart {
    // Time of the session update.
    double sessionClock = -1.0;
    double lastWeatherBroadcast = -1.0;
    // Index of the running session as last broadcast.
    int32_t sessionIndex = -1;
    tqRacing::Leaderboard currentLeaderboard;
    tqRacing::Leaderboard spareLeaderboard;  // the step's next leaderboard is built over it
    LeaderboardInputs currentLeaderboardInputs;  // what currentLeaderboard was built from
    // The last leaderboard update as sent, framed; clients held back get it
    // (sendHeldLeaderboards), and heldLeaderboards counts them (at most).
    SharedBytes leaderboardFrame;
    LeaderboardMessageWriter leaderboardWriter;  // writes the updates from the lines' kept bytes
    int32_t heldLeaderboards = 0;
    // Copy of the session manager's state, to see changes.
    SessionState sessionState;
    // The phase of sessionState that the session flow last reported.
    SessionPhase reportedPhase = SessionPhase::Undefined;
    // The running session's results are stored; its aftercare may end, but
    // it is never completed twice (an administrator's "next" during the
    // aftercare ends the aftercare).
    bool sessionCompletionDone = false;
    // End of the pause after a finished session; -1 while there is none.
    double aftercareEndTime = -1.0;
    // A car's ratings changed since the last ratings broadcast.
    bool carRatingsChanged = false;
    double lastCarRatingsBroadcast = 0;
};
