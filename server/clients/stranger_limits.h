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
// Room is made, not refused: at the cap in all, the oldest waiting
// connection of the address that holds the most is closed for the newcomer,
// so idle sockets can delay a player by a moment but never keep him out.
// The caps follow the descriptors the process may open: enough stay free
// for the admitted clients, the monitors, the log and the result files, and
// for the sockets the accept thread takes in between two steps.
//
// The lines that connections which were never admitted make the server
// write (their accept, their errors, their close and removal, a wrong
// password) draw from a budget of their address, so connect-and-close
// churn costs a few lines a second.
//
// Per address, admissions draw from a budget a minute, a bounded number may
// wait for their UDP association at once, and on a server without password
// an address holds a small share of the grid, so that a few addresses can
// never fill it; past these a handshake gets no reply and its connection
// is closed. An admitted client that never associates its UDP is dropped
// after 15 s, and that costs its address's admission budget more than a
// join; at the slot limit the oldest such client makes room for a
// newcomer, so a client that does not associate never keeps out one that
// does.
//
// The figures sit far above what real clients do: a LAN party behind one
// address, a server browser asking once a second.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/log_budget.h"
#include "core/log_gate.h"
#include "server/clients/message_budget.h"

class Connection;

// The connections that wait for their handshake (accepted, not admitted,
// not a monitor), per peer address (network byte order) and oldest first.
// Kept across steps: a connection is added when it is accepted and
// forgotten when it is admitted, becomes a monitor or is freed, so the cost
// of an accept does not grow with the number of waiting sockets.
class UnadmittedConnections {
public:
    struct Verdict {
        bool taken = false;
        // Closed to make room for the newcomer: the oldest connection of the
        // address that holds the most, when the cap in all is reached.
        Connection* evicted = nullptr;
    };
    // Whether a newcomer from the address is taken at now: refused past
    // maxPerAddress from its address; at maxInAll taken at the cost of the
    // oldest waiting connection of the address that holds the most (on a
    // tie the address whose oldest is the oldest), never one accepted at
    // now, or refused when every candidate is that young. The evicted one
    // is forgotten; the newcomer is counted once added.
    Verdict take(uint32_t address, int32_t maxPerAddress, int32_t maxInAll, double now);
    void add(Connection& connection, uint32_t address, double now);
    // Nothing when the connection is not held.
    void forget(const Connection& connection);
    int32_t fromAddress(uint32_t address) const;
    int32_t total() const { return static_cast<int32_t>(addressOf_.size()); }

private:
    struct Waiting {
        Connection* connection;
        uint64_t order;  // accept order
        double acceptedAt;
    };
    // One address's waiting connections, oldest first: a vector read from a
    // head that moves on, so that an address with one socket costs one small
    // block, made and freed with it.
    struct Queue {
        std::vector<Waiting> items;
        std::size_t head = 0;
        bool empty() const { return head == items.size(); }
        std::size_t size() const { return items.size() - head; }
        const Waiting& front() const { return items[head]; }
        void popFront();
        void erase(const Connection& connection);
    };
    // Heaviest first; on a tie, the address whose oldest came first.
    using Weight = std::tuple<int64_t, uint64_t, uint32_t>;  // (-count, order of the oldest, address)
    static Weight weightOf(uint32_t address, const Queue& waiting);
    static std::optional<Weight> keyOf(uint32_t address, const Queue& waiting);
    // Moves the address's key in the order from the one it had before its
    // list changed (none: the list was empty) to the one the list has now,
    // in the key's own storage.
    void rerank(uint32_t address, const std::optional<Weight>& was, const Queue& waiting);

    std::unordered_map<uint32_t, Queue> perAddress_;
    std::unordered_map<const Connection*, uint32_t> addressOf_;
    std::set<Weight> byWeight_;
    uint64_t nextOrder_ = 0;
};

class StrangerLimits {
public:
    // Connections that have not been admitted, from one peer address and in all.
    static constexpr int32_t kMaxUnadmittedPerAddress = 512;
    static constexpr int32_t kMaxUnadmitted = 2048;
    // Descriptors kept free of strangers: the log, result files, the UDP
    // sockets, the lobby link and what the process holds besides.
    static constexpr long kReservedDescriptors = 128;
    // Server monitors at once (token holders only: a host's tools).
    static constexpr int32_t kMaxMonitors = 32;
    // Lines of never-admitted connections per address: a burst, then a
    // steady rate.
    static constexpr double kStrangerLogBurst = 600;
    static constexpr double kStrangerLogPerSecond = 10;
    // Admissions of one address: a burst, then a steady rate a minute.
    static constexpr double kAdmissionBurst = 120;
    static constexpr double kAdmissionsPerMinute = 120;
    // Admitted connections of one address that have not associated their
    // UDP yet, at once.
    static constexpr int32_t kMaxHandshakingPerAddress = 32;
    // Admitted connections of one address on a server without password: a
    // quarter of the grid (at least 4, at most 20), enough for the few
    // players behind one address that a public server meets.
    static constexpr int32_t kMaxAdmittedPerAddressPublic = 20;
    static constexpr int32_t kMinAdmittedPerAddressPublic = 4;
    static int32_t admittedPerAddressPublic(int32_t gridSlots) {
        return std::clamp(gridSlots / 4, kMinAdmittedPerAddressPublic, kMaxAdmittedPerAddressPublic);
    }
    // What a connection closed for never associating its UDP costs its
    // address's admission budget, on top of its admission.
    static constexpr double kUnassociatedCost = 10;
    // An admitted game client whose UDP association never came is dropped
    // after this long (a monitor waits for its registration the full 60 s).
    static constexpr double kAssociationTimeoutMs = 15000.0;

