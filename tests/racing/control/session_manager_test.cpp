/*
 * Exercises SessionManager and SessionState across several areas: round numbering and clamping of
 * session definitions, the constructor's checks, the phase timetable, the formation and green-flag
 * triggers of races, the normalized-range helpers and movement through the session list. Random
 * numbers come from a RandomDraw function, and Script queues scripted values so each test fixes
 * how many draws a step uses. Construction draws once, and starting a race or hotstint draws once
 * more. Each setGreenFlagTriggers, randomizeGreenFlagTriggers or resetEvent also draws once, as
 * does the green-flag delay in green-window mode. LogCapture records the log lines the tests
 * match.
 */
#include "racing/control/session_manager.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

using tqRacing::SessionDef;

namespace {

// Builds a definition with pre-session, session and overtime lengths in seconds; the defaults are
// 10, 600 and 60.
SessionDef makeDef(SessionType type, int32_t pre = 10, int32_t duration = 600, int32_t overtime = 60) {
    SessionDef d;
    d.sessionType = static_cast<uint8_t>(type);
    d.preSessionDuration = pre;
    d.sessionDuration = duration;
    d.overtimeDuration = overtime;
    return d;
}

// Hands out scripted draws in order; a draw past the script fails the test.
struct Script {
    // Held through a shared_ptr, so every copy of the function returned by draw(), including the
    // one the manager stores, pops from the queue the test keeps pushing into.
    std::shared_ptr<std::deque<int>> values = std::make_shared<std::deque<int>>();

