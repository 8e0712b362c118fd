// Chat lines that the server itself sends, from "Server".
#pragma once

#include <cstdint>
#include <string>

#include "core/udp_packet.h"

// Message 43 from "Server" with the text, the server time (whole ms) and
// the chat type.
UDPPacket makeServerChatPacket(const std::wstring& text, uint8_t type, double serverTimeMs);
