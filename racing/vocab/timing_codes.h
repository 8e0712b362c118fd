// The codes that official timing, the session manager, penalties and the
// leaderboard share, with the texts that logs, result files and monitor
// messages show for them. Everything here is a pure function of its
// arguments.
//
// Every enumeration is scoped: the monitor schema declares global
// enumerators such as Race or Practice. The underlying types are the widths
// the records store, so a stored byte converts with a static_cast and any
// value of that width (also one outside the named ones) is representable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The phase of the current session at a server time.
enum class SessionPhase : uint8_t {
    Undefined = 0,
    WaitingForDrivers = 1,
    PreSession = 2,
    Formation = 3,
    DoubleFile = 4,
    Session = 5,
    SessionOvertime = 6,
    SessionCompleted = 7,
};

// "<waiting for drivers>" and the like; "<unknown>" past SessionCompleted.
const wchar_t* sessionPhaseToString(SessionPhase phase);

enum class SessionType : uint8_t {
    Practice = 0,
    Qualifying = 4,
    Superpole = 9,
    Race = 10,
    Hotlap = 11,
    Hotstint = 12,
    HotlapSuperpole = 13,
};

// The log form; knows only the three configurable types and gives
// "Unknown session type" for every other value.
const wchar_t* sessionTypeToString(SessionType type);

// Whether the session-type byte that a record stores is the type: the one
// test of a session's type (a byte outside the named types is none of them).
constexpr bool isSessionOfType(uint8_t sessionType, SessionType type) {
    return sessionType == static_cast<uint8_t>(type);
}

// Whether a session is a race, for the type and for the byte that the
// records store.
bool isRaceSession(SessionType type);
bool isRaceSession(uint8_t sessionType);

// Race and Hotstint are ordered by race progress; every other type by best lap.
bool isRaceOrderedSessionType(SessionType type);

// The named bits of a lap's 16-bit flags word.
enum class LapStateFlags : uint16_t {
    HasCut = 0x0001,
    HasPenalty = 0x0002,
    IsOutLap = 0x0004,
    IsInLap = 0x0008,
    IsSafetyCarOnTrack = 0x0010,
    IsFullCourseYellow = 0x0020,
    IsRetired = 0x0040,
    IsDisqualified = 0x0080,
    IsOnPitWorkingZone = 0x0100,
    DriverSwap = 0x0200,
    IsSessionOver = 0x0400,
    NextLapHasCut = 0x0800,
};

constexpr uint16_t lapFlagBit(LapStateFlags flag) { return static_cast<uint16_t>(flag); }
constexpr bool hasLapFlag(uint16_t flags, LapStateFlags flag) { return (flags & lapFlagBit(flag)) != 0; }

// Cut, penalty, out-lap, in-lap and the unnamed 0x1000: any of them makes a
// lap invalid for best laps.
constexpr uint16_t kLapFlagsInvalidForBest = 0x100F;
// Unnamed; set only in a leaderboard line's last-lap flags when post-race
// time was added to its total time.
constexpr uint16_t kLapFlagPostRaceTimeAdded = 0x2000;

constexpr bool isLapValidForBest(uint16_t flags) { return (flags & kLapFlagsInvalidForBest) == 0; }

// The names of the set bits 0x0001..0x0800 in ascending bit order; higher
// bits are not listed.
std::vector<std::wstring> lapStateFlagsToStrings(uint16_t flags);

// What a penalty demands.
enum class PenaltyType : uint8_t {
    None = 0,
    DriveThrough = 1,
    StopAndGo_10 = 2,
    StopAndGo_20 = 3,
    StopAndGo_30 = 4,
    PostRaceTime = 5,
    Disqualified = 6,
    RemoveBestLaptime = 7,
};

// The enumerator's name; "None" for values past RemoveBestLaptime.
const wchar_t* getPenaltyTypeName(PenaltyType type);

