// The server-monitor token: the one secret that lets a monitor in. It comes
// from the system's secure random source only, and is never logged or
// written to a file.
#include "core/platform/secure_random.h"
#include "server/config/configuration_load.h"

namespace {

constexpr size_t kTokenDigits = 20;
// 250 is the largest multiple of 10 a byte holds; bytes at or above it
// would favour the digits 0 to 5.
constexpr unsigned kUnbiasedByteLimit = 250;

}  // namespace

std::wstring makeServerMonitorToken(const SecureByteSource& source) {
    std::wstring token;
    uint8_t bytes[32];
    while (token.size() < kTokenDigits) {
        if (!source(bytes, sizeof bytes)) return {};
        for (uint8_t byte : bytes) {
            if (byte >= kUnbiasedByteLimit) continue;
            token.push_back(static_cast<wchar_t>(L'0' + byte % 10));
            if (token.size() == kTokenDigits) break;
        }
    }
    return token;
}

std::wstring makeServerMonitorToken() { return makeServerMonitorToken(platform::secureRandomBytes); }
