/*
 * Decodes the session-state, leaderboard, session-results and grid-position messages into the
 * structs of session_wire.h by reading fields in wire order from a Reader. Each parse function
 * checks the leading id byte, reads the body through the shared readers, and returns nothing
 * unless the reader stayed ok and consumed every byte. A leaderboard's extended flag, read before
 * its lines, decides whether each line carries a missing-pitstop count, and each line's own wide
 * byte sets the width of its splits. phaseAt maps a time onto the phase ends of a parsed state.
 */
#include "tests/support/session_wire.h"

namespace gamewire {

namespace {

// Splits are 16-bit on the wire unless the line's wide flag says 32.
std::vector<int32_t> readSplits(Reader& r, bool wide) {
    // The count is one byte, so at most 255 splits; 16-bit values are read unsigned, so a split of
    // 40000 stays 40000 rather than turning negative.
    std::vector<int32_t> splits(r.u8());
    for (int32_t& split : splits) split = wide ? r.i32() : static_cast<int32_t>(r.u16());
    return splits;
}

LeaderboardLine readLine(Reader& r, bool extended) {
    LeaderboardLine line;
    line.carId = r.u16();
    line.raceNumber = r.u16();
    line.carModel = r.u8();
    line.cupCategory = r.u8();
    line.lastLapFlags = r.u16();
    // Ballast and restrictor are on the wire only when this byte is nonzero; otherwise both keep
    // their defaults of 0.
    line.hasBalance = r.u8() != 0;
    if (line.hasBalance) {
        line.ballastKg = r.u16();
        line.restrictor = r.f32();
    }
    // Left as nullopt in a non-extended leaderboard, so a test can tell an absent count from a
    // count of 0.
    if (extended) line.missingMandatoryPitstops = r.u8();
    // Each list is preceded by its one-byte length; resize makes room and the loop fills the
    // entries in place.
    line.driverTotalTimes.resize(r.u8());
    for (float& time : line.driverTotalTimes) time = r.f32();
    line.drivers.resize(r.u8());
    for (LeaderboardDriver& driver : line.drivers) {
        driver.playerId = r.wide();
        driver.shortName = r.wide();
        driver.firstName = r.wide();
        driver.lastName = r.wide();
        driver.category = r.u8();
        driver.nationality = r.u16();
    }
    line.currentDriverIndex = r.u16();
    line.bestLap = r.i32();
    line.lastLap = r.i32();
    line.lapCount = r.u16();
    line.totalTime = r.i32();
    line.lastSplitId = r.u8();
    // One wide byte governs both split lists of the line, last splits first, then best splits.
    const bool wide = r.u8() != 0;
    line.lastSplits = readSplits(r, wide);
    line.bestSplits = readSplits(r, wide);
    line.penaltyCode = r.u8();
    line.penaltyValue = r.u8();
    return line;
}

// Rejects a message that ran short (reader no longer ok) or that has bytes left over after its
// last field.
bool whole(const Reader& r) { return r.ok() && r.remaining() == 0; }

}  // namespace

const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::Undefined: return "Undefined";
        case Phase::WaitingForDrivers: return "WaitingForDrivers";
        case Phase::PreSession: return "PreSession";
        case Phase::Formation: return "Formation";
        case Phase::DoubleFile: return "DoubleFile";
        case Phase::Session: return "Session";
        case Phase::SessionOvertime: return "SessionOvertime";
        case Phase::SessionCompleted: return "SessionCompleted";
    }
    return "?";
}

Phase SessionStateMessage::phaseAt(double time) const {
    // A phase counts as passed only if its end was sent and the time has reached it; an unset end
    // stops the walk at that phase.
    const auto passed = [&](int i) { return phases[i].isSet && time >= phases[i].endTime; };
    static constexpr Phase kUntil[] = {Phase::WaitingForDrivers, Phase::PreSession, Phase::Formation,
                                       Phase::DoubleFile, Phase::Session};
    // Example: ends set at 10, 20 and 30 for the first three phases and time 25: the first two are
    // passed, the third is not, so the result is Formation.
    for (int i = 0; i < 5; ++i)
        if (!passed(i)) return kUntil[i];
    // With the first five ends passed, the sixth decides between overtime and completion; the
    // seventh end is never consulted here.
    return passed(5) ? Phase::SessionCompleted : Phase::SessionOvertime;
}

std::vector<uint16_t> Leaderboard::carOrder() const {
    std::vector<uint16_t> cars;
    for (const LeaderboardLine& line : lines) cars.push_back(line.carId);
    return cars;
}

SessionDescriptor readSessionDescriptor(Reader& r) {
    SessionDescriptor d;
    d.hour = r.u8();
    d.minute = r.u8();
    d.raceDay = r.u8();
    d.timeMultiplier = r.f32();
    d.preSessionDuration = r.u16();
    d.sessionDuration = r.i32();
    d.overtimeDuration = r.i32();
    d.round = r.u8();
    d.sessionType = r.u8();
    d.dynamicTrackMultiplier = r.f32();
    return d;
}

Leaderboard readLeaderboard(Reader& r) {
    Leaderboard board;
    board.bestLap = r.i32();
    board.bestSplits.resize(r.u8());
    for (int32_t& split : board.bestSplits) split = r.i32();
    board.extended = r.u8() != 0;
    const uint16_t count = r.u16();
    // Stops early once the reader fails, so a truncated message does not read on up to the count;
    // whole() then rejects it.
    for (uint16_t i = 0; i < count && r.ok(); ++i) board.lines.push_back(readLine(r, board.extended));
    board.type = r.u8();
    board.isWetSession = r.u8();
    return board;
}

std::optional<SessionStateMessage> parseSessionState(const Bytes& message) {
    Reader r(message);
    // A wrong id returns nothing before any body byte is read.
    if (r.u8() != kSessionStateUpdate) return std::nullopt;
    SessionStateMessage state;
    state.sessionIndex = r.u8();
    // Seven phase ends, each a flag byte followed by a float only when the flag is set.
    for (PhaseEnd& phase : state.phases) {
        phase.isSet = r.u8() != 0;
        if (phase.isSet) phase.endTime = r.f32();
    }
    state.session = readSessionDescriptor(r);
    if (!whole(r)) return std::nullopt;
    return state;
}

std::optional<Leaderboard> parseLeaderboard(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kLeaderboardUpdate) return std::nullopt;
    Leaderboard board = readLeaderboard(r);
    if (!whole(r)) return std::nullopt;
    return board;
}

std::optional<std::vector<SessionResult>> parseSessionResults(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kSessionResults) return std::nullopt;
    // One byte counts the results, each a session descriptor followed by a complete leaderboard.
    std::vector<SessionResult> results(r.u8());
    for (SessionResult& result : results) {
        result.session = readSessionDescriptor(r);
        result.leaderboard = readLeaderboard(r);
    }
    if (!whole(r)) return std::nullopt;
    return results;
}

std::optional<std::vector<GridRow>> parseGridPositions(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kGridPositions) return std::nullopt;
    std::vector<GridRow> rows(r.u8());
    for (GridRow& row : rows) {
        row.carId = r.u16();
        row.driverIndex = r.u8();
        row.bestLap = r.i32();
        row.sessionCount = r.u8();
    }
    if (!whole(r)) return std::nullopt;
    return rows;
}

}  // namespace gamewire
