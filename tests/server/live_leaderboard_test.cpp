// The orders of the cars on the server: the starting order during the
// formation lap, the grid positions after a qualifying session and the grid
// order that the live leaderboard starts from.
#include "server/weekend/live_leaderboard.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "racing/control/official_timing.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/wire/message_bodies.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/in_process_server.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

struct CarSetup {
    uint16_t carId;
    uint8_t gridPosition;
    uint8_t location = 1;  // 1: on track
    uint64_t carSystem = 0;
    bool firstSplitMarker = false;
};

std::unique_ptr<ConnectedCar> makeCar(const CarSetup& setup) {
    auto car = std::make_unique<ConnectedCar>(tqRacing::CarInfo(), setup.carId, 1, 0, setup.gridPosition, -1,
                                              setup.firstSplitMarker, 0, 0, 0.0f);
    car->location = setup.location;
    car->carSystem = setup.carSystem;
    return car;
}

std::vector<uint16_t> idsOf(const std::vector<ConnectedCar*>& cars) {
    std::vector<uint16_t> ids;
    for (const ConnectedCar* car : cars) ids.push_back(car->carId);
    return ids;
}

struct StartingOrderCase {
    const char* name;
    SessionPhase phase;
    std::vector<CarSetup> cars;
    std::vector<uint16_t> expected;
};

TEST(StartingOrder, ReadyCarsComeFirstEachGroupInAscendingGridPosition) {
    const std::vector<StartingOrderCase> cases = {
        {"pit lane and car system bit 0x20 sort behind, whatever their grid positions",
         SessionPhase::Formation,
         {{1, 1, 0}, {2, 2}, {3, 3, 1, 0x20}, {4, 4}},
         {2, 4, 1, 3}},
        {"other car system bits do not matter",
         SessionPhase::Formation,
         {{1, 2, 1, 0x1F | 0x40}, {2, 1, 1, 0x20}},
         {1, 2}},
        {"the formation skips the first-split marker",
         SessionPhase::Formation,
         {{1, 3, 1, 0, false}, {2, 2, 1, 0, true}, {3, 1, 1, 0, false}},
         {3, 2, 1}},
        {"double file needs the first-split marker",
         SessionPhase::DoubleFile,
         {{1, 1, 1, 0, false}, {2, 3, 1, 0, true}, {3, 2, 1, 0, true}},
         {3, 2, 1}},
        {"double file: not on track loses even with the marker",
         SessionPhase::DoubleFile,
         {{1, 1, 0, 0, true}, {2, 5, 1, 0, true}},
         {2, 1}},
        {"grid position 255 (none yet) is last in its group",
         SessionPhase::Formation,
         {{1, 255}, {2, 0, 0}, {3, 5}, {4, 255, 0}, {5, 0}},
         {5, 3, 1, 2, 4}},
    };
    for (const StartingOrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ConnectedCar>> owned;
        std::vector<ConnectedCar*> cars;
        for (const CarSetup& setup : c.cars) {
            owned.push_back(makeCar(setup));
            cars.push_back(owned.back().get());
        }
        sortStartingOrder(cars, c.phase);
        EXPECT_EQ(idsOf(cars), c.expected);
    }
}

TEST(StartingOrder, CompareIsAStrictOrder) {
    auto ready = makeCar({1, 4});
    auto pit = makeCar({2, 1, 0});
    auto sameGrid = makeCar({3, 4});
    EXPECT_TRUE(compareStartingOrder(*ready, *pit, SessionPhase::Formation));
    EXPECT_FALSE(compareStartingOrder(*pit, *ready, SessionPhase::Formation));
    EXPECT_FALSE(compareStartingOrder(*ready, *sameGrid, SessionPhase::Formation));
    EXPECT_FALSE(compareStartingOrder(*sameGrid, *ready, SessionPhase::Formation));
    EXPECT_FALSE(compareStartingOrder(*ready, *ready, SessionPhase::Formation));
}

GridResult row(int32_t carId, int32_t bestLap = 90000) {
    GridResult result;
    result.carId = carId;
    result.bestLap = bestLap;
    return result;
}

