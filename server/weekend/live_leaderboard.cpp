#include "server/weekend/live_leaderboard.h"

#include <algorithm>
#include <bit>

#include "core/log.h"
#include "racing/control/official_timing.h"
#include "server/race_server.h"
#include "server/weekend/session_part.h"
#include "server/wire/message_bodies.h"

namespace {

constexpr uint8_t kNoGridPosition = 255;

}  // namespace

namespace {

bool sameWrittenDriver(const tqRacing::DriverEntry& a, const tqRacing::DriverEntry& b) {
    return a.playerId == b.playerId && a.shortName == b.shortName && a.firstName == b.firstName &&
           a.lastName == b.lastName && a.driverCategory == b.driverCategory && a.nationality == b.nationality;
}

// Whether writeLeaderboardLine writes the same bytes for both lines' cars
// and drivers (floats by their bits).
bool sameWrittenCar(const tqRacing::CarEntry& a, const tqRacing::CarEntry& b) {
    if (a.carId != b.carId || a.raceNumber != b.raceNumber || a.carModel != b.carModel ||
        a.cupCategory != b.cupCategory || a.ballastKg != b.ballastKg ||
        std::bit_cast<uint32_t>(a.restrictor) != std::bit_cast<uint32_t>(b.restrictor) ||
        a.drivers.size() != b.drivers.size())
        return false;
    for (size_t i = 0; i < a.drivers.size(); ++i)
        if (!sameWrittenDriver(a.drivers[i], b.drivers[i])) return false;
    return true;
}

// The same for every other field it reads: the timing, the driver index,
// the penalty and the driving times.
bool sameWrittenTiming(const tqRacing::LeaderboardLine& a, const tqRacing::LeaderboardLine& b) {
    const tqRacing::TimingData& timingA = a.timing;
    const tqRacing::TimingData& timingB = b.timing;
    if (timingA.lastLapFlags != timingB.lastLapFlags || a.missingMandatoryPitstop != b.missingMandatoryPitstop ||
        a.currentDriverIndex != b.currentDriverIndex || timingA.bestLap != timingB.bestLap ||
        timingA.lastLap != timingB.lastLap || timingA.lapCount != timingB.lapCount ||
        timingA.totalTime != timingB.totalTime || timingA.lastSplitId != timingB.lastSplitId ||
        timingA.lastSplits != timingB.lastSplits || timingA.bestSplits != timingB.bestSplits ||
        a.penaltyShortcut.code != b.penaltyShortcut.code || a.penaltyShortcut.value != b.penaltyShortcut.value ||
        a.driverTotalTimes.size() != b.driverTotalTimes.size())
        return false;
    for (size_t i = 0; i < a.driverTotalTimes.size(); ++i)
        if (std::bit_cast<uint32_t>(a.driverTotalTimes[i]) != std::bit_cast<uint32_t>(b.driverTotalTimes[i]))
            return false;
    return true;
}

// Whether a build copied both lines' cars from the same car entry under the
// same stamp of the entries: then the cars are the same, texts and all, and
// need no compare (the driver texts of a full grid are most of a line's
// reads, scattered over the heap).
bool copiedFromTheSameEntry(const tqRacing::LeaderboardLine& a, const tqRacing::LeaderboardLine& b) {
    return a.copiedFromStamp != 0 && a.copiedFromStamp == b.copiedFromStamp && a.copiedFromEntry == b.copiedFromEntry;
}

// A text over the wire's limit is logged each time it is written: such a
// line is written every time, not kept.
bool keepable(const tqRacing::LeaderboardLine& line) {
    for (const tqRacing::DriverEntry& driver : line.car.drivers)
        for (const std::wstring* text : {&driver.playerId, &driver.shortName, &driver.firstName, &driver.lastName})
            if (text->size() > UDPPacket::kMaxStringUnits) return false;
    return true;
}

}  // namespace

void LeaderboardMessageWriter::write(UDPPacket& packet, const tqRacing::Leaderboard& board) {
    ++writes_;
    lines_.clear();
    // Each line is first looked at for its stamps (and the extended test),
    // one cache line far from the next one's: asked for at once, their
    // reads overlap.
    for (const tqRacing::LeaderboardLine& line : board.leaderBoardLines) {
        __builtin_prefetch(&line.missingMandatoryPitstop);
        __builtin_prefetch(&line.copiedFromStamp);
        __builtin_prefetch(&line.builtStamp);
    }
    writeLeaderboard(packet, board, &LeaderboardMessageWriter::writeLine, this);
    if (lines_.empty()) {
        lastBytes_.clear();
    } else {
        const auto first = packet.bytes.begin() + static_cast<std::ptrdiff_t>(linesStart_);
        const WrittenLine& last = lines_.back();
        lastBytes_.assign(first, first + static_cast<std::ptrdiff_t>(last.offset + last.size));
    }
    std::swap(lastLines_, lines_);
    // The lines of cars that are no longer on the board go once they are as
    // many as the board's.
    if (kept_.size() > 2 * board.leaderBoardLines.size() + 16)
        std::erase_if(kept_, [this](const auto& entry) { return entry.second.usedIn != writes_; });
}