    SessionManager::RandomDraw draw() const {
        auto v = values;
        return [v]() {
            // On an empty queue the test fails, but the draw still returns 0 so the step can carry
            // on.
            if (v->empty()) {
                ADD_FAILURE() << "unscripted random draw";
                return 0;
            }
            int r = v->front();
            v->pop_front();
            return r;
        };
    }
    void push(std::initializer_list<int> rs) { values->insert(values->end(), rs); }
    size_t left() const { return values->size(); }
};

// Shortcut to the descriptor of one phase end in the manager's state.
const tqRacing::SessionPhaseDescriptor& endOf(const SessionManager& m, PhaseEnd which) {
    return m.state.end(which);
}

std::vector<int32_t> rounds(const std::vector<SessionDef>& defs) {
    std::vector<int32_t> result;
    for (const SessionDef& d : defs) result.push_back(d.round);
    return result;
}

// Collects the error lines of one channel. The round warnings arrive on channel 1 and the
// resetEvent failure on channel -1.
std::vector<std::wstring> errorLines(const LogCapture& log, int channel) {
    std::vector<std::wstring> result;
    for (const CapturedLine& line : log.lines())
        if (line.error && line.channel == channel) result.push_back(line.text);
    return result;
}

// ---- round numbering ----

struct RoundCase {
    // Each session is given in event order, with the round number it arrives with.
    std::vector<std::pair<SessionType, int32_t>> sessions;  // type and the round it comes with
    std::vector<int32_t> expected;
    std::vector<std::wstring> warnings;
};

constexpr SessionType P = SessionType::Practice;
constexpr SessionType Q = SessionType::Qualifying;
constexpr SessionType R = SessionType::Race;
constexpr SessionType H = SessionType::Hotlap;

TEST(SessionManagerRounds, NumbersConsecutiveSessionsOfATypeAndWarnsOnOrder) {
    // In the first case P, P, Q, R, R become 1 and 2 for the two practices, 0 for the lone
    // qualifying, and 1 and 2 for the races. A practice after qualifying warns with the counts
    // seen so far. In the fifth case each of the two late practices warns once.
    const std::vector<RoundCase> cases = {
        {{{P, 1}, {P, 1}, {Q, 1}, {R, 1}, {R, 1}}, {1, 2, 0, 1, 2}, {}},
        {{{P, 1}, {Q, 1}, {R, 1}}, {0, 0, 0}, {}},
        {{{P, 1}, {Q, 1}, {P, 1}}, {0, 0, 2}, {L"Detected P after Q(1) or R(0)"}},
        {{{R, 1}, {Q, 1}, {R, 1}}, {0, 0, 2}, {L"Detected Q after R(1)"}},
        {{{Q, 1}, {R, 1}, {P, 1}, {P, 1}},
         {0, 0, 1, 2},
         {L"Detected P after Q(1) or R(1)", L"Detected P after Q(1) or R(1)"}},
        // Other types keep the round they came with; only a lone round 1 becomes 0.
        {{{H, 5}, {H, 1}, {H, 1}, {P, 1}}, {5, 1, 0, 0}, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<SessionDef> defs;
        for (auto [type, round] : cases[i].sessions) {
            defs.push_back(makeDef(type));
            defs.back().round = round;
        }
        LogCapture log;
        SessionManager manager(defs, 0, [] { return 0; });
        EXPECT_EQ(rounds(manager.sessionDefs), cases[i].expected);
        EXPECT_EQ(errorLines(log, 1), cases[i].warnings);
        // The state starts from the renumbered first definition, not the one passed in.
        EXPECT_EQ(manager.state.sessionDef.round, cases[i].expected[0]);

        // A reset of the event numbers the new list the same way.
        SessionManager other({makeDef(P)}, 0, [] { return 0; });
        log.clear();
        ASSERT_TRUE(other.resetEvent(defs));
        EXPECT_EQ(rounds(other.sessionDefs), cases[i].expected);
        EXPECT_EQ(errorLines(log, 1), cases[i].warnings);
    }
}

// The dynamic track multiplier and every track value are clamped to 0..1, so 1.2 becomes 1 and
// -0.5 becomes 0. The manager and its state start from the clamped values.
TEST(SessionManagerRounds, ClampsTrackValuesAndCarryShareIntoUnitRange) {
    SessionDef d = makeDef(P);
    d.dynamicTrackMultiplier = 1.5f;
    d.trackStatus = {1.2f, -0.5f, 2.0f, 0.25f, -1.0f, 3.0f, 1.01f};
    SessionManager manager({d}, 0, [] { return 0; });
    const SessionDef& kept = manager.sessionDefs[0];
    EXPECT_EQ(kept.dynamicTrackMultiplier, 1.0f);
    EXPECT_EQ(kept.trackStatus, (TrackStatus{1.0f, 0.0f, 1.0f, 0.25f, 0.0f, 1.0f, 1.0f}));
    EXPECT_EQ(manager.trackStatus, kept.trackStatus);
    EXPECT_EQ(manager.state.sessionDef.trackStatus, kept.trackStatus);
}

// ---- construction ----

TEST(SessionManagerConstruction, RefusesEmptyListAndStartIndexOutsideIt) {
    struct Case {
        size_t count;
        int32_t index;
        std::string what;
    };
    // An empty list throws std::invalid_argument, and so does an index at or past the size or a
    // negative index, each with the message shown.
    const std::vector<Case> cases = {
        {0, 0, "SessionManager::SessionManager sessionDefinitions is empty"},
        {2, 2, "SessionManager::SessionManager sessionIndex out of bound"},
        {2, 9, "SessionManager::SessionManager sessionIndex out of bound"},
        {2, -1, "SessionManager::SessionManager sessionIndex out of bound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        std::vector<SessionDef> defs(c.count, makeDef(P));
        LogCapture log;
        try {
            SessionManager manager(defs, c.index, [] { return 0; });
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.what);
        }
        // Even the empty-list case logs the out-of-bound error line once.
        EXPECT_EQ(log.count(L"ERROR: SessionManager::SessionManager() sessionIndex out of bound"), 1);
    }
}

TEST(SessionManagerConstruction, StartsAtTheGivenDefinitionWithItsTrackAndADrawnPoint) {
    std::vector<SessionDef> defs = {makeDef(P), makeDef(Q, 20, 900), makeDef(R)};
    defs[1].trackStatus.wetLevel = 0.5f;
    tqRacing::EventRules rules;
    rules.tyreSetCount = 7;

    LogCapture log;
    // With a draw of 0 the random point sits at the start of the default green window 0.89..0.95.
    // The formation start is 0.8 before any setGreenFlagTriggers.
    SessionManager manager(defs, rules, 1, [] { return 0; });
    EXPECT_EQ(manager.sessionIndex, 1);
    EXPECT_EQ(manager.state.sessionDef.sessionDuration, 900);
    EXPECT_EQ(manager.trackStatus.wetLevel, 0.5f);
    EXPECT_EQ(manager.eventRules.tyreSetCount, 7);
    EXPECT_FALSE(manager.state.unlimitedSession);
    EXPECT_TRUE(manager.state.overtimePending);
    for (const auto& phase : manager.state.phases) EXPECT_FALSE(phase.isSet);
    EXPECT_EQ(manager.formationTriggerNormalizedRangeStart, 0.8f);
    EXPECT_EQ(manager.greenFlagTriggerRandomPoint, 0.89f);
    EXPECT_TRUE(log.contains(L"SessionManager::randomizeGreenFlagTriggers: s:0.890000 e:0.950000 r:0.890000"));

    // Without rules the EventRules defaults are used. A draw of 32767 puts the point at the
    // window's end, 0.95.
    SessionManager withoutRules(defs, 0, [] { return 32767; });
    EXPECT_EQ(withoutRules.eventRules.tyreSetCount, tqRacing::EventRules().tyreSetCount);
    EXPECT_FLOAT_EQ(withoutRules.greenFlagTriggerRandomPoint, 0.95f);
}

// ---- timetable of a session without formation ----

TEST(SessionManagerTimetable, PracticeRunsThroughEveryPhaseEnd) {
    // Before startSession no phase end is set, so even a huge time reports WaitingForDrivers.
    SessionManager manager({makeDef(P, 10, 600, 60)}, 0, [] { return 0; });
    EXPECT_EQ(manager.state.getPhase(1e9), SessionPhase::WaitingForDrivers);

    manager.startSession(10000.0);
    // Started at 10000 ms, waiting ends 1 ms earlier at 9999. Pre-session adds 10 s to reach
    // 19999, and formation and double file end there too, since practice has neither. The session
    // adds 600 s to reach 619999 and overtime 60 s to reach 679999.
    const std::vector<std::pair<PhaseEnd, double>> ends = {
        {PhaseEnd::WaitingForDrivers, 9999.0}, {PhaseEnd::PreSession, 19999.0}, {PhaseEnd::Formation, 19999.0},
        {PhaseEnd::DoubleFile, 19999.0},       {PhaseEnd::Session, 619999.0},   {PhaseEnd::Overtime, 679999.0},
    };
    for (auto [which, time] : ends) {
        EXPECT_TRUE(endOf(manager, which).isSet);
        EXPECT_EQ(endOf(manager, which).endTimeMS, time);
    }
    EXPECT_FALSE(endOf(manager, PhaseEnd::Completed).isSet);

    struct Step {
        double t;
        SessionPhase phase;
        double remaining;
    };
    // An end belongs to the next phase: at 9999.0 the phase is already PreSession. Remaining time
    // stays at the full 600000 until the session starts, then falls with it to 1.0 at 619998, and
    // is 0 during overtime.
    const std::vector<Step> steps = {
        {9998.5, SessionPhase::WaitingForDrivers, 600000.0}, {9999.0, SessionPhase::PreSession, 600000.0},
        {19998.5, SessionPhase::PreSession, 600000.0},       {19999.0, SessionPhase::Session, 600000.0},
        {319999.0, SessionPhase::Session, 300000.0},         {619998.0, SessionPhase::Session, 1.0},
        {619999.0, SessionPhase::SessionOvertime, 0.0},      {679998.0, SessionPhase::SessionOvertime, 0.0},
        {679999.0, SessionPhase::SessionCompleted, 0.0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.t);
        EXPECT_EQ(manager.state.getPhase(s.t), s.phase);
        EXPECT_EQ(manager.state.getRemainingTimeMs(s.t), s.remaining);
    }
}

TEST(SessionManagerTimetable, RemainingTimeBeforeTheSessionIsTheDurationInSinglePrecision) {
    // 16777217 s has no float form: the full duration shown before the
    // session is that of 16777216 s, while the session end itself is exact.
    SessionManager manager({makeDef(P, 10, 16777217, 60)}, 0, [] { return 0; });
    // Started at 1 ms, the pre-session ends at 10000, which is where the session begins.
    manager.startSession(1.0);
    EXPECT_EQ(manager.state.getPhase(5000.0), SessionPhase::PreSession);
    EXPECT_EQ(manager.state.getRemainingTimeMs(5000.0), 16777216000.0);
    EXPECT_EQ(manager.state.getPhase(10000.0), SessionPhase::Session);
    EXPECT_EQ(manager.state.getRemainingTimeMs(10000.0), 16777217000.0);
}

// Race and Hotstint draw once more at startSession and leave the formation and overtime ends
// unset, so their phase stays Formation until the triggers run. The other types get a full
// timetable that ends in SessionCompleted.
TEST(SessionManagerTimetable, OnlyRaceAndHotstintWaitForTheTriggers) {
    for (SessionType type : {P, Q, SessionType::Superpole, H, SessionType::HotlapSuperpole, R,
                             SessionType::Hotstint}) {
        SCOPED_TRACE(static_cast<int>(type));
        Script script;
        // Only the construction draw is queued up front; the extra draw is pushed just before
        // startSession, and only for the two waiting types.
        script.push({0});
        SessionManager manager({makeDef(type)}, 0, script.draw());
        bool waits = type == R || type == SessionType::Hotstint;
        if (waits) script.push({32767});
        manager.startSession(1000.0);
        EXPECT_EQ(script.left(), 0u);
        EXPECT_EQ(endOf(manager, PhaseEnd::Formation).isSet, !waits);
        EXPECT_EQ(endOf(manager, PhaseEnd::Overtime).isSet, !waits);
        EXPECT_EQ(manager.state.getPhase(1e9), waits ? SessionPhase::Formation : SessionPhase::SessionCompleted);
    }
}

// A duration of -1 marks an unlimited session: no session end is set and the remaining time is -1
// at any time.
TEST(SessionManagerTimetable, UnlimitedPracticeLastsUntilEndedNow) {
    SessionManager manager({makeDef(P, 10, -1, 60)}, 0, [] { return 0; });
    manager.startSession(10000.0);
    EXPECT_TRUE(manager.state.unlimitedSession);
    EXPECT_FALSE(endOf(manager, PhaseEnd::Session).isSet);
    for (double t : {20000.0, 1e7, 1e12}) {
        EXPECT_EQ(manager.state.getPhase(t), SessionPhase::Session);
        EXPECT_EQ(manager.state.getRemainingTimeMs(t), -1.0);
    }

    // Ending now sets the session end to 50000 and clears the unlimited flag. Ends already in the
    // past stay where they were.
    manager.endSessionNow(50000.0);
    EXPECT_FALSE(manager.state.unlimitedSession);
    EXPECT_EQ(manager.state.getPhase(50000.0), SessionPhase::SessionCompleted);
    EXPECT_EQ(manager.state.getRemainingTimeMs(50000.0), 0.0);
    EXPECT_EQ(endOf(manager, PhaseEnd::Session).endTimeMS, 50000.0);
    EXPECT_EQ(endOf(manager, PhaseEnd::PreSession).endTimeMS, 19999.0);  // already past: kept
}

TEST(SessionManagerTimetable, EndingNowPullsLaterEndsBackAndStopsOvertime) {
    SessionManager manager({makeDef(P, 10, 600, 60)}, 0, [] { return 0; });
    manager.startSession(10000.0);
    // The pre-session, formation, double-file, session and overtime ends all lie after 15000 and
    // are pulled back to it. The waiting end at 9999 is already past and is kept.
    manager.endSessionNow(15000.0);
    EXPECT_EQ(endOf(manager, PhaseEnd::WaitingForDrivers).endTimeMS, 9999.0);
    for (PhaseEnd which :
         {PhaseEnd::PreSession, PhaseEnd::Formation, PhaseEnd::DoubleFile, PhaseEnd::Session, PhaseEnd::Overtime})
        EXPECT_EQ(endOf(manager, which).endTimeMS, 15000.0);
    EXPECT_EQ(manager.state.getPhase(15000.0), SessionPhase::SessionCompleted);

    // Once the session has ended, startOvertime leaves the overtime end at 15000.
    manager.startOvertime(16000.0);
    EXPECT_EQ(endOf(manager, PhaseEnd::Overtime).endTimeMS, 15000.0);

    // A race that never started: the unset ends are set too.
    SessionManager race({makeDef(R)}, 0, [] { return 0; });
    race.startSession(1000.0);
    race.endSessionNow(5000.0);
    // Ending a race that is still waiting for its triggers also sets the ends that were unset, so
    // all six end slots checked here are set.
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(race.state.phases[i].isSet);
    EXPECT_EQ(race.state.getPhase(5000.0), SessionPhase::SessionCompleted);
}

// Changing either the end time or the isSet flag of slots 0 to 5 makes the states differ. Slot 6,
// the flags and the definition are ignored.
TEST(SessionStateTest, SamePhaseTimesComparesTheFirstSixEndsOnly) {
    SessionState base(makeDef(P));
    base.phases[1].isSet = true;
    base.phases[1].endTimeMS = 100.0;

    for (size_t slot = 0; slot < 7; ++slot) {
        SCOPED_TRACE(slot);
        SessionState moved = base;
        moved.phases[slot].endTimeMS += 1.0;
        EXPECT_EQ(base.samePhaseTimes(moved), slot == 6);
        SessionState flagged = base;
        flagged.phases[slot].isSet = !flagged.phases[slot].isSet;
        EXPECT_EQ(base.samePhaseTimes(flagged), slot == 6);
    }
    SessionState flags = base;
    flags.unlimitedSession = true;
    flags.overtimePending = false;
    flags.sessionDef.sessionDuration = 1;
    EXPECT_TRUE(base.samePhaseTimes(flags));
}

// ---- formation and green flag ----

TEST(SessionManagerRace, FormationThenGreenWindowWithScriptedDrawsAndLeader) {
    Script script;
    // Three draws are queued: construction, race start and setGreenFlagTriggers. The last, 32767,
    // puts the random point at 0.95.
    script.push({0, 0, 32767});
    SessionManager manager({makeDef(R, 10, 1200, 60)}, 0, script.draw());
    manager.startSession(1000.0);
    // A formation start of 0.8 on a normal lap moves back to 0.64.
    manager.setGreenFlagTriggers(SessionManager::adjustFormationTriggerStart(0.8f, false), 0.89f, 0.95f);
    EXPECT_FLOAT_EQ(manager.formationTriggerNormalizedRangeStart, 0.64f);
    EXPECT_FLOAT_EQ(manager.greenFlagTriggerRandomPoint, 0.95f);
    // Pre-session ends 10 s after the 1000 ms start, at 11000. From then on the race waits in
    // Formation with the full 1200 s remaining.
    EXPECT_EQ(manager.state.getPhase(10998.0), SessionPhase::PreSession);
    EXPECT_EQ(manager.state.getPhase(11000.0), SessionPhase::Formation);
    EXPECT_EQ(manager.state.getRemainingTimeMs(11000.0), 1200000.0);

    LogCapture log;
    struct Step {
        double t;
        float leader;
        bool green;
        bool formationSet;
        bool greenSet;
    };
    // The formation window is 0.64..0.84, so the 0.85 leader at 12050 is past it and nothing
    // happens.
    const std::vector<Step> steps = {
        {12000.0, 0.30f, false, false, false},  // before the formation window
        {12050.0, 0.85f, false, false, false},  // past it: the window ends 0.05 before the green start
        {12100.0, 0.70f, false, true, false},   // formation lap ends 1000 ms later
        {12200.0, 0.86f, false, true, false},   // not yet in the green window
        {12300.0, 0.92f, true, true, true},     // green flag
        {12400.0, 0.93f, false, true, true},    // given only once
    };
    // The green-flag delay is 3000 ms plus the draw times 0.07629628, so 32767 adds about 2500 for
    // 5500 in total.
    double greenAt = 12300.0 + 3000.0 + 32767 * 0.07629628;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.t);
        if (s.green) script.push({32767});
        EXPECT_EQ(manager.updateTriggersGreenWindow(s.t, s.leader), s.green);
        EXPECT_EQ(endOf(manager, PhaseEnd::Formation).isSet, s.formationSet);
        EXPECT_EQ(endOf(manager, PhaseEnd::DoubleFile).isSet, s.greenSet);
    }
    EXPECT_EQ(script.left(), 0u);
    // The log reports the leader's position and the formation window bounds.
    EXPECT_EQ(log.count(L"SessionManager::Formation end: leader:0.700000 f_start:0.640000 f_end::0.840000"), 1);
    // The leader entered the window at 12100, so the formation ends 1000 ms later, at 13100.
    EXPECT_EQ(endOf(manager, PhaseEnd::Formation).endTimeMS, 13100.0);
    EXPECT_DOUBLE_EQ(endOf(manager, PhaseEnd::DoubleFile).endTimeMS, greenAt);
    // The session and overtime ends count from the green flag: 1200 s and 1260 s after it.
    EXPECT_DOUBLE_EQ(endOf(manager, PhaseEnd::Session).endTimeMS, greenAt + 1200000.0);
    EXPECT_DOUBLE_EQ(endOf(manager, PhaseEnd::Overtime).endTimeMS, greenAt + 1260000.0);
    EXPECT_NEAR(greenAt, 12300.0 + 5500.0, 0.01);  // the longest delay

