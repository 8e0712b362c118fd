// Helpers of the configuration load that other parts of the server and the
// tests use on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "racing/vocab/track_table.h"

namespace tqRacing {
class ServerSettings;
}

// The track table with the groups that the settings enable, in table order.
std::vector<TrackInfo> trackListFor(const tqRacing::ServerSettings& settings);

// The interval of a rate in Hz as whole milliseconds, rounded down to a
// multiple of the 3 ms step: 18 Hz gives 54. A rate of 0 or less gives 0.
int32_t hzToMiliseconds(int32_t rateHz);

// Fills the buffer with secure random bytes; false when it cannot.
using SecureByteSource = std::function<bool(uint8_t* buffer, size_t count)>;

// The text a server monitor presents: 20 decimal digits, each uniform over
// 0..9 (bytes of 250 and up are drawn again, so no digit is favoured).
// Empty when the source fails.
std::wstring makeServerMonitorToken(const SecureByteSource& source);
// The same from the system's secure random source.
std::wstring makeServerMonitorToken();
