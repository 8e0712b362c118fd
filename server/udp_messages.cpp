// Seam: the datagrams of the game UDP socket and of the LAN discovery
// socket. For now a game datagram is only counted under its id for the
// message-count report; the association, pongs, car updates and LAN answers
// come with the UDP message handling.
#include "server/race_server.h"

void RaceServer::handleUdpMessage(const UDPMessage& message) {
    if (message.size <= 0) return;
    ++udpMessageCounts[message.data[0]];
}

void RaceServer::handleLanDiscoveryMessage(const UDPMessage&) {}
