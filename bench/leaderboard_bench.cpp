// Cost of the race leaderboard that the server builds in every 3 ms step,
// with a full grid of 110 cars: late in a long race (50,000 closed laps) and
// at the end of a 24-hour race (700 laps a car, 77,000 laps), each with an
// open lap per car, penalties, post-race time, stints and special rules.
// The build keeps each car's closed-lap figures, so its cost follows the
// cars, not the laps; the build from every lap (the reference it is tested
// against) and a plain loop that reads every lap once show what that saves.
// The step benchmark does what the session flow does: build over the spare
// board, compare with the current one and swap them.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "racing/control/official_timing.h"
#include "racing/control/weekend_results.h"
#include "racing/control/session_state.h"
#include "server/clients/connected_car.h"
#include "server/weekend/live_leaderboard.h"
#include "server/wire/message_bodies.h"

namespace {

constexpr int kCars = 110;
constexpr int kLaps = 50000;
constexpr int kDayLaps = 110 * 700;

OfficialTiming longRace(int closedLaps = kLaps) {
    OfficialTiming timing(3, 1.0f);
    tqRacing::EventRules rules;
    rules.mandatoryPitstopCount = 1;
    rules.maxDriversCount = 3;
    for (int c = 0; c < kCars; ++c) {
        tqRacing::CarEntry entry;
        entry.carId = 1001 + c;
        entry.raceNumber = c + 1;
        for (int d = 0; d < 3; ++d) {
            tqRacing::DriverEntry driver;
            driver.firstName = L"Driver";
            driver.lastName = L"Number" + std::to_wstring(c * 3 + d);
            driver.playerId = L"S7656119800" + std::to_wstring(c * 3 + d);
            entry.drivers.push_back(driver);
        }
        timing.addCar(entry);
        timing.addSpecialRules(rules, entry.carId, 3);
        timing.onDriverChange(entry.carId, 0, 0.0);
    }
    // Cars close their laps in turn, each a little slower than the one before.
    for (int n = 0; n < closedLaps; ++n) {
        const int c = n % kCars;
        const int lapTime = 100000 + c * 37 + (n * 7919) % 1500;
        tqRacing::Lap lap;
        lap.carId = 1001 + c;
        lap.lapTime = lapTime;
        lap.splits = {lapTime / 3, lapTime / 3, lapTime - 2 * (lapTime / 3)};
        lap.flags = (n % 97 == 0) ? 0x0001 : 0;
        lap.timestampMS = static_cast<double>(n / kCars + 1) * 100000.0 + c * 37.0;
        timing.laps.push_back(lap);
    }
    for (int c = 0; c < kCars; ++c) {
        timing.addSplit(1001 + c, 0, 33000, 0, 5.0e7 + c, 0);
        if (c % 5 == 0) {
            timing.addPenalty(1001 + c, 0, PenaltyReason::Cutting, PenaltyType::PostRaceTime, 1.0, 5 + c % 20, true);
        }
        if (c % 11 == 0) {
            timing.addPenalty(1001 + c, 0, PenaltyReason::PitSpeeding, PenaltyType::DriveThrough, 1.0, 3, true);
        }
    }
    return timing;
}

std::vector<int32_t> gridOrder() {
    std::vector<int32_t> grid;
    for (int c = kCars - 1; c >= 0; --c) grid.push_back(1001 + c);
    return grid;
}

tqRacing::TimestampStruct raceStart() {
    tqRacing::TimestampStruct start;
    start.isSet = true;
    start.value = 0.0;
    return start;
}

void BM_BuildRaceLeaderboard(benchmark::State& state) {
    const int closedLaps = static_cast<int>(state.range(0));
    const OfficialTiming timing = longRace(closedLaps);
    const std::vector<int32_t> grid = gridOrder();
    const tqRacing::TimestampStruct start = raceStart();
    for (auto _ : state) {
        tqRacing::Leaderboard board = timing.buildLeaderboard(SessionType::Race, true, start, grid, true);
        benchmark::DoNotOptimize(board.leaderBoardLines.data());
    }
    state.SetItemsProcessed(state.iterations() * closedLaps);
}
BENCHMARK(BM_BuildRaceLeaderboard)->Arg(kLaps)->Arg(kDayLaps)->Unit(benchmark::kMicrosecond);

// The build from every closed lap, as the step did it before the figures were kept.
void BM_BuildRaceLeaderboardFromAllLaps(benchmark::State& state) {
    const int closedLaps = static_cast<int>(state.range(0));
    const OfficialTiming timing = longRace(closedLaps);
    const std::vector<int32_t> grid = gridOrder();
    const tqRacing::TimestampStruct start = raceStart();
    for (auto _ : state) {
        tqRacing::Leaderboard board = buildLeaderboardFromAllLaps(timing, SessionType::Race, true, start, grid, true);
        benchmark::DoNotOptimize(board.leaderBoardLines.data());
    }
    state.SetItemsProcessed(state.iterations() * closedLaps);
}
BENCHMARK(BM_BuildRaceLeaderboardFromAllLaps)->Arg(kLaps)->Arg(kDayLaps)->Unit(benchmark::kMicrosecond);

// The step's leaderboard work as the session flow does it: the board is
// built over the spare one, compared with the current one, and the two swap.
struct StepBoards {
    explicit StepBoards(OfficialTiming& t)
        : timing(t), current(t.buildLeaderboard(SessionType::Race, true, start, grid, true)) {}
    bool step() {
        timing.buildLeaderboard(spare, SessionType::Race, true, start, grid, true);
        const bool changed = !spare.isEqual(current);
        std::swap(current, spare);
        return changed;
    }
    OfficialTiming& timing;
    const std::vector<int32_t> grid = gridOrder();
    const tqRacing::TimestampStruct start = raceStart();
    tqRacing::Leaderboard current;
    tqRacing::Leaderboard spare;
};

// The step's leaderboard work at the end of a 24-hour race: one car closes a
// lap (which the figures take in), the board is built over the spare one,
// compared with the current one and the two swap, as in the session flow.
void BM_StepLeaderboardDayRace(benchmark::State& state) {
    OfficialTiming timing = longRace(kDayLaps);
    StepBoards boards(timing);
    const tqRacing::Lap closed = timing.laps.back();
    for (auto _ : state) {
        // A closed lap moves the figures of its car without the addLap log lines.
        state.PauseTiming();
        tqRacing::Lap lap = closed;
        lap.timestampMS += 1.0;
        timing.laps.push_back(lap);
        state.ResumeTiming();
        benchmark::DoNotOptimize(boards.step());
    }
}
BENCHMARK(BM_StepLeaderboardDayRace)->Unit(benchmark::kMicrosecond);

// The same while the order moves, as in a race: in every step a car closes
// a lap that takes it past every car still on the lap before (the cars
// close their extra laps in turn, each later than the one before).
void BM_StepLeaderboardDayRaceOvertakes(benchmark::State& state) {
    OfficialTiming timing = longRace(kDayLaps);
    StepBoards boards(timing);
    tqRacing::Lap lap = timing.laps.back();
    int64_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        lap.carId = 1001 + static_cast<int32_t>(n % kCars);
        lap.timestampMS = 1.0e8 + static_cast<double>(n);
        ++n;
        timing.laps.push_back(lap);
        state.ResumeTiming();
        benchmark::DoNotOptimize(boards.step());
    }
}
BENCHMARK(BM_StepLeaderboardDayRaceOvertakes)->Unit(benchmark::kMicrosecond);

