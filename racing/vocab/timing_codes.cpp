/*
 * Gives text names to session phases, session types, lap-state flag bits, penalty types and
 * penalty reasons, and answers which session types count as Race, which penalties must be served
 * and which penalty shortcuts disqualify. encodePenaltyShortcut turns a penalty type and reason
 * into a one-byte code through one helper per type, and packs the value into a second byte; any
 * combination a helper does not list comes out as No_Penalty. formatLapTime renders a millisecond
 * count as minutes, seconds and milliseconds.
 */
#include "racing/vocab/timing_codes.h"

#include <cwchar>

// A phase with no case here, such as a value cast from an unlisted number, leaves the switch and
// gets "<unknown>".
const wchar_t* sessionPhaseToString(SessionPhase phase) {
    switch (phase) {
    case SessionPhase::Undefined: return L"<undefined>";
    case SessionPhase::WaitingForDrivers: return L"<waiting for drivers>";
    case SessionPhase::PreSession: return L"<pre session>";
    case SessionPhase::Formation: return L"<formation>";
    case SessionPhase::DoubleFile: return L"<doubleFile>";
    case SessionPhase::Session: return L"<session>";
    case SessionPhase::SessionOvertime: return L"<session overtime>";
    case SessionPhase::SessionCompleted: return L"<session completed>";
    }
    return L"<unknown>";
}

// Only Practice, Qualifying and Race have names; every other type, Hotstint included, gets the
// default text.
const wchar_t* sessionTypeToString(SessionType type) {
    switch (type) {
    case SessionType::Practice: return L"Practice";
    case SessionType::Qualifying: return L"Qualifying";
    case SessionType::Race: return L"Race";
    default: return L"Unknown session type";
    }
}

// The enum form converts to its uint8_t value and defers to the byte form, so both overloads
// answer alike; the byte form asks isSessionOfType with SessionType::Race.
bool isRaceSession(SessionType type) { return isRaceSession(static_cast<uint8_t>(type)); }
bool isRaceSession(uint8_t sessionType) { return isSessionOfType(sessionType, SessionType::Race); }

// Accepts Hotstint as well as Race, where isRaceSession tests only against Race.
bool isRaceOrderedSessionType(SessionType type) {
    return type == SessionType::Race || type == SessionType::Hotstint;
}

// Bit n of flags selects entry n of the table, lowest bit first, and names come out in bit order;
// bits 12 to 15 have no name and are dropped. For example 0x0005 sets bits 0 and 2 and gives
// HasCut, IsOutLap.
std::vector<std::wstring> lapStateFlagsToStrings(uint16_t flags) {
    static const wchar_t* const names[] = {
        L"HasCut",         L"HasPenalty",         L"IsOutLap",   L"IsInLap",
        L"IsSafetyCarOnTrack", L"IsFullCourseYellow", L"IsRetired",  L"IsDisqualified",
        L"IsOnPitWorkingZone", L"DriverSwap",         L"IsSessionOver", L"NextLapHasCut",
    };
    std::vector<std::wstring> result;
    for (unsigned bit = 0; bit < sizeof(names) / sizeof(names[0]); ++bit) {
        if (flags & (1u << bit)) result.emplace_back(names[bit]);
    }
    return result;
}

// A type outside the listed cases reads as "None", the same text as PenaltyType::None.
const wchar_t* getPenaltyTypeName(PenaltyType type) {
    switch (type) {
    case PenaltyType::None: return L"None";
    case PenaltyType::DriveThrough: return L"DriveThrough";
    case PenaltyType::StopAndGo_10: return L"StopAndGo_10";
    case PenaltyType::StopAndGo_20: return L"StopAndGo_20";
    case PenaltyType::StopAndGo_30: return L"StopAndGo_30";
    case PenaltyType::PostRaceTime: return L"PostRaceTime";
    case PenaltyType::Disqualified: return L"Disqualified";
    case PenaltyType::RemoveBestLaptime: return L"RemoveBestLaptime";
    }
    return L"None";
}

