// One chat line as it travels between clients: when it was written, who
// wrote it, the text and its type. Clients send only the text and their own
// time; the server fills in the sender's display name and the type.
#pragma once

#include <cstdint>
#include <string>

#include "core/udp_packet.h"

struct ChatMessage {
    double time = 0;  // ms, in the clock of whoever wrote it
    std::wstring senderName;
    std::wstring text;
    uint8_t type = 0;

    // Reads the text (wide string) and the time (int32) of a chat request.
    static ChatMessage readFromPacket(UDPPacket& packet, const std::wstring& senderName, uint8_t type);
};
