// The timing office of the current session.
//
// Cars of the weekend are CarEntry records, added at the handshake and kept
// until the weekend reset purges the absent ones. A car enters timing at its
// split at index 0, which opens its lap; later splits fill the open lap and
// the lap message closes it into `laps`. The penalty office (penalties.cpp)
// keeps one sheet per car with its current penalty and the closed ones, and
// one sheet with the accumulated post-race seconds; driver stints and the
// event's special rules (driver_stints.cpp) are checked when a car's race is
// over. The leaderboard builder (leaderboard_builder.cpp) turns all of it
// into an ordered Leaderboard in every server step, from per-car figures of
// the closed laps that it keeps up to date as laps close; `laps` therefore
// only grows between resets, and a closed lap is never changed.
//
// Everything runs on the timer thread; there is no locking. Time stamps and
// stint times are server-clock milliseconds as doubles; lap and split times
// are int32 milliseconds, 2147483647 meaning no time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "racing/vocab/timing_codes.h"
#include "racing/records/car_entry.h"
#include "racing/records/driver_stint.h"
#include "racing/records/event_rules.h"
#include "racing/records/lap.h"
#include "racing/records/lap_log.h"
#include "racing/records/leaderboard.h"
#include "racing/records/leaderboard_json_dump.h"
#include "racing/records/penalty.h"
#include "racing/records/special_rules.h"
#include "racing/records/timestamp_struct.h"

namespace leaderboardParts {
struct CarRow;
}

// The timing of one car as the leaderboard sees it.
struct CarTiming {
    tqRacing::Lap lastLap;                // last closed lap; a default Lap when none
    tqRacing::Lap bestLap;                // first closed lap with the smallest valid time; default when none
    std::vector<int32_t> bestSplits;      // sectorCount values, 2147483647 where no valid lap has one
    int32_t lapCount = 0;                 // closed laps that have a time
    tqRacing::Lap currentLap;             // the open lap, else a copy of the last closed lap
    int32_t splitCount = -1;              // splits of the open lap; 0 without one, -1 with no timed lap
};

// The header values of a session result file.
struct ResultDumpHeader {
    uint8_t sessionType = 0;   // a SessionType value
    int32_t round = 1;
    std::wstring trackName;
    int32_t sessionIndex = 0;
    int32_t raceWeekendIndex = 0;
    std::wstring metaData;
    std::wstring serverName;
};

class OfficialTiming {
public:
    OfficialTiming(int32_t sectorCount, float penaltyTimeFactor);

    void setTrackInfo(int32_t sectorCount, float penaltyTimeFactor);

    // --- cars, splits and laps ---

    // A known car id only sets the entry's connected flag; otherwise a copy
    // of the entry is appended. Always true.
    bool addCar(const tqRacing::CarEntry& entry);
    bool disconnectCar(int32_t carId);
    // Runs change on the car's entry in place; false (and a log line) when
    // the car has no entry.
    bool updateCarEntry(int32_t carId, const std::function<void(tqRacing::CarEntry&)>& change);

    void addSplit(int32_t carId, int32_t driverIndex, int32_t splitTime, int32_t splitIndex, double timestampMS,
                  uint16_t flags);
    // Called on a new split's flags before addSplit: a car whose last closed
    // lap ended its session keeps IsSessionOver.
    void keepSessionOverFlag(uint16_t& flags, const tqRacing::LeaderboardLine& carLine) const;
    // Called on a completed lap's flags before addLap, with the car's line
    // and the leader's line of the current leaderboard. Decides whether this
    // lap ends the car's session and, when the race is over for the car,
    // ends its stints, checks its special rules and converts its pending
    // penalty into post-race time.
    void updateSessionOverFlags(uint16_t& flags, double time, const tqRacing::LeaderboardLine& carLine,
                                const tqRacing::LeaderboardLine& leaderLine, bool isRace, bool sessionTimeOver);
    // Closes the car's open lap; a pending drive-through or stop-and-go
    // counts one lap down unless this is an in-lap.
    void addLap(int32_t carId, int32_t driverIndex, int32_t lapTime, double timestampMS, float fuel,
                uint16_t flags);

    // True only in the call that first sees a wetness above 0.1.
    bool updateWetSession(float wetness);

    // Clears laps, penalties, stints, special rules and the wet flag; the
    // car entries too when alsoCars is set.
    void resetSession(bool alsoCars);
    void clearSessionData();
    // Clears the session data and keeps only the entries of the given cars.
    void resetWeekend(const std::vector<uint16_t>& connectedCarIds);

    // Whether the car closed a lap or got a penalty since the car entries
    // were last emptied or purged: such a car stays in the results.
    bool isCarOnRecord(int32_t carId) const { return carsOnRecord_.count(carId) != 0; }
    // The cars that left (connected flag clear, not in onServer) without a
    // lap or a penalty, in the order their entries were added.
    std::vector<int32_t> departedCarsWithoutRecord(const std::vector<int32_t>& onServer) const;
    // The cars lose their entry and everything the session holds for them
    // (open lap, closed laps, stints, special rules, penalty sheets). For
    // cars that left: a stranger who joins and leaves over and over cannot
    // make the results, the leaderboards and the welcome data grow with
    // each join. Removing closed laps costs a pass over all of them.
    void removeCars(const std::vector<int32_t>& carIds);

