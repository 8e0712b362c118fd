// A gate in front of the logging core for the lines of one source that must
// not flood the log. While a gate is open on a thread, every line logged on
// that thread first asks the gate whether it may be written; lines that the
// gate itself logs while it decides pass unasked. The server opens one
// around the handling of each client message, so that a client cannot make
// the server write a line as often as it likes.
#pragma once

class LogGate {
public:
    // Whether the line being logged is written.
    virtual bool admitLine() = 0;

protected:
    ~LogGate() = default;
};

// Opens the gate on this thread for the life of the object; the gate that
// was open before is open again afterwards.
class ScopedLogGate {
public:
    explicit ScopedLogGate(LogGate& gate);
    ~ScopedLogGate();
    ScopedLogGate(const ScopedLogGate&) = delete;
    ScopedLogGate& operator=(const ScopedLogGate&) = delete;

private:
    LogGate* previous_;
};
