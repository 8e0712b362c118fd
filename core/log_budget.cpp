#include "core/log_budget.h"

#include "core/log.h"

namespace {

constexpr double kWindowMs = 1000.0;

}  // namespace

LogBudget::LogBudget(const wchar_t* what, int32_t linesPerSecond) : what_(what), linesPerSecond_(linesPerSecond) {}

void LogBudget::flush(double nowMs) {
    if (windowStart_ < 0) return;
    // A clock that went backwards ends the second as well.
    if (nowMs >= windowStart_ && nowMs - windowStart_ < kWindowMs) return;
    if (heldBack_ > 0) logMessage(L"%d more lines of %s were not logged in the last second", heldBack_, what_);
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
