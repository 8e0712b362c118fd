// Comparison of a presented text with a secret (a password or the monitor
// token) whose time does not depend on where the two first differ.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

// True when the two texts are equal in length and every unit; the loop
// always runs over the longer of the two.
inline bool constantTimeEquals(const std::wstring& presented, const std::wstring& secret) {
    const size_t length = std::max(presented.size(), secret.size());
    uint32_t difference = presented.size() == secret.size() ? 0u : 1u;
    for (size_t i = 0; i < length; ++i) {
        const uint32_t a = i < presented.size() ? static_cast<uint32_t>(presented[i]) : 0u;
        const uint32_t b = i < secret.size() ? static_cast<uint32_t>(secret[i]) : 0u;
        difference |= a ^ b;
    }
    return difference == 0;
}

// The same for a secret that can be switched off: an empty secret matches
// nothing, not even an empty text.
inline bool matchesSetSecret(const std::wstring& presented, const std::wstring& secret) {
    return !secret.empty() && constantTimeEquals(presented, secret);
}
