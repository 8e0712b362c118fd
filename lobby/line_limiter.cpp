#include "lobby/line_limiter.h"

#include "core/log.h"

LineLimiter::Window& LineLimiter::windowOf(const std::wstring& kind, double now) {
    for (Window& window : windows_) {
        if (window.kind != kind) continue;
        if (now - window.start >= kWindowMs) {
            sumUp(window);
            window.start = now;
            window.written = 0;
        }
        return window;
    }
    windows_.push_back(Window{kind, now, 0, 0});
    return windows_.back();
}

bool LineLimiter::admit(const std::wstring& kind, double now) {
    Window& window = windowOf(kind, now);
    if (window.written < kLinesPerSecond) {
        ++window.written;
        return true;
    }
    ++window.leftOut;
    ++leftOutTotal_;
    return false;
}

bool LineLimiter::wouldAdmit(const std::wstring& kind, double now) const {
    for (const Window& window : windows_)
        if (window.kind == kind) return now - window.start >= kWindowMs || window.written < kLinesPerSecond;
    return true;
}

void LineLimiter::flush(double now) {
    for (Window& window : windows_)
        if (window.leftOut > 0 && now - window.start >= kWindowMs) sumUp(window);
}

void LineLimiter::sumUp(Window& window) {
    if (window.leftOut == 0) return;
    logMessage(L"%d more lines like \"%s\" were left out", window.leftOut, window.kind.c_str());
    window.leftOut = 0;
}
