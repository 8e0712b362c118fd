/*
 * Formats printf-style text into a string. When a sink is installed the text goes to it without
 * its final newline; otherwise it is written and flushed to standard output.
 */
#include "core/console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
std::atomic<ConsoleSink> sink{nullptr};
}  // namespace

void setConsoleSink(ConsoleSink newSink) { sink.store(newSink); }

void printConsole(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures the length with a null buffer. The copy is needed because the first pass uses up
    // the argument list, and a negative length yields empty text.
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    // size plus one leaves room for the terminating null that the string's storage provides.
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);

    if (const ConsoleSink queue = sink.load()) {
        std::string_view line = text;
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        queue(line);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}
