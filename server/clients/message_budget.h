// What one admitted client may make the server do per second. Each TCP
// message that costs the server or the other players (laps and splits,
// penalties and stints, chat lines, requests, state relays) draws from a
// budget of its kind: a bucket that holds a burst and refills at a steady
// rate, both far above what a game client sends in a race. A message that
// finds its bucket empty is dropped and counted; one line a second at most
// says how many. A connection whose drops keep piling up far faster than
// they drain is disconnected.
//
// The log lines that a client's messages cause go through the same kind of
// bucket (ClientLogLimiter): a few lines a second get written, the rest are
// counted and summed up in one line when the client's lines are written
// again. Like the message budgets, that allowance is held per address too,
// several clients wide, so that reconnecting does not refill it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "core/log_gate.h"
#include "server/wire/tcp_message_table.h"

// A bucket of tokens: holds at most burst, refills at rate per second.
struct TokenBucket {
    double tokens = -1.0;  // negative until first used: starts full
    double refilledAt = 0.0;
    // Takes one token at now (server time, ms); false when none is left.
    bool take(double now, double burst, double ratePerSecond);
};

// Counts what was dropped of one kind from one source; a report is due at
// most once a second.
class DropReport {
public:
    // Counts one more; the number to report (since the last report) when a
    // report is due at now, else 0.
    int32_t count(double now);
    int64_t total() const { return total_; }

private:
    int32_t sinceReport_ = 0;
    double lastReport_ = -1.0;
    int64_t total_ = 0;
};

class AddressBudgets;

// Decides, per message of one client, whether its log lines are written.
class ClientLogLimiter : public LogGate {
public:
    static constexpr double kBurstMessages = 40;
    static constexpr double kMessagesPerSecond = 4;

    // The next lines belong to a new message of the connection. With the
    // budgets of the addresses, the message's lines are written only while
    // both the connection's allowance and its address's allow them.
    void beginMessage(uint16_t connectionId, double now, AddressBudgets* addresses = nullptr,
                      uint32_t address = 0);
    bool admitLine() override;
    int32_t linesLeftOut() const { return linesLeftOut_; }

private:
    TokenBucket bucket_;
    uint16_t connectionId_ = 0;
    double now_ = 0.0;
    AddressBudgets* addresses_ = nullptr;
    uint32_t address_ = 0;
    bool decided_ = false;
    bool muted_ = false;
    bool mutedByAddress_ = false;
    int32_t linesLeftOut_ = 0;
};

class MessageBudget {
public:
    // The kinds of message that share a bucket: a TCP message's is its row's
    // in the message table.
    using Kind = GameMessage::BudgetKind;
    enum class Verdict { Handle, Drop, Disconnect };

    struct Allowance {
        double burst;
        double perSecond;
    };
    static Allowance allowance(Kind kind);
    // The class of a TCP message id: its row's (tcp_message_table.h).
    static Kind kindOf(uint8_t messageId);

    // Drops count against the connection and drain at this rate; past the
    // limit the connection is disconnected.
    static constexpr double kExcessDrainPerSecond = 200;
    static constexpr double kExcessLimit = 10000;

    // Whether the message of the connection is handled; logs the drop
    // report (at most once a second) and the disconnect line.
    Verdict admit(uint8_t messageId, uint16_t connectionId, double now);
    // The same for a datagram of the connection that draws from the
    // kind's bucket (the latency report's chat line draws from Chat).
    // Never disconnects: a datagram's sender address can be forged, so a
    // flood of them only costs the connection the lines it floods with.
    bool admitDatagram(uint8_t messageId, Kind kind, uint16_t connectionId, double now);

    int32_t droppedTotal() const { return static_cast<int32_t>(drops_.total()); }
    ClientLogLimiter& logLimiter() { return logLimiter_; }

private:
    // Logs the drop report when one is due (reported is not 0).
    void reportDrops(uint8_t messageId, uint16_t connectionId, int32_t reported) const;

    std::array<TokenBucket, static_cast<std::size_t>(Kind::Count)> buckets_{};
    double excess_ = 0.0;
    double excessAt_ = 0.0;
    DropReport drops_;
    bool disconnected_ = false;
    ClientLogLimiter logLimiter_;
};

// The budgets of all admitted connections of one address together, on top
// of each connection's own: room for the budgets of several players behind
// one address (a LAN party), so that a client that reconnects again and
// again does not start afresh each time. What passes a connection's budget
// but not its address's is dropped and counted, and said at most once a
// second per address.
class AddressBudgets {
public:
    static constexpr double kPlayersPerAddress = 8;
    static constexpr std::size_t kMaxAddresses = 4096;

    // Whether the message of a connection of the address (network byte
    // order) is handled.
    bool admit(uint32_t address, uint8_t messageId, double now);
    // Whether the log lines of one more message of a connection of the
    // address are written (ClientLogLimiter's allowance, as wide as the
    // others); when they are, the lines the address had left out are
    // summed up first.
    bool admitLogLines(uint32_t address, double now);
    // Counts a line that the address's allowance left out.
    void leaveOutLogLine(uint32_t address);
    // Forgets the addresses whose budgets are all full again.
    void forgetFull(double now);
    int64_t droppedTotal() const { return droppedTotal_; }

private:
    struct Entry {
        std::array<TokenBucket, static_cast<std::size_t>(MessageBudget::Kind::Count)> buckets{};
        TokenBucket logLines;
        int32_t logLinesLeftOut = 0;
        DropReport drops;
    };
    // The address's entry, made when there is room for it; nullptr past
    // the bound.
    Entry* entryOf(uint32_t address);
    // Logs how many lines the address left out, if any, and starts over.
    static void sumUpLeftOutLines(uint32_t address, Entry& entry);

    std::unordered_map<uint32_t, Entry> entries_;
    int64_t droppedTotal_ = 0;
};
