// A budget for one kind of log line that someone outside can make the
// server repeat at will (a datagram naming an unknown connection, a LAN
// discovery request, a connection past a cap). At most a few such lines
// are written in each second; the rest are only counted, and one line sums
// them up once their second is over, so a flood costs a few lines a second
// instead of a line per packet, and nothing goes unmentioned.
//
// Used by one thread (the server tick); the caller passes its own clock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

class LogBudget {
public:
    static constexpr int32_t kLinesPerSecond = 5;

    // what names the held-back lines in the summary: our own words or one
    // of our formats, never text from outside.
    explicit LogBudget(std::wstring what, int32_t linesPerSecond = kLinesPerSecond);

    // Whether one more line of this kind may be written at nowMs; when not,
    // it is counted instead. A second that has ended is summed up first.
    bool allow(double nowMs);
    // Whether allow would let a line through at nowMs; counts nothing.
    bool wouldAllow(double nowMs) const;
    // Ends a second that is over, with the summary when it held lines back;
    // the owner calls it about once a second so that a flood that stopped
    // is still summed up.
    void flush(double nowMs);

    // Lines held back since the start, for the statistics and the tests.
    int64_t heldBackTotal() const { return heldBackTotal_; }

private:
    std::wstring what_;
    int32_t linesPerSecond_;
    double windowStart_ = -1.0;
    int32_t written_ = 0;
    int32_t heldBack_ = 0;
    int64_t heldBackTotal_ = 0;
};

// The same for the lines that many sources can make the server write (the
// connections of one IPv4 address that were never admitted): each source
// has a bucket of its own that holds a burst of lines and refills at a
// steady rate, so one source that repeats itself costs a few lines a second
// and leaves the others' lines alone. A source's held-back lines are summed
// up in one line at most once a second, a few sources by name and the rest
// in one line; all sources together draw from a budget in all as well. At
// most maxSources sources are kept
// apart; past that the rest share one bucket.
class SourceLogBudget {
public:
    // what names the lines in the summary (our own words); source addresses
    // are IPv4 addresses in network byte order.
    // burstInAll and perSecondInAll bound the lines of all sources together,
    // so the log's growth stays bounded however many sources there are.
    SourceLogBudget(std::wstring what, double burst, double perSecond, std::size_t maxSources = 4096,
                    double burstInAll = kBurstInAll, double perSecondInAll = kPerSecondInAll);
    static constexpr double kBurstInAll = 2000;
    static constexpr double kPerSecondInAll = 50;
    // Sources whose held-back lines are summed up by name in one second; the
    // rest share one line.
    static constexpr int32_t kNamedSummariesPerSecond = 5;

    // Whether one more line of the source may be written at nowMs; when
    // not, it is counted instead.
    bool allow(uint32_t source, double nowMs);
    // Sums up what the sources held back and forgets those whose bucket is
    // full again; the owner calls it about once a second.
    void flush(double nowMs);

    int64_t heldBackTotal() const { return heldBackTotal_; }
    std::size_t sourcesKept() const { return sources_.size(); }

private:
    struct Source {
        double tokens = 0.0;
        double refilledAt = 0.0;
        int32_t heldBack = 0;
        double summedAt = -1.0;
    };
    void refill(Source& source, double nowMs, double burst, double perSecond) const;
    void refill(Source& source, double nowMs) const { refill(source, nowMs, burst_, perSecond_); }
    void summarise(uint32_t source, Source& entry, double nowMs);

    std::wstring what_;
    double burst_;
    double perSecond_;
    std::size_t maxSources_;
    std::unordered_map<uint32_t, Source> sources_;
    Source others_;
    // The lines of all sources together.
    Source inAll_;
    double burstInAll_;
    double perSecondInAll_;
    // The named summaries of the current second, and what the sources past
    // them held back, summed up in one line by flush.
    double namedWindowStart_ = -1.0;
    int32_t namedInWindow_ = 0;
    int64_t unnamedHeldBack_ = 0;
    int32_t unnamedSources_ = 0;
    double unnamedSummedAt_ = -1.0;
    int64_t heldBackTotal_ = 0;
};
