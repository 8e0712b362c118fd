/*
 * Rations what unadmitted peers can cost the server. LAN discovery replies go only to
 * local-network sources and are counted in a one-second window, both per source and in total.
 * UnadmittedConnections is built from the connection list, counting connections that are neither
 * admitted nor dead, and take then admits new ones one at a time against the per-address and total
 * caps. flushLogs closes the current second of the listed log budgets.
 */
#include "server/stranger_limits.h"

#include "server/connection.h"

namespace {

constexpr double kWindowMs = 1000.0;

// An IPv4 prefix in host byte order.
struct Prefix {
    uint32_t network;
    int bits;
    bool contains(uint32_t address) const {
        // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined; for
        // example, 12 bits gives the mask 0xFFF00000.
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
    // The window restarts on first use, once 1000 ms have passed, or when nowMs goes back before
    // the window's start.
    if (lanWindowStart_ < 0 || nowMs < lanWindowStart_ || nowMs - lanWindowStart_ >= kWindowMs) {
        lanWindowStart_ = nowMs;
        lanRepliesInWindow_ = 0;
        lanRepliesPerSource_.clear();
    }
    // The total is checked before the map lookup, so a refused request adds no entry.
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
    for (LogBudget* budget : {&refusedConnections, &failedAssociations, &foreignConnectionIds, &carUpdateMismatches,
                              &carInfoRequests, &unknownDatagrams, &unreadDatagrams, &fullDatagramReads, &lanReplies,
                              &droppedDatagrams, &departedCarTrims})
        budget->flush(nowMs);
}

UnadmittedConnections::UnadmittedConnections(const std::vector<std::unique_ptr<Connection>>& connections) {
    for (const auto& connection : connections) {
        if (connection->passwordAccepted != 0 || connection->state == ConnectionState::Dead) continue;
        ++perAddress_[connection->socket.getPeerAddress().address];
        ++total_;
    }
}

bool UnadmittedConnections::take(uint32_t address) {
    // The total is checked first, so a refusal at the total cap adds no entry for a new address.
    if (total_ >= StrangerLimits::kMaxUnadmitted) return false;
    int32_t& count = perAddress_[address];
    if (count >= StrangerLimits::kMaxUnadmittedPerAddress) return false;
    ++count;
    ++total_;
    return true;
}

// Uses find rather than operator[], so this const lookup adds no entry; an unseen address counts
// 0.
int32_t UnadmittedConnections::fromAddress(uint32_t address) const {
    const auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}
