// What the TCP message handlers share: the message being handled. The
// handlers themselves, one per message id, are named by the table of
// tcp_handlers.h and spread over a file per concern
// (timing_messages.cpp, car_state_messages.cpp, chat_messages.cpp,
// driver_swaps.cpp). The dispatcher (tcp_dispatch.cpp) has already counted
// the message and, for every id whose row asks for it, checked that the
// sender drives its car.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "server/clients/connection.h"
#include "server/wire/message_bodies.h"
#include "server/wire/message_ids.h"
#include "server/messages/tcp_handlers.h"
#include "server/race_server.h"

struct TcpMessage {
    RaceServer& server;
    Connection& sender;
    UDPPacket& packet;  // the cursor stands behind the id
    uint8_t id;
    ConnectedCar* car;    // the sender's car; null only for the chat request
    int32_t driverIndex;  // of the car's current driver
    double now;           // server time
};

// The server time of a client time: taken in 64 bits and placed next to the
// current server time, so it holds across any uptime.
inline double clientTimeToServer(const Connection& connection, int32_t clientTime) {
    return connection.clientToServerTime(static_cast<double>(clientTime));
}

// A time or value that is not a finite number makes its message malformed:
// true when one is, after logging that the message is dropped.
bool isMalformedNumber(const TcpMessage& message, std::initializer_list<double> values);