struct GridCase {
    const char* name;
    std::vector<uint16_t> cars;          // in car-list order, all at grid slot 9 before
    std::vector<int32_t> rows;           // car ids of the rows in grid order
    std::vector<int> positions;          // the cars' positions afterwards, in car-list order
    std::vector<int32_t> resultRows;     // car ids of the returned rows
    std::vector<std::wstring> fallbacks; // the error lines
};

TEST(GridPositions, RowsNumberTheCarsFromOneAndCarsWithoutARowFollowInListOrder) {
    const std::vector<GridCase> cases = {
        {"empty rows: fallback places in car-list order",
         {1003, 1001, 1002},
         {},
         {1, 2, 3},
         {},
         {L"Car 1003 had no grid position assigned; fallback to 1",
          L"Car 1001 had no grid position assigned; fallback to 2",
          L"Car 1002 had no grid position assigned; fallback to 3"}},
        {"a row whose car left takes no place",
         {1001, 1002, 1003},
         {1003, 9999, 1001, 1002},
         {2, 3, 1},
         {1003, 1001, 1002},
         {}},
        {"a missing car follows the matched ones",
         {1001, 1002, 1003, 1004},
         {1004, 1002},
         {3, 2, 4, 1},
         {1004, 1002},
         {L"Car 1001 had no grid position assigned; fallback to 3",
          L"Car 1003 had no grid position assigned; fallback to 4"}},
        {"no cars: rows are dropped", {}, {1001}, {}, {}, {}},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::vector<std::unique_ptr<ConnectedCar>> cars;
        for (uint16_t id : c.cars) cars.push_back(makeCar({id, 9}));
        std::vector<GridResult> rows;
        for (int32_t id : c.rows) rows.push_back(row(id, 90000 + id));

        const std::vector<GridResult> result = assignGridPositions(rows, cars);

        std::vector<int> positions;
        for (const auto& car : cars) positions.push_back(car->gridPosition);
        EXPECT_EQ(positions, c.positions);
        std::vector<int32_t> resultIds;
        for (const GridResult& r : result) {
            resultIds.push_back(r.carId);
            EXPECT_EQ(r.bestLap, 90000 + r.carId);  // the row itself, not a new one
        }
        EXPECT_EQ(resultIds, c.resultRows);
        std::vector<std::wstring> errors;
        for (const CapturedLine& line : log.lines())
            if (line.error) errors.push_back(line.text);
        EXPECT_EQ(errors, c.fallbacks);
    }
}

class ComputeLeaderboard : public ::testing::Test {
protected:
    void SetUp() override {
        RaceServerTestAccess::session(srv.server()).sessionState.sessionDef.sessionType =
            static_cast<uint8_t>(SessionType::Race);
        addCar(1001, 2);
        addCar(1002, 0);
        addCar(1003, 1);
    }

    void addCar(uint16_t carId, uint8_t gridPosition) {
        RaceServerTestAccess::cars(srv.server()).push_back(makeCar({carId, gridPosition}));
        tqRacing::CarEntry entry;
        entry.carId = carId;
        entry.raceNumber = carId - 1000;
        srv->process.officialTiming->addCar(entry);
    }

    std::vector<int32_t> lineIds(const tqRacing::Leaderboard& leaderboard) {
        std::vector<int32_t> ids;
        for (const auto& line : leaderboard.leaderBoardLines) ids.push_back(line.car.carId);
        return ids;
    }

    LogCapture log;
    InProcessServer srv;
};

TEST_F(ComputeLeaderboard, ARaceWithoutTimingFollowsTheGridOrder) {
    tqRacing::Leaderboard leaderboard;
    const tqRacing::Leaderboard& result = srv->computeLeaderboard(leaderboard, true, false);
    EXPECT_EQ(&result, &leaderboard);
    EXPECT_EQ(leaderboard.type, 1);
    EXPECT_EQ(lineIds(leaderboard), (std::vector<int32_t>{1002, 1003, 1001}));

    srv->cars[0]->gridPosition = 0;
    srv->cars[1]->gridPosition = 5;
    EXPECT_EQ(lineIds(srv->computeLeaderboard(leaderboard, true, false)), (std::vector<int32_t>{1001, 1003, 1002}));
}

