/*
 * Implements the limits on strangers: a one-second window for LAN discovery replies, a token
 * bucket of admissions per address, waiting-connection caps sized from the descriptor limit, and
 * the per-address queues that choose whom to evict. UnadmittedConnections keeps three structures
 * in step: perAddress_ holds the queues, addressOf_ maps a connection back to its address, and
 * byWeight_ orders the addresses so that its first key is the one holding the most. Each of add,
 * forget and take reads the old key with keyOf before changing a queue, then calls rerank, and
 * erases an emptied queue.
 */
#include "server/clients/stranger_limits.h"

#include <algorithm>
#include <string>

#include "core/log.h"
#include "core/platform/net.h"
#include "server/clients/connection.h"

namespace {

constexpr double kWindowMs = 1000.0;

// An IPv4 prefix in host byte order.
struct Prefix {
    uint32_t network;
    int bits;
    bool contains(uint32_t address) const {
        // A shift by 32 is undefined for a 32-bit value, so a zero-bit prefix takes an empty mask.
        // With 12 bits the mask is 0xFFF00000, so any 172.16 to 172.31 address masks to
        // 0xAC100000.
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        return (address & mask) == network;
    }
};

constexpr Prefix kLanSources[] = {
    {0x7F000000u, 8},   // 127.0.0.0/8 loopback
    {0x0A000000u, 8},   // 10.0.0.0/8
    {0xAC100000u, 12},  // 172.16.0.0/12
    {0xC0A80000u, 16},  // 192.168.0.0/16
    {0xA9FE0000u, 16},  // 169.254.0.0/16 link-local
};

}  // namespace

bool isLanDiscoverySource(uint32_t hostAddress) {
    for (const Prefix& prefix : kLanSources)
        if (prefix.contains(hostAddress)) return true;
    return false;
}

bool StrangerLimits::allowLanReply(uint32_t hostAddress, double nowMs) {
    if (!isLanDiscoverySource(hostAddress)) return false;
    // A new window starts on first use, when the clock went backwards, or once 1000 ms have
    // passed. A request at 1500 ms after a window that opened at 400 ms starts a new one and
    // clears every count.
    if (lanWindowStart_ < 0 || nowMs < lanWindowStart_ || nowMs - lanWindowStart_ >= kWindowMs) {
        lanWindowStart_ = nowMs;
        lanRepliesInWindow_ = 0;
        lanRepliesPerSource_.clear();
    }
    if (lanRepliesInWindow_ >= kLanReplies) return false;
    // Only answered sources are kept, so the map never holds more than
    // kLanReplies entries, however many addresses a flood forges.
    int32_t& fromSource = lanRepliesPerSource_[hostAddress];
    // The map entry is created here even for a refused source, but only after the total check, so
    // the bound above still holds.
    if (fromSource >= kLanRepliesPerSource) return false;
    ++fromSource;
    ++lanRepliesInWindow_;
    return true;
}

void StrangerLimits::flushLogs(double nowMs) {
    for (LogBudget* budget : {&refusedConnections, &evictedConnections, &refusedMonitors, &droppedMonitors,
                              &unassociated, &unassociatedEvictions, &clientCounts, &leaveCounts,
                              &failedAssociations, &foreignConnectionIds, &carUpdateMismatches, &carInfoRequests,
                              &unknownDatagrams, &unreadDatagrams, &fullDatagramReads, &lanReplies,
                              &droppedDatagrams, &departedCarTrims, &departedRecordTrims,
                              &leaderboardUpdates})
        budget->flush(nowMs);
    strangerLines.flush(nowMs);
    refusedAdmissions.flush(nowMs);
    joinLines.flush(nowMs);
    addressBudgets.forgetFull(nowMs);
    // An address whose admission budget has filled up again is forgotten.
    for (auto it = admissions_.begin(); it != admissions_.end();) {
        // A copy is refilled so that the bucket kept in the map is not charged. take removes one
        // token from the refilled copy, so tokens + 1 reaching the burst means the stored bucket
        // would be full again by now.
        TokenBucket probe = it->second;
        probe.take(nowMs, kAdmissionBurst, kAdmissionsPerMinute / 60.0);
        if (probe.tokens + 1.0 >= kAdmissionBurst)
            it = admissions_.erase(it);
        else
            ++it;
    }
}