    EXPECT_EQ(manager.state.getPhase(13099.0), SessionPhase::Formation);
    EXPECT_EQ(manager.state.getPhase(13100.0), SessionPhase::DoubleFile);
    EXPECT_EQ(manager.state.getPhase(greenAt), SessionPhase::Session);
    EXPECT_DOUBLE_EQ(manager.state.getRemainingTimeMs(greenAt + 1000.0), 1199000.0);

    // The leader finishing moves the overtime end once.
    double over = greenAt + 1205000.0;
    EXPECT_EQ(manager.state.getPhase(over), SessionPhase::SessionOvertime);
    // The first startOvertime puts the overtime end 60 s after the leader's finish. A second call
    // 30 s later leaves it unchanged.
    manager.startOvertime(over);
    EXPECT_DOUBLE_EQ(endOf(manager, PhaseEnd::Overtime).endTimeMS, over + 60000.0);
    manager.startOvertime(over + 30000.0);
    EXPECT_DOUBLE_EQ(endOf(manager, PhaseEnd::Overtime).endTimeMS, over + 60000.0);
    EXPECT_EQ(manager.state.getPhase(over + 60000.0), SessionPhase::SessionCompleted);
}

// Four draws are queued: construction, race start, setGreenFlagTriggers and the delay. A delay
// draw of 16384 gives 3000 + 16384 × 0.07629628 ≈ 4250.
TEST(SessionManagerRace, GreenDelayRunsFrom3000To5500Ms) {
    for (auto [r, expected] : std::vector<std::pair<int, double>>{{0, 3000.0}, {16384, 4250.0}, {32767, 5500.0}}) {
        SCOPED_TRACE(r);
        Script script;
        script.push({0, 0, 0, r});
        SessionManager manager({makeDef(R)}, 0, script.draw());
        manager.startSession(0.0);
        manager.setGreenFlagTriggers(0.64f, 0.89f, 0.95f);
        // A leader at 0.7 lies inside the formation window 0.64..0.84 and ends the formation. The
        // later 0.9 lies in the green window 0.89..0.95.
        manager.updateTriggersGreenWindow(20000.0, 0.7f);
        ASSERT_TRUE(manager.updateTriggersGreenWindow(21000.0, 0.9f));
        double delay = endOf(manager, PhaseEnd::DoubleFile).endTimeMS - 21000.0;
        EXPECT_NEAR(delay, expected, 0.1);
    }
}