    // Sizes the caps on waiting connections for the process's descriptor
    // limit (-1: none known) and the admitted connections it must keep room
    // for; logs when it had to lower them.
    void fitDescriptorLimit(long descriptors, int32_t maxConnections);
    int32_t maxUnadmitted() const { return maxUnadmitted_; }
    int32_t maxUnadmittedPerAddress() const { return maxUnadmittedPerAddress_; }
    // The handles the listener's accept queue holds at most, and the
    // sockets that may wait to be closed in the background: together as
    // many as may wait for their handshake.
    std::size_t acceptQueueBound() const { return static_cast<std::size_t>(std::max(maxUnadmitted_ / 2, 1)); }
    int32_t maxPendingCloses() const { return std::max(maxUnadmitted_ - maxUnadmitted_ / 2, 1); }

    // Whether an address may have one more connection admitted at now, given
    // how many of its connections are admitted and how many of those wait
    // for their association; an admission is counted. Logs a refusal at
    // most once a second per address.
    // maxAdmitted: the cap on admitted connections of one address, or
    // negative for none.
    bool allowAdmission(uint32_t address, int32_t admitted, int32_t handshaking, int32_t maxAdmitted, double now);
    // An admitted connection of the address was closed for never
    // associating its UDP.
    void chargeUnassociated(uint32_t address, double now);
    // LAN discovery replies in one second, to one source address and in all.
    static constexpr int32_t kLanRepliesPerSource = 4;
    static constexpr int32_t kLanReplies = 64;

    // Whether a LAN discovery request from the address (host byte order) is
    // answered at nowMs: a local source under both caps. An answered one is
    // counted.
    bool allowLanReply(uint32_t hostAddress, double nowMs);
    // Ends the second of every budget that is over (about once a second).
    void flushLogs(double nowMs);

    // The connections that wait for their handshake.
    UnadmittedConnections waiting;

    LogBudget refusedConnections{L"\"Closed new connection\"", 1};
    LogBudget evictedConnections{L"\"Closed waiting connection\"", 1};
    LogBudget refusedMonitors{L"\"Refused server monitor\"", 1};
    LogBudget droppedMonitors{L"\"Dropped server monitor\"", 1};
    LogBudget unassociated{L"\"never associated its UDP\"", 5};
    LogBudget unassociatedEvictions{L"\"closed to make room for connection\"", 5};
    LogBudget clientCounts{L"client counts"};
    // The counts told when admitted clients and their cars leave: more than
    // a real server's leaves ever make, far fewer than a join flood's.
    LogBudget leaveCounts{L"client and car counts", 30};
    SourceLogBudget strangerLines{L"connections that were not admitted", kStrangerLogBurst, kStrangerLogPerSecond};
    SourceLogBudget refusedAdmissions{L"\"Refused admission\"", 1, 1};
    // The lines of an admitted join (its admission, the welcome data's line
    // per car on the grid) and of a car's leave (a line per connection it
    // is told to): per address a burst of some ten joins, then a few lines
    // a second; in all a few thousand, then some tens a second.
    static constexpr double kJoinLogBurst = 400;
    static constexpr double kJoinLogPerSecond = 4;
    static constexpr double kJoinLogBurstInAll = 4000;
    static constexpr double kJoinLogPerSecondInAll = 40;
    SourceLogBudget joinLines{L"joins and leaves", kJoinLogBurst, kJoinLogPerSecond, 4096, kJoinLogBurstInAll,
                              kJoinLogPerSecondInAll};
    // The message budgets of the admitted connections of each address.
    AddressBudgets addressBudgets;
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
    LogBudget departedRecordTrims{L"\"past the bound of cars that left with a lap\"", 1};
    // The board changes a few times a second in a real race; a join flood
    // changes it every step, and each send would be a line.
    LogBudget leaderboardUpdates{L"\"Updated leaderboard\"", 10};

private:
    int32_t maxUnadmitted_ = kMaxUnadmitted;
    int32_t maxUnadmittedPerAddress_ = kMaxUnadmittedPerAddress;
    std::unordered_map<uint32_t, TokenBucket> admissions_;
    double lanWindowStart_ = -1.0;
    int32_t lanRepliesInWindow_ = 0;
    std::unordered_map<uint32_t, int32_t> lanRepliesPerSource_;
};

// Loopback (127/8), the private ranges (10/8, 172.16/12, 192.168/16) and
// link-local (169.254/16): the sources a LAN server browser sends from.
// hostAddress in host byte order.
bool isLanDiscoverySource(uint32_t hostAddress);

// A log gate whose lines draw from the budget of one address (network
// byte order); clock is the server time.
class AddressLogGate : public LogGate {
public:
    AddressLogGate(SourceLogBudget& budget, uint32_t address, const double& clock)
        : budget_(budget), address_(address), clock_(clock) {}
    bool admitLine() override { return budget_.allow(address_, clock_); }

private:
    SourceLogBudget& budget_;
    uint32_t address_;
    const double& clock_;
};

// The log gate of a connection that is not admitted: its lines draw from
// the budget of its address until its password is accepted (or it becomes
// a monitor), from then on they pass. clock is the server time.
class StrangerLogGate : public LogGate {
public:
    StrangerLogGate(SourceLogBudget& budget, const Connection& connection, const double& clock);
    bool admitLine() override;

private:
    SourceLogBudget& budget_;
    const Connection& connection_;
    const double& clock_;
};
