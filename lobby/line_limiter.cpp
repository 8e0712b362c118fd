/*
 * Keeps one LogBudget per kind, created on that kind's first admit and named by it in quotes; each
 * call is passed to the matching budget.
 */
#include "lobby/line_limiter.h"

bool LineLimiter::admit(const std::wstring& kind, double now) {
    for (Kind& k : kinds_)
        if (k.kind == kind) return k.budget.allow(now);
    kinds_.push_back(Kind{kind, LogBudget(L"\"" + kind + L"\"")});
    return kinds_.back().budget.allow(now);
}

bool LineLimiter::wouldAdmit(const std::wstring& kind, double now) const {
    for (const Kind& k : kinds_)
        if (k.kind == kind) return k.budget.wouldAllow(now);
    // A kind never admitted has no budget yet, so nothing holds it back.
    return true;
}

void LineLimiter::flush(double now) {
    for (Kind& k : kinds_) k.budget.flush(now);
}

long long LineLimiter::leftOut() const {
    long long total = 0;
    for (const Kind& k : kinds_) total += k.budget.heldBackTotal();
    return total;
}