TEST_F(ComputeLeaderboard, TheRemoveFlagDropsCarsThatAreNoLongerConnected) {
    srv->process.officialTiming->disconnectCar(1003);
    tqRacing::Leaderboard leaderboard;
    EXPECT_EQ(lineIds(srv->computeLeaderboard(leaderboard, true, false)), (std::vector<int32_t>{1002, 1001}));
    EXPECT_EQ(lineIds(srv->computeLeaderboard(leaderboard, false, false)),
              (std::vector<int32_t>{1002, 1003, 1001}));
}

TEST_F(ComputeLeaderboard, TheRaceStartIsTheEndOfTheDoubleFilePhaseOnceItIsSet) {
    srv->process.officialTiming->addSplit(1001, 0, 30000, 0, 70000.0, 0);
    tqRacing::Leaderboard leaderboard;
    tqRacing::LeaderboardLine line;
    srv->computeLeaderboard(leaderboard, true, false);
    ASSERT_TRUE(leaderboard.getLineByCarId(1001, line));
    EXPECT_EQ(line.timing.totalTime, 2147483647);

    RaceServerTestAccess::session(srv.server()).sessionState.end(PhaseEnd::DoubleFile).isSet = true;
    RaceServerTestAccess::session(srv.server()).sessionState.end(PhaseEnd::DoubleFile).endTimeMS = 10000.0;
    srv->computeLeaderboard(leaderboard, true, false);
    ASSERT_TRUE(leaderboard.getLineByCarId(1001, line));
    EXPECT_EQ(line.timing.totalTime, 60000);
    EXPECT_EQ(leaderboard.leaderBoardLines.front().car.carId, 1001);  // one split ahead of the grid
}

TEST_F(ComputeLeaderboard, OtherSessionTypesAreOrderedByBestLap) {
    RaceServerTestAccess::session(srv.server()).sessionState.sessionDef.sessionType =
        static_cast<uint8_t>(SessionType::Qualifying);
    tqRacing::Leaderboard leaderboard;
    EXPECT_EQ(srv->computeLeaderboard(leaderboard, true, false).type, 0);
}

}  // namespace

