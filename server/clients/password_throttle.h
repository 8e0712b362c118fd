// Wrong passwords slow down the next tries. A source (a connection, or an
// IPv4 address for all its connections) has a few free tries; after that
// each wrong password makes it wait before the next one is checked, a wait
// that doubles up to a cap. A try that comes during the wait is not
// checked at all: it is answered as a wrong password. Only checked tries
// count, so the right password is accepted as soon as the wait has passed,
// however many tries came meanwhile.
//
// The handshake (server, administrator and spectator passwords) and the
// administrator login in the chat share the address table: both test the
// same secrets.
//
// Beside the addresses, wrong tries from everyone draw from one budget: a
// crowd of addresses, each within its own free tries, gets a few dozen
// tries a second checked in all, never thousands. The table of addresses
// is bounded; when it is full of recent failures, a try from an address it
// does not hold is not checked, rather than an old address being forgotten
// (which would give that one its free tries again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

struct PasswordTries {
    static constexpr double kFirstWaitMs = 1000.0;
    static constexpr double kMaxWaitMs = 30000.0;

    int32_t failures = 0;
    double nextTryAt = 0.0;      // server time
    double lastFailureAt = 0.0;  // server time
    double lastThrottleLog = -1.0;

    bool mayTry(double now) const { return failures == 0 || now >= nextTryAt; }
    // A checked try was wrong; freeTries wrong tries come without a wait.
    void onFailure(double now, int32_t freeTries);
    // Whether a try refused during the wait is logged now: once a second.
    bool logThrottledTry(double now);
    // The wait left at now, in whole ms.
    int32_t waitLeftMs(double now) const;
};

class PasswordThrottle {
public:
    static constexpr int32_t kFreeTriesPerAddress = 5;
    // An address is forgotten this long after its last wrong password.
    static constexpr double kForgetAfterMs = 10 * 60 * 1000.0;
    // Bounds the table against a crowd of addresses: more than the wrong
    // tries in all can add before an address is forgotten.
    static constexpr std::size_t kMaxAddresses = 16384;
    // Wrong tries from all addresses: a burst, then a steady rate.
    static constexpr double kWrongTriesBurstInAll = 60;
    static constexpr double kWrongTriesPerSecondInAll = 10;

    // Whether a password from the address (network byte order) is checked now.
    bool mayTry(uint32_t address, double now);
    void onFailure(uint32_t address, double now);
    // Whether a try refused during the address's wait is logged now.
    bool logThrottledTry(uint32_t address, double now);
    // Whether the tries of every address wait: too many wrong ones in all
    // of late, or a full table.
    bool throttledInAll(uint32_t address, double now);
    // The address's entry, null when it has none.
    const PasswordTries* find(uint32_t address) const;
    std::size_t size() const { return addresses_.size(); }

private:
    void prune(double now);
    // The budget of wrong tries in all, refilled to now.
    double wrongTriesLeft(double now);

    std::unordered_map<uint32_t, PasswordTries> addresses_;
    double tokensInAll_ = kWrongTriesBurstInAll;
    double refilledAt_ = -1.0;
    double lastPruneAt_ = -1.0;
    // The throttled tries in all that are logged: once a second.
    PasswordTries inAll_;
};
