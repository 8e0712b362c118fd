// The inbound tqon records. A frame from the backend is a command byte and
// then records of that command back to back; each reader takes one record
// from the packet's cursor on. A record that runs past the end of the frame
// reads zeros and empty texts, with the packet's range errors. Every text
// is cut to kMaxBackendTextUnits on arrival, so that it fits the 254-unit
// strings of the game messages it may end up in.
#pragma once

#include <cstddef>
#include <string>

#include "core/udp_packet.h"
#include "lobby/tqon_protocol.h"

inline constexpr std::size_t kMaxBackendTextUnits = 254;

// A tqon string as wide text, cut to kMaxBackendTextUnits UTF-16 units (one
// less where the cut would split a surrogate pair).
std::wstring readBackendText(UDPPacket& packet);

struct TqonTextPair {
    std::wstring playerId;
    std::wstring text;  // the ban reason or the message
};

uint8_t readRegisterResult(UDPPacket& packet);
// TQON_BAN_PLAYER and TQON_SERVER_MESSAGE: a player id and a text.
TqonTextPair readTextPair(UDPPacket& packet);
// Stops its lists at the first element that no longer fits the frame, so a
// short frame with large counts costs a few range errors, not thousands.
TqonCpEvent readCpEvent(UDPPacket& packet);