    // --- penalties (penalties.cpp) ---

    // The penalty state machine: adds, escalates, ignores, converts into
    // post-race time or disqualifies. A type outside the known ones changes
    // nothing.
    void addPenalty(int32_t carId, int32_t driverIndex, PenaltyReason reason, PenaltyType type, double time,
                    int32_t value, bool autoDisqualify);
    // Moves the current penalty, stamped with time, into the history. A car
    // without a sheet, or without a current penalty, is left as it is.
    void clearCurrentPenalty(int32_t carId, double time);
    // Car ids are compared as 16-bit values.
    PenaltyShortcut getPenaltyShortcut(int32_t carId) const;
    PenaltyShortcut getPostRacePenaltyShortcut(int32_t carId) const;
    // When the car's session is over: a pending drive-through or
    // stop-and-go becomes post-race seconds (30, 40, 50 or 60 times the
    // track's penalty time factor).
    void convertPendingPenalties(int32_t carId, double time);

    // --- special rules and driver stints (driver_stints.cpp) ---

    // Once per car: its mandatory pit stops and driving-time limit, and one
    // stint per driver index that has none yet.
    void addSpecialRules(const tqRacing::EventRules& rules, int32_t carId, int32_t driverCount);
    void onMandatoryPitstopServed(int32_t carId);
    void endDriverStints(int32_t carId, double time);
    // Ends every running stint of the car and starts the new driver's.
    void onDriverChange(int32_t carId, int32_t newDriverIndex, double time);
    // The car's first stint (car ids compared as 16-bit values).
    bool getDriverStint(int32_t carId, tqRacing::DriverStint& stint) const;
    // A missed mandatory pit stop (130 s of post-race time), a driver
    // without a stint or over the driving-time limit (disqualification);
    // true when one of them gave a penalty.
    bool checkSpecialRules(int32_t carId, int32_t driverIndex, double time);

    // --- leaderboard (leaderboard_builder.cpp) ---

    CarTiming computeCarTiming(int32_t carId) const;
    // Race and Hotstint in race order (Race with the grid order, which
    // places cars that have no timing yet), every other type by best lap.
    // Reads only the laps closed since the last build; the board without
    // the departed cars, built again with the same arguments, reads only
    // the records of the cars written since (through the member functions,
    // or appended to a list).
    tqRacing::Leaderboard buildLeaderboard(SessionType sessionType, bool addPostRaceTime,
                                           const tqRacing::TimestampStruct& raceStart,
                                           const std::vector<int32_t>& gridOrder, bool removeDisconnected) const;
    // The same leaderboard written over out, whose lines keep their memory.
    void buildLeaderboard(tqRacing::Leaderboard& out, SessionType sessionType, bool addPostRaceTime,
                          const tqRacing::TimestampStruct& raceStart, const std::vector<int32_t>& gridOrder,
                          bool removeDisconnected) const;
    // The session result file: the leaderboard with every car, every closed
    // lap and the cars' penalties.
    tqRacing::LeaderboardJsonDump buildLeaderboardJsonDump(const ResultDumpHeader& header, bool addPostRaceTime,
                                                           const tqRacing::TimestampStruct& raceStart,
                                                           const std::vector<int32_t>& gridOrder) const;
    // The same with the given closed laps in place of copies of the laps:
    // the frozen list of the session's laps, shared with its stored result.
    tqRacing::LeaderboardJsonDump buildLeaderboardJsonDump(const ResultDumpHeader& header, bool addPostRaceTime,
                                                           const tqRacing::TimestampStruct& raceStart,
                                                           const std::vector<int32_t>& gridOrder,
                                                           tqRacing::ClosedLaps closedLaps) const;
    // The same around a board already built with every car, the given
    // post-race time and race start (the session's final board, which then
    // need not be built a second time for its file).
    tqRacing::LeaderboardJsonDump buildLeaderboardJsonDump(const ResultDumpHeader& header,
                                                           tqRacing::Leaderboard sessionResult,
                                                           tqRacing::ClosedLaps closedLaps) const;
    // Whether a board of this type built with a grid order is, line for
    // line, the board built without one: the grid places only the cars
    // without any timing, and only in a race, so it is unless two or more
    // of the board's cars have none.
    static bool gridLeavesBoardAsBuilt(SessionType sessionType, const tqRacing::Leaderboard& board);

    // The car's closed laps that have a lap time, in the order closed (a
    // lap-list answer). Looks only at that car's laps: each call takes the
    // laps closed since the one before into an index by car.
    std::vector<tqRacing::Lap> timedLapsOf(int32_t carId) const;

