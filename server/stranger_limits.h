// What someone who is not an admitted client can make the server spend.
//
// Before its password is accepted a connection is a stranger: it takes no
// game slot (maxConnections counts admitted connections only), but each one
// costs a socket, a little memory and a few log lines. So the connections
// still waiting for their handshake are capped per peer address and in
// all; one past a cap is closed as soon as it is accepted. Its receive
// buffer holds no more than the largest handshake a client can send
// (Connection), and the listener takes bursts without making clients retry
// (TCPSocket).
//
// Datagrams need no connection at all and their sender address is easy to
// forge, so LAN discovery answers only sources of a local network, a few
// times a second each and a bounded number of times in all, and every log
// line that a datagram can repeat goes through a LogBudget of its own.
//
// The figures sit far above what real clients do: a LAN party behind one
// address, the load generator's 110 clients and its junk connections from
// 127.0.0.1, a server browser asking once a second.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/log_budget.h"

class Connection;

class StrangerLimits {
public:
    // Connections that have not been admitted, from one peer address and in all.
    static constexpr int32_t kMaxUnadmittedPerAddress = 512;
    static constexpr int32_t kMaxUnadmitted = 2048;
    // LAN discovery replies in one second, to one source address and in all.
    static constexpr int32_t kLanRepliesPerSource = 4;
    static constexpr int32_t kLanReplies = 64;

    // Whether a LAN discovery request from the address (host byte order) is
    // answered at nowMs: a local source under both caps. An answered one is
    // counted.
    bool allowLanReply(uint32_t hostAddress, double nowMs);
    // Ends the second of every budget that is over (about once a second).
    void flushLogs(double nowMs);

    LogBudget refusedConnections{L"\"Closed new connection\"", 1};
    LogBudget failedAssociations{L"\"Could not find any connection to associate\""};
    LogBudget foreignConnectionIds{L"datagrams naming another connection"};
    LogBudget carUpdateMismatches{L"car updates without their car"};
    LogBudget carInfoRequests{L"car info requests"};
    LogBudget unknownDatagrams{L"\"Received unknown UDP paket\""};
    LogBudget unreadDatagrams{L"\"Didn't read UDP paket to the end\""};
    LogBudget fullDatagramReads{L"\"read 50 packets\""};
    LogBudget lanReplies{L"\"Replied to network discovery request\""};
    LogBudget droppedDatagrams{L"\"SocketUDP dropped datagrams\"", 1};
    LogBudget departedCarTrims{L"\"left without a lap or a penalty, dropped from the timing\"", 1};

private:
    double lanWindowStart_ = -1.0;
    int32_t lanRepliesInWindow_ = 0;
    std::unordered_map<uint32_t, int32_t> lanRepliesPerSource_;
};

// Loopback (127/8), the private ranges (10/8, 172.16/12, 192.168/16) and
// link-local (169.254/16): the sources a LAN server browser sends from.
// hostAddress in host byte order.
bool isLanDiscoverySource(uint32_t hostAddress);

// The connections that are neither admitted nor dead, counted per peer
// address (network byte order), as one step's accept finds them.
class UnadmittedConnections {
public:
    explicit UnadmittedConnections(const std::vector<std::unique_ptr<Connection>>& connections);
    // Counts one more from the address when it fits under both caps; false
    // when it does not.
    bool take(uint32_t address);
    int32_t fromAddress(uint32_t address) const;
    int32_t total() const { return total_; }

private:
    std::unordered_map<uint32_t, int32_t> perAddress_;
    int32_t total_ = 0;
};
