// What the TCP message handlers share: the message being handled and the
// handlers themselves, one per message id, spread over a file per concern
// (timing_messages.cpp, car_state_messages.cpp, chat_messages.cpp). The
// dispatcher (tcp_dispatch.cpp) has already counted the message and, for
// every id but the chat request, checked that the sender drives its car.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "server/connection.h"
#include "server/message_bodies.h"
#include "server/message_ids.h"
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

// The handler of an id that the routing table gives to the TCP message
// handling (GameMessage::TcpHandler::TcpMessages); null for any other id.
using TcpMessageHandler = void (*)(TcpMessage& message);
TcpMessageHandler tcpMessageHandlerOf(uint8_t id);

// timing_messages.cpp
void handleSectorSplit(TcpMessage& message);
void handleLapCompleted(TcpMessage& message);
void handleOutOfTrack(TcpMessage& message);
void handlePenaltyReport(TcpMessage& message);
void handlePenaltyServed(TcpMessage& message);
void handleDriverStintReset(TcpMessage& message);
void handleMandatoryPitstopServed(TcpMessage& message);
void handleLapListRequest(TcpMessage& message);

// car_state_messages.cpp
void handlePairEvent(TcpMessage& message);
void handleCarSystemUpdate(TcpMessage& message);
void handleTyreCompoundUpdate(TcpMessage& message);
void handleCarLocationUpdate(TcpMessage& message);
void handleDamageZonesUpdate(TcpMessage& message);
void handleCarDirtUpdate(TcpMessage& message);
void handleRatingUpdate(TcpMessage& message);

// chat_messages.cpp
void handleChatRequest(TcpMessage& message);
void handleControllerInfo(TcpMessage& message);

