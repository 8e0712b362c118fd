/*
 * Implements the token buckets and drop counters that the per-connection message budgets, the
 * per-address budgets and the log-line limiter build on. A message first meets its kind's bucket.
 * A miss is counted in a DropReport, which yields a number to log at most once a second. For TCP
 * messages a miss also raises an excess score that drains with time and disconnects the connection
 * past its limit. Address budgets hold the same buckets scaled by the players per address, in a
 * bounded map that forgetFull trims of entries whose buckets have refilled.
 */
#include "server/clients/message_budget.h"

#include <algorithm>

#include "core/log.h"
#include "core/platform/net.h"
#include "server/wire/tcp_message_table.h"

namespace {

constexpr double kReportIntervalMs = 1000.0;

}  // namespace

int32_t DropReport::count(double now) {
    ++sinceReport_;
    ++total_;
    // The first drop reports at once, since lastReport_ starts negative; after that, drops within
    // a second of the last report only accumulate. E.g. drops at 0, 300 and 1200 ms report 1, 0
    // and 2.
    if (lastReport_ >= 0.0 && now - lastReport_ < kReportIntervalMs) return 0;
    const int32_t reported = sinceReport_;
    sinceReport_ = 0;
    lastReport_ = now;
    return reported;
}

bool TokenBucket::take(double now, double burst, double ratePerSecond) {
    // A fresh bucket starts full at its first use, so a first burst of messages passes whole.
    if (tokens < 0.0) {
        tokens = burst;
        refilledAt = now;
    }
    // A clock that steps back refills nothing.
    if (now > refilledAt) {
        // Refill grows with the elapsed ms: at 2 a second, 750 ms adds 1.5 tokens, capped at the
        // burst.
        tokens = std::min(burst, tokens + (now - refilledAt) * ratePerSecond / 1000.0);
        refilledAt = now;
    }
    if (tokens < 1.0) return false;
    tokens -= 1.0;
    return true;
}

// Only the per-message decision is reset; the bucket and the count of left-out lines carry over
// from message to message.
void ClientLogLimiter::beginMessage(uint16_t connectionId, double now, AddressBudgets* addresses, uint32_t address) {
    connectionId_ = connectionId;
    now_ = now;
    addresses_ = addresses;
    address_ = address;
    decided_ = false;
    muted_ = false;
}

bool ClientLogLimiter::admitLine() {
    // The first line of a message decides for all its lines, so a message
    // is either logged whole or left out whole.
    if (!decided_) {
        decided_ = true;
        muted_ = !bucket_.take(now_, kBurstMessages, kMessagesPerSecond);
        // The address is asked only when the connection's own bucket allowed the message, so a
        // muted connection draws nothing from its address; which of the two muted it decides where
        // the left-out lines are counted.
        mutedByAddress_ = !muted_ && addresses_ && !addresses_->admitLogLines(address_, now_);
        muted_ = muted_ || mutedByAddress_;
        // The first written message after a muted stretch reports how many lines the connection's
        // own bucket left out; lines muted by the address are counted there instead.
        if (!muted_ && linesLeftOut_ > 0) {
            logMessage(L"Connection %d: %d log lines of this client were left out (it made the server repeat them too often)",
                       static_cast<int>(connectionId_), linesLeftOut_);
            linesLeftOut_ = 0;
        }
    }
    if (!muted_) return true;
    if (mutedByAddress_)
        addresses_->leaveOutLogLine(address_);
    else
        ++linesLeftOut_;
    return false;
}

MessageBudget::Allowance MessageBudget::allowance(Kind kind) {
    // A race client sends two splits and a lap a minute, a penalty or a
    // stint change now and then, chat as fast as a person types, a lap
    // list when the player opens it. The figures stay far above that: a
    // car that completed a lap every second would still be timed.
    switch (kind) {
        case Kind::Timing: return {100, 10};
        case Kind::Penalty: return {50, 2};
        case Kind::Chat: return {200, 10};
        case Kind::Request: return {100, 20};
        case Kind::Other:
        case Kind::Count: break;
    }
    // Other ends here: a burst of 500, refilled at 100 a second.
    return {500, 100};
}

// Adding a message to the TCP message table sets its budget through its row.
MessageBudget::Kind MessageBudget::kindOf(uint8_t messageId) { return GameMessage::tcpMessageRow(messageId).budget; }

MessageBudget::Verdict MessageBudget::admit(uint8_t messageId, uint16_t connectionId, double now) {
    // Once disconnected, each later message is dropped without touching buckets or logs.
    if (disconnected_) return Verdict::Drop;
    const Kind kind = kindOf(messageId);
    const Allowance limit = allowance(kind);
    if (buckets_[static_cast<size_t>(kind)].take(now, limit.burst, limit.perSecond)) return Verdict::Handle;

    const int32_t reported = drops_.count(now);
    // Only drops raise the excess, which drains from its last update at 200 a second, never below
    // zero, and not at all when the clock steps back. E.g. 1200 drops a second grow it by about
    // 1000 a second, passing 10000 after about 10 s.
    if (now > excessAt_) excess_ = std::max(0.0, excess_ - (now - excessAt_) * kExcessDrainPerSecond / 1000.0);
    excessAt_ = std::max(excessAt_, now);
    excess_ += 1.0;
    if (excess_ > kExcessLimit) {
        disconnected_ = true;
        logError(L"Connection %d keeps sending far more messages than a game client does (%d dropped); disconnecting",
                 static_cast<int>(connectionId), droppedTotal());
        // The disconnect line takes the place of this drop's report.
        return Verdict::Disconnect;
    }
    reportDrops(messageId, connectionId, reported);
    return Verdict::Drop;
}

