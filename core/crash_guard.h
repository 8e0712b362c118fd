// The crash guard: when the server's debug-symbol file lies in the working
// folder, crashes and the fatal stop print a crash header to the console and
// write the crashed thread's call stack into the log, one log line per
// frame, before the process ends.
#pragma once

#include <string>

class CrashGuard {
public:
    // Installs the handler for the rest of the process when fileExists finds
    // the symbol file (its folder's archive index included).
    explicit CrashGuard(const std::wstring& symbolFile);
    // Flushes every output stream; the handler stays installed.
    virtual ~CrashGuard();
    CrashGuard(const CrashGuard&) = delete;
    CrashGuard& operator=(const CrashGuard&) = delete;

    // Logs one 8-bit line of the crash report as an information line; the
    // line is text, never a format, so a percent sign prints as it is.
    static void output(const char* line);
};

// The handler: the header on the console, the call stack in the log, all
// output flushed; the process ends when it returns.
void crashFaultHandler(int signal, const void* context);