// Steps one formation: the leader first ends the formation lap inside the
// formation window, then the call under test gets the leader's position.
struct TriggerCase {
    float greenStart;
    float greenEnd;
    int draw;  // for the random point
    float leader;
    bool green;
};

// Three draws are queued: construction, race start, and setGreenFlagTriggers with the case's draw.
// Formation start 0.5 with the leader at 0.6 ends the formation at 20000 in random-point mode
// without using a draw.
SessionManager formationDone(Script& script, const TriggerCase& c) {
    script.push({0, 0, c.draw});
    SessionManager manager({makeDef(R)}, 0, script.draw());
    manager.startSession(0.0);
    manager.setGreenFlagTriggers(0.5f, c.greenStart, c.greenEnd);
    manager.updateTriggersRandomPoint(20000.0, 0.6f);
    EXPECT_TRUE(endOf(manager, PhaseEnd::Formation).isSet);
    return manager;
}

// The green window includes its start and excludes its end, and wraps when the start lies past the
// end: 0.97..0.02 holds 0.99 and 0.01 but not 0.02. An end of 1.01 reaches just past the line, so
// 0.005 is inside and 0.02 is not. Each green flag here uses one queued draw for its delay.
TEST(SessionManagerRace, GreenWindowIncludingWrapsPastTheLine) {
    const std::vector<TriggerCase> cases = {
        {0.89f, 0.95f, 0, 0.889f, false}, {0.89f, 0.95f, 0, 0.89f, true}, {0.89f, 0.95f, 0, 0.95f, false},
        {0.97f, 0.02f, 0, 0.99f, true},   {0.97f, 0.02f, 0, 0.01f, true}, {0.97f, 0.02f, 0, 0.5f, false},
        {0.97f, 0.02f, 0, 0.02f, false},  {0.96f, 1.01f, 0, 0.005f, true}, {0.96f, 1.01f, 0, 0.02f, false},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.greenStart << ".." << c.greenEnd << " @" << c.leader);
        Script script;
        SessionManager manager = formationDone(script, c);
        if (c.green) script.push({0});
        EXPECT_EQ(manager.updateTriggersGreenWindow(21000.0, c.leader), c.green);
        EXPECT_EQ(endOf(manager, PhaseEnd::DoubleFile).isSet, c.green);
        EXPECT_EQ(script.left(), 0u);
    }
}

