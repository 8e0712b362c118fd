// The leaderboard from the kept per-car figures against the build from every
// closed lap, over random sessions: splits and laps of every kind (cut,
// retired, in-laps, laps without a time, more or fewer splits than sectors),
// penalties, post-race time, stints, pit stops, disconnections, a sector
// count that changes, laps pushed straight into the list and resets. Every
// field of every line must match after each event, also when the board is
// built over the lines of an earlier one.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "racing/control/official_timing.h"

using namespace tqRacing;

namespace {

void expectSameDriver(const DriverEntry& got, const DriverEntry& want, const std::string& where) {
    EXPECT_EQ(got.firstName, want.firstName) << where;
    EXPECT_EQ(got.lastName, want.lastName) << where;
    EXPECT_EQ(got.shortName, want.shortName) << where;
    EXPECT_EQ(got.playerId, want.playerId) << where;
    EXPECT_EQ(got.driverCategory, want.driverCategory) << where;
    EXPECT_EQ(got.nationality, want.nationality) << where;
}

// Every field, also the ones the leaderboard's own change test leaves out.
void expectSameBoard(const Leaderboard& got, const Leaderboard& want, const std::string& where) {
    EXPECT_EQ(got.bestlap, want.bestlap) << where;
    EXPECT_EQ(got.bestSplits, want.bestSplits) << where;
    EXPECT_EQ(got.type, want.type) << where;
    EXPECT_EQ(got.isWetSession, want.isWetSession) << where;
    ASSERT_EQ(got.leaderBoardLines.size(), want.leaderBoardLines.size()) << where;
    for (size_t i = 0; i < got.leaderBoardLines.size(); ++i) {
        const LeaderboardLine& a = got.leaderBoardLines[i];
        const LeaderboardLine& b = want.leaderBoardLines[i];
        const std::string at = where + " line " + std::to_string(i);
        EXPECT_EQ(a.car.carId, b.car.carId) << at;
        EXPECT_EQ(a.car.raceNumber, b.car.raceNumber) << at;
        EXPECT_EQ(a.car.carModel, b.car.carModel) << at;
        EXPECT_EQ(a.car.cupCategory, b.car.cupCategory) << at;
        EXPECT_EQ(a.car.carGroup, b.car.carGroup) << at;
        EXPECT_EQ(a.car.teamName, b.car.teamName) << at;
        ASSERT_EQ(a.car.drivers.size(), b.car.drivers.size()) << at;
        for (size_t d = 0; d < a.car.drivers.size(); ++d) expectSameDriver(a.car.drivers[d], b.car.drivers[d], at);
        EXPECT_EQ(a.car.nationality, b.car.nationality) << at;
        EXPECT_EQ(a.car.carGuid, b.car.carGuid) << at;
        EXPECT_EQ(a.car.teamGuid, b.car.teamGuid) << at;
        EXPECT_EQ(a.car.isConnected, b.car.isConnected) << at;
        EXPECT_EQ(a.car.ballastKg, b.car.ballastKg) << at;
        EXPECT_EQ(a.car.restrictor, b.car.restrictor) << at;
        expectSameDriver(a.currentDriver, b.currentDriver, at + " current driver");
        EXPECT_EQ(a.currentDriverIndex, b.currentDriverIndex) << at;
        EXPECT_EQ(a.timing.lastLap, b.timing.lastLap) << at;
        EXPECT_EQ(a.timing.lastSplits, b.timing.lastSplits) << at;
        EXPECT_EQ(a.timing.lastLapFlags, b.timing.lastLapFlags) << at;
        EXPECT_EQ(a.timing.bestLap, b.timing.bestLap) << at;
        EXPECT_EQ(a.timing.bestSplits, b.timing.bestSplits) << at;
        EXPECT_EQ(a.timing.totalTime, b.timing.totalTime) << at;
        EXPECT_EQ(a.timing.lapCount, b.timing.lapCount) << at;
        EXPECT_EQ(a.timing.lastSplitId, b.timing.lastSplitId) << at;
        EXPECT_EQ(a.penaltyShortcut.code, b.penaltyShortcut.code) << at;
        EXPECT_EQ(a.penaltyShortcut.value, b.penaltyShortcut.value) << at;
        EXPECT_EQ(a.missingMandatoryPitstop, b.missingMandatoryPitstop) << at;
        EXPECT_EQ(a.driverTotalTimes, b.driverTotalTimes) << at;
    }
}

// One random session, driven event by event.
class RandomSession {
public:
    // live: the boards are the step's, without the departed cars, and cars
    // leave and come back often, as on a public server.
    explicit RandomSession(uint32_t seed, bool live = false) : live_(live), random_(seed) {
        const int cars = pick(1, 14);
        for (int c = 0; c < cars; ++c) ids_.push_back(1001 + c);
        // Now and then an id that shares its 16 bits with another car's.
        if (chance(0.3)) ids_.push_back(1001 + 65536);
        for (int32_t id : ids_) join(id);
    }