void StrangerLimits::fitDescriptorLimit(long descriptors, int32_t maxConnections) {
    maxUnadmitted_ = kMaxUnadmitted;
    maxUnadmittedPerAddress_ = kMaxUnadmittedPerAddress;
    if (descriptors < 0) return;
    // Half of what is left after the reserve, the admitted clients and the
    // monitors; the other half covers the sockets that the accept thread
    // took and a step has not yet looked at, and those that wait for the
    // closer thread to close them.
    const long spare = descriptors - kReservedDescriptors - maxConnections - kMaxMonitors;
    // For example, 1024 descriptors and 64 connections give 1024 - 128 - 64 - 32 = 800 spare,
    // hence 400 waiting in all and min(512, 400) = 400 per address. The floor of 16 holds even
    // when spare is negative.
    const long fits = std::max(spare / 2, 16L);
    if (fits >= kMaxUnadmitted) return;
    maxUnadmitted_ = static_cast<int32_t>(fits);
    maxUnadmittedPerAddress_ = std::min(kMaxUnadmittedPerAddress, maxUnadmitted_);
    logMessage(L"The process may open %d descriptors: at most %d connections that have not finished their "
               L"handshake, %d from one address",
               static_cast<int>(std::min<long>(descriptors, INT32_MAX)), maxUnadmitted_, maxUnadmittedPerAddress_);
}

void StrangerLimits::chargeUnassociated(uint32_t address, double now) {
    TokenBucket& bucket = admissions_[address];
    // Takes up to kUnassociatedCost tokens one at a time and stops at the first refusal, so an
    // emptied bucket stays empty rather than going into debt.
    for (int i = 0; i < static_cast<int>(kUnassociatedCost); ++i)
        if (!bucket.take(now, kAdmissionBurst, kAdmissionsPerMinute / 60.0)) break;
}

bool StrangerLimits::allowAdmission(uint32_t address, int32_t admitted, int32_t handshaking, int32_t maxAdmitted,
                                    double now) {
    const wchar_t* reason = nullptr;
    // The bucket is drawn on only when both caps pass, so a refusal for too many connections does
    // not also spend an admission.
    if (maxAdmitted >= 0 && admitted >= maxAdmitted)
        reason = L"admitted connections";
    else if (handshaking >= kMaxHandshakingPerAddress)
        reason = L"connections waiting for their UDP association";
    else if (!admissions_[address].take(now, kAdmissionBurst, kAdmissionsPerMinute / 60.0))
        reason = L"admissions in the last minute";
    if (!reason) return true;
    if (refusedAdmissions.allow(address, now)) {
        logMessageChannel(11, L"Refused admission from %s: too many %s from there; the connection is closed",
                          SocketAddress{address}.dottedAddress().c_str(), reason);
    }
    return false;
}