TEST(SessionManagerRace, RandomPointStartsOneSecondLaterUpToAFifthPastTheWindow) {
    // Window 0.89..0.95, point drawn at its end; the trigger reaches 0.962.
    const std::vector<TriggerCase> cases = {
        {0.89f, 0.95f, 32767, 0.949f, false}, {0.89f, 0.95f, 32767, 0.95f, true},
        {0.89f, 0.95f, 32767, 0.961f, true},  {0.89f, 0.95f, 32767, 0.963f, false},
        {0.89f, 0.95f, 0, 0.89f, true},       {0.89f, 0.95f, 0, 0.5f, false},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.draw << " @" << c.leader);
        Script script;
        SessionManager manager = formationDone(script, c);
        // 0.962 is 0.95 plus a fifth of the 0.06 window width. With the point at 0.89, 0.89 itself
        // triggers and 0.5 does not. This mode uses no draw: the flag comes 1000 ms after the
        // trigger, at 22000, with the session and overtime ends 600 s and 660 s after that.
        manager.updateTriggersRandomPoint(21000.0, c.leader);
        EXPECT_EQ(endOf(manager, PhaseEnd::DoubleFile).isSet, c.green);
        if (c.green) {
            EXPECT_EQ(endOf(manager, PhaseEnd::DoubleFile).endTimeMS, 22000.0);
            EXPECT_EQ(endOf(manager, PhaseEnd::Session).endTimeMS, 622000.0);
            EXPECT_EQ(endOf(manager, PhaseEnd::Overtime).endTimeMS, 682000.0);
        }
    }
}