    // One event of a session; true when it changed something.
    void step() {
        const int32_t id = ids_[static_cast<size_t>(pick(0, static_cast<int>(ids_.size()) - 1))];
        if (live_ && chance(0.15)) {
            if (chance(0.7)) {
                timing.disconnectCar(id);
            } else {
                join(id);
            }
            return;
        }
        const int what = pick(0, 99);
        clock_ += pick(1, 4000);
        const double t = static_cast<double>(clock_);
        if (what < 40) {
            split(id, t);
        } else if (what < 65) {
            lap(id, t);
        } else if (what < 72) {
            static const PenaltyType types[] = {PenaltyType::DriveThrough, PenaltyType::StopAndGo_10,
                                                PenaltyType::StopAndGo_30, PenaltyType::PostRaceTime,
                                                PenaltyType::Disqualified, PenaltyType::RemoveBestLaptime,
                                                PenaltyType::None};
            const PenaltyType type = types[pick(0, 6)];
            const PenaltyReason reason = static_cast<PenaltyReason>(pick(0, 17));
            timing.addPenalty(id, pick(0, 2), reason, type, t, pick(0, 40), chance(0.5));
        } else if (what < 76) {
            timing.clearCurrentPenalty(id, t);
        } else if (what < 80) {
            timing.onDriverChange(id, pick(0, 3), t);
        } else if (what < 83) {
            timing.onMandatoryPitstopServed(id);
        } else if (what < 86) {
            if (chance(0.5)) {
                timing.disconnectCar(id);
            } else {
                join(id);
            }
        } else if (what < 88) {
            timing.endDriverStints(id, t);
            timing.convertPendingPenalties(id, t);
        } else if (what < 90) {
            timing.updateWetSession(static_cast<float>(pick(0, 20)) / 100.0f);
        } else if (what < 92) {
            timing.setTrackInfo(pick(0, 5), 1.0f);
        } else if (what < 95 && !timing.laps.empty()) {
            // A lap that came in some other way than addLap.
            Lap copy = timing.laps[static_cast<size_t>(pick(0, static_cast<int>(timing.laps.size()) - 1))];
            copy.lapTime = chance(0.5) ? kNoLapTime : pick(-5, 120000);
            copy.timestampMS = t;
            timing.laps.push_back(copy);
        } else if (what < 96) {
            timing.resetSession(chance(0.2));
            for (int32_t car : ids_) {
                if (chance(0.7)) join(car);
            }
        } else {
            // A car that is not on the server closes laps too.
            split(4000 + pick(0, 2), t);
            lap(4000 + pick(0, 2), t);
        }
    }

    void expectSameAsFullBuild(const std::string& where) {
        static const SessionType types[] = {SessionType::Practice, SessionType::Qualifying, SessionType::Race,
                                            SessionType::Hotstint, SessionType::Hotlap};
        const SessionType type = types[pick(0, 4)];
        const bool addPostRaceTime = chance(0.5);
        const bool removeDisconnected = live_ || chance(0.5);
        TimestampStruct start;
        if (chance(0.8)) {
            start.isSet = true;
            start.value = static_cast<double>(pick(0, 5000));
        }
        std::vector<int32_t> grid;
        for (int32_t id : ids_) {
            if (chance(0.8)) grid.insert(grid.begin() + pick(0, static_cast<int>(grid.size())), id);
        }

        const Leaderboard want = buildLeaderboardFromAllLaps(timing, type, addPostRaceTime, start, grid,
                                                             removeDisconnected);
        expectSameBoard(timing.buildLeaderboard(type, addPostRaceTime, start, grid, removeDisconnected), want,
                        where + " fresh");
        // Over the board of earlier builds, as the server step does.
        timing.buildLeaderboard(reused_, type, addPostRaceTime, start, grid, removeDisconnected);
        expectSameBoard(reused_, want, where + " reused");
    }

