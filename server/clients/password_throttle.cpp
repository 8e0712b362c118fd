/*
 * Counts wrong passwords per IPv4 address and across all addresses. A check passes throttledInAll,
 * a shared token bucket of wrong tries plus the bound of the address table, then the address's own
 * wait. A recorded failure spends a shared token and, once the free tries are used, lengthens the
 * address's wait.
 */
#include "server/clients/password_throttle.h"

#include <algorithm>
#include <cmath>

void PasswordTries::onFailure(double now, int32_t freeTries) {
    ++failures;
    lastFailureAt = now;
    if (failures <= freeTries) return;
    // Waits double from the first failure past the free ones: with 5 free tries, the 6th sets 1 s,
    // the 7th 2 s, the 8th 4 s, and from the 11th on the 30 s cap holds.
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

double PasswordThrottle::wrongTriesLeft(double now) {
    // A first call, or a clock that stepped back, restarts the refill at now without adding
    // tokens.
    if (refilledAt_ < 0.0 || now < refilledAt_) refilledAt_ = now;
    tokensInAll_ = std::min(kWrongTriesBurstInAll,
                            tokensInAll_ + (now - refilledAt_) / 1000.0 * kWrongTriesPerSecondInAll);
    refilledAt_ = now;
    return tokensInAll_;
}

bool PasswordThrottle::throttledInAll(uint32_t address, double now) {
    if (wrongTriesLeft(now) < 1.0) return true;
    // Known addresses pass this check, and so do new ones while the table has room.
    if (addresses_.size() < kMaxAddresses || addresses_.count(address) != 0) return false;
    // At most once a second: a full table is a pass over it.
    if (lastPruneAt_ < 0.0 || now < lastPruneAt_ || now - lastPruneAt_ >= 1000.0) {
        lastPruneAt_ = now;
        prune(now);
    }
    return addresses_.size() >= kMaxAddresses;
}

bool PasswordThrottle::mayTry(uint32_t address, double now) {
    if (throttledInAll(address, now)) return false;
    const PasswordTries* tries = find(address);
    return !tries || tries->mayTry(now);
}

void PasswordThrottle::onFailure(uint32_t address, double now) {
    wrongTriesLeft(now);
    // Each recorded failure spends from the shared budget, even one whose address the full table
    // cannot take.
    tokensInAll_ = std::max(tokensInAll_ - 1.0, 0.0);
    const auto known = addresses_.find(address);
    if (known != addresses_.end()) {
        known->second.onFailure(now, kFreeTriesPerAddress);
        return;
    }
    if (addresses_.size() >= kMaxAddresses) prune(now);
    // A new address is added only when pruning made room; otherwise its failure counts in all but
    // not against the address.
    if (addresses_.size() >= kMaxAddresses) return;
    addresses_[address].onFailure(now, kFreeTriesPerAddress);
}

bool PasswordThrottle::logThrottledTry(uint32_t address, double now) {
    const auto it = addresses_.find(address);
    // Addresses without an entry, and tries refused in all, share one log clock.
    if (it == addresses_.end() || throttledInAll(address, now)) return inAll_.logThrottledTry(now);
    return it->second.logThrottledTry(now);
}

const PasswordTries* PasswordThrottle::find(uint32_t address) const {
    const auto it = addresses_.find(address);
    return it == addresses_.end() ? nullptr : &it->second;
}

void PasswordThrottle::prune(double now) {
    std::erase_if(addresses_, [now](const auto& entry) {
        // An entry goes only once its wait is over and its last failure is at least ten minutes
        // old.
        return entry.second.mayTry(now) && now - entry.second.lastFailureAt >= kForgetAfterMs;
    });
}