// Drive-throughs and stop-and-gos are served in the pits; their weight
// counts the laps left to do so. The rule behind Penalty::needsServing.
bool penaltyNeedsServing(PenaltyType type);

// Why a penalty was given.
enum class PenaltyReason : uint8_t {
    Cutting = 0,
    Collision = 1,
    IllegalOvertake = 2,
    PitSpeeding = 3,
    PitEntry = 4,
    PitExit = 5,
    IgnoredMandatoryPit = 6,
    UnsafeRejoin = 7,
    RaceControl = 8,
    ReverseInPitlane = 9,
    WrongWay = 10,
    IgnoredDriverStint = 11,
    ExceededDriverStintLimit = 12,
    DriverRanNoStint = 13,
    DamagedCar = 14,
    LightsOff = 15,
    SpeedingOnStart = 16,
    WrongPositionOnStart = 17,
};

// The text of the result file's "reason". Not always the enumerator's name:
// RaceControl reads "Trolling", IgnoredDriverStint "IgnoredMandatoryPit",
// and 14 and above "None".
const wchar_t* getPenaltyReasonName(PenaltyReason reason);

// The code byte of a penalty shortcut; the numbers are those of the monitor
// schema's penalty shortcut enumeration.
enum class PenaltyShortcutCode : uint8_t {
    No_Penalty = 0,
    DriveThrough_Cutting = 1,
    StopAndGo_10_Cutting = 2,
    StopAndGo_20_Cutting = 3,
    StopAndGo_30_Cutting = 4,
    Disqualified_Cutting = 5,
    RemoveBestLaptime_Cutting = 6,
    DriveThrough_PitSpeeding = 7,
    StopAndGo_10_PitSpeeding = 8,
    StopAndGo_20_PitSpeeding = 9,
    StopAndGo_30_PitSpeeding = 10,
    Disqualified_PitSpeeding = 11,
    RemoveBestLaptime_PitSpeeding = 12,
    Disqualified_IgnoredMandatoryPit = 13,
    PostRaceTime = 14,
    DriveThrough_RaceControl = 15,
    StopAndGo_10_RaceControl = 16,
    StopAndGo_20_RaceControl = 17,
    StopAndGo_30_RaceControl = 18,
    Disqualified_RaceControl = 19,
    Disqualified_PitEntry = 20,
    Disqualified_PitExit = 21,
    Disqualified_WrongWay = 22,
    Disqualified_LightsOff = 23,
    DriveThrough_IgnoredDriverStint = 24,
    StopAndGo_30_IgnoredDriverStint = 25,
    Disqualified_IgnoredDriverStint = 26,
    Disqualified_ExceededDriverStintLimit = 27,
    Disqualified_DriverRanNoStint = 28,
    Disqualified_DamagedCar = 29,
    DriveThrough_SpeedingOnStart = 30,
    StopAndGo_30_SpeedingOnStart = 31,
    Disqualified_SpeedingOnStart = 32,
    DriveThrough_WrongPositionOnStart = 33,
    StopAndGo_30_WrongPositionOnStart = 34,
    Disqualified_WrongPositionOnStart = 35,
};

// The two-byte summary of one penalty that a leaderboard line carries.
struct PenaltyShortcut {
    uint8_t code = 0;   // a PenaltyShortcutCode value
    uint8_t value = 0;  // low byte of the penalty's weight

    // True exactly for the fourteen Disqualified_* codes.
    bool isDisqualified() const;
    bool operator==(const PenaltyShortcut& other) const = default;
};

// Code from the (type, reason) table, 0 for every pair it does not list;
// the value byte is value & 0xFF in any case.
PenaltyShortcut encodePenaltyShortcut(PenaltyReason reason, PenaltyType type, int32_t value);

// A lap or split time in ms as "m:ss:mmm"; 0 or less gives "-:--:---".
std::wstring formatLapTime(int32_t timeMs);