TEST(SessionManagerRace, FormationEndAndGreenFlagNeverInOneCall) {
    // The formation window 0.9..0.84 wraps and holds the green window.
    for (bool randomPoint : {false, true}) {
        SCOPED_TRACE(randomPoint);
        Script script;
        script.push({0, 0, 0, 0});
        SessionManager manager({makeDef(R)}, 0, script.draw());
        manager.startSession(0.0);
        manager.setGreenFlagTriggers(0.9f, 0.89f, 0.95f);
        auto step = [&](double t) {
            if (randomPoint)
                manager.updateTriggersRandomPoint(t, 0.9f);
            else
                manager.updateTriggersGreenWindow(t, 0.9f);
        };
        // The first call ends the formation even though 0.9 also lies in the green window. Only
        // the next call, 3 ms later, gives the green flag.
        step(20000.0);
        EXPECT_TRUE(endOf(manager, PhaseEnd::Formation).isSet);
        EXPECT_FALSE(endOf(manager, PhaseEnd::DoubleFile).isSet);
        step(20003.0);
        EXPECT_TRUE(endOf(manager, PhaseEnd::DoubleFile).isSet);
    }
}

TEST(SessionManagerRace, FormationWindowEndsBeforeTheGreenStart) {
    struct Case {
        float greenStart;
        float leader;
        bool ends;
    };
    // Formation start 0.64; a green start of 0.03 puts the window's end at 0.98.
    const std::vector<Case> cases = {
        {0.03f, 0.64f, true}, {0.03f, 0.97f, true},  {0.03f, 0.981f, false}, {0.03f, 0.63f, false},
        {0.89f, 0.83f, true}, {0.89f, 0.845f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.greenStart << " @" << c.leader);
        SessionManager manager({makeDef(R)}, 0, [] { return 0; });
        manager.startSession(0.0);
        manager.setGreenFlagTriggers(0.64f, c.greenStart, c.greenStart + 0.04f);
        // The green-window call that ends the formation returns false. The formation ends 1000 ms
        // after that call.
        EXPECT_FALSE(manager.updateTriggersGreenWindow(15000.0, c.leader));
        EXPECT_EQ(endOf(manager, PhaseEnd::Formation).isSet, c.ends);
        if (c.ends) {
            EXPECT_EQ(endOf(manager, PhaseEnd::Formation).endTimeMS, 16000.0);
        }
    }
}

// startGreenFlagAt puts the flag at the given time plus the delay, 51000, and returns the overtime
// end: 51000 plus 1200 s plus 60 s.
TEST(SessionManagerRace, GreenFlagAtGivenTimeReturnsOvertimeEnd) {
    SessionManager manager({makeDef(R, 10, 1200, 60)}, 0, [] { return 0; });
    manager.startSession(0.0);
    EXPECT_EQ(manager.startGreenFlagAt(50000.0, 1000.0), 51000.0 + 1260000.0);
    EXPECT_EQ(endOf(manager, PhaseEnd::DoubleFile).endTimeMS, 51000.0);
    EXPECT_EQ(endOf(manager, PhaseEnd::Session).endTimeMS, 1251000.0);
}

