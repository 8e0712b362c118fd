// The state of the track surface: grips and water levels, always in the
// order of the fields below (in a session definition, in the session
// manager, in the track-surface simulation and in client messages).
#pragma once

#include <array>

struct TrackStatus {
    float idealLineGrip = 1.0f;    // grip on the racing line
    float outsideLineGrip = 0.5f;  // grip off the racing line
    float wetLevel = 0.0f;         // water on the surface, 0..1
    float puddlesLevel = 0.0f;     // standing water, 0..1
    float wetDryLineLevel = 0.0f;  // water left on the racing line, 0..1
    float marblesLevel = 0.0f;     // grip gained from rubber relative to the base grip, >= 0
    float rubberedGripLevel = 0.0f;  // the same share limited to 0..1

    bool operator==(const TrackStatus& other) const = default;
};

// The seven values in their fixed order, for writers of client messages.
inline std::array<float, 7> trackStatusValues(const TrackStatus& status) {
    return {status.idealLineGrip,   status.outsideLineGrip, status.wetLevel,
            status.puddlesLevel,    status.wetDryLineLevel, status.marblesLevel,
            status.rubberedGripLevel};
}
