/*
 * Keeps every line logged through the active core in memory: the constructor installs this object
 * as the active core and remembers the one it replaced, the destructor puts that one back, and
 * each of the four print entry points formats its line and appends it under the mutex. Nested
 * captures must therefore end in reverse order of creation.
 */
#include "tests/support/log_capture.h"

#include "core/text.h"

LogCapture::LogCapture() : previous_(activeCore()) { setActiveCore(this); }
LogCapture::~LogCapture() { setActiveCore(previous_); }

void LogCapture::add(bool error, int channel, const wchar_t* format, va_list args) {
    // Formats before taking the lock, so the mutex is held only for the append.
    CapturedLine line{error, channel, formatWideUnlimited(format, args)};
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

void LogCapture::printChannel(int channel, const wchar_t* format, va_list args) { add(false, channel, format, args); }
void LogCapture::print(const wchar_t* format, va_list args) { add(false, -1, format, args); }
void LogCapture::printErrorChannel(int channel, const wchar_t* format, va_list args) { add(true, channel, format, args); }
void LogCapture::printError(const wchar_t* format, va_list args) { add(true, -1, format, args); }

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::wstring& fragment) const { return count(fragment) > 0; }

int LogCapture::count(const std::wstring& fragment) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : lines_)
        if (line.text.find(fragment) != std::wstring::npos) ++n;
    return n;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}
