#include "core/platform/crash_handler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {

namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t altStackSize = 256 * 1024;
constexpr int maxFrames = 128;
// How long a crash report may take before the process ends without it.
constexpr unsigned reportTimeoutSeconds = 5;

std::atomic<CrashCallback> crashCallback{nullptr};
std::atomic<bool> reporting{false};
thread_local bool inHandler = false;

// An alternate signal stack for one thread; the stack that was there before
// (a sanitizer's, for instance) comes back when the thread ends.
struct AltStack {
    std::unique_ptr<char[]> memory;
    stack_t previous{};
    bool installed = false;

    void install() {
        if (installed) return;
        memory.reset(new char[altStackSize]);
        stack_t stack{};
        stack.ss_sp = memory.get();
        stack.ss_size = altStackSize;
        installed = sigaltstack(&stack, &previous) == 0;
        if (!installed) memory.reset();
    }

    ~AltStack() {
        if (!installed) return;
        if (previous.ss_flags & SS_DISABLE || previous.ss_sp == nullptr) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        } else {
            sigaltstack(&previous, nullptr);
        }
    }
};

thread_local AltStack altStack;

void dieOf(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Blocked while the handler runs: delivered, with its default action,
    // when the handler returns.
    raise(signal);
}

void onFatalSignal(int signal, siginfo_t*, void* context) {
    if (inHandler) {
        // Crashed while reporting: end without a second report.
        dieOf(signal);
        return;
    }
    inHandler = true;
    if (reporting.exchange(true)) {
        // Another thread is reporting its crash and ends the process; should
        // that report hang (on a lock this thread holds, say), end it here.
        sleep(reportTimeoutSeconds);
        dieOf(signal);
        return;
    }
    // A report that cannot finish (it waits for a lock that the crashed code
    // held, the allocator's say) must not leave a dead server running: the
    // alarm's default action ends the process.
    struct sigaction alarmAction {};
    alarmAction.sa_handler = SIG_DFL;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);
    alarm(reportTimeoutSeconds);
    if (CrashCallback callback = crashCallback.load()) callback(signal, context);
    dieOf(signal);
}

std::uintptr_t faultAddress(const void* context) {
    if (!context) return 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return 0;
#endif
}

// "module(mangled+0x1f) [0x...]" with the mangled name demangled in place.
std::string demangleFrame(const char* symbol) {
    std::string line = symbol;
    const auto open = line.find('(');
    if (open == std::string::npos) return line;
    const auto end = line.find_first_of("+)", open + 1);
    if (end == std::string::npos || end == open + 1) return line;
    const std::string mangled = line.substr(open + 1, end - open - 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    if (status == 0 && demangled) line.replace(open + 1, mangled.size(), demangled);
    std::free(demangled);
    return line;
}

}  // namespace

void installCrashHandler(CrashCallback callback) {
    crashCallback.store(callback);
    prepareThreadForCrashes();
    // The first backtrace loads the unwinder; do it now, not in the handler.
    void* warmUp[2];
    backtrace(warmUp, 2);
    struct sigaction action {};
    action.sa_sigaction = onFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal : fatalSignals) sigaction(signal, &action, nullptr);
}

void prepareThreadForCrashes() { altStack.install(); }

std::vector<std::string> crashCallStack(int signal, const void* context) {
    std::vector<std::string> lines;
    const char* name = strsignal(signal);
    lines.push_back("Caught signal " + std::to_string(signal) + " (" + (name ? name : "unknown") + ")");

    void* frames[maxFrames];
    const int count = backtrace(frames, maxFrames);
    // Skip the handler's own frames: start at the instruction that was
    // running when the signal came; when that frame is not found, the whole
    // stack is shown.
    int first = 0;
    const std::uintptr_t pc = faultAddress(context);
    for (int i = 0; i < count; ++i) {
        if (pc && reinterpret_cast<std::uintptr_t>(frames[i]) == pc) {
            first = i;
            break;
        }
    }
    char** symbols = backtrace_symbols(frames + first, count - first);
    for (int i = 0; i < count - first; ++i) {
        if (symbols) {
            lines.push_back(demangleFrame(symbols[i]));
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "[%p]", frames[first + i]);
            lines.emplace_back(address);
        }
    }
    std::free(symbols);
    return lines;
}

}  // namespace platform