    // The live board as the server's step builds it: the arguments held
    // from one build to the next (now and then another session's), built
    // over the board before the last one and compared with the last one.
    // The board must be the one built from every lap, and the change test
    // must say what it says without the stamps of the lines.
    void expectStepBoardAsFullBuild(const std::string& where) {
        if (!stepArgumentsSet_ || chance(0.03)) {
            static const SessionType types[] = {SessionType::Practice, SessionType::Qualifying, SessionType::Race,
                                                SessionType::Hotstint, SessionType::Hotlap};
            stepType_ = types[pick(0, 4)];
            stepPostRaceTime_ = chance(0.5);
            stepStart_ = TimestampStruct();
            if (chance(0.8)) {
                stepStart_.isSet = true;
                stepStart_.value = static_cast<double>(pick(0, 5000));
            }
            stepArgumentsSet_ = true;
        }
        // The grid follows the cars on the server, and moves now and then.
        if (stepGrid_.empty() || chance(0.05)) {
            stepGrid_.clear();
            for (int32_t id : ids_) stepGrid_.insert(stepGrid_.begin() + pick(0, static_cast<int>(stepGrid_.size())), id);
        }
        const Leaderboard want = buildLeaderboardFromAllLaps(timing, stepType_, stepPostRaceTime_, stepStart_, stepGrid_, true);
        timing.buildLeaderboard(spare_, stepType_, stepPostRaceTime_, stepStart_, stepGrid_, true);
        expectSameBoard(spare_, want, where + " step board");
        Leaderboard unstampedSpare = spare_;
        Leaderboard unstampedCurrent = current_;
        for (Leaderboard* board : {&unstampedSpare, &unstampedCurrent})
            for (LeaderboardLine& line : board->leaderBoardLines) line.builtStamp = 0;
        EXPECT_EQ(spare_.isEqual(current_), unstampedSpare.isEqual(unstampedCurrent)) << where << " change test";
        std::swap(spare_, current_);
    }

    OfficialTiming timing{3, 1.0f};

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    void join(int32_t id) {
        CarEntry entry;
        entry.carId = id;
        entry.raceNumber = id % 1000;
        entry.carModel = pick(0, 30);
        entry.carGroup = L"GT3";
        entry.teamName = L"Team " + std::to_wstring(id);
        const int drivers = pick(1, 3);
        for (int d = 0; d < drivers; ++d) {
            DriverEntry driver;
            driver.firstName = L"First" + std::to_wstring(id) + L"_" + std::to_wstring(d);
            driver.lastName = L"Last name of a driver " + std::to_wstring(d);
            driver.playerId = L"S" + std::to_wstring(id * 10 + d);
            entry.drivers.push_back(driver);
        }
        timing.addCar(entry);
        if (chance(0.1)) timing.carEntries.push_back(entry);  // a second entry with the same id
        EventRules rules;
        rules.mandatoryPitstopCount = pick(0, 2);
        rules.maxDriversCount = 3;
        rules.maxTotalDrivingTime = chance(0.5) ? pick(1, 50) : 0;
        timing.addSpecialRules(rules, id, drivers);
    }

    uint16_t randomFlags() {
        static const uint16_t bits[] = {0x0001, 0x0002, 0x0004, 0x0008, 0x0040, 0x0080, 0x0400, 0x1000, 0x0800};
        uint16_t flags = 0;
        for (uint16_t bit : bits) {
            if (chance(0.08)) flags |= bit;
        }
        return flags;
    }

    void split(int32_t id, double t) {
        const Lap* open = nullptr;
        for (const Lap& lap : timing.openLaps) {
            if (lap.carId == id) open = &lap;
        }
        int32_t index = open ? static_cast<int32_t>(open->splits.size()) : 0;
        if (chance(0.05)) index += pick(-2, 2);  // out of turn
        timing.addSplit(id, pick(0, 3), 1000 * pick(20, 30), index, t, randomFlags());
    }

    void lap(int32_t id, double t) {
        // Mostly a valid time, equal ones often; also none, zero and negative ones.
        const int kind = pick(0, 9);
        const int32_t lapTime = kind == 0 ? kNoLapTime : kind == 1 ? pick(-3, 0) : 1000 * pick(60, 70);
        timing.addLap(id, pick(0, 3), lapTime, t, 40.0f, randomFlags());
    }

