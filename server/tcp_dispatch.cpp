// Seam: the TCP messages of an admitted game client. For now each one is
// only counted for the message-count report; the handlers come with the
// TCP message handling.
#include "server/race_server.h"

void RaceServer::handleTcpMessage(int32_t, uint8_t messageId, UDPPacket&, Connection&) {
    ++tcpMessageCounts[messageId];
}
