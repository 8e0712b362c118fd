// Seam: the bodies of the server's messages that the TCP and UDP handlers
// send. They write nothing until the body writers are in place.
#include "server/tcp_messages.h"

void writeCarSystemBody(UDPPacket&, uint16_t, uint64_t) {}
void writeDamageZonesBody(UDPPacket&, const std::array<float, 5>&) {}
void writeCarDirtBody(UDPPacket&, const tqRacing::CarDirtStatus&) {}
void writeChatBody(UDPPacket&, const ChatMessage&) {}
void writeLapListBody(UDPPacket&, uint8_t, uint16_t, const std::vector<tqRacing::Lap>&,
                      const tqRacing::LeaderboardLine*) {}
void writeCarInfoBody(RaceServer&, UDPPacket&, const ConnectedCar&) {}
void writeSessionStateBody(RaceServer&, UDPPacket&, int32_t) {}
