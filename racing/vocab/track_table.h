// The tracks the server knows, built into the program. The base group is
// always listed; the other groups only when the server settings enable them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One row of the track table.
struct TrackInfo {
    TrackInfo() = default;
    TrackInfo(std::wstring track, int32_t publicPitCount, int32_t privatePitCount, int32_t sectorCount,
              float penaltyTimeFactor, float formationTriggerNormalizedRangeStart,
              float greenFlagTriggerNormalizedRangeStart, float greenFlagTriggerNormalizedRangeEnd, float baseGrip);

    std::wstring track = L"undefined";  // the key used in configuration, lobby messages and results
    int32_t publicPitCount = 32;        // car slots on a public server
    int32_t privatePitCount = 32;       // car slots otherwise
    int32_t sectorCount = 3;
    float penaltyTimeFactor = 1.0f;     // multiplies converted post-race time
    // Normalized lap positions in [0, 1), 0 at the start-finish line; a green
    // window whose end is below its start wraps past the line.
    float formationTriggerNormalizedRangeStart = 0.0f;
    float greenFlagTriggerNormalizedRangeStart = 0.0f;
    float greenFlagTriggerNormalizedRangeEnd = 0.0f;
    float baseGrip = 0.96f;             // grip of the clean surface
};

// Appends the base rows and the rows of each enabled group, in table order.
void buildTrackList(std::vector<TrackInfo>& out, bool useIgtDlcTracks, bool useBgtDlcTracks, bool useN24,
                    bool useGt2Tracks);

// The row of the list whose key is the given one; null when there is none.
const TrackInfo* findTrack(const std::vector<TrackInfo>& tracks, const std::wstring& key);

// Drops a trailing "_20xy" year: when the name is longer than 5 characters
// and "_20" begins 5 characters before its end, the last 5 characters go.
std::wstring normalizeTrackName(const std::wstring& name);

// A draw of 0..32767; tests script it.
using TrackDraw = std::function<int()>;

// A random track key from the base rows, the two given groups and the N and
// R groups (always on). The index is count * r / 32767 in single precision,
// r a draw of the process-wide generator (tqRand) unless one is given; a
// draw that lands on the count (r = 32767) logs an error and gives the first
// row.
std::wstring pickRandomTrack(bool useIgtDlcTracks, bool useBgtDlcTracks);
std::wstring pickRandomTrack(bool useIgtDlcTracks, bool useBgtDlcTracks, const TrackDraw& draw);