namespace {

// A board of random lines; each change below touches what one field of the
// written line reads.
tqRacing::LeaderboardLine randomLine(std::mt19937& random, int32_t carId) {
    const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    tqRacing::LeaderboardLine line;
    line.car.carId = carId;
    line.car.raceNumber = pick(1, 999);
    line.car.carModel = pick(0, 30);
    for (int d = pick(1, 3); d > 0; --d) {
        tqRacing::DriverEntry driver;
        driver.firstName = L"First " + std::to_wstring(pick(0, 9));
        driver.lastName = L"Last " + std::to_wstring(pick(0, 9));
        driver.playerId = L"S" + std::to_wstring(carId);
        line.car.drivers.push_back(driver);
    }
    line.timing.lastLap = pick(60000, 70000);
    line.timing.bestLap = pick(60000, 70000);
    line.timing.lastSplits = {pick(20000, 70000), pick(20000, 70000)};
    line.timing.bestSplits = {pick(20000, 30000), pick(20000, 30000)};
    line.driverTotalTimes.assign(line.car.drivers.size(), static_cast<float>(pick(0, 1000)));
    line.missingMandatoryPitstop = -1;
    return line;
}

// The message from kept line bytes is the message written afresh, byte for
// byte, through every kind of change from one board to the next: lines that
// move, come and go, change one written field, get the extended form, or
// carry a text over the wire's limit. Once with lines as a test makes
// them, once as the build copies them from the car entries: stamped, with a
// new stamp for every board after an entry changed; and once as the live
// build also stamps the figures of each line, with a new figures stamp for
// a line whose fields changed, the old one for a line left as it was.
TEST(LeaderboardMessage, KeptLineBytesMakeTheSameMessageAsAFreshWrite) {
    using Change = std::function<void(tqRacing::LeaderboardLine&)>;
    const std::vector<Change> changes = {
        [](auto& l) { l.timing.lastLap += 1; },
        [](auto& l) { l.timing.totalTime += 7; },
        [](auto& l) { l.timing.lapCount += 1; },
        [](auto& l) { l.timing.lastSplitId += 1; },
        [](auto& l) { l.timing.lastSplits.push_back(70000); },  // a wide split
        [](auto& l) { l.timing.bestSplits[0] -= 1; },
        [](auto& l) { l.timing.lastLapFlags ^= 0x0004; },
        [](auto& l) { l.penaltyShortcut.code = 3; },
        [](auto& l) { l.penaltyShortcut.value += 1; },
        [](auto& l) { l.currentDriverIndex = 1; },
        [](auto& l) { l.driverTotalTimes[0] += 0.5f; },
        [](auto& l) { l.missingMandatoryPitstop = 2; },  // the whole board turns extended
        [](auto& l) { l.car.ballastKg = 15; },
        [](auto& l) { l.car.restrictor = 0.05f; },
        [](auto& l) { l.car.raceNumber += 1; },
        [](auto& l) { l.car.cupCategory = 2; },
        [](auto& l) { l.car.drivers[0].shortName = L"ABC"; },
        [](auto& l) { l.car.drivers[0].nationality = 7; },
        [](auto& l) { l.car.drivers[0].driverCategory = 2; },
        [](auto& l) { l.car.drivers.push_back(l.car.drivers[0]); },
        [](auto& l) { l.car.drivers[0].lastName = std::wstring(300, L'x'); },
    };
    constexpr size_t kFirstCarChange = 12;  // the changes from here on change the car entry
    for (const int stamping : {0, 1, 2}) {
        SCOPED_TRACE(stamping == 0 ? "unstamped lines" : stamping == 1 ? "stamped lines" : "lines with built figures");
        const bool stamped = stamping > 0;
        std::mt19937 random(57);
        uint64_t stamp = 1;
        uint64_t figures = 1;
        const auto rebuilt = [&](tqRacing::LeaderboardLine& line) {
            if (stamping == 2) line.builtStamp = ++figures;
        };
        const auto copied = [&](tqRacing::LeaderboardLine& line) {
            if (!stamped) return;
            line.copiedFromStamp = stamp;
            line.copiedFromEntry = static_cast<size_t>(line.car.carId);
            rebuilt(line);
        };
        tqRacing::Leaderboard board;
        for (int32_t c = 0; c < 30; ++c) board.leaderBoardLines.push_back(randomLine(random, 1001 + c));
        for (auto& line : board.leaderBoardLines) copied(line);
        board.bestSplits = {20000, 20000};
        LeaderboardMessageWriter writer;
        LogCapture log;
        for (int round = 0; round < 400; ++round) {
            auto& lines = board.leaderBoardLines;
            const auto pick = [&random](int low, int high) {
                return std::uniform_int_distribution<int>(low, high)(random);
            };
            const int what = pick(0, 9);
            if (what < 6 && !lines.empty()) {
                const auto change = static_cast<size_t>(pick(0, static_cast<int>(changes.size()) - 1));
                auto& line = lines[static_cast<size_t>(pick(0, static_cast<int>(lines.size()) - 1))];
                changes[change](line);
                rebuilt(line);
                // An entry written: the build stamps every line anew.
                if (change >= kFirstCarChange) {
                    ++stamp;
                    for (auto& line : lines) copied(line);
                }
            } else if (what < 8 && lines.size() > 1) {
                std::swap(lines[static_cast<size_t>(pick(0, static_cast<int>(lines.size()) - 1))], lines.front());
            } else if (what == 8 && !lines.empty()) {
                lines.erase(lines.begin() + pick(0, static_cast<int>(lines.size()) - 1));
            } else {
                // A car that comes back has an entry written: a new stamp.
                ++stamp;
                lines.push_back(randomLine(random, 1001 + pick(0, 60)));
                for (auto& line : lines) copied(line);
            }
            UDPPacket kept;
            writer.write(kept, board);
            UDPPacket fresh;
            writeLeaderboard(fresh, board);
            ASSERT_EQ(kept.bytes, fresh.bytes) << "round " << round;
        }
    }
}

}  // namespace