    // Counts the calls that may have changed what a leaderboard is built
    // from: every member function that writes the timing state adds one (a
    // call that turns out to change nothing may add one too; the wet check
    // of every step adds one only when it sets the flag). A board built
    // with the same count, the same vector sizes and the same arguments is
    // the board built before, so the step can skip the build. Writes to the
    // public members that bypass the member functions are not counted.
    uint64_t changeCount() const { return changes_; }
    // Names the content of carEntries: renewed by every member function
    // that may write an entry, and never the same for two contents in the
    // process (a copy of the office shares its stamp with its entries). A
    // leaderboard line copied from an entry keeps the stamp, so that the
    // next build need not compare the entry's texts with the line's.
    uint64_t entriesStamp() const { return entriesStamp_; }

    std::vector<tqRacing::Lap> openLaps;  // at most one per car, lapTime 2147483647
    tqRacing::LapLog laps;                // closed laps in the order closed
    std::vector<tqRacing::PenaltySheet> penaltySheets;
    std::vector<tqRacing::PenaltySheet> postRacePenaltySheets;  // weight = accumulated seconds
    std::vector<tqRacing::DriverStint> driverStints;            // one per car and driver index
    std::vector<tqRacing::SpecialRules> specialRules;           // at most one per car
    std::vector<tqRacing::CarEntry> carEntries;                 // in the order added
    int32_t sectorCount;
    float penaltyTimeFactor;
    bool isWetSession = false;

private:
    // The part of a board without the departed cars that they still have:
    // their best lap and best splits count in the board's totals. A car's
    // figures do not change once it has left, so the share is gathered in
    // a build that reads every car and kept, with where the records of the
    // cars on the server are, until something may have changed it
    // (leaderboard_departed.cpp).
    struct DepartedShare;
    // Holds the share; a copy of the office starts without one.
    struct DepartedShareSlot {
        std::shared_ptr<DepartedShare> share;
        DepartedShareSlot() = default;
        DepartedShareSlot(const DepartedShareSlot&) {}
        DepartedShareSlot& operator=(const DepartedShareSlot&) {
            share.reset();
            return *this;
        }
        DepartedShareSlot(DepartedShareSlot&&) noexcept = default;
        DepartedShareSlot& operator=(DepartedShareSlot&&) noexcept = default;
    };
    // Counts a write (changeCount); one to a departed car's records, or
    // one that may change which cars are departed, also lets go of the share.
    void noteWrite(int32_t carId);
    void noteWriteToAll();
    // addLap took the open lap at this position out of openLaps.
    void openLapErased(size_t position);
    // The board without the departed cars from the share: false (nothing
    // written) when there is none or it no longer holds.
    bool buildWithoutDeparted(tqRacing::Leaderboard& out, SessionType sessionType, bool addPostRaceTime,
                              const tqRacing::TimestampStruct& raceStart, const std::vector<int32_t>& gridOrder) const;
    // Gathers the share from the rows of a build that read every car (in
    // carEntries order, with their figures).
    void gatherDepartedShare(const std::vector<leaderboardParts::CarRow>& rows,
                             const std::vector<int32_t>& bestSplits) const;
    mutable DepartedShareSlot departed_;

    // The closed-lap figures of one car id; laps are named by their index
    // in `laps`, kNoLap for none.
    static constexpr size_t kNoLap = static_cast<size_t>(-1);
    struct ClosedLapFigures {
        size_t last = kNoLap;
        size_t best = kNoLap;
        int32_t bestTime = tqRacing::kNoLapTime;
        int32_t lapCount = 0;
        std::vector<int32_t> bestSplits;  // per split index over the laps valid for best
    };
    // Brings the figures up to date with the laps closed since the last call.
    void foldClosedLaps() const;
    const ClosedLapFigures* closedLapFiguresOf(int32_t carId) const;
    void forgetClosedLaps();

    // Car ids that closed a lap or got a penalty (isCarOnRecord).
    std::unordered_set<int32_t> carsOnRecord_;
    uint64_t changes_ = 0;
    uint64_t entriesStamp_ = newEntriesStamp();
    static uint64_t newEntriesStamp();

    // Kept by the leaderboard builder; the build is const to its callers.
    mutable std::vector<ClosedLapFigures> closedLapFigures_;
    mutable std::unordered_map<int32_t, size_t> closedLapFigureIndex_;  // car id to figures
    mutable size_t foldedLaps_ = 0;                                     // laps already in the figures
    // Kept by timedLapsOf: the positions in laps of each car's laps.
    mutable std::unordered_map<int32_t, std::vector<size_t>> lapsByCar_;
    mutable size_t lapsIndexed_ = 0;

    tqRacing::Lap* findOpenLap(int32_t carId);
    tqRacing::CarEntry* findCarEntry(int32_t carId);
    tqRacing::PenaltySheet& sheetFor(std::vector<tqRacing::PenaltySheet>& sheets, int32_t carId);
    tqRacing::SpecialRules* findSpecialRules(int32_t carId);
};

// The leaderboard built from a pass over every closed lap of the session
// (leaderboard_full_build.cpp): the reference that buildLeaderboard's kept
// figures are tested and benchmarked against.
tqRacing::Leaderboard buildLeaderboardFromAllLaps(const OfficialTiming& timing, SessionType sessionType,
                                                  bool addPostRaceTime, const tqRacing::TimestampStruct& raceStart,
                                                  const std::vector<int32_t>& gridOrder, bool removeDisconnected);