void UnadmittedConnections::Queue::popFront() {
    ++head;
    // The taken entries are dropped once they are half of the storage.
    if (head == items.size()) {
        items.clear();
        head = 0;
    } else if (head * 2 >= items.size()) {
        items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
}

void UnadmittedConnections::Queue::erase(const Connection& connection) {
    // Only entries from head on are searched; the ones already taken stay until the next
    // compaction.
    items.erase(std::remove_if(items.begin() + static_cast<std::ptrdiff_t>(head), items.end(),
                               [&connection](const Waiting& w) { return w.connection == &connection; }),
                items.end());
    if (empty()) {
        items.clear();
        head = 0;
    }
}

UnadmittedConnections::Weight UnadmittedConnections::weightOf(uint32_t address, const Queue& waiting) {
    // The count is negated because the set sorts ascending, so the largest queue comes first. A
    // tie goes to the smaller accept order, which is the older front. The address makes every key
    // unique.
    return {-static_cast<int64_t>(waiting.size()), waiting.front().order, address};
}

std::optional<UnadmittedConnections::Weight> UnadmittedConnections::keyOf(uint32_t address, const Queue& waiting) {
    if (waiting.empty()) return std::nullopt;
    return weightOf(address, waiting);
}

void UnadmittedConnections::rerank(uint32_t address, const std::optional<Weight>& was, const Queue& waiting) {
    if (was) {
        // The node is extracted and refilled so that the set does not allocate a fresh one. If the
        // old key is not in the set, the code falls through and inserts the new key.
        auto key = byWeight_.extract(*was);
        if (key && !waiting.empty()) {
            key.value() = weightOf(address, waiting);
            byWeight_.insert(std::move(key));
        }
        if (key || waiting.empty()) return;
    }
    if (!waiting.empty()) byWeight_.insert(weightOf(address, waiting));
}

UnadmittedConnections::Verdict UnadmittedConnections::take(uint32_t address, int32_t maxPerAddress, int32_t maxInAll,
                                                           double now) {
    Verdict verdict;
    // The per-address cap refuses before anything else. Below the cap in all, nobody is evicted.
    if (fromAddress(address) >= maxPerAddress) return verdict;
    if (total() < maxInAll) {
        verdict.taken = true;
        return verdict;
    }
    // The heaviest address whose oldest was accepted before this step; the
    // oldest of an address is its first, so one look per address.
    for (const Weight& weight : byWeight_) {
        const uint32_t heavy = std::get<2>(weight);
        const auto list = perAddress_.find(heavy);
        if (list == perAddress_.end() || list->second.empty()) continue;
        Queue& waiting = list->second;
        // A queue is oldest first, so a front accepted at now means the whole queue is that young.
        // The address is skipped without looking further into it.
        if (waiting.front().acceptedAt >= now) continue;
        // rerank extracts the node this reference points into, so the key is copied first. The
        // loop returns before the iterator is used again.
        const Weight was = weight;  // its key is moved below
        verdict.taken = true;
        verdict.evicted = waiting.front().connection;
        addressOf_.erase(verdict.evicted);
        waiting.popFront();
        rerank(heavy, was, waiting);
        if (waiting.empty()) perAddress_.erase(list);
        return verdict;
    }
    return verdict;
}

void UnadmittedConnections::add(Connection& connection, uint32_t address, double now) {
    // A connection added twice is ignored, so the counts never count it twice.
    if (!addressOf_.emplace(&connection, address).second) return;
    Queue& waiting = perAddress_[address];
    const std::optional<Weight> was = keyOf(address, waiting);
    waiting.items.push_back({&connection, nextOrder_++, now});
    rerank(address, was, waiting);
}

void UnadmittedConnections::forget(const Connection& connection) {
    const auto known = addressOf_.find(&connection);
    if (known == addressOf_.end()) return;
    const uint32_t address = known->second;
    addressOf_.erase(known);
    const auto list = perAddress_.find(address);
    if (list == perAddress_.end()) return;
    Queue& waiting = list->second;
    const std::optional<Weight> was = keyOf(address, waiting);
    waiting.erase(connection);
    rerank(address, was, waiting);
    if (waiting.empty()) perAddress_.erase(list);
}

int32_t UnadmittedConnections::fromAddress(uint32_t address) const {
    const auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : static_cast<int32_t>(it->second.size());
}

StrangerLogGate::StrangerLogGate(SourceLogBudget& budget, const Connection& connection, const double& clock)
    : budget_(budget), connection_(connection), clock_(clock) {}

bool StrangerLogGate::admitLine() {
    // Lines of an admitted connection or a monitor pass freely. The others are charged to the
    // budget of the peer address as the socket reports it.
    if (connection_.passwordAccepted != 0 || connection_.isServerMonitor) return true;
    return budget_.allow(connection_.socket.getPeerAddress().address, clock_);
}
