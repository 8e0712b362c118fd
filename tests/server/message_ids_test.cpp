// The routing facts of the game-client message catalogue, checked against
// the catalogue's tables. The connection, the TCP dispatcher and the UDP
// listener route through these same functions.
#include "server/message_ids.h"

#include "server/tcp_messages.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace {

using namespace GameMessage;

TEST(MessageCatalogue, EveryClientTcpIdHasItsHandler) {
    const std::set<int> tcpMessages = {25, 32, 33, 42, 46, 47, 50, 61, 65, 66, 67, 69, 79, 81, 84, 85, 91};
    const std::set<int> driverSwaps = {71, 72, 74};
    for (int id = 0; id < 256; ++id) {
        SCOPED_TRACE(id);
        const auto handler = tcpHandlerOf(static_cast<uint8_t>(id));
        if (tcpMessages.count(id))
            EXPECT_EQ(handler, TcpHandler::TcpMessages);
        else if (driverSwaps.count(id))
            EXPECT_EQ(handler, TcpHandler::DriverSwaps);
        else if (id == 9)
            EXPECT_EQ(handler, TcpHandler::Ignored);
        else
            EXPECT_EQ(handler, TcpHandler::NotMapped);
        // Only the chat request is taken from a connection without a car.
        EXPECT_EQ(tcpMessageNeedsCar(static_cast<uint8_t>(id)), id != 42);
    }
}

// The dispatcher takes the function of each id from the handlers' own
// list; an id that the table gives to the TCP message handling has one, and
// no other id has.
TEST(MessageCatalogue, EveryIdRoutedToTheTcpMessagesHasItsFunction) {
    for (int id = 0; id < 256; ++id) {
        SCOPED_TRACE(id);
        const bool routed = tcpHandlerOf(static_cast<uint8_t>(id)) == TcpHandler::TcpMessages;
        EXPECT_EQ(tcpMessageHandlerOf(static_cast<uint8_t>(id)) != nullptr, routed);
    }
    EXPECT_EQ(tcpMessageHandlerOf(42), &handleChatRequest);
    EXPECT_EQ(tcpMessageHandlerOf(33), &handleLapCompleted);
    EXPECT_EQ(tcpMessageHandlerOf(91), &handleControllerInfo);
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