// ---- trigger positions ----

TEST(SessionManagerRanges, WrappingRangesHoldBothSidesOfTheLine) {
    struct Case {
        float position, start, end;
        bool inside;
    };
    // Bounds of 0.3..0.2 wrap and hold everything except 0.2..0.3, so 0.4 and 0.1 are inside and
    // 0.25 is outside.
    const std::vector<Case> cases = {
        {0.99f, 0.97f, 0.02f, true},  {0.01f, 0.97f, 0.02f, true},  {0.5f, 0.97f, 0.02f, false},
        {0.97f, 0.97f, 0.02f, true},  {0.02f, 0.97f, 0.02f, false}, {0.0f, 0.97f, 0.02f, true},
        // Bounds on the same side of the half lap: no fixed pivot decides these.
        {0.4f, 0.3f, 0.2f, true},     {0.25f, 0.3f, 0.2f, false},   {0.1f, 0.3f, 0.2f, true},
        {0.55f, 0.9f, 0.6f, true},    {0.7f, 0.9f, 0.6f, false},    {0.95f, 0.9f, 0.6f, true},
        // Start equal to end is the whole lap.
        {0.4f, 0.3f, 0.3f, true},     {0.3f, 0.3f, 0.3f, true},     {0.8f, 0.3f, 0.3f, true},
        // Ordinary ranges: start included, end excluded.
        {0.89f, 0.89f, 0.95f, true},  {0.95f, 0.89f, 0.95f, false}, {0.1f, 0.89f, 0.95f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.position << " in " << c.start << ".." << c.end);
        EXPECT_EQ(SessionManager::isInNormalizedRange(c.position, c.start, c.end), c.inside);
    }
}

// Construction draws once; after that each setGreenFlagTriggers draws one value. The loop
// therefore pushes one value per pass, stepping through the draw range by 61, and the quiet
// capture swallows the loop's log lines.
TEST(SessionManagerRanges, DrawnPointStaysInsideAWrappingWindow) {
    Script script;
    script.push({0});
    SessionManager manager({makeDef(R)}, 0, script.draw());
    LogCapture quiet;
    for (int r = 0; r <= 32767; r += 61) {
        script.push({r});
        manager.setGreenFlagTriggers(0.8f, 0.97f, 0.02f);
        float p = manager.greenFlagTriggerRandomPoint;
        // Points drawn on a wrapping window lie in 0.97..1 or 0..0.02, with a small tolerance at
        // the far end.
        EXPECT_TRUE((p >= 0.97f && p < 1.0f) || (p >= 0.0f && p <= 0.0201f)) << r << " -> " << p;
    }
    LogCapture log;
    // randomizeGreenFlagTriggers redraws on the current window: 0 gives its start 0.97 and 32767
    // its end 0.02.
    script.push({0, 32767});
    manager.randomizeGreenFlagTriggers();
    EXPECT_FLOAT_EQ(manager.greenFlagTriggerRandomPoint, 0.97f);
    manager.randomizeGreenFlagTriggers();
    EXPECT_NEAR(manager.greenFlagTriggerRandomPoint, 0.02f, 1e-6);
    EXPECT_TRUE(log.contains(L"SessionManager::randomizeGreenFlagTriggers: s:0.970000 e:0.020000 r:0.970000"));
}

TEST(SessionManagerRanges, FormationStartMovesBack) {
    struct Case {
        float position;
        bool shortLap;
        float expected;
    };
    // On a short lap 0.8 moves back to 0.3 while 0.7 and 0.6 stay. Otherwise 0.16 is taken off and
    // the result wraps, so 0.1 becomes 0.94.
    const std::vector<Case> cases = {
        {0.8f, true, 0.3f},   {0.7f, true, 0.7f},    {0.6f, true, 0.6f},
        {0.8f, false, 0.64f}, {0.16f, false, 0.0f}, {0.1f, false, 0.94f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.position << " short:" << c.shortLap);
        EXPECT_NEAR(SessionManager::adjustFormationTriggerStart(c.position, c.shortLap), c.expected, 1e-6);
    }
}

// ---- the session list ----