// A step in which nothing the board is built from changed (most steps of a
// real race, where a car passes a line every few hundred steps): the build,
// the comparison and the swap that the step made until it kept the inputs
// of its board...
void BM_StepLeaderboardDayRaceNothingChanged(benchmark::State& state) {
    OfficialTiming timing = longRace(kDayLaps);
    StepBoards boards(timing);
    for (auto _ : state) {
        benchmark::DoNotOptimize(boards.step());
    }
}
BENCHMARK(BM_StepLeaderboardDayRaceNothingChanged)->Unit(benchmark::kMicrosecond);

// ...and what it does now: gather the inputs (the grid order from the cars)
// and compare them with those of the board it holds.
void BM_StepLeaderboardDayRaceInputsUnchanged(benchmark::State& state) {
    OfficialTiming timing = longRace(kDayLaps);
    std::vector<std::unique_ptr<ConnectedCar>> cars;
    for (int c = 0; c < kCars; ++c) {
        cars.push_back(std::make_unique<ConnectedCar>(tqRacing::CarInfo(), static_cast<uint16_t>(1001 + c),
                                                      static_cast<uint16_t>(c), static_cast<uint8_t>(c),
                                                      static_cast<uint8_t>(kCars - c), c, true, 0, 0, 0.0f));
    }
    const SessionState session;
    LeaderboardInputs held;
    gatherLeaderboardInputs(held, timing, session, cars, true, false);
    for (auto _ : state) {
        LeaderboardInputs inputs;
        gatherLeaderboardInputs(inputs, timing, session, cars, true, false);
        const bool same = inputs == held;
        benchmark::DoNotOptimize(same);
    }
}
BENCHMARK(BM_StepLeaderboardDayRaceInputsUnchanged)->Unit(benchmark::kMicrosecond);

