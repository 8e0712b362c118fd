// The process's last word on a crash. installCrashHandler catches the fatal
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, the last being the fatal
// stop) on an alternate signal stack, so that even a stack overflow reaches
// it. The handler calls the registered callback once, on the thread that
// crashed, and then lets the process die of the signal. A second crash while
// the callback runs ends the process at once; other threads that crash
// meanwhile wait for the first report to end the process (at most 5 s). A
// report that takes longer than 5 s is cut short by SIGALRM, so a crashed
// process always ends.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Called with the signal number and the signal's machine context.
using CrashCallback = void (*)(int signal, const void* context);

// Installs the handler for the fatal signals; the callback replaces an
// earlier one. The handler stays for the life of the process.
void installCrashHandler(CrashCallback callback);

// Gives the calling thread an alternate signal stack, once per thread, freed
// when the thread ends. Threads that run server code call it at their start.
void prepareThreadForCrashes();

// The calling thread's call stack as text, one line per frame, starting at
// the frame that was running when the signal came (given the handler's
// context), names demangled; a first line names the signal. Meant for the
// crash callback.
std::vector<std::string> crashCallStack(int signal, const void* context);

}  // namespace platform
