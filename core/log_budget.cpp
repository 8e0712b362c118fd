#include "core/log_budget.h"

#include <utility>

#include "core/log.h"

namespace {

constexpr double kWindowMs = 1000.0;

// A clock that went backwards ends the second as well.
bool secondIsOver(double windowStart, double nowMs) { return nowMs < windowStart || nowMs - windowStart >= kWindowMs; }

}  // namespace

LogBudget::LogBudget(std::wstring what, int32_t linesPerSecond)
    : what_(std::move(what)), linesPerSecond_(linesPerSecond) {}

bool LogBudget::wouldAllow(double nowMs) const {
    return windowStart_ < 0 || secondIsOver(windowStart_, nowMs) || written_ < linesPerSecond_;
}

void LogBudget::flush(double nowMs) {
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
