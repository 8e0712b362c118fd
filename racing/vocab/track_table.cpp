/*
 * Turns the built-in rows into TrackInfo entries, looks one up by key, strips a year suffix from
 * names and draws a random track. buildTrackList is the only path from the static rows to
 * TrackInfo; findTrack and pickRandomTrack work on its output. pickRandomTrack builds a fresh list
 * on every call, with the N24 and GT2 groups always enabled.
 */
#include "racing/vocab/track_table.h"

#include "core/log.h"
#include "core/random.h"

TrackInfo::TrackInfo(std::wstring trackKey, int32_t publicPits, int32_t privatePits, int32_t sectors,
                     float penaltyFactor, float formationStart, float greenStart, float greenEnd, float grip)
    : track(std::move(trackKey)),
      publicPitCount(publicPits),
      privatePitCount(privatePits),
      sectorCount(sectors),
      penaltyTimeFactor(penaltyFactor),
      formationTriggerNormalizedRangeStart(formationStart),
      greenFlagTriggerNormalizedRangeStart(greenStart),
      greenFlagTriggerNormalizedRangeEnd(greenEnd),
      baseGrip(grip) {}

namespace {

// A row's group alone decides whether buildTrackList emits it.
enum class TrackGroup { Base, Igt, Bgt, Gt2, N24 };

// The row has no sector count; kSectorCount supplies it for every row at build time.
struct TrackRow {
    TrackGroup group;
    const wchar_t* track;
    int32_t publicPits;
    int32_t privatePits;
    float penaltyTimeFactor;
    float formationStart;
    float greenStart;
    float greenEnd;
    float baseGrip;
};

// Every row has three sectors.
const TrackRow kTrackRows[] = {
    {TrackGroup::Base, L"monza", 29, 60, 1.0f, 0.8f, 0.991555f, 0.999999f, 0.96f},
    {TrackGroup::Base, L"brands_hatch", 32, 50, 1.0f, 0.729944f, 0.976505f, 0.999999f, 0.96f},
    {TrackGroup::Base, L"spa", 82, 82, 2.67f, 0.904878f, 0.1f, 0.115506f, 0.96f},
    {TrackGroup::Base, L"misano", 30, 50, 1.0f, 0.749902f, 0.97f, 0.989999f, 0.97f},
    {TrackGroup::Base, L"paul_ricard", 33, 80, 1.0f, 0.784907f, 0.991412f, 0.999999f, 0.965f},
    {TrackGroup::Base, L"zolder", 34, 50, 1.0f, 0.777603f, 0.991696f, 0.999999f, 0.96f},
    {TrackGroup::Base, L"silverstone", 36, 60, 1.0f, 0.797316f, 0.994035f, 0.999999f, 0.97f},
    {TrackGroup::Base, L"hungaroring", 27, 50, 1.0f, 0.75782f, 0.0f, 0.007999f, 0.96f},
    {TrackGroup::Base, L"nurburgring", 30, 50, 1.0f, 0.788562f, 0.98f, 0.999999f, 0.96f},
    {TrackGroup::Base, L"barcelona", 29, 50, 1.0f, 0.76698f, 0.983808f, 0.999999f, 0.97f},
    {TrackGroup::Base, L"zandvoort", 25, 50, 1.0f, 0.692674f, 0.975237f, 0.984975f, 0.96f},
    {TrackGroup::Base, L"imola", 30, 50, 1.0f, 0.782439f, 0.015f, 0.034f, 0.96f},
    {TrackGroup::Base, L"cota", 30, 70, 1.0f, 0.881473f, 0.045404f, 0.060588f, 0.96f},
    {TrackGroup::Base, L"indianapolis", 30, 60, 2.0f, 0.699949f, 0.957155f, 0.992209f, 0.96f},
    {TrackGroup::Base, L"watkins_glen", 30, 60, 1.0f, 0.781006f, 0.970686f, 0.993568f, 0.96f},
    {TrackGroup::Base, L"valencia", 29, 60, 1.0f, 0.747798f, 0.98f, 0.999999f, 0.96f},
    {TrackGroup::Igt, L"kyalami", 40, 50, 1.0f, 0.725155f, 0.999999f, 0.017329f, 0.97f},
    {TrackGroup::Igt, L"mount_panorama", 36, 50, 1.0f, 0.855904f, 0.01f, 0.020491f, 0.96f},
    {TrackGroup::Igt, L"suzuka", 51, 105, 1.0f, 0.782439f, 0.985635f, 0.999999f, 0.96f},
    {TrackGroup::Igt, L"laguna_seca", 30, 50, 1.0f, 0.633184f, 0.972128f, 0.999999f, 0.95f},
    {TrackGroup::Bgt, L"oulton_park", 28, 50, 1.0f, 0.775755f, 0.986666f, 0.999999f, 0.97f},
    {TrackGroup::Bgt, L"snetterton", 26, 50, 1.0f, 0.747738f, 0.986666f, 0.999999f, 0.97f},
    {TrackGroup::Bgt, L"donington", 37, 50, 1.0f, 0.782439f, 0.014379f, 0.024f, 0.98f},
    {TrackGroup::Gt2, L"red_bull_ring", 28, 50, 1.0f, 0.774977f, 0.0f, 0.019206f, 0.97f},
    {TrackGroup::N24, L"nurburgring_24h", 50, 110, 1.0f, 0.943408f, 0.993301f, 0.999999f, 0.97f},
};

constexpr int32_t kSectorCount = 3;

}  // namespace

