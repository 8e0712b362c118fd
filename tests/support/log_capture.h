// Installs a logging core that keeps every line in memory for the life of
// the object, so tests can check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

struct CapturedLine {
    bool error = false;
    int channel = -1;  // -1 when logged without a channel
    std::wstring text;
};

class LogCapture : public CoreImpl {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void printChannel(int channel, const wchar_t* format, va_list args) override;
    void print(const wchar_t* format, va_list args) override;
    void printErrorChannel(int channel, const wchar_t* format, va_list args) override;
    void printError(const wchar_t* format, va_list args) override;

    std::vector<CapturedLine> lines() const;
    // Whether some line's text contains the fragment.
    bool contains(const std::wstring& fragment) const;
    // Lines whose text contains the fragment.
    int count(const std::wstring& fragment) const;
    void clear();

private:
    void add(bool error, int channel, const wchar_t* format, va_list args);
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
    CoreImpl* previous_;
};