    bool live_;
    std::mt19937 random_;
    std::vector<int32_t> ids_;
    int64_t clock_ = 1000;
    Leaderboard reused_;
    bool stepArgumentsSet_ = false;
    SessionType stepType_ = SessionType::Practice;
    bool stepPostRaceTime_ = false;
    TimestampStruct stepStart_;
    std::vector<int32_t> stepGrid_;
    Leaderboard spare_;
    Leaderboard current_;
};

TEST(LeaderboardKeptFiguresTest, EveryLineMatchesTheBuildFromEveryLapOverRandomSessions) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        RandomSession session(seed);
        for (int event = 0; event < 400; ++event) {
            session.step();
            if (event % 3 == 0) {
                session.expectSameAsFullBuild("seed " + std::to_string(seed) + " event " + std::to_string(event));
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// The live board reads only the cars on the server and takes the departed
// cars' part of its totals from what it kept of them; every write that may
// change that part (a car that leaves or comes back, a lap, split or
// penalty of a departed car, a lap pushed into the list, a reset) must show
// as in the build from every lap.
TEST(LeaderboardKeptFiguresTest, TheLiveBoardWithDepartedCarsMatchesTheBuildFromEveryLap) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        RandomSession session(seed, true);
        for (int event = 0; event < 400; ++event) {
            session.step();
            if (event % 2 == 0) {
                session.expectSameAsFullBuild("live seed " + std::to_string(seed) + " event " + std::to_string(event));
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

// The step's live board keeps the rows of the cars that were not written
// since its last build, their place in the order and their lines: built
// after every event (or a few), with the step's arguments held, over the
// boards of the step, through laps, splits and ties, penalties, stints,
// cars that leave and come back, departures with laps, laps pushed into
// the list and session resets, it is the board built from every lap.
TEST(LeaderboardKeptFiguresTest, TheStepsBoardFromKeptRowsMatchesTheBuildFromEveryLap) {
    for (uint32_t seed = 1; seed <= 80; ++seed) {
        RandomSession session(seed, true);
        std::mt19937 gaps(seed);
        for (int event = 0; event < 500; ++event) {
            session.step();
            if (std::uniform_int_distribution<int>(0, 2)(gaps) != 0) {
                session.expectStepBoardAsFullBuild("step seed " + std::to_string(seed) + " event " +
                                                   std::to_string(event));
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

TEST(LeaderboardKeptFiguresTest, ALapListThatWasReplacedIsReadAgainFromItsStart) {
    OfficialTiming timing(3, 1.0f);
    CarEntry entry;
    entry.carId = 1001;
    entry.drivers.emplace_back();
    timing.addCar(entry);
    for (int n = 0; n < 3; ++n) {
        timing.addSplit(1001, 0, 30000, 0, 1000.0 * n, 0);
        timing.addLap(1001, 0, 90000 + n, 1000.0 * n + 1.0, 0.0f, 0);
    }
    EXPECT_EQ(timing.buildLeaderboard(SessionType::Practice, false, TimestampStruct(), {}, false)
                  .leaderBoardLines[0]
                  .timing.bestLap,
              90000);
    // A shorter list put in place of the old one.
    const std::vector<Lap> replaced(std::next(timing.laps.begin(), 2), timing.laps.end());
    timing.laps = LapLog(replaced);
    const Leaderboard board = timing.buildLeaderboard(SessionType::Practice, false, TimestampStruct(), {}, false);
    EXPECT_EQ(board.leaderBoardLines[0].timing.bestLap, 90002);
    EXPECT_EQ(board.leaderBoardLines[0].timing.lapCount, 1);
    expectSameBoard(board, buildLeaderboardFromAllLaps(timing, SessionType::Practice, false, TimestampStruct(), {}, false),
                    "replaced list");
}

// What the server's step compares to skip a build: the change count and the
// sizes of the lists.
struct TimingKey {
    uint64_t changes;
    size_t laps, openLaps, carEntries, penaltySheets, postRacePenaltySheets, driverStints, specialRules;
    bool operator==(const TimingKey&) const = default;
};

TimingKey keyOf(const OfficialTiming& timing) {
    return {timing.changeCount(),          timing.laps.size(),         timing.openLaps.size(),
            timing.carEntries.size(),      timing.penaltySheets.size(), timing.postRacePenaltySheets.size(),
            timing.driverStints.size(),    timing.specialRules.size()};
}

// The step skips the build when the key is the one of its last build, so
// every write a member function makes must move the count: an event that
// leaves the key as it was must leave every build as it was too. Besides
// the random session's events: entry changes, the session-over checks, the
// special-rule checks and weekend resets, and the wet check of every step.
TEST(LeaderboardKeptFiguresTest, AnUnchangedChangeCountMeansAnUnchangedBoard) {
    struct Build {
        SessionType type;
        bool addPostRaceTime;
        bool removeDisconnected;
    };
    static const Build builds[] = {{SessionType::Race, true, true},
                                   {SessionType::Race, false, false},
                                   {SessionType::Practice, false, true},
                                   {SessionType::Hotstint, true, false}};
    TimestampStruct start;
    start.isSet = true;
    start.value = 500.0;
    const std::vector<int32_t> grid = {1003, 1001, 1002, 1005};
    int unchangedEvents = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        RandomSession session(seed);
        OfficialTiming& timing = session.timing;
        std::mt19937 random(seed * 7919u);
        const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        const auto buildAll = [&] {
            std::vector<Leaderboard> boards;
            for (const Build& b : builds)
                boards.push_back(timing.buildLeaderboard(b.type, b.addPostRaceTime, start, grid, b.removeDisconnected));
            return boards;
        };
        std::vector<Leaderboard> before = buildAll();
        double t = 1.0e6;
        for (int event = 0; event < 300; ++event) {
            const TimingKey key = keyOf(timing);
            const int32_t id = 1001 + pick(0, 15);  // also ids without an entry
            t += pick(1, 3000);
            switch (pick(0, 9)) {
                case 0:
                    timing.updateCarEntry(id, [&](CarEntry& entry) {
                        switch (pick(0, 3)) {
                            case 0: entry.teamName += L"x"; break;
                            case 1: entry.ballastKg = pick(0, 30); break;
                            case 2:
                                if (!entry.drivers.empty()) entry.drivers[0].lastName = L"Renamed";
                                break;
                            default: break;  // a change that changes nothing
                        }
                    });
                    break;
                case 1: {
                    const Leaderboard& board = before[0];
                    if (board.leaderBoardLines.empty()) break;
                    const LeaderboardLine& line =
                        board.leaderBoardLines[static_cast<size_t>(pick(0, static_cast<int>(board.leaderBoardLines.size()) - 1))];
                    uint16_t flags = 0;
                    timing.updateSessionOverFlags(flags, t, line, board.leaderBoardLines[0], pick(0, 1) == 1,
                                                  pick(0, 1) == 1);
                    break;
                }
                case 2: timing.checkSpecialRules(id, pick(0, 3), t); break;
                case 3: {
                    std::vector<uint16_t> kept;
                    for (int c = 0; c < 16; ++c)
                        if (pick(0, 1) == 1) kept.push_back(static_cast<uint16_t>(1001 + c));
                    if (pick(0, 9) == 0) timing.resetWeekend(kept);
                    break;
                }
                case 4: timing.updateWetSession(static_cast<float>(pick(0, 20)) / 100.0f); break;
                default: session.step(); break;
            }
            std::vector<Leaderboard> after = buildAll();
            if (keyOf(timing) == key) {
                ++unchangedEvents;
                const std::string where = "seed " + std::to_string(seed) + " event " + std::to_string(event);
                for (size_t b = 0; b < after.size(); ++b) expectSameBoard(after[b], before[b], where);
                if (::testing::Test::HasFailure()) return;
            }
            before = std::move(after);
        }
    }
    // Not a check of nothing: some events leave the key as it was (the wet
    // check of a dry or already wet session).
    EXPECT_GT(unchangedEvents, 100);
}

TEST(LeaderboardKeptFiguresTest, ReadingTheTimingCountsNoChange) {
    OfficialTiming timing(3, 1.0f);
    CarEntry entry;
    entry.carId = 1001;
    entry.drivers.emplace_back();
    timing.addCar(entry);
    timing.addSplit(1001, 0, 30000, 0, 1000.0, 0);
    timing.addLap(1001, 0, 90000, 2000.0, 0.0f, 0);
    const uint64_t count = timing.changeCount();
    // Every step makes the wet check; only the check that turns the session wet counts.
    EXPECT_FALSE(timing.updateWetSession(0.05f));
    const Leaderboard board = timing.buildLeaderboard(SessionType::Race, true, TimestampStruct(), {1001}, true);
    uint16_t flags = 0;
    timing.keepSessionOverFlag(flags, board.leaderBoardLines.at(0));
    EXPECT_EQ(timing.timedLapsOf(1001).size(), 1u);
    EXPECT_EQ(timing.computeCarTiming(1001).lapCount, 1);
    EXPECT_EQ(timing.changeCount(), count);
    EXPECT_TRUE(timing.updateWetSession(0.5f));
    EXPECT_NE(timing.changeCount(), count);
    const uint64_t wet = timing.changeCount();
    EXPECT_FALSE(timing.updateWetSession(0.5f));
    EXPECT_EQ(timing.changeCount(), wet);
}

}  // namespace
