// The TCP messages of a game client, one row per message id: what the
// connection does with the frame (connection.cpp), whether the sender must
// drive a car (tcp_dispatch.cpp) and which of the sender's budgets it draws
// from (message_budget.cpp). Each of them reads the row and nothing else.
// The function that handles each id routed to the dispatcher stands beside
// the dispatcher (server/messages/tcp_handlers.h), in a table that the
// compiler checks against this one, so adding a message is adding a row
// here and its handler there.
//
// An id without a row of its own goes to the dispatcher, needs a car, has
// no handler (it is logged as "TCP Packet id %d not mapped") and draws from
// the budget of the other messages.
#pragma once

#include <array>
#include <cstdint>

#include "server/wire/message_ids.h"

namespace GameMessage {

// The kinds of message that share a bucket of a sender's budget
// (message_budget.h).
enum class BudgetKind { Timing, Penalty, Chat, Request, Other, Count };

// What a game connection does with a TCP frame, by its first byte.
enum class TcpRoute {
    Handshake,   // the handshake, which refuses it on an initialized connection
    Disconnect,  // the connection becomes dead
    Dispatch,    // the race server's TCP dispatcher
};

struct TcpMessageRow {
    TcpRoute route = TcpRoute::Dispatch;
    // The sender must be the driving connection of an existing car;
    // otherwise the dispatcher drops the message.
    bool needsCar = true;
    BudgetKind budget = BudgetKind::Other;
};

namespace tcptable {

using Kind = BudgetKind;
constexpr TcpRoute kHandshake = TcpRoute::Handshake;
constexpr TcpRoute kDisconnect = TcpRoute::Disconnect;
constexpr TcpRoute kDispatch = TcpRoute::Dispatch;
constexpr bool kAnySender = false;  // the chat request: spectators chat too
constexpr bool kCarDriver = true;

struct IdRow {
    uint8_t id;
    TcpMessageRow row;
};

// clang-format off
inline constexpr IdRow kRows[] = {
    // id                            route        sender      budget
    {BVP_REQUEST_CONNECTION,        {kHandshake,  kCarDriver, Kind::Other}},
    {BVP_DISCONNECT,                {kDisconnect, kCarDriver, Kind::Other}},
    {BVP_PAIR_EVENT,                {kDispatch,   kCarDriver, Kind::Other}},
    {BVP_SECTOR_SPLIT,              {kDispatch,   kCarDriver, Kind::Timing}},
    {BVP_LAP_COMPLETED,             {kDispatch,   kCarDriver, Kind::Timing}},
    {BVP_CHAT_REQUEST,              {kDispatch,   kAnySender, Kind::Chat}},
    {BVP_CAR_SYSTEM_UPDATE,         {kDispatch,   kCarDriver, Kind::Other}},
    {BVP_TYRE_COMPOUND_UPDATE,      {kDispatch,   kCarDriver, Kind::Other}},
    {BVP_CAR_LOCATION_UPDATE,       {kDispatch,   kCarDriver, Kind::Other}},
    {BVP_OUT_OF_TRACK,              {kDispatch,   kCarDriver, Kind::Timing}},
    {BVP_PENALTY_REPORT,            {kDispatch,   kCarDriver, Kind::Penalty}},
    {BVP_PENALTY_SERVED,            {kDispatch,   kCarDriver, Kind::Penalty}},
    {BVP_DAMAGE_ZONES_UPDATE,       {kDispatch,   kCarDriver, Kind::Other}},
    {BVP_CAR_DIRT_UPDATE,           {kDispatch,   kCarDriver, Kind::Other}},
    {BVP_UPDATE_DRIVER_SWAP_STATE,  {kDispatch,   kCarDriver, Kind::Request}},
    {BVP_EXECUTE_DRIVER_SWAP,       {kDispatch,   kCarDriver, Kind::Request}},
    {BVP_DRIVER_SWAP_STATE_REQUEST, {kDispatch,   kCarDriver, Kind::Request}},
    {BVP_DRIVER_STINT_RESET,        {kDispatch,   kCarDriver, Kind::Penalty}},
    {BVP_RATING_UPDATE,             {kDispatch,   kCarDriver, Kind::Other}},
    {BVP_MANDATORY_PITSTOP_SERVED,  {kDispatch,   kCarDriver, Kind::Penalty}},
    {BVP_LAP_LIST_REQUEST,          {kDispatch,   kCarDriver, Kind::Request}},
    {BVP_CONTROLLER_INFO,           {kDispatch,   kCarDriver, Kind::Request}},
};
// clang-format on

// The rows by id, built when compiling; an id given two rows does not compile.
constexpr std::array<TcpMessageRow, 256> byId() {
    std::array<TcpMessageRow, 256> table{};
    std::array<bool, 256> taken{};
    for (const IdRow& entry : kRows) {
        if (taken[entry.id]) throw "a TCP message id has two rows";
        taken[entry.id] = true;
        table[entry.id] = entry.row;
    }
    return table;
}

inline constexpr std::array<TcpMessageRow, 256> kById = byId();

}  // namespace tcptable

inline constexpr const TcpMessageRow& tcpMessageRow(uint8_t id) { return tcptable::kById[id]; }

inline constexpr TcpRoute routeTcpFrame(uint8_t id) { return tcpMessageRow(id).route; }

// Before the handshake a connection takes only the handshake's request;
// any other id makes it dead.
inline constexpr bool isAcceptedBeforeHandshake(uint8_t id) { return routeTcpFrame(id) == TcpRoute::Handshake; }

}  // namespace GameMessage
