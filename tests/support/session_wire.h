// The session messages a game client reads, parsed byte by byte from the
// protocol's tables (never with the server's own writers): the session
// state (40), the leaderboard (54), the session results (62) and the grid
// positions (63). Each top-level parser takes one whole message, id first,
// and gives nothing unless the bytes are exactly one such message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/game_wire.h"

namespace gamewire {

inline constexpr uint8_t kSessionStateUpdate = 40;
inline constexpr uint8_t kLeaderboardUpdate = 54;
inline constexpr uint8_t kWeatherStatusUpdate = 55;
inline constexpr uint8_t kSessionResults = 62;
inline constexpr uint8_t kGridPositions = 63;

// Session phases as the protocol numbers them.
enum class Phase : uint8_t {
    Undefined = 0,
    WaitingForDrivers = 1,
    PreSession = 2,
    Formation = 3,
    DoubleFile = 4,
    Session = 5,
    SessionOvertime = 6,
    SessionCompleted = 7,
};
const char* phaseName(Phase phase);

struct SessionDescriptor {
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t raceDay = 0;  // 0 for the first day
    float timeMultiplier = 0;
    uint16_t preSessionDuration = 0;
    int32_t sessionDuration = 0;
    int32_t overtimeDuration = 0;
    uint8_t round = 0;
    uint8_t sessionType = 0;
    float dynamicTrackMultiplier = 0;
};

struct PhaseEnd {
    bool isSet = false;
    float endTime = 0;  // in the recipient's clock
};

struct SessionStateMessage {
    uint8_t sessionIndex = 0;
    std::array<PhaseEnd, 7> phases;
    SessionDescriptor session;
    // The phase at a time in the recipient's clock: the first end not yet
    // passed names it; after the overtime end the session is completed.
    Phase phaseAt(double time) const;
};

struct LeaderboardDriver {
    std::wstring playerId, shortName, firstName, lastName;
    uint8_t category = 0;
    uint16_t nationality = 0;
};

struct LeaderboardLine {
    uint16_t carId = 0;
    uint16_t raceNumber = 0;
    uint8_t carModel = 0;
    uint8_t cupCategory = 0;
    uint16_t lastLapFlags = 0;
    bool hasBalance = false;
    uint16_t ballastKg = 0;
    float restrictor = 0;
    std::optional<uint8_t> missingMandatoryPitstops;  // only in extended leaderboards
    std::vector<float> driverTotalTimes;
    std::vector<LeaderboardDriver> drivers;
    uint16_t currentDriverIndex = 0;
    int32_t bestLap = 0;
    int32_t lastLap = 0;
    uint16_t lapCount = 0;
    int32_t totalTime = 0;
    uint8_t lastSplitId = 0;
    std::vector<int32_t> lastSplits;
    std::vector<int32_t> bestSplits;
    uint8_t penaltyCode = 0;
    uint8_t penaltyValue = 0;
};

struct Leaderboard {
    int32_t bestLap = 0;
    std::vector<int32_t> bestSplits;
    bool extended = false;
    std::vector<LeaderboardLine> lines;
    uint8_t type = 0;
    uint8_t isWetSession = 0;
    std::vector<uint16_t> carOrder() const;
};

struct SessionResult {
    SessionDescriptor session;
    Leaderboard leaderboard;
};

struct GridRow {
    uint16_t carId = 0;
    uint8_t driverIndex = 0;
    int32_t bestLap = 0;
    uint8_t sessionCount = 0;
};

// Bodies inside a message, at the reader's position.
SessionDescriptor readSessionDescriptor(Reader& r);
Leaderboard readLeaderboard(Reader& r);

// Whole messages.
std::optional<SessionStateMessage> parseSessionState(const Bytes& message);
std::optional<Leaderboard> parseLeaderboard(const Bytes& message);
std::optional<std::vector<SessionResult>> parseSessionResults(const Bytes& message);
std::optional<std::vector<GridRow>> parseGridPositions(const Bytes& message);

}  // namespace gamewire
