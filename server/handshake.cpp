// Seam: the handshake and admission of a game client or server monitor.
// Until it is built, no request is admitted: the connection that sent it
// becomes dead and is removed by the next removal pass, without a reply.
#include "server/race_server.h"

bool RaceServer::handleHandshake(Connection&, UDPPacket&) { return false; }
