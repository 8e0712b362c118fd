// The system's cryptographically secure random source, for secrets such as
// the server-monitor token. Never the process-wide pseudo-random generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Fills the buffer with secure random bytes; false when the system cannot
// give them (the buffer's contents are then not to be used).
bool secureRandomBytes(uint8_t* buffer, size_t count);

}  // namespace platform