// The step's whole board work through the real timing office: the live
// board built as the step builds it (its arguments held, over the board
// before the last, compared with the last one) and its message written from
// kept line bytes. Over random races and practices of a small grid, with
// laps and splits (many of them tied), penalties, driver changes, cars that
// leave (with and without laps) and come back, and session changes, every
// message is the one written afresh from the board built from every lap,
// byte for byte, and the compare finds a change where the lines without
// their stamps differ.
TEST(LeaderboardMessage, TheStepsMessageIsTheFreshWriteOfTheBuildFromEveryLap) {
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto pick = [&random](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        OfficialTiming timing(3, 1.0f);
        std::vector<int32_t> ids;
        for (int c = pick(2, 24); c > 0; --c) ids.push_back(2001 + static_cast<int32_t>(ids.size()));
        const auto join = [&](int32_t id) {
            tqRacing::CarEntry entry;
            entry.carId = id;
            entry.raceNumber = id % 100;
            for (int d = 0; d < 2; ++d) {
                tqRacing::DriverEntry driver;
                driver.firstName = L"First" + std::to_wstring(id);
                driver.lastName = L"Last" + std::to_wstring(d);
                driver.playerId = L"S" + std::to_wstring(id * 10 + d);
                entry.drivers.push_back(driver);
            }
            timing.addCar(entry);
            tqRacing::EventRules rules;
            rules.mandatoryPitstopCount = 1;
            rules.maxDriversCount = 2;
            timing.addSpecialRules(rules, id, 2);
        };
        for (const int32_t id : ids) join(id);
        SessionType type = SessionType::Race;
        tqRacing::TimestampStruct start;
        start.isSet = true;
        std::vector<int32_t> grid = ids;
        tqRacing::Leaderboard current;
        tqRacing::Leaderboard spare;
        LeaderboardMessageWriter writer;
        double now = 1000.0;
        LogCapture log;
        for (int event = 0; event < 600; ++event) {
            const int32_t id = ids[static_cast<size_t>(pick(0, static_cast<int>(ids.size()) - 1))];
            now += pick(1, 3000);
            const int what = pick(0, 99);
            if (what < 40) {
                const tqRacing::Lap* open = nullptr;
                for (const tqRacing::Lap& lap : timing.openLaps)
                    if (lap.carId == id) open = &lap;
                const int32_t index = open ? static_cast<int32_t>(open->splits.size()) : 0;
                timing.addSplit(id, pick(0, 1), 1000 * pick(20, 22), index, now, 0);
            } else if (what < 70) {
                timing.addLap(id, pick(0, 1), 1000 * pick(60, 62), now, 10.0f, pick(0, 9) == 0 ? 0x0001 : 0);
            } else if (what < 76) {
                timing.addPenalty(id, 0, PenaltyReason::Cutting,
                                  pick(0, 1) ? PenaltyType::DriveThrough : PenaltyType::PostRaceTime, now, pick(1, 20),
                                  false);
            } else if (what < 80) {
                timing.onDriverChange(id, pick(0, 1), now);
            } else if (what < 84) {
                timing.onMandatoryPitstopServed(id);
            } else if (what < 94) {
                if (pick(0, 1)) {
                    timing.disconnectCar(id);
                } else {
                    join(id);
                }
            } else if (what < 96) {
                static const SessionType types[] = {SessionType::Practice, SessionType::Qualifying, SessionType::Race};
                type = types[pick(0, 2)];
                timing.resetSession(false);
            } else if (what < 98) {
                std::swap(grid[static_cast<size_t>(pick(0, static_cast<int>(grid.size()) - 1))], grid.front());
            } else {
                start.value = static_cast<double>(pick(0, 2000));
            }
            if (pick(0, 2) == 0) continue;  // more than one change between two steps

            timing.buildLeaderboard(spare, type, true, start, grid, true);
            const bool changed = !spare.isEqual(current);
            std::swap(current, spare);
            const tqRacing::Leaderboard want = buildLeaderboardFromAllLaps(timing, type, true, start, grid, true);
            UDPPacket fresh;
            writeLeaderboard(fresh, want);
            UDPPacket kept;
            writer.write(kept, current);
            ASSERT_EQ(kept.bytes, fresh.bytes) << "event " << event;
            // The compare says what it says without the lines' stamps.
            tqRacing::Leaderboard unstampedNew = current;
            tqRacing::Leaderboard unstampedOld = spare;
            for (tqRacing::Leaderboard* board : {&unstampedNew, &unstampedOld})
                for (tqRacing::LeaderboardLine& line : board->leaderBoardLines) line.builtStamp = 0;
            EXPECT_EQ(changed, !unstampedNew.isEqual(unstampedOld)) << "event " << event;
        }
    }
}