// True only for a drive-through and the three stop-and-go types; post-race time, disqualification,
// best-lap removal and None need no serving.
bool penaltyNeedsServing(PenaltyType type) {
    switch (type) {
    case PenaltyType::DriveThrough:
    case PenaltyType::StopAndGo_10:
    case PenaltyType::StopAndGo_20:
    case PenaltyType::StopAndGo_30:
        return true;
    default:
        return false;
    }
}

// Reasons without a case here, such as DamagedCar, LightsOff, SpeedingOnStart and
// WrongPositionOnStart, fall to "None".
const wchar_t* getPenaltyReasonName(PenaltyReason reason) {
    switch (reason) {
    case PenaltyReason::Cutting: return L"Cutting";
    case PenaltyReason::Collision: return L"Collision";
    case PenaltyReason::IllegalOvertake: return L"IllegalOvertake";
    case PenaltyReason::PitSpeeding: return L"PitSpeeding";
    case PenaltyReason::PitEntry: return L"PitEntry";
    case PenaltyReason::PitExit: return L"PitExit";
    case PenaltyReason::IgnoredMandatoryPit: return L"IgnoredMandatoryPit";
    case PenaltyReason::UnsafeRejoin: return L"UnsafeRejoin";
    case PenaltyReason::RaceControl: return L"Trolling";
    case PenaltyReason::ReverseInPitlane: return L"ReverseInPitlane";
    case PenaltyReason::WrongWay: return L"WrongWay";
    case PenaltyReason::IgnoredDriverStint: return L"IgnoredMandatoryPit";
    case PenaltyReason::ExceededDriverStintLimit: return L"ExceededDriverStintLimit";
    case PenaltyReason::DriverRanNoStint: return L"DriverRanNoStint";
    default: return L"None";
    }
}

// The stored byte is read as a PenaltyShortcutCode; each of the fourteen Disqualified_ codes
// answers true, and every other byte, including one with no enumerator, false.
bool PenaltyShortcut::isDisqualified() const {
    using C = PenaltyShortcutCode;
    switch (static_cast<C>(code)) {
    case C::Disqualified_Cutting:
    case C::Disqualified_PitSpeeding:
    case C::Disqualified_IgnoredMandatoryPit:
    case C::Disqualified_RaceControl:
    case C::Disqualified_PitEntry:
    case C::Disqualified_PitExit:
    case C::Disqualified_WrongWay:
    case C::Disqualified_LightsOff:
    case C::Disqualified_IgnoredDriverStint:
    case C::Disqualified_ExceededDriverStintLimit:
    case C::Disqualified_DriverRanNoStint:
    case C::Disqualified_DamagedCar:
    case C::Disqualified_SpeedingOnStart:
    case C::Disqualified_WrongPositionOnStart:
        return true;
    default:
        return false;
    }
}

