// The server's answers to a handshake request as a game client reads them,
// parsed byte by byte from the protocol's tables: the refusal (message 12),
// the head of the accept (message 11) and the single-byte monitor accept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

namespace gamewire {

// One car record of the welcome data, as far as a test looks at it.
struct WelcomeCar {
    uint16_t carId = 0;
    uint8_t pitBox = 0;      // pit slot + 1
    uint8_t gridNumber = 0;  // grid position + 1
    int32_t raceNumber = 0;
    uint8_t carModel = 0;
    uint8_t cupCategory = 0;
    std::vector<std::wstring> driverPlayerIds;
    uint8_t currentDriver = 0;
    uint16_t ballastKg = 0;
    float restrictor = 0;
};

// The car id and the car records at the start of the welcome data that
// follows the head of message 11.
struct Welcome {
    AcceptHead head;
    std::vector<WelcomeCar> cars;
};
std::optional<Welcome> parseWelcome(const Bytes& message);

}  // namespace gamewire
