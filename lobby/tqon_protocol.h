// The command bytes of the tqon link to the lobby backend, the answers to a
// registration and the values the race server hands the lobby client for
// its messages. The byte layouts live in tqon_writer.h (outbound) and
// tqon_reader.h (inbound).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "racing/records/session_def.h"

enum TqonCommand : uint8_t {
    TQON_REGISTER_SERVER = 200,
    TQON_UNREGISTER_SERVER = 201,
    TQON_SESSION_UPDATE = 203,
    TQON_LAP_COMPLETED = 208,
    TQON_CONNECTED_DRIVERS = 209,
    TQON_WRECKER_REPORT = 210,
    TQON_CP_RESULTS = 211,
    TQON_JOIN_INFO = 215,
    TQON_KEEPALIVE = 242,
    TQON_REGISTER_RESULT = 239,
    TQON_REQUEST_DRIVERS = 241,
    TQON_CP_EVENT = 243,
    TQON_BAN_PLAYER = 244,
    TQON_SERVER_MESSAGE = 245,
    TQON_REQUEST_JOIN_INFO = 246,
    TQON_KEEPALIVE_ACK = 253,
};

// The backend's answer to a registration; other values are unmapped.
enum class LobbyRejectReason : uint8_t {
    NotRejected = 0,
    ServerOutdated = 1,
    ServerNewerThanLobby = 2,
    BlockedByBackend = 3,
    RejectedUnknown = 4,
    UnsupportedPlatform = 5,
    PublicIpNotResponding = 6,
};

// What a registration tells beside the configuration and the settings;
// the race server fills it when the registration goes out.
struct LobbyServerFacts {
    int32_t maxCarSlots = 0;            // the effective car slots, worked out without logging
    int32_t mandatoryPitstopCount = 0;  // the season's first event's rules; 0 without an event
    int32_t weatherRandomness = 0;      // the event configuration's
    std::vector<tqRacing::SessionDef> sessionDefs;  // the session manager's definitions
    int32_t currentSessionIndex = 0;
};

// The running session, for the session update that an acceptance sends.
struct LobbySessionStatus {
    int32_t sessionIndex = 0;
    uint8_t phase = 0;          // a SessionPhase value
    double remainingMs = 0;     // -1 for a session without end
};

// One alive game connection, in the race server's list order.
struct LobbyDriverEntry {
    int32_t carId = -1;         // negative for a spectator, who has no car
    std::wstring playerId;
    std::optional<uint8_t> carModel;  // the model of the car with carId; none when no such car exists
};

// The weather the keepalive reports.
struct LobbyConditions {
    float rainLevel = 0;         // 0..1, the weather simulation's current rain
    int32_t timeOfDayHHMM = 0;   // the time of day as the number HHMM
};

// A competition event as the backend sends it, field for field.
struct TqonCpSession {
    uint8_t dayOfWeekend = 0;
    uint8_t hourOfDay = 0;
    uint8_t timeMultiplier = 0;
    std::wstring sessionType;
    uint16_t durationMinutes = 0;
};

struct TqonCpDriver {
    std::wstring firstName;
    std::wstring lastName;
    uint8_t driverCategory = 0;
    std::wstring playerId;
};

struct TqonCpEntry {
    std::vector<TqonCpDriver> drivers;
    int8_t defaultGridPosition = 0;
    int8_t forcedCarModel = 0;
    bool overrideDriverInfo = false;
    uint16_t raceNumber = 0;
};

struct TqonCpEvent {
    std::wstring serverName;
    int8_t trackMedalsRequirement = 0;
    int8_t safetyRatingRequirement = 0;
    std::wstring track;  // as sent, not normalised
    uint8_t ambientTemp = 0;
    uint8_t cloudLevelHundredths = 0;
    uint8_t rainHundredths = 0;
    uint8_t weatherRandomness = 0;
    uint16_t postQualySeconds = 0;
    uint16_t postRaceSeconds = 0;
    uint16_t preRaceWaitingTimeSeconds = 0;
    uint16_t sessionOverTimeSeconds = 0;
    std::vector<TqonCpSession> sessions;
    uint8_t qualifyStandingType = 0;
    int32_t pitWindowLengthSec = 0;
    int32_t driverStintTimeSec = 0;
    bool isRefuellingAllowedInRace = false;
    bool isRefuellingTimeFixed = false;
    uint8_t maxDriversCount = 0;
    int8_t mandatoryPitstopCount = 0;
    int32_t maxTotalDrivingTime = 0;
    bool isMandatoryPitstopRefuellingRequired = false;
    bool isMandatoryPitstopTyreChangeRequired = false;
    bool isMandatoryPitstopSwapDriverRequired = false;
    bool forceEntryList = false;
    std::vector<TqonCpEntry> entries;

    // False when the record ran past the end of its frame; the lists then
    // stop at the first element that did not fit and the fields after it
    // read as zero or empty.
    bool complete = true;
    // Where the record ended and how long its frame is.
    uint32_t endPosition = 0;
    uint32_t frameSize = 0;
};
