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
    if (lanWindowStart_ < 0 || nowMs < lanWindowStart_ || nowMs - lanWindowStart_ >= kWindowMs) {
        lanWindowStart_ = nowMs;
        lanRepliesInWindow_ = 0;
        lanRepliesPerSource_.clear();
    }
    if (lanRepliesInWindow_ >= kLanReplies) return false;
    // Only answered sources are kept, so the map never holds more than
    // kLanReplies entries, however many addresses a flood forges.
    int32_t& fromSource = lanRepliesPerSource_[hostAddress];
    if (fromSource >= kLanRepliesPerSource) return false;
    ++fromSource;
    ++lanRepliesInWindow_;
    return true;
}

void StrangerLimits::flushLogs(double nowMs) {
    for (LogBudget* budget : {&refusedConnections, &evictedConnections, &refusedMonitors, &droppedMonitors,
                              &unassociated, &unassociatedEvictions, &clientCounts, &failedAssociations, &foreignConnectionIds,
                              &carUpdateMismatches, &carInfoRequests, &unknownDatagrams, &unreadDatagrams,
                              &fullDatagramReads, &lanReplies, &droppedDatagrams, &departedCarTrims,
                              &departedRecordTrims})
        budget->flush(nowMs);
    strangerLines.flush(nowMs);
    refusedAdmissions.flush(nowMs);
    addressBudgets.forgetFull(nowMs);
    // An address whose admission budget has filled up again is forgotten.
    for (auto it = admissions_.begin(); it != admissions_.end();) {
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
    for (int i = 0; i < static_cast<int>(kUnassociatedCost); ++i)
        if (!bucket.take(now, kAdmissionBurst, kAdmissionsPerMinute / 60.0)) break;
}

bool StrangerLimits::allowAdmission(uint32_t address, int32_t admitted, int32_t handshaking, int32_t maxAdmitted,
                                    double now) {
    const wchar_t* reason = nullptr;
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

UnadmittedConnections::UnadmittedConnections(const std::vector<std::unique_ptr<Connection>>& connections,
                                             int32_t maxPerAddress, int32_t maxInAll)
    : maxPerAddress_(maxPerAddress), maxInAll_(maxInAll) {
    // The list holds the connections in the order they were accepted, so
    // each address's queue starts with its oldest.
    for (const auto& connection : connections) {
        if (connection->passwordAccepted != 0 || connection->state == ConnectionState::Dead) continue;
        perAddress_[connection->socket.getPeerAddress().address].push_back(connection.get());
        ++total_;
    }
}

UnadmittedConnections::Verdict UnadmittedConnections::take(uint32_t address) {
    Verdict verdict;
    if (fromAddress(address) >= maxPerAddress_) return verdict;
    verdict.taken = true;
    if (total_ < maxInAll_) return verdict;
    auto heaviest = perAddress_.end();
    for (auto it = perAddress_.begin(); it != perAddress_.end(); ++it)
        if (heaviest == perAddress_.end() || it->second.size() > heaviest->second.size()) heaviest = it;
    if (heaviest == perAddress_.end() || heaviest->second.empty()) {
        verdict.taken = false;
        return verdict;
    }
    verdict.evicted = heaviest->second.front();
    heaviest->second.pop_front();
    if (heaviest->second.empty()) perAddress_.erase(heaviest);
    --total_;
    return verdict;
}

void UnadmittedConnections::add(Connection& connection, uint32_t address) {
    perAddress_[address].push_back(&connection);
    ++total_;
}

int32_t UnadmittedConnections::fromAddress(uint32_t address) const {
    const auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : static_cast<int32_t>(it->second.size());
}

StrangerLogGate::StrangerLogGate(SourceLogBudget& budget, const Connection& connection, const double& clock)
    : budget_(budget), connection_(connection), clock_(clock) {}

bool StrangerLogGate::admitLine() {
    if (connection_.passwordAccepted != 0 || connection_.isServerMonitor) return true;
    return budget_.allow(connection_.socket.getPeerAddress().address, clock_);
}