// Appends without clearing out, so calling it twice on one vector lists each enabled row twice.
void buildTrackList(std::vector<TrackInfo>& out, bool useIgtDlcTracks, bool useBgtDlcTracks, bool useN24,
                    bool useGt2Tracks) {
    for (const TrackRow& row : kTrackRows) {
        bool enabled = false;
        // Every group has a case, and enabled starts false, so any value not listed is skipped.
        switch (row.group) {
        case TrackGroup::Base: enabled = true; break;
        case TrackGroup::Igt: enabled = useIgtDlcTracks; break;
        case TrackGroup::Bgt: enabled = useBgtDlcTracks; break;
        case TrackGroup::Gt2: enabled = useGt2Tracks; break;
        case TrackGroup::N24: enabled = useN24; break;
        }
        if (!enabled) continue;
        out.emplace_back(row.track, row.publicPits, row.privatePits, kSectorCount, row.penaltyTimeFactor,
                         row.formationStart, row.greenStart, row.greenEnd, row.baseGrip);
    }
}

// Returns the first match in list order; the pointer stays valid only while the vector is not
// changed or reallocated.
const TrackInfo* findTrack(const std::vector<TrackInfo>& tracks, const std::wstring& key) {
    for (const TrackInfo& row : tracks)
        if (row.track == key) return &row;
    return nullptr;
}

// Example: "spa_2020" has size 8, and "_20" sits at index 3, so the result is "spa". Any two
// characters may follow "_20". A name of five characters or fewer, such as "monza", comes back
// unchanged.
std::wstring normalizeTrackName(const std::wstring& name) {
    if (name.size() <= 5) return name;
    if (name.compare(name.size() - 5, 3, L"_20") != 0) return name;
    return name.substr(0, name.size() - 5);
}

// Draws from the process-wide generator.
std::wstring pickRandomTrack(bool useIgtDlcTracks, bool useBgtDlcTracks) {
    return pickRandomTrack(useIgtDlcTracks, useBgtDlcTracks, tqRand);
}

std::wstring pickRandomTrack(bool useIgtDlcTracks, bool useBgtDlcTracks, const TrackDraw& draw) {
    std::vector<TrackInfo> tracks;
    buildTrackList(tracks, useIgtDlcTracks, useBgtDlcTracks, true, true);
    // Single precision on purpose: the top draw lands exactly on the count.
    const float r = static_cast<float>(draw());
    // With both groups on, the list has 25 rows (16 base, 4, 3, 1 and 1). A draw of 16384 gives 25
    // * 16384 / 32767 ≈ 12.5, which truncates to index 12. A draw of 32767 gives 25, which is out
    // of range.
    const int index = static_cast<int>(static_cast<float>(tracks.size()) * r * (1.0f / 32767.0f));
    // A negative draw also lands here. front() cannot fail because the 16 base rows are always
    // listed.
    if (index < 0 || index >= static_cast<int>(tracks.size())) {
        logError(L"Couldn't determine track for %d", index);
        return tracks.front().track;
    }
    return tracks[index].track;
}
