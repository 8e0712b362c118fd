// The one object that holds the running server. For now it carries what the
// program entry and the server tick need: the clock start in its
// constructor, the crash guard, the tick's bookkeeping and a step and a
// per-second update that do nothing yet.
#pragma once

#include <atomic>
#include <cstdint>

class RaceServer {
public:
    // serverTime is the time member of the installed logging core; the tick
    // writes the server time there.
    explicit RaceServer(double* serverTime);
    ~RaceServer();
    RaceServer(const RaceServer&) = delete;
    RaceServer& operator=(const RaceServer&) = delete;

    // One server step; elapsed is the time since the timer started, in ms.
    void step(double elapsedMs, double periodMs);
    void perSecondUpdate();

    double* serverTime;
    double lastPerSecondUpdate = 0;
    std::atomic<uint8_t> stepBusy{0};
    std::atomic<bool> reportLateSteps{true};
    std::atomic<int32_t> lateSteps{0};
};