// Shares the per-kind buckets with admit, so datagrams and TCP messages of one kind spend one
// allowance.
bool MessageBudget::admitDatagram(uint8_t messageId, Kind kind, uint16_t connectionId, double now) {
    const Allowance limit = allowance(kind);
    if (buckets_[static_cast<size_t>(kind)].take(now, limit.burst, limit.perSecond)) return true;
    reportDrops(messageId, connectionId, drops_.count(now));
    return false;
}

void MessageBudget::reportDrops(uint8_t messageId, uint16_t connectionId, int32_t reported) const {
    if (reported == 0) return;
    logError(L"Connection %d sends messages faster than a game client does: %d dropped (last: id %d), %d in all",
             static_cast<int>(connectionId), reported, static_cast<int>(messageId), droppedTotal());
}

// An address's entry is made at its first use and stays until forgetFull removes it.
AddressBudgets::Entry* AddressBudgets::entryOf(uint32_t address) {
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        // Past the bound an address has only its connections' own budgets.
        if (entries_.size() >= kMaxAddresses) return nullptr;
        it = entries_.emplace(address, Entry()).first;
    }
    return &it->second;
}

bool AddressBudgets::admitLogLines(uint32_t address, double now) {
    Entry* entry = entryOf(address);
    if (!entry) return true;
    // The address allowance is the connection's times kPlayersPerAddress: lines of a burst of 320
    // messages, refilled at 32 a second.
    if (!entry->logLines.take(now, ClientLogLimiter::kBurstMessages * kPlayersPerAddress,
                              ClientLogLimiter::kMessagesPerSecond * kPlayersPerAddress))
        return false;
    // Left-out lines are summed up only when a message of the address is admitted again or its
    // entry is forgotten, so a muted stretch ends in one count line.
    sumUpLeftOutLines(address, *entry);
    return true;
}

void AddressBudgets::leaveOutLogLine(uint32_t address) {
    if (Entry* entry = entryOf(address)) ++entry->logLinesLeftOut;
}

void AddressBudgets::sumUpLeftOutLines(uint32_t address, Entry& entry) {
    if (entry.logLinesLeftOut == 0) return;
    logMessage(L"Connections from %s: %d log lines of their clients were left out (they made the server "
               L"repeat them too often)",
               SocketAddress{address}.dottedAddress().c_str(), entry.logLinesLeftOut);
    entry.logLinesLeftOut = 0;
}

bool AddressBudgets::admit(uint32_t address, uint8_t messageId, double now) {
    Entry* found = entryOf(address);
    if (!found) return true;
    Entry& entry = *found;
    const MessageBudget::Kind kind = MessageBudget::kindOf(messageId);
    const MessageBudget::Allowance limit = MessageBudget::allowance(kind);
    // E.g. Chat allows a burst of 1600, refilled at 80 a second, for all connections of the
    // address together. A miss here adds to no excess and never disconnects.
    if (entry.buckets[static_cast<size_t>(kind)].take(now, limit.burst * kPlayersPerAddress,
                                                       limit.perSecond * kPlayersPerAddress))
        return true;
    ++droppedTotal_;
    if (const int32_t reported = entry.drops.count(now))
        logError(L"Connections from %s send messages faster than the game clients behind one address do: "
                 L"%d dropped (last: id %d)",
                 SocketAddress{address}.dottedAddress().c_str(), reported, static_cast<int>(messageId));
    return false;
}

void AddressBudgets::forgetFull(double now) {
    // An entry goes only when each bucket it used would be at its burst once refilled to now; a
    // bucket never used counts as full.
    for (auto it = entries_.begin(); it != entries_.end();) {
        bool full = true;
        if (it->second.logLines.tokens >= 0.0) {
            TokenBucket probe = it->second.logLines;
            const double burst = ClientLogLimiter::kBurstMessages * kPlayersPerAddress;
            // Refilling a copy leaves the real bucket untouched; take also spends one token, hence
            // the added 1.0 when comparing with the burst.
            probe.take(now, burst, ClientLogLimiter::kMessagesPerSecond * kPlayersPerAddress);
            full = probe.tokens + 1.0 >= burst;
        }
        for (size_t k = 0; k < it->second.buckets.size() && full; ++k) {
            TokenBucket probe = it->second.buckets[k];
            const MessageBudget::Allowance limit = MessageBudget::allowance(static_cast<MessageBudget::Kind>(k));
            const double burst = limit.burst * kPlayersPerAddress;
            if (probe.tokens < 0.0) continue;
            probe.take(now, burst, limit.perSecond * kPlayersPerAddress);
            full = probe.tokens + 1.0 >= burst;
        }
        if (full) {
            // The left-out lines are reported before the entry and its count go.
            sumUpLeftOutLines(it->first, it->second);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}
