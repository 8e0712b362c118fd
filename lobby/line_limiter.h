// Some log lines are written once per record that a peer sends: an unknown
// command, a record cut short, an acceptance, a ban. A peer that sends
// thousands of them in one frame must not flood the log or the console, so
// such lines pass a LineLimiter: of each kind, the first few of a second
// are written, the rest only counted; once that second is over, one line
// sums up how many were left out.
//
// Each kind is a LogBudget of its own (core/log_budget.h), named in the
// summary by its format.
#pragma once

#include <string>
#include <vector>

#include "core/log_budget.h"

class LineLimiter {
public:
    // Lines of one kind written per second before the rest are counted.
    static constexpr int kLinesPerSecond = LogBudget::kLinesPerSecond;

    // Whether a line of the kind may be written at server time now (ms).
    // A refused line is counted. kind names the line, usually its format.
    bool admit(const std::wstring& kind, double now);
    // Whether admit would let a line of the kind through now; counts nothing.
    bool wouldAdmit(const std::wstring& kind, double now) const;
    // Writes the summing-up line of every kind whose second is over.
    void flush(double now);
    // Lines left out since the start, of every kind.
    long long leftOut() const;

private:
    struct Kind {
        std::wstring kind;
        LogBudget budget;
    };
    std::vector<Kind> kinds_;  // few kinds, so a list is enough
};