TEST(SessionManagerList, CarriesLiveTrackIntoNextSessionAndWrapsToTheFirst) {
    std::vector<SessionDef> defs = {makeDef(P), makeDef(Q), makeDef(R)};
    defs[0].trackStatus = {1.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.25f};
    defs[1].trackStatus = {0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f, 0.75f};
    defs[1].dynamicTrackMultiplier = 0.5f;
    defs[2].trackStatus = {0.75f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f, 1.0f};
    defs[2].dynamicTrackMultiplier = 0.0f;
    const TrackStatus live = {1.0f, 1.0f, 0.75f, 0.75f, 0.75f, 0.75f, 0.5f};

    SessionManager manager(defs, 0, [] { return 0; });
    // countSessionsOfType counts the definitions of one type in the list.
    EXPECT_EQ(manager.trackStatus, defs[0].trackStatus);
    EXPECT_EQ(manager.countSessionsOfType(Q), 1);
    EXPECT_EQ(manager.countSessionsOfType(H), 0);
    manager.startSession(0.0);

    SessionDef next;
    // getNextSessionDef fills in the next definition and returns its index.
    EXPECT_EQ(manager.getNextSessionDef(next), 1);
    EXPECT_EQ(next.sessionType, static_cast<uint8_t>(Q));

    // Advancing blends each track value from the next definition toward the live status by that
    // definition's dynamic multiplier.
    EXPECT_TRUE(manager.advanceToNextSession(live));
    EXPECT_EQ(manager.sessionIndex, 1);
    // Half way from the definition to the live surface; the rubbered grip is
    // the one carried from the first session.
    EXPECT_EQ(manager.trackStatus, (TrackStatus{0.75f, 0.75f, 0.5f, 0.5f, 0.5f, 0.5f, 0.25f}));
    EXPECT_EQ(manager.state.sessionDef.sessionType, static_cast<uint8_t>(Q));
    EXPECT_EQ(manager.state.getPhase(1e9), SessionPhase::WaitingForDrivers);

    EXPECT_TRUE(manager.advanceToNextSession(live));
    EXPECT_EQ(manager.sessionIndex, 2);
    // A multiplier of 0 keeps the definition's values, but the last value is still the 0.25
    // carried from the first session.
    EXPECT_EQ(manager.trackStatus, (TrackStatus{0.75f, 0.25f, 0.5f, 0.5f, 0.5f, 0.5f, 0.25f}));
    // At the last session there is no next one, so the result is -1 and a default definition.
    EXPECT_EQ(manager.getNextSessionDef(next), -1);
    EXPECT_EQ(next.sessionType, SessionDef().sessionType);
    EXPECT_EQ(next.sessionDuration, SessionDef().sessionDuration);

    // Advancing past the last session wraps to index 0 and takes the first definition's track
    // status unchanged.
    EXPECT_TRUE(manager.advanceToNextSession(live));
    EXPECT_EQ(manager.sessionIndex, 0);
    EXPECT_EQ(manager.trackStatus, defs[0].trackStatus);
    EXPECT_EQ(manager.state.sessionDef.sessionType, static_cast<uint8_t>(P));
}

TEST(SessionManagerList, RestartAndResetsKeepWhatTheyShould) {
    std::vector<SessionDef> defs = {makeDef(P), makeDef(R)};
    defs[0].trackStatus.wetLevel = 0.25f;
    defs[1].dynamicTrackMultiplier = 1.0f;
    Script script;
    script.push({0});
    SessionManager manager(defs, 0, script.draw());
    TrackStatus live;
    live.wetLevel = 0.75f;
    // Advancing to the race with a multiplier of 1 carries the live wet level of 0.75.
    manager.advanceToNextSession(live);

    script.push({0});
    manager.startSession(0.0);
    manager.startGreenFlagAt(20000.0, 1000.0);
    manager.endSessionNow(30000.0);
    // Restart stays on the race and keeps its current track. It clears every phase end and sets
    // overtime pending again.
    manager.restartSession();
    EXPECT_EQ(manager.sessionIndex, 1);
    EXPECT_EQ(manager.trackStatus.wetLevel, 0.75f);
    EXPECT_TRUE(manager.state.overtimePending);
    for (const auto& phase : manager.state.phases) EXPECT_FALSE(phase.isSet);

    // Resetting to the first session reloads that session's own track status.
    manager.resetToFirstSession();
    EXPECT_EQ(manager.sessionIndex, 0);
    EXPECT_EQ(manager.trackStatus.wetLevel, 0.25f);
    EXPECT_EQ(manager.state.sessionDef.sessionType, static_cast<uint8_t>(P));

    manager.advanceToNextSession(live);
    LogCapture log;
    // An empty list is refused and logged on channel -1, and the index and list stay as they were.
    EXPECT_FALSE(manager.resetEvent({}));
    EXPECT_EQ(errorLines(log, -1),
              std::vector<std::wstring>{L"SessionManager::resetEvent() with empty new_session_defs, reset impossible"});
    EXPECT_EQ(manager.sessionIndex, 1);
    EXPECT_EQ(manager.sessionDefs.size(), 2u);

    SessionDef wet = makeDef(Q, 5, 300);
    wet.trackStatus.wetLevel = 1.0f;
    // resetEvent draws one number, here 32767, which puts the point at 0.95. The lone qualifying
    // gets round 0, and the state takes its 300 s duration.
    script.push({32767});
    EXPECT_TRUE(manager.resetEvent({wet}));
    EXPECT_EQ(script.left(), 0u);
    EXPECT_EQ(manager.sessionIndex, 0);
    EXPECT_EQ(manager.sessionDefs.size(), 1u);
    EXPECT_EQ(manager.sessionDefs[0].round, 0);
    EXPECT_EQ(manager.trackStatus.wetLevel, 1.0f);
    EXPECT_EQ(manager.state.sessionDef.sessionDuration, 300);
    EXPECT_FLOAT_EQ(manager.greenFlagTriggerRandomPoint, 0.95f);
}

}  // namespace
