// What the TCP message handlers share: the message being handled and the
// handlers themselves, one per message id, spread over a file per concern
// (timing_messages.cpp, car_state_messages.cpp, chat_messages.cpp). The
// dispatcher (tcp_dispatch.cpp) has already counted the message and, for
// every id but the chat request, checked that the sender drives its car.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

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

// Seam: the server's message bodies that these handlers send, until the
// body writers are in place (relay_bodies.cpp). Each appends the body
// behind the id that the caller has written.
void writeCarSystemBody(UDPPacket& packet, uint16_t carId, uint64_t carSystem);
void writeDamageZonesBody(UDPPacket& packet, const std::array<float, 5>& zones);
void writeCarDirtBody(UDPPacket& packet, const tqRacing::CarDirtStatus& dirt);
void writeChatBody(UDPPacket& packet, const ChatMessage& chat);
// line is null when the car has no line in that session's leaderboard.
void writeLapListBody(UDPPacket& packet, uint8_t sessionIndex, uint16_t carId, const std::vector<tqRacing::Lap>& laps,
                      const tqRacing::LeaderboardLine* line);
void writeCarInfoBody(RaceServer& server, UDPPacket& packet, const ConnectedCar& car);
void writeSessionStateBody(RaceServer& server, UDPPacket& packet, int32_t timeOffset);