namespace {

using C = PenaltyShortcutCode;
using R = PenaltyReason;

// Each per-type helper lists only the reasons that type has a shortcut for; any other reason gives
// No_Penalty, so a drive-through for Collision encodes as no penalty.
C driveThroughCode(R reason) {
    switch (reason) {
    case R::Cutting: return C::DriveThrough_Cutting;
    case R::PitSpeeding: return C::DriveThrough_PitSpeeding;
    case R::RaceControl: return C::DriveThrough_RaceControl;
    case R::IgnoredDriverStint: return C::DriveThrough_IgnoredDriverStint;
    case R::SpeedingOnStart: return C::DriveThrough_SpeedingOnStart;
    case R::WrongPositionOnStart: return C::DriveThrough_WrongPositionOnStart;
    default: return C::No_Penalty;
    }
}

C stopAndGo10Code(R reason) {
    switch (reason) {
    case R::Cutting: return C::StopAndGo_10_Cutting;
    case R::PitSpeeding: return C::StopAndGo_10_PitSpeeding;
    case R::RaceControl: return C::StopAndGo_10_RaceControl;
    default: return C::No_Penalty;
    }
}

C stopAndGo20Code(R reason) {
    switch (reason) {
    case R::Cutting: return C::StopAndGo_20_Cutting;
    case R::PitSpeeding: return C::StopAndGo_20_PitSpeeding;
    case R::RaceControl: return C::StopAndGo_20_RaceControl;
    default: return C::No_Penalty;
    }
}

C stopAndGo30Code(R reason) {
    switch (reason) {
    case R::Cutting: return C::StopAndGo_30_Cutting;
    case R::PitSpeeding: return C::StopAndGo_30_PitSpeeding;
    case R::RaceControl: return C::StopAndGo_30_RaceControl;
    case R::IgnoredDriverStint: return C::StopAndGo_30_IgnoredDriverStint;
    case R::SpeedingOnStart: return C::StopAndGo_30_SpeedingOnStart;
    case R::WrongPositionOnStart: return C::StopAndGo_30_WrongPositionOnStart;
    default: return C::No_Penalty;
    }
}

// Disqualification has the widest map, fourteen reasons, one for each Disqualified_ code that
// isDisqualified recognises.
C disqualifiedCode(R reason) {
    switch (reason) {
    case R::Cutting: return C::Disqualified_Cutting;
    case R::PitSpeeding: return C::Disqualified_PitSpeeding;
    case R::PitEntry: return C::Disqualified_PitEntry;
    case R::PitExit: return C::Disqualified_PitExit;
    case R::IgnoredMandatoryPit: return C::Disqualified_IgnoredMandatoryPit;
    case R::RaceControl: return C::Disqualified_RaceControl;
    case R::WrongWay: return C::Disqualified_WrongWay;
    case R::IgnoredDriverStint: return C::Disqualified_IgnoredDriverStint;
    case R::ExceededDriverStintLimit: return C::Disqualified_ExceededDriverStintLimit;
    case R::DriverRanNoStint: return C::Disqualified_DriverRanNoStint;
    case R::DamagedCar: return C::Disqualified_DamagedCar;
    case R::LightsOff: return C::Disqualified_LightsOff;
    case R::SpeedingOnStart: return C::Disqualified_SpeedingOnStart;
    case R::WrongPositionOnStart: return C::Disqualified_WrongPositionOnStart;
    default: return C::No_Penalty;
    }
}

C removeBestLaptimeCode(R reason) {
    switch (reason) {
    case R::Cutting: return C::RemoveBestLaptime_Cutting;
    case R::PitSpeeding: return C::RemoveBestLaptime_PitSpeeding;
    default: return C::No_Penalty;
    }
}

// PostRaceTime has one code whatever the reason, and a type with no case here, None among them,
// gives No_Penalty.
C shortcutCode(R reason, PenaltyType type) {
    switch (type) {
    case PenaltyType::DriveThrough: return driveThroughCode(reason);
    case PenaltyType::StopAndGo_10: return stopAndGo10Code(reason);
    case PenaltyType::StopAndGo_20: return stopAndGo20Code(reason);
    case PenaltyType::StopAndGo_30: return stopAndGo30Code(reason);
    case PenaltyType::PostRaceTime: return C::PostRaceTime;
    case PenaltyType::Disqualified: return disqualifiedCode(reason);
    case PenaltyType::RemoveBestLaptime: return removeBestLaptimeCode(reason);
    default: return C::No_Penalty;
    }
}

}  // namespace

// Only the low byte of value is kept: 30 stays 30, 300 becomes 44 and -1 becomes 255, so only
// values in 0..255 read back unchanged.
PenaltyShortcut encodePenaltyShortcut(PenaltyReason reason, PenaltyType type, int32_t value) {
    PenaltyShortcut shortcut;
    shortcut.code = static_cast<uint8_t>(shortcutCode(reason, type));
    shortcut.value = static_cast<uint8_t>(value & 0xFF);
    return shortcut;
}

// Zero or a negative time prints the placeholder. Otherwise 83456 ms gives 1 minute (83456/60000),
// 23 seconds (23456/1000) and 456 ms, shown as "1:23:456"; minutes are not capped at 59, and the
// largest int32_t fits well within 32 characters.
std::wstring formatLapTime(int32_t timeMs) {
    if (timeMs <= 0) return L"-:--:---";
    wchar_t text[32];
    std::swprintf(text, sizeof(text) / sizeof(text[0]), L"%d:%02d:%03d", timeMs / 60000,
                  (timeMs % 60000) / 1000, timeMs % 1000);
    return text;
}
