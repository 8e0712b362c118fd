#include "core/platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

bool secureRandomBytes(uint8_t* buffer, size_t count) {
    size_t filled = 0;
    while (filled < count) {
        // Blocks only until the system's pool is first initialized.
        const ssize_t got = getrandom(buffer + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace platform
