// The logging core: every log line of the process goes through the active
// CoreImpl. Until main installs the server core, a default core prints to
// standard output only.
//
// Formats are wide printf formats in which %s means wide text. Text that
// comes from outside is only ever an argument, never a format; the typed
// wrappers below reject at compile time anything that is not a number or a
// pointer to wide text (8-bit text has no place in a log format).
//
// Every text argument passes through logSafeText on its way into the line
// (core/log_text.h), so a name or a chat line can never start a line of its
// own or drive the terminal. Formats are the system's own and keep their
// tabs and line ends.
#pragma once

#include <cstdarg>
#include <string>
#include <type_traits>

#include "core/log_text.h"

class CoreImpl {
public:
    virtual void reserved() {}
    virtual void printChannel(int channel, const wchar_t* format, va_list args) = 0;
    virtual void print(const wchar_t* format, va_list args) = 0;
    virtual void printErrorChannel(int channel, const wchar_t* format, va_list args) = 0;
    virtual void printError(const wchar_t* format, va_list args) = 0;

protected:
    ~CoreImpl() = default;
};

// Prints each message followed by "\n" to standard output; no time, no
// error prefix, no file.
class DefaultCoreImpl : public CoreImpl {
public:
    void printChannel(int channel, const wchar_t* format, va_list args) override;
    void print(const wchar_t* format, va_list args) override;
    void printErrorChannel(int channel, const wchar_t* format, va_list args) override;
    void printError(const wchar_t* format, va_list args) override;
};

// The active core; nullptr restores the default core.
void setActiveCore(CoreImpl* core);
CoreImpl* activeCore();

namespace logdetail {

// A number, or a pointer to wide text. Any other pointer (8-bit or UTF-16
// text, a std::wstring*) would be read as wchar_t text by %s and run past
// its end.
template <class T>
constexpr bool isLogArgument() {
    using D = std::decay_t<T>;
    if constexpr (std::is_pointer_v<D>) {
        return std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, wchar_t>;
    } else {
        return std::is_arithmetic_v<D>;
    }
}

// A text argument as the core receives it: the caller's text when it is
// safe as it is (the usual case, no copy), else its cleaned copy, which
// lives until the end of the log call's full expression.
class TextArgument {
public:
    explicit TextArgument(const wchar_t* text) : text_(text) {
        if (text_ && needsLogCleaning(text_)) {
            cleaned_ = logSafeText(text_);
            text_ = cleaned_.c_str();
        }
    }
    TextArgument(const TextArgument&) = delete;
    TextArgument& operator=(const TextArgument&) = delete;
    const wchar_t* get() const { return text_; }

private:
    const wchar_t* text_;
    std::wstring cleaned_;
};

template <class T>
struct NumberArgument {
    T value;
    T get() const { return value; }
};

template <class T>
auto argument(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return TextArgument(value);
    } else {
        return NumberArgument<T>{value};
    }
}

void message(const wchar_t* format, ...);
void messageChannel(int channel, const wchar_t* format, ...);
void error(const wchar_t* format, ...);
void errorChannel(int channel, const wchar_t* format, ...);

}  // namespace logdetail

template <class... A>
void logMessage(const wchar_t* format, A... args) {
    static_assert((logdetail::isLogArgument<A>() && ...), "log arguments are numbers or wide-text pointers");
    logdetail::message(format, logdetail::argument(args).get()...);
}

template <class... A>
void logMessageChannel(int channel, const wchar_t* format, A... args) {
    static_assert((logdetail::isLogArgument<A>() && ...), "log arguments are numbers or wide-text pointers");
    logdetail::messageChannel(channel, format, logdetail::argument(args).get()...);
}

template <class... A>
void logError(const wchar_t* format, A... args) {
    static_assert((logdetail::isLogArgument<A>() && ...), "log arguments are numbers or wide-text pointers");
    logdetail::error(format, logdetail::argument(args).get()...);
}

template <class... A>
void logErrorChannel(int channel, const wchar_t* format, A... args) {
    static_assert((logdetail::isLogArgument<A>() && ...), "log arguments are numbers or wide-text pointers");
    logdetail::errorChannel(channel, format, logdetail::argument(args).get()...);
}
