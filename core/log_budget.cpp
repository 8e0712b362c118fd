/*
 * Two rate limits for log lines. LogBudget counts lines in a one-second window that starts at the
 * first call to allow after the last window ended; flush ends a window that is over, writes one
 * summary of what it held back and clears it. SourceLogBudget keeps a token bucket per source, one
 * shared bucket for sources past the bound and one for all sources together. A line passes only
 * when its own bucket and the overall bucket each hold a token. Held-back counts are summed up by
 * summarise, naming a few sources a second, and flush writes the rest in one line.
 */
#include "core/log_budget.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/platform/net.h"

namespace {

constexpr double kWindowMs = 1000.0;

// A clock that went backwards ends the second as well.
bool secondIsOver(double windowStart, double nowMs) { return nowMs < windowStart || nowMs - windowStart >= kWindowMs; }

}  // namespace

LogBudget::LogBudget(std::wstring what, int32_t linesPerSecond)
    : what_(std::move(what)), linesPerSecond_(linesPerSecond) {}

bool LogBudget::wouldAllow(double nowMs) const {
    // With 5 lines a second, a sixth call 400 ms into the window gives false; at 1000 ms or later
    // it gives true, because allow would end that window first.
    return windowStart_ < 0 || secondIsOver(windowStart_, nowMs) || written_ < linesPerSecond_;
}

void LogBudget::flush(double nowMs) {
    // The next window does not start here but at the next allow, so a quiet stretch leaves no
    // window open.
    if (windowStart_ < 0 || !secondIsOver(windowStart_, nowMs)) return;
    if (heldBack_ > 0)
        logMessage(L"%d more lines of %s were not logged in the last second", heldBack_, what_.c_str());
    windowStart_ = -1.0;
    written_ = 0;
    heldBack_ = 0;
}

bool LogBudget::allow(double nowMs) {
    flush(nowMs);
    if (windowStart_ < 0) windowStart_ = nowMs;
    if (written_ < linesPerSecond_) {
        ++written_;
        return true;
    }
    ++heldBack_;
    ++heldBackTotal_;
    return false;
}

namespace {

// The key under which the sources past the bound share a bucket.
constexpr uint32_t kOtherSources = 0xFFFFFFFFu;

std::wstring dotted(uint32_t networkOrder) {
    // A socket reset before its peer was asked for has no address.
    if (networkOrder == 0) return L"an unknown address";
    return SocketAddress{networkOrder}.dottedAddress();
}

}  // namespace

SourceLogBudget::SourceLogBudget(std::wstring what, double burst, double perSecond, std::size_t maxSources,
                                 double burstInAll, double perSecondInAll)
    : what_(std::move(what)),
      burst_(burst),
      perSecond_(perSecond),
      maxSources_(maxSources),
      burstInAll_(burstInAll),
      perSecondInAll_(perSecondInAll) {
    others_.tokens = burst_;
    inAll_.tokens = burstInAll_;
    inAll_.refilledAt = -1.0;
}

void SourceLogBudget::refill(Source& source, double nowMs, double burst, double perSecond) const {
    // A clock that steps back refills nothing.
    if (nowMs > source.refilledAt) {
        // Example: burst 5, perSecond 2, 3 tokens and 750 ms since the last refill give 3 + 0.75 *
        // 2 = 4.5 tokens; after 2000 ms the sum of 7 is capped at 5.
        source.tokens = std::min(burst, source.tokens + (nowMs - source.refilledAt) * perSecond / 1000.0);
        source.refilledAt = nowMs;
    }
}

void SourceLogBudget::summarise(uint32_t source, Source& entry, double nowMs) {
    if (entry.heldBack == 0) return;
    // summedAt is set by the first held-back line (allow), so a summary waits a full second after
    // it; a clock that stepped back does not delay it.
    if (entry.summedAt >= 0 && nowMs >= entry.summedAt && nowMs - entry.summedAt < kWindowMs) return;
    if (namedWindowStart_ < 0 || secondIsOver(namedWindowStart_, nowMs)) {
        namedWindowStart_ = nowMs;
        namedInWindow_ = 0;
    }
    // The shared bucket is always named, but it still uses up one of the named slots.
    if (source != kOtherSources && namedInWindow_ >= kNamedSummariesPerSecond) {
        // Past the few named ones the sources share one line (flush).
        unnamedHeldBack_ += entry.heldBack;
        ++unnamedSources_;
        entry.heldBack = 0;
        entry.summedAt = nowMs;
        return;
    }
    ++namedInWindow_;
    if (source == kOtherSources)
        logMessage(L"%d more lines of %s from other addresses were not logged in the last second", entry.heldBack,
                   what_.c_str());
    else
        logMessage(L"%d more lines of %s from %s were not logged in the last second", entry.heldBack, what_.c_str(),
                   dotted(source).c_str());
    entry.heldBack = 0;
    entry.summedAt = nowMs;
}

bool SourceLogBudget::allow(uint32_t source, double nowMs) {
    Source* entry = &others_;
    uint32_t key = kOtherSources;
    // A source is kept apart only when it is already known or there is room; the key kOtherSources
    // itself always falls into the shared bucket, whose entry stays outside sources_.
    if (auto it = sources_.find(source); it != sources_.end()) {
        entry = &it->second;
        key = source;
    } else if (sources_.size() < maxSources_ && source != kOtherSources) {
        Source fresh;
        // A new source starts with a full burst.
        fresh.tokens = burst_;
        fresh.refilledAt = nowMs;
        entry = &sources_.emplace(source, fresh).first->second;
        key = source;
    }
    refill(*entry, nowMs);
    refill(inAll_, nowMs, burstInAll_, perSecondInAll_);
    if (entry->tokens >= 1.0 && inAll_.tokens >= 1.0) {
        entry->tokens -= 1.0;
        inAll_.tokens -= 1.0;
        // Summing up here as well lets a source that writes again report what it held back without
        // waiting for flush.
        summarise(key, *entry, nowMs);
        return true;
    }
    ++entry->heldBack;
    ++heldBackTotal_;
    if (entry->summedAt < 0) entry->summedAt = nowMs;
    return false;
}

void SourceLogBudget::flush(double nowMs) {
    for (auto it = sources_.begin(); it != sources_.end();) {
        Source& entry = it->second;
        summarise(it->first, entry, nowMs);
        refill(entry, nowMs);
        // Forgetting such a source loses nothing: if it comes back it is created again with the
        // same full bucket.
        if (entry.heldBack == 0 && entry.tokens >= burst_)
            it = sources_.erase(it);
        else
            ++it;
    }
    summarise(kOtherSources, others_, nowMs);
    refill(others_, nowMs);
    // The line for the unnamed sources is written at most once a second; their counts keep adding
    // up in between.
    if (unnamedHeldBack_ > 0 && (unnamedSummedAt_ < 0 || secondIsOver(unnamedSummedAt_, nowMs))) {
        unnamedSummedAt_ = nowMs;
        logMessage(L"%d more lines of %s from %d more addresses were not logged in the last second",
                   static_cast<int>(std::min<int64_t>(unnamedHeldBack_, INT32_MAX)), what_.c_str(), unnamedSources_);
        unnamedHeldBack_ = 0;
        unnamedSources_ = 0;
    }
}