// The floor: every lap read once, its car, time, flags, time stamp and splits.
void BM_ReadEveryLapOnce(benchmark::State& state) {
    const OfficialTiming timing = longRace(kDayLaps);
    for (auto _ : state) {
        int64_t sum = 0;
        double stamps = 0.0;
        for (const tqRacing::Lap& lap : timing.laps) {
            sum += lap.carId + lap.lapTime + lap.flags;
            for (int32_t split : lap.splits) sum += split;
            stamps += lap.timestampMS;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(stamps);
    }
    state.SetItemsProcessed(state.iterations() * kDayLaps);
}
BENCHMARK(BM_ReadEveryLapOnce)->Unit(benchmark::kMicrosecond);

// The pieces of a race's completion at the end of a 24-hour race, each on
// its own: storing the session's result (a copy of every closed lap), the
// result dump's record (a dump lap per closed lap) and its text (which the
// background writer renders, off the step).
void BM_CompletionStoreResult(benchmark::State& state) {
    const OfficialTiming timing = longRace(kDayLaps);
    const tqRacing::Leaderboard board = timing.buildLeaderboard(SessionType::Race, true, raceStart(), gridOrder(), true);
    tqRacing::SessionDef race;
    race.sessionType = static_cast<uint8_t>(SessionType::Race);
    const std::vector<tqRacing::Lap> laps = timing.laps.freeze().copy();
    for (auto _ : state) {
        WeekendResults results;
        results.storeSessionResult(race, board, laps, {}, true);
        benchmark::DoNotOptimize(results.storedResults().data());
    }
}
BENCHMARK(BM_CompletionStoreResult)->Unit(benchmark::kMillisecond);

void BM_CompletionDumpRecord(benchmark::State& state) {
    const OfficialTiming timing = longRace(kDayLaps);
    ResultDumpHeader header;
    header.sessionType = static_cast<uint8_t>(SessionType::Race);
    for (auto _ : state) {
        tqRacing::LeaderboardJsonDump dump = timing.buildLeaderboardJsonDump(header, true, raceStart(), {});
        benchmark::DoNotOptimize(dump.laps.data());
    }
}
BENCHMARK(BM_CompletionDumpRecord)->Unit(benchmark::kMillisecond);

// What the completion does now: the laps frozen (their full blocks shared,
// the last one copied) into a list that the stored result and the dump's
// record share.
void BM_CompletionSharedLaps(benchmark::State& state) {
    const OfficialTiming timing = longRace(kDayLaps);
    const tqRacing::Leaderboard board = timing.buildLeaderboard(SessionType::Race, true, raceStart(), gridOrder(), true);
    tqRacing::SessionDef race;
    race.sessionType = static_cast<uint8_t>(SessionType::Race);
    ResultDumpHeader header;
    header.sessionType = static_cast<uint8_t>(SessionType::Race);
    for (auto _ : state) {
        WeekendResults results;
        const tqRacing::ClosedLaps closed = timing.laps.freeze();
        results.keepSessionResult(race, board, closed, {}, true);
        tqRacing::LeaderboardJsonDump dump = timing.buildLeaderboardJsonDump(header, true, raceStart(), {}, closed);
        benchmark::DoNotOptimize(dump.closedLaps.size());
        state.PauseTiming();  // the lists are let go of off the step (the writer holds the dump's)
        results.clear();
        dump = tqRacing::LeaderboardJsonDump();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CompletionSharedLaps)->Unit(benchmark::kMillisecond);

// The session-results message at the race's end of a weekend of three
// sessions, 110 cars each: written once, its frame shared by every client.
void BM_CompletionSessionResultsMessage(benchmark::State& state) {
    const OfficialTiming timing = longRace(kDayLaps);
    const tqRacing::Leaderboard board = timing.buildLeaderboard(SessionType::Race, true, raceStart(), gridOrder(), true);
    WeekendResults results;
    for (const uint8_t type : {uint8_t{0}, uint8_t{4}, uint8_t{10}}) {
        tqRacing::SessionDef session;
        session.sessionType = type;
        results.keepSessionResult(session, board, tqRacing::ClosedLaps(), {}, true);
    }
    size_t bytes = 0;
    for (auto _ : state) {
        UDPPacket packet;
        packet.write<uint8_t>(62);
        writeSessionResults(packet, results.storedResults());
        const std::vector<uint8_t> frame = UDPPacket::frame(packet.bytes.data(), packet.getSize());
        bytes = frame.size();
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompletionSessionResultsMessage)->Unit(benchmark::kMicrosecond);

void BM_CompletionDumpText(benchmark::State& state) {
    const OfficialTiming timing = longRace(kDayLaps);
    ResultDumpHeader header;
    header.sessionType = static_cast<uint8_t>(SessionType::Race);
    const tqRacing::LeaderboardJsonDump dump = timing.buildLeaderboardJsonDump(header, true, raceStart(), {});
    for (auto _ : state) {
        std::string bytes;
        dump.renderFileBytes(bytes, L"bench.json");
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_CompletionDumpText)->Unit(benchmark::kMillisecond);

// A race of 110 cars on the server and departed cars that left with a lap,
// as a public weekend collects them (and strangers can add thousands): each
// departed car has a closed lap, its open lap, its stints and rules.
OfficialTiming raceWithDeparted(int departed) {
    OfficialTiming timing = longRace(kCars * 10);
    tqRacing::EventRules rules;
    rules.mandatoryPitstopCount = 1;
    for (int d = 0; d < departed; ++d) {
        tqRacing::CarEntry entry;
        entry.carId = 1001 + kCars + d;
        entry.raceNumber = 200 + d % 700;
        tqRacing::DriverEntry driver;
        driver.firstName = L"Gone";
        driver.lastName = L"Driver" + std::to_wstring(d);
        driver.playerId = L"S7656119900" + std::to_wstring(d);
        entry.drivers.push_back(driver);
        timing.addCar(entry);
        timing.addSpecialRules(rules, entry.carId, 1);
        timing.onDriverChange(entry.carId, 0, 0.0);
        tqRacing::Lap lap;
        lap.carId = entry.carId;
        lap.lapTime = 104000 + d % 3000;
        lap.splits = {lap.lapTime / 3, lap.lapTime / 3, lap.lapTime - 2 * (lap.lapTime / 3)};
        lap.timestampMS = 200000.0 + d;
        timing.laps.push_back(lap);
        timing.addSplit(entry.carId, 0, 34000, 0, 240000.0 + d, 0);
        timing.disconnectCar(entry.carId);
    }
    return timing;
}

// The board work of a step in which one car closed a lap, as the session
// flow does it: the board built over the spare one, compared with the
// current one, the two swapped, and the changed board written (from the
// kept bytes of the lines that did not change) and framed.
void stepBoardOneLap(benchmark::State& state, bool coldCaches) {
    OfficialTiming timing = raceWithDeparted(static_cast<int>(state.range(0)));
    // Larger than the caches: read between two steps, it pushes the board
    // out of them as the server's other work does in the 100 steps or so
    // between two laps.
    std::vector<uint64_t> evict(coldCaches ? (64u << 20) / sizeof(uint64_t) : 0, 1);
    uint64_t evicted = 0;
    StepBoards boards(timing);
    int64_t n = 0;
    size_t bytes = 0;
    LeaderboardMessageWriter writer;
    for (auto _ : state) {
        state.PauseTiming();
        // The car closes its lap and opens the next, as the lap message does.
        const int32_t carId = 1001 + static_cast<int32_t>(n % kCars);
        const double now = 1.0e8 + static_cast<double>(n);
        timing.addLap(carId, 0, 100000, now, 0.0f, 0);
        timing.addSplit(carId, 0, 33000, 0, now + 1.0, 0);
        ++n;
        for (size_t i = 0; i < evict.size(); i += 8) evicted += evict[i]++;
        state.ResumeTiming();
        if (boards.step()) {
            UDPPacket packet;
            packet.write<uint8_t>(54);
            writer.write(packet, boards.current);
            const std::vector<uint8_t> frame = UDPPacket::frame(packet.bytes.data(), packet.getSize());
            bytes = frame.size();
            benchmark::DoNotOptimize(frame.data());
        }
    }
    benchmark::DoNotOptimize(evicted);
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_StepBoardOneLap(benchmark::State& state) { stepBoardOneLap(state, false); }
BENCHMARK(BM_StepBoardOneLap)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The same with the caches emptied before each step, as the server meets
// its board in a lap step.
void BM_StepBoardOneLapColdCaches(benchmark::State& state) { stepBoardOneLap(state, true); }
BENCHMARK(BM_StepBoardOneLapColdCaches)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What a race's completion does in the step, with the departed cars: the
// full board (every car) built once, the laps frozen, the stored result (a
// copy of the board), the dump's record around the board itself, and the
// session-results message written and framed.
void BM_CompletionInTheStep(benchmark::State& state) {
    OfficialTiming timing = raceWithDeparted(static_cast<int>(state.range(0)));
    tqRacing::SessionDef race;
    race.sessionType = static_cast<uint8_t>(SessionType::Race);
    ResultDumpHeader header;
    header.sessionType = race.sessionType;
    for (auto _ : state) {
        WeekendResults results;
        tqRacing::Leaderboard board;
        timing.buildLeaderboard(board, SessionType::Race, true, raceStart(), gridOrder(), false);
        const tqRacing::ClosedLaps closed = timing.laps.freeze();
        results.keepSessionResult(race, board, closed, {}, true);
        if (!OfficialTiming::gridLeavesBoardAsBuilt(SessionType::Race, board)) state.SkipWithError("grid moved lines");
        tqRacing::LeaderboardJsonDump dump = timing.buildLeaderboardJsonDump(header, std::move(board), closed);
        UDPPacket packet;
        packet.write<uint8_t>(62);
        writeSessionResults(packet, results.storedResults());
        const std::vector<uint8_t> frame = UDPPacket::frame(packet.bytes.data(), packet.getSize());
        benchmark::DoNotOptimize(frame.data());
        state.PauseTiming();  // the lists are let go of off the step (the writer holds the dump's)
        results.clear();
        dump = tqRacing::LeaderboardJsonDump();
        board = tqRacing::Leaderboard();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CompletionInTheStep)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