void LeaderboardMessageWriter::writeLine(void* self, UDPPacket& packet, const tqRacing::LeaderboardLine& line,
                                         bool extended) {
    auto& writer = *static_cast<LeaderboardMessageWriter*>(self);
    const size_t place = writer.lines_.size();
    if (place == 0) writer.linesStart_ = packet.bytes.size();
    WrittenLine written;
    written.builtStamp = line.builtStamp;
    written.copiedFromStamp = line.copiedFromStamp;
    written.copiedFromEntry = line.copiedFromEntry;
    written.offset = packet.bytes.size() - writer.linesStart_;
    written.extended = extended;
    // The same stamps name the same line (car, driver and figures): its
    // bytes are the ones written last time. A car that moved shifts the
    // lines between its places by one.
    if (line.builtStamp != 0) {
        const std::vector<WrittenLine>& last = writer.lastLines_;
        for (const size_t at : {place, place + 1, place - 1}) {
            if (at >= last.size()) continue;
            const WrittenLine& before = last[at];
            if (!before.reusable || before.extended != extended ||
                !line.holdsBuild(before.builtStamp, before.copiedFromStamp, before.copiedFromEntry))
                continue;
            const auto from = writer.lastBytes_.begin() + static_cast<std::ptrdiff_t>(before.offset);
            packet.bytes.insert(packet.bytes.end(), from, from + static_cast<std::ptrdiff_t>(before.size));
            written.size = before.size;
            written.reusable = true;
            writer.lines_.push_back(written);
            return;
        }
    }
    written.reusable = keepable(line);
    writer.writeChangedLine(packet, line, extended);
    written.size = packet.bytes.size() - writer.linesStart_ - written.offset;
    writer.lines_.push_back(written);
}

void LeaderboardMessageWriter::writeChangedLine(UDPPacket& packet, const tqRacing::LeaderboardLine& line,
                                                bool extended) {
    LeaderboardMessageWriter& writer = *this;
    KeptLine* kept = nullptr;
    bool sameCar = false;
    // A kept line was keepable; a line with the same car is too.
    if (const auto found = writer.kept_.find(line.car.carId); found != writer.kept_.end() && found->second.usedIn != 0)
        if (copiedFromTheSameEntry(found->second.line, line)) {
            kept = &found->second;
            sameCar = true;
        }
    if (!kept) {
        if (!keepable(line)) {
            writeLeaderboardLine(packet, line, extended);
            return;
        }
        kept = &writer.kept_[line.car.carId];
    }
    // A line the build left as it was (the same stamps as the kept one) is
    // written as it was, without a compare.
    if (sameCar && kept->extended == extended && kept->line.sameBuild(line)) {
        // As below, the kept bytes stand.
    } else if (kept->usedIn == 0 || kept->extended != extended ||
               !(sameCar || sameWrittenCar(kept->line.car, line.car)) || !sameWrittenTiming(kept->line, line)) {
        writer.scratch_.bytes.clear();
        writeLeaderboardLine(writer.scratch_, line, extended);
        kept->bytes.assign(writer.scratch_.bytes.begin(), writer.scratch_.bytes.end());
        kept->line = line;
        kept->extended = extended;
    } else {
        // Compared equal: the kept line is the entry's under this stamp too,
        // and holds the figures of the line's build.
        kept->line.copiedFromStamp = line.copiedFromStamp;
        kept->line.copiedFromEntry = line.copiedFromEntry;
        kept->line.builtStamp = line.builtStamp;
    }
    kept->usedIn = writer.writes_;
    packet.bytes.insert(packet.bytes.end(), kept->bytes.begin(), kept->bytes.end());
}

void sortLeaderboardKeys(std::vector<LeaderboardKey>& keys) {
    std::sort(keys.begin(), keys.end(),
              [](const LeaderboardKey& a, const LeaderboardKey& b) { return a.key < b.key; });
}

void sortCarsByGridPosition(std::vector<ConnectedCar*>& cars) {
    std::sort(cars.begin(), cars.end(),
              [](const ConnectedCar* a, const ConnectedCar* b) { return a->gridPosition < b->gridPosition; });
}

bool compareStartingOrder(const ConnectedCar& a, const ConnectedCar& b, SessionPhase phase) {
    const bool skipMarker = phase == SessionPhase::Formation;
    const bool readyA = a.checkDrivingState(skipMarker);
    const bool readyB = b.checkDrivingState(skipMarker);
    if (readyA != readyB) return readyA;
    return a.gridPosition < b.gridPosition;
}

void sortStartingOrder(std::vector<ConnectedCar*>& cars, SessionPhase phase) {
    std::sort(cars.begin(), cars.end(),
              [phase](const ConnectedCar* a, const ConnectedCar* b) { return compareStartingOrder(*a, *b, phase); });
}

