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
