// The routing facts of the game-client message catalogue, checked against
// the catalogue's tables. The connection, the TCP dispatcher, the message
// budget and the UDP listener route through these same tables.
#include "server/wire/message_ids.h"

#include "server/messages/tcp_handlers.h"
#include "server/clients/message_budget.h"
#include "server/wire/tcp_message_table.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

using namespace GameMessage;

// What the dispatcher does with each id, read from the id's row: the TCP
// message handling, the driver swaps, nothing (the handshake's request), or
// the "not mapped" line.
enum class Handling { TcpMessages, DriverSwaps, Ignored, NotMapped };

Handling handlingOf(uint8_t id) {
    const TcpMessageRow& row = tcpMessageRow(id);
    const TcpMessageHandler handler = tcpMessageHandler(id);
    if (handler == &handleUpdateDriverSwapState || handler == &handleExecuteDriverSwap ||
        handler == &handleDriverSwapStateRequest)
        return Handling::DriverSwaps;
    if (handler) return Handling::TcpMessages;
    return row.route == TcpRoute::Handshake ? Handling::Ignored : Handling::NotMapped;
}

TEST(MessageCatalogue, EveryClientTcpIdHasItsHandler) {
    const std::set<int> tcpMessages = {25, 32, 33, 42, 46, 47, 50, 61, 65, 66, 67, 69, 79, 81, 84, 85, 91};
    const std::set<int> driverSwaps = {71, 72, 74};
    for (int id = 0; id < 256; ++id) {
        SCOPED_TRACE(id);
        const Handling handler = handlingOf(static_cast<uint8_t>(id));
        if (tcpMessages.count(id))
            EXPECT_EQ(handler, Handling::TcpMessages);
        else if (driverSwaps.count(id))
            EXPECT_EQ(handler, Handling::DriverSwaps);
        else if (id == 9)
            EXPECT_EQ(handler, Handling::Ignored);
        else
            EXPECT_EQ(handler, Handling::NotMapped);
        // Only the chat request is taken from a connection without a car.
        EXPECT_EQ(tcpMessageRow(static_cast<uint8_t>(id)).needsCar, id != 42);
    }
}

// Each id's row names a function of its own: no two ids share one, and the
// ones checked here are the ones their names say.
TEST(MessageCatalogue, EveryIdRoutedToTheTcpMessagesHasItsFunction) {
    std::set<TcpMessageHandler> seen;
    for (int id = 0; id < 256; ++id) {
        SCOPED_TRACE(id);
        const TcpMessageHandler handler = tcpMessageHandler(static_cast<uint8_t>(id));
        if (handler) {
            EXPECT_TRUE(seen.insert(handler).second);
        }
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(tcpMessageHandler(42), &handleChatRequest);
    EXPECT_EQ(tcpMessageHandler(33), &handleLapCompleted);
    EXPECT_EQ(tcpMessageHandler(91), &handleControllerInfo);
    EXPECT_EQ(tcpMessageHandler(71), &handleUpdateDriverSwapState);
    EXPECT_EQ(tcpMessageHandler(72), &handleExecuteDriverSwap);
    EXPECT_EQ(tcpMessageHandler(74), &handleDriverSwapStateRequest);
}

// The budget each id draws from: the timing reports, the penalty and stint
// reports, the chat, the requests that make the server answer, and one
// budget for everything else (unknown ids too).
TEST(MessageCatalogue, EveryTcpIdDrawsFromTheBudgetOfItsKind) {
    using Kind = MessageBudget::Kind;
    const std::set<int> timing = {32, 33, 61};
    const std::set<int> penalty = {65, 66, 79, 84};
    const std::set<int> request = {71, 72, 74, 85, 91};
    for (int id = 0; id < 256; ++id) {
        SCOPED_TRACE(id);
        Kind expected = Kind::Other;
        if (timing.count(id)) expected = Kind::Timing;
        if (penalty.count(id)) expected = Kind::Penalty;
        if (request.count(id)) expected = Kind::Request;
        if (id == 42) expected = Kind::Chat;
        EXPECT_EQ(tcpMessageRow(static_cast<uint8_t>(id)).budget, expected);
        EXPECT_EQ(MessageBudget::kindOf(static_cast<uint8_t>(id)), expected);
    }
}

TEST(MessageCatalogue, FramesBeforeTheDispatcher) {
    EXPECT_EQ(routeTcpFrame(9), TcpRoute::Handshake);
    EXPECT_EQ(routeTcpFrame(16), TcpRoute::Disconnect);
    for (int id : {0, 25, 42, 200, 255}) EXPECT_EQ(routeTcpFrame(static_cast<uint8_t>(id)), TcpRoute::Dispatch);
    EXPECT_TRUE(isAcceptedBeforeHandshake(9));
    EXPECT_FALSE(isAcceptedBeforeHandshake(42));
}

TEST(MessageCatalogue, UdpIdsAndTheOnesTakenWithoutAConnection) {
    const std::set<int> known = {19, 22, 23, 30, 34, 94, 95};
    const std::set<int> withoutConnection = {19, 23, 95};
    for (int id = 0; id < 256; ++id) {
        SCOPED_TRACE(id);
        EXPECT_EQ(isKnownUdpMessage(static_cast<uint8_t>(id)), known.count(id) == 1);
        EXPECT_EQ(udpMessageNeedsConnection(static_cast<uint8_t>(id)), withoutConnection.count(id) == 0);
    }
}

TEST(MessageCatalogue, EachUdpIdHasItsHandler) {
    const std::pair<int, UdpHandler> handled[] = {
        {19, UdpHandler::Associate},     {22, UdpHandler::Pong},          {23, UdpHandler::Echo},
        {30, UdpHandler::CarUpdate},     {34, UdpHandler::CarInfoRequest}, {94, UdpHandler::TimeCheckChat},
        {95, UdpHandler::Reachability},
    };
    for (int id = 0; id < 256; ++id) {
        SCOPED_TRACE(id);
        UdpHandler expected = UdpHandler::Unknown;
        for (const auto& [handledId, handler] : handled)
            if (handledId == id) expected = handler;
        EXPECT_EQ(udpHandlerOf(static_cast<uint8_t>(id)), expected);
    }
}

TEST(MessageCatalogue, ServerIdsOfTheBodiesBuiltHere) {
    EXPECT_EQ(BVP_SESSION_STATE_UPDATE, 40);
    EXPECT_EQ(BVP_CHAT_MESSAGE, 43);
    EXPECT_EQ(BVP_LEADERBOARD_UPDATE, 54);
    EXPECT_EQ(BVP_WEATHER_STATUS_UPDATE, 55);
    EXPECT_EQ(BVP_SESSION_RESULTS, 62);
    EXPECT_EQ(BVP_GRID_POSITIONS, 63);
    EXPECT_EQ(BVP_INIT_DATA_REFRESH, 75);
    EXPECT_EQ(BVP_LAP_LIST, 86);
    EXPECT_EQ(PING_PHYSICS, 20);
    EXPECT_EQ(BVP_SERVER_DIAGNOSTICS, 190);
    EXPECT_EQ(LAN_DISCOVERY_REPLY, 192);
}

}  // namespace
