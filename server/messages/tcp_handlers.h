// The function that handles each TCP message id the message table
// (server/wire/tcp_message_table.h) routes to the dispatcher. The table
// there is data the client objects read; the handlers take the whole
// server, so they stand here, beside the dispatcher, and the compiler
// checks that the two tables name the same ids: every id routed to the
// dispatcher has a handler, and no handler stands for an id that is not.
#pragma once

#include <array>
#include <cstdint>

#include "server/wire/message_ids.h"
#include "server/wire/tcp_message_table.h"

// The message being handled: tcp_messages.h.
struct TcpMessage;
using TcpMessageHandler = void (*)(TcpMessage& message);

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

// driver_swaps.cpp
void handleUpdateDriverSwapState(TcpMessage& message);
void handleExecuteDriverSwap(TcpMessage& message);
void handleDriverSwapStateRequest(TcpMessage& message);

namespace GameMessage {

namespace tcphandlers {

struct IdHandler {
    uint8_t id;
    TcpMessageHandler handler;
};

inline constexpr IdHandler kHandlers[] = {
    {BVP_PAIR_EVENT, handlePairEvent},
    {BVP_SECTOR_SPLIT, handleSectorSplit},
    {BVP_LAP_COMPLETED, handleLapCompleted},
    {BVP_CHAT_REQUEST, handleChatRequest},
    {BVP_CAR_SYSTEM_UPDATE, handleCarSystemUpdate},
    {BVP_TYRE_COMPOUND_UPDATE, handleTyreCompoundUpdate},
    {BVP_CAR_LOCATION_UPDATE, handleCarLocationUpdate},
    {BVP_OUT_OF_TRACK, handleOutOfTrack},
    {BVP_PENALTY_REPORT, handlePenaltyReport},
    {BVP_PENALTY_SERVED, handlePenaltyServed},
    {BVP_DAMAGE_ZONES_UPDATE, handleDamageZonesUpdate},
    {BVP_CAR_DIRT_UPDATE, handleCarDirtUpdate},
    {BVP_UPDATE_DRIVER_SWAP_STATE, handleUpdateDriverSwapState},
    {BVP_EXECUTE_DRIVER_SWAP, handleExecuteDriverSwap},
    {BVP_DRIVER_SWAP_STATE_REQUEST, handleDriverSwapStateRequest},
    {BVP_DRIVER_STINT_RESET, handleDriverStintReset},
    {BVP_RATING_UPDATE, handleRatingUpdate},
    {BVP_MANDATORY_PITSTOP_SERVED, handleMandatoryPitstopServed},
    {BVP_LAP_LIST_REQUEST, handleLapListRequest},
    {BVP_CONTROLLER_INFO, handleControllerInfo},
};

// The ids that have a handler; an id given two handlers does not compile.
// (A function's address is never compared while compiling: the compiler
// cannot know it is not null.)
constexpr std::array<bool, 256> handledIds() {
    std::array<bool, 256> handled{};
    for (const IdHandler& entry : kHandlers) {
        if (handled[entry.id]) throw "a TCP message id has two handlers";
        handled[entry.id] = true;
    }
    return handled;
}

constexpr std::array<TcpMessageHandler, 256> byId() {
    std::array<TcpMessageHandler, 256> table{};
    for (const IdHandler& entry : kHandlers) table[entry.id] = entry.handler;
    return table;
}

inline constexpr std::array<TcpMessageHandler, 256> kById = byId();

// True when the ids with a row routed to the dispatcher are exactly the ids
// with a handler.
constexpr bool matchesTheMessageTable() {
    std::array<bool, 256> routed{};
    for (const tcptable::IdRow& entry : tcptable::kRows)
        if (entry.row.route == TcpRoute::Dispatch) routed[entry.id] = true;
    const std::array<bool, 256> handled = handledIds();
    for (int id = 0; id < 256; ++id)
        if (routed[id] != handled[id]) return false;
    return true;
}

static_assert(matchesTheMessageTable(),
              "every TCP id routed to the dispatcher needs a handler here, and every handler a dispatched row");

}  // namespace tcphandlers

// Null: nothing handles the id at the dispatcher.
inline constexpr TcpMessageHandler tcpMessageHandler(uint8_t id) { return tcphandlers::kById[id]; }

}  // namespace GameMessage