std::vector<GridResult> assignGridPositions(const std::vector<GridResult>& rows,
                                            const std::vector<std::unique_ptr<ConnectedCar>>& cars) {
    for (const auto& car : cars) car->gridPosition = kNoGridPosition;

    int32_t placed = 0;
    const auto nextPosition = [&placed]() {
        ++placed;
        return static_cast<uint8_t>(std::min<int32_t>(placed, kNoGridPosition));
    };
    for (const GridResult& row : rows) {
        const auto car = std::find_if(cars.begin(), cars.end(),
                                      [&row](const auto& c) { return static_cast<int32_t>(c->carId) == row.carId; });
        // A car keeps its first place; a repeated row takes none.
        if (car != cars.end() && (*car)->gridPosition == kNoGridPosition) (*car)->gridPosition = nextPosition();
    }
    for (const auto& car : cars) {
        if (car->gridPosition != kNoGridPosition) continue;
        car->gridPosition = nextPosition();
        logError(L"Car %d had no grid position assigned; fallback to %d", static_cast<int>(car->carId),
                 static_cast<int>(car->gridPosition));
    }

    std::vector<ConnectedCar*> ordered;
    for (const auto& car : cars) ordered.push_back(car.get());
    sortCarsByGridPosition(ordered);

    std::vector<GridResult> placedRows;
    for (const ConnectedCar* car : ordered) {
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [car](const GridResult& r) { return r.carId == static_cast<int32_t>(car->carId); });
        if (row != rows.end()) placedRows.push_back(*row);
    }
    return placedRows;
}

bool LeaderboardInputs::operator==(const LeaderboardInputs& other) const {
    // Doubles by their bits: a time stamp that is not a number still equals itself.
    return built && other.built && timing == other.timing && timingChanges == other.timingChanges &&
           laps == other.laps && openLaps == other.openLaps && carEntries == other.carEntries &&
           penaltySheets == other.penaltySheets && postRacePenaltySheets == other.postRacePenaltySheets &&
           driverStints == other.driverStints && specialRules == other.specialRules &&
           sectorCount == other.sectorCount && isWetSession == other.isWetSession &&
           sessionType == other.sessionType && removeDisconnected == other.removeDisconnected &&
           addPostRaceTime == other.addPostRaceTime && raceStartSet == other.raceStartSet &&
           std::bit_cast<uint64_t>(raceStartMs) == std::bit_cast<uint64_t>(other.raceStartMs) &&
           gridOrder == other.gridOrder;
}

void gatherLeaderboardInputs(LeaderboardInputs& out, const OfficialTiming& timing, const SessionState& state,
                             const std::vector<std::unique_ptr<ConnectedCar>>& cars, bool removeDisconnected,
                             bool addPostRaceTime) {
    out.built = true;
    out.timing = &timing;
    out.timingChanges = timing.changeCount();
    out.laps = timing.laps.size();
    out.openLaps = timing.openLaps.size();
    out.carEntries = timing.carEntries.size();
    out.penaltySheets = timing.penaltySheets.size();
    out.postRacePenaltySheets = timing.postRacePenaltySheets.size();
    out.driverStints = timing.driverStints.size();
    out.specialRules = timing.specialRules.size();
    out.sectorCount = timing.sectorCount;
    out.isWetSession = timing.isWetSession;
    out.sessionType = state.sessionDef.sessionType;
    out.removeDisconnected = removeDisconnected;
    out.addPostRaceTime = addPostRaceTime;
    const tqRacing::SessionPhaseDescriptor& doubleFileEnd = state.end(PhaseEnd::DoubleFile);
    out.raceStartSet = doubleFileEnd.isSet;
    out.raceStartMs = doubleFileEnd.isSet ? doubleFileEnd.endTimeMS : 0.0;

    std::vector<LeaderboardKey> keys;
    keys.reserve(cars.size());
    for (const auto& car : cars) keys.push_back({car->carId, car->gridPosition});
    sortLeaderboardKeys(keys);
    out.gridOrder.clear();
    out.gridOrder.reserve(keys.size());
    for (const LeaderboardKey& key : keys) out.gridOrder.push_back(key.carId);
}

tqRacing::Leaderboard& RaceServer::computeLeaderboard(tqRacing::Leaderboard& out, bool removeDisconnected,
                                                      bool addPostRaceTime) {
    LeaderboardInputs inputs;
    gatherLeaderboardInputs(inputs, *process.officialTiming, session.sessionState, cars, removeDisconnected, addPostRaceTime);
    return computeLeaderboard(out, inputs);
}

tqRacing::Leaderboard& RaceServer::computeLeaderboard(tqRacing::Leaderboard& out, const LeaderboardInputs& inputs) {
    tqRacing::TimestampStruct raceStart;
    if (inputs.raceStartSet) {
        raceStart.isSet = true;
        raceStart.value = inputs.raceStartMs;
    }
    process.officialTiming->buildLeaderboard(out, static_cast<SessionType>(inputs.sessionType), inputs.addPostRaceTime,
                                     raceStart, inputs.gridOrder, inputs.removeDisconnected);
    return out;
}
