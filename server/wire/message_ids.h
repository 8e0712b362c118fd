// The ids of every game-client message: one unsigned byte at the start of
// every message between the server and a game client, fixed by the game
// client. A name that travels in both directions (a client's report and the
// server's relay of it) has one constant, since both use the same id.
//
// Beside the ids this header holds the routing of the game UDP socket that
// the running code follows: which handler takes each game UDP id and which
// of them are taken without an active connection (udp_messages.cpp). What
// the server does with each TCP id is the table of tcp_message_table.h.
#pragma once

#include <cstdint>

namespace GameMessage {

// --- TCP, client to server ---
inline constexpr uint8_t BVP_REQUEST_CONNECTION = 9;
inline constexpr uint8_t BVP_DISCONNECT = 16;
inline constexpr uint8_t BVP_PAIR_EVENT = 25;
inline constexpr uint8_t BVP_SECTOR_SPLIT = 32;              // ' '
inline constexpr uint8_t BVP_LAP_COMPLETED = 33;             // '!'
inline constexpr uint8_t BVP_CHAT_REQUEST = 42;              // '*'
inline constexpr uint8_t BVP_CAR_SYSTEM_UPDATE = 46;         // '.', also the relay
inline constexpr uint8_t BVP_TYRE_COMPOUND_UPDATE = 47;      // '/', also the relay
inline constexpr uint8_t BVP_CAR_LOCATION_UPDATE = 50;       // '2', also the relay
inline constexpr uint8_t BVP_OUT_OF_TRACK = 61;              // '='
inline constexpr uint8_t BVP_PENALTY_REPORT = 65;            // 'A'
inline constexpr uint8_t BVP_PENALTY_SERVED = 66;            // 'B'
inline constexpr uint8_t BVP_DAMAGE_ZONES_UPDATE = 67;       // 'C'
inline constexpr uint8_t BVP_CAR_DIRT_UPDATE = 69;           // 'E'
inline constexpr uint8_t BVP_UPDATE_DRIVER_SWAP_STATE = 71;  // 'G', both directions
inline constexpr uint8_t BVP_EXECUTE_DRIVER_SWAP = 72;       // 'H'
inline constexpr uint8_t BVP_DRIVER_SWAP_STATE_REQUEST = 74; // 'J'
inline constexpr uint8_t BVP_DRIVER_STINT_RESET = 79;        // 'O', also the relay
inline constexpr uint8_t BVP_RATING_UPDATE = 81;             // 'Q'
inline constexpr uint8_t BVP_MANDATORY_PITSTOP_SERVED = 84;  // 'T'
inline constexpr uint8_t BVP_LAP_LIST_REQUEST = 85;          // 'U'
inline constexpr uint8_t BVP_CONTROLLER_INFO = 91;           // '[', the client's report and the server's request

// --- TCP, server to client ---
inline constexpr uint8_t BVP_CONNECTION_ACCEPTED = 11;
inline constexpr uint8_t BVP_CONNECTION_REJECTED = 12;
inline constexpr uint8_t BVP_PAIR_EVENT_RELAY = 27;
inline constexpr uint8_t BVP_CAR_INFO = 35;                  // '#'
inline constexpr uint8_t BVP_CAR_DISCONNECTED = 36;          // '$'
inline constexpr uint8_t BVP_SESSION_STATE_UPDATE = 40;      // '('
inline constexpr uint8_t BVP_CHAT_MESSAGE = 43;              // '+'
inline constexpr uint8_t BVP_LEADERBOARD_UPDATE = 54;        // '6'
inline constexpr uint8_t BVP_WEATHER_STATUS_UPDATE = 55;     // '7'
inline constexpr uint8_t BVP_SECTOR_SPLIT_RELAY = 58;        // ':'
inline constexpr uint8_t BVP_LAP_COMPLETED_RELAY = 59;       // ';'
inline constexpr uint8_t BVP_OUT_OF_TRACK_RELAY = 60;        // '<'
inline constexpr uint8_t BVP_SESSION_RESULTS = 62;           // '>'
inline constexpr uint8_t BVP_GRID_POSITIONS = 63;            // '?'
inline constexpr uint8_t BVP_WEATHER_DATA_UPDATE = 64;
inline constexpr uint8_t BVP_CAR_DIRT_RELAY = 70;            // 'F'
inline constexpr uint8_t BVP_DRIVER_SWAP_RESULT = 73;        // 'I'
inline constexpr uint8_t BVP_INIT_DATA_REFRESH = 75;         // 'K'
inline constexpr uint8_t BVP_CAR_RATINGS_UPDATE = 78;        // 'N'
inline constexpr uint8_t BVP_BOP_UPDATE = 83;                // 'S'
inline constexpr uint8_t BVP_LAP_LIST = 86;                  // 'V'
inline constexpr uint8_t BVP_DRIVER_SWAP_BROADCAST = 88;     // 'X'
inline constexpr uint8_t BVP_DRIVER_SWAP_HANDOVER = 89;      // 'Y'

// --- game UDP socket, client to server ---
inline constexpr uint8_t BVP_UDP_ASSOCIATE = 19;
inline constexpr uint8_t PONG_PHYSICS = 22;
inline constexpr uint8_t BVP_UDP_ECHO = 23;                  // answered with the same id
inline constexpr uint8_t BVP_CAR_UPDATE = 30;                // also the relay
inline constexpr uint8_t BVP_CAR_INFO_REQUEST = 34;
inline constexpr uint8_t CLIENT_TIME_CHECK_CHAT = 94;
inline constexpr uint8_t BVP_REACHABILITY_CHECK = 95;        // its reply carries no id byte

// --- game UDP socket, server to client ---
inline constexpr uint8_t PING_PHYSICS = 20;
inline constexpr uint8_t BVP_CAR_UPDATE_BATCH = 57;
inline constexpr uint8_t BVP_DAMAGE_ZONES_RELAY = 68;
inline constexpr uint8_t CLIENT_TIME_CHECK = 93;
inline constexpr uint8_t BVP_SERVER_DIAGNOSTICS = 190;       // to the local diagnostics port only

// --- LAN discovery socket ---
inline constexpr uint8_t LAN_DISCOVERY_REQUEST = 191;
inline constexpr uint8_t LAN_DISCOVERY_REPLY = 192;

// The handler of a game UDP id.
enum class UdpHandler {
    Unknown,         // from an active connection's address: "Received unknown UDP paket %d"
    Associate,       // 19
    Pong,            // 22
    Echo,            // 23
    CarUpdate,       // 30
    CarInfoRequest,  // 34
    TimeCheckChat,   // 94
    Reachability,    // 95: answered without a connection, then matched like any other id
};

inline constexpr UdpHandler udpHandlerOf(uint8_t id) {
    switch (id) {
    case BVP_UDP_ASSOCIATE:
        return UdpHandler::Associate;
    case PONG_PHYSICS:
        return UdpHandler::Pong;
    case BVP_UDP_ECHO:
        return UdpHandler::Echo;
    case BVP_CAR_UPDATE:
        return UdpHandler::CarUpdate;
    case BVP_CAR_INFO_REQUEST:
        return UdpHandler::CarInfoRequest;
    case CLIENT_TIME_CHECK_CHAT:
        return UdpHandler::TimeCheckChat;
    case BVP_REACHABILITY_CHECK:
        return UdpHandler::Reachability;
    default:
        return UdpHandler::Unknown;
    }
}

// The game UDP ids taken from any sender; every other datagram must come
// from the UDP address of an active connection.
inline constexpr bool udpMessageNeedsConnection(uint8_t id) {
    return id != BVP_UDP_ASSOCIATE && id != BVP_UDP_ECHO && id != BVP_REACHABILITY_CHECK;
}

// The game UDP ids that the server handles.
inline constexpr bool isKnownUdpMessage(uint8_t id) { return udpHandlerOf(id) != UdpHandler::Unknown; }

}  // namespace GameMessage

// The driver-swap state of a game connection (Connection::driverSwapState,
// 0 until its handshake), as message 71 carries it for each driver of a car.
namespace DriverSwapState {
inline constexpr uint8_t NotConnected = 1;  // the driver has no connection: only ever sent, never stored
inline constexpr uint8_t OnCar = 2;         // connected to the car, not driving
inline constexpr uint8_t Requested = 3;     // asked to take over the car
inline constexpr uint8_t ClientState = 4;   // set by the client; the server only resets it to OnCar
inline constexpr uint8_t Driving = 5;       // driving the car
}  // namespace DriverSwapState
