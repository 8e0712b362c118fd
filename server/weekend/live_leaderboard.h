// The orders in which the server puts its cars: the grid order that the
// live leaderboard starts from (RaceServer::computeLeaderboard), the
// starting order during the formation lap, from which the session flow
// takes the leader, and the grid positions for a race after a qualifying
// session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/udp_packet.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_state.h"
#include "racing/vocab/timing_codes.h"
#include "racing/control/weekend_results.h"
#include "server/clients/connected_car.h"
#include "server/weekend/leaderboard_inputs.h"

// Writes the leaderboard message (writeLeaderboard's bytes) from the bytes
// of its lines as this writer last wrote them: a line whose written fields
// are as they were is copied, only the others are written anew (a lap or a
// split changes one line of a full grid's board).
class LeaderboardMessageWriter {
public:
    void write(UDPPacket& packet, const tqRacing::Leaderboard& board);

private:
    struct KeptLine {
        tqRacing::LeaderboardLine line;
        bool extended = false;
        uint64_t usedIn = 0;  // the write that last used it; 0: never written
        std::vector<uint8_t> bytes;
    };
    // A line of a message as written: where its bytes are among the lines'
    // bytes, and the stamps of the line they were written from.
    struct WrittenLine {
        uint64_t builtStamp = 0;
        uint64_t copiedFromStamp = 0;
        size_t copiedFromEntry = 0;
        size_t offset = 0;
        size_t size = 0;
        bool extended = false;
        bool reusable = false;  // false: a line that is written every time
    };
    static void writeLine(void* self, UDPPacket& packet, const tqRacing::LeaderboardLine& line, bool extended);
    void writeChangedLine(UDPPacket& packet, const tqRacing::LeaderboardLine& line, bool extended);

    std::unordered_map<int32_t, KeptLine> kept_;  // by car id
    uint64_t writes_ = 0;
    UDPPacket scratch_;
    // The last message's lines, their bytes one after the other: a line
    // that the build left as it was, at or next to its last place, is
    // copied from them without a look at the kept lines.
    std::vector<uint8_t> lastBytes_;
    std::vector<WrittenLine> lastLines_;
    std::vector<WrittenLine> lines_;  // of the message being written
    size_t linesStart_ = 0;
};

// A car and the key it is sorted by (its grid position).
struct LeaderboardKey {
    uint16_t carId = 0;
    int32_t key = 0;
};

// The inputs of a build of the cars' leaderboard now: the race start is the
// end of the double-file phase, the grid order the cars by grid position.
void gatherLeaderboardInputs(LeaderboardInputs& out, const OfficialTiming& timing, const SessionState& state,
                             const std::vector<std::unique_ptr<ConnectedCar>>& cars, bool removeDisconnected,
                             bool addPostRaceTime);

// Ascending by key; equal keys in any order.
void sortLeaderboardKeys(std::vector<LeaderboardKey>& keys);
// Ascending by grid position; equal positions in any order.
void sortCarsByGridPosition(std::vector<ConnectedCar*>& cars);

// Whether a starts before b in the phase: cars on track and ready (the
// driving-state test, the first-split marker required in DoubleFile only)
// come first, each group in ascending grid position.
bool compareStartingOrder(const ConnectedCar& a, const ConnectedCar& b, SessionPhase phase);
// Sorts the cars in place for Formation or DoubleFile.
void sortStartingOrder(std::vector<ConnectedCar*>& cars, SessionPhase phase);

// Numbers every car from 1 in the order of the rows (rows of cars that are
// gone take no place); cars without a row follow in car-list order, each
// with an error line. Returns the rows of the cars on the server in
// ascending grid position.
std::vector<GridResult> assignGridPositions(const std::vector<GridResult>& rows,
                                            const std::vector<std::unique_ptr<ConnectedCar>>& cars);
