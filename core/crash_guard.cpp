#include "core/crash_guard.h"

#include <cstdio>

#include "core/console.h"
#include "core/files.h"
#include "core/log.h"
#include "core/platform/crash_handler.h"
#include "core/platform/process.h"
#include "core/text.h"

namespace {
// Inside the crash report's time limit (core/platform/crash_handler.cpp),
// with room left for the report and the flushes around it.
constexpr int kCrashFileWaitMs = 2500;
}  // namespace

CrashGuard::CrashGuard(const std::wstring& symbolFile) {
    if (!fileExists(symbolFile)) return;
    logMessage(L"Installing CrashGuard Fault Handler\n");
    platform::installCrashHandler(&crashFaultHandler);
}

CrashGuard::~CrashGuard() { platform::flushProcessOutput(); }

void CrashGuard::output(const char* line) { logMessage(L"%s", toWide(line).c_str()); }

void crashFaultHandler(int signal, const void* context) {
    // Through the console queue, never straight to standard output: a
    // console writer blocked on a full pipe holds standard output, and the
    // report must reach the log within the alarm's time all the same.
    printConsole("\nCRASH in:\n");
    platform::flushProcessOutput();
    for (const std::string& line : platform::crashCallStack(signal, context)) CrashGuard::output(line.c_str());
    platform::flushProcessOutput();
    // The file writer's thread is healthy: the files it was given (results
    // already announced) are written, within the report's time limit.
    platform::waitForPendingWork(kCrashFileWaitMs);
    platform::flushProcessOutput();
}
