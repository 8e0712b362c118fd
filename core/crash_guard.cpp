#include "core/crash_guard.h"

#include <cstdio>

#include "core/files.h"
#include "core/log.h"
#include "core/platform/crash_handler.h"
#include "core/platform/process.h"
#include "core/text.h"

namespace {

// A stack line is text, never a format: a percent sign in it prints as is.
void logStackLine(const std::string& line) { logMessage(L"%s", toWide(line).c_str()); }

}  // namespace

CrashGuard::CrashGuard(const std::wstring& symbolFile) {
    if (!fileExists(symbolFile)) return;
    logMessage(L"Installing CrashGuard Fault Handler\n");
    platform::installCrashHandler(&crashFaultHandler);
}

CrashGuard::~CrashGuard() { platform::flushProcessOutput(); }

void crashFaultHandler(int signal, const void* context) {
    std::fputs("\nCRASH in:\n", stdout);
    platform::flushProcessOutput();
    for (const std::string& line : platform::crashCallStack(signal, context)) logStackLine(line);
    platform::flushProcessOutput();
}
