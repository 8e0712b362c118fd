#include "server/clients/password_throttle.h"

#include <algorithm>
#include <cmath>

void PasswordTries::onFailure(double now, int32_t freeTries) {
    ++failures;
    lastFailureAt = now;
    if (failures <= freeTries) return;
    const int32_t doublings = std::min(failures - freeTries - 1, 16);
    nextTryAt = now + std::min(kMaxWaitMs, kFirstWaitMs * std::ldexp(1.0, doublings));
}

bool PasswordTries::logThrottledTry(double now) {
    if (lastThrottleLog >= 0.0 && now - lastThrottleLog < 1000.0) return false;
    lastThrottleLog = now;
    return true;
}

int32_t PasswordTries::waitLeftMs(double now) const {
    if (mayTry(now)) return 0;
    return static_cast<int32_t>(std::ceil(nextTryAt - now));
}

bool PasswordThrottle::mayTry(uint32_t address, double now) const {
    const PasswordTries* tries = find(address);
    return !tries || tries->mayTry(now);
}

void PasswordThrottle::onFailure(uint32_t address, double now) {
    if (addresses_.find(address) == addresses_.end() && addresses_.size() >= kMaxAddresses) prune(now);
    addresses_[address].onFailure(now, kFreeTriesPerAddress);
}

bool PasswordThrottle::logThrottledTry(uint32_t address, double now) {
    const auto it = addresses_.find(address);
    return it == addresses_.end() || it->second.logThrottledTry(now);
}

const PasswordTries* PasswordThrottle::find(uint32_t address) const {
    const auto it = addresses_.find(address);
    return it == addresses_.end() ? nullptr : &it->second;
}

void PasswordThrottle::prune(double now) {
    std::erase_if(addresses_, [now](const auto& entry) {
        return entry.second.mayTry(now) && now - entry.second.lastFailureAt >= kForgetAfterMs;
    });
    if (addresses_.size() < kMaxAddresses) return;
    // Still full of recent failures: the address whose last failure is the
    // oldest makes room.
    const auto oldest = std::min_element(addresses_.begin(), addresses_.end(), [](const auto& a, const auto& b) {
        return a.second.lastFailureAt < b.second.lastFailureAt;
    });
    addresses_.erase(oldest);
}
