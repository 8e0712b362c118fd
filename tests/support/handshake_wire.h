// The server's answers to a handshake request as a game client reads them,
// parsed byte by byte from the protocol's tables: the refusal (message 12),
// the head of the accept (message 11) and the single-byte monitor accept.
#pragma once

#include <cstdint>
#include <optional>

#include "tests/support/game_wire.h"

namespace gamewire {

struct Reject {
    uint8_t reason = 0;
    int32_t detail = 0;
    int32_t value = 0;
    int32_t limit = 0;
    bool operator==(const Reject&) const = default;
};
// Nothing unless the bytes are exactly one whole message 12 (14 bytes).
std::optional<Reject> parseReject(const Bytes& message);

struct AcceptHead {
    uint16_t udpPort = 0;
    uint8_t updateRate = 0;
    uint16_t connectionId = 0;
    int32_t carId = 0;  // the first field of the welcome data
};
// Nothing unless the bytes start with message 11 and hold the head and the
// welcome data's car id.
std::optional<AcceptHead> parseAcceptHead(const Bytes& message);

// A request that ends right after the password: [9][version][password].
Bytes passwordOnlyRequest(uint16_t version, const std::wstring& password);

}  // namespace gamewire
