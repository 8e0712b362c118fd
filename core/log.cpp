/*
 * Sends every log call through an optional per-thread gate, then to the active core. The active
 * core is an atomic pointer that falls back to a default core, which writes UTF-8 lines to
 * standard output. setActiveCore may swap the core at any time, and a null pointer restores the
 * default. ScopedLogGate installs a gate for the current thread and restores the previous one
 * afterwards, so gates nest.
 */
#include "core/log.h"

#include "core/log_gate.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "core/text.h"

namespace {

DefaultCoreImpl defaultCore;
std::atomic<CoreImpl*> current{&defaultCore};
// thread_local, so a gate filters only the lines of the thread that opened it.
thread_local LogGate* openGate = nullptr;

// Asks the open gate, if any, about one line. The gate is closed while it
// decides, so a summary line that it writes is not asked about again.
bool gateAdmits() {
    LogGate* gate = openGate;
    if (!gate) return true;
    openGate = nullptr;
    const bool admitted = gate->admitLine();
    openGate = gate;
    return admitted;
}

void printToStdout(const wchar_t* format, va_list args) {
    const std::wstring text = formatWideUnlimited(format, args);
    // Each line gets its newline here and is flushed at once.
    const std::string line = wideToUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void DefaultCoreImpl::printChannel(int, const wchar_t* format, va_list args) { printToStdout(format, args); }
void DefaultCoreImpl::print(const wchar_t* format, va_list args) { printToStdout(format, args); }
void DefaultCoreImpl::printErrorChannel(int, const wchar_t* format, va_list args) { printToStdout(format, args); }
void DefaultCoreImpl::printError(const wchar_t* format, va_list args) { printToStdout(format, args); }

// The default core stays in place of a null pointer, so activeCore never returns null.
void setActiveCore(CoreImpl* core) { current.store(core ? core : &defaultCore); }
CoreImpl* activeCore() { return current.load(); }

// Keeps the gate that was open before, so that the destructor reinstates it.
ScopedLogGate::ScopedLogGate(LogGate& gate) : previous_(openGate) { openGate = &gate; }
ScopedLogGate::~ScopedLogGate() { openGate = previous_; }

namespace logdetail {

void message(const wchar_t* format, ...) {
    // A refused line is dropped before its arguments are formatted.
    if (!gateAdmits()) return;
    va_list args;
    va_start(args, format);
    activeCore()->print(format, args);
    va_end(args);
}

void messageChannel(int channel, const wchar_t* format, ...) {
    if (!gateAdmits()) return;
    va_list args;
    va_start(args, format);
    activeCore()->printChannel(channel, format, args);
    va_end(args);
}

void error(const wchar_t* format, ...) {
    if (!gateAdmits()) return;
    va_list args;
    va_start(args, format);
    activeCore()->printError(format, args);
    va_end(args);
}

void errorChannel(int channel, const wchar_t* format, ...) {
    if (!gateAdmits()) return;
    va_list args;
    va_start(args, format);
    activeCore()->printErrorChannel(channel, format, args);
    va_end(args);
}

}  // namespace logdetail
