#include "tests/support/stopped_thread.h"

#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

pid_t findThread(pid_t pid, const std::string& threadName) {
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == threadName) return static_cast<pid_t>(std::stol(it->path().filename()));
    }
    return -1;
}

long currentSystemCall(pid_t pid, pid_t tid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(file >> number)) return -1;  // "running"
    return number;
}

bool StoppedThread::stop(pid_t pid, const std::string& threadName, std::string& why) {
    const pid_t tid = findThread(pid, threadName);
    if (tid < 0) {
        why = "no thread named \"" + threadName + "\"";
        return false;
    }
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) {
        why = std::string("ptrace refused: ") + std::strerror(errno);
        return false;
    }
    tid_ = tid;
    // A thread caught running could hold a lock the others then wait for;
    // one caught in a futex wait holds none, so it is let go and caught
    // again until it is.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || ::waitpid(tid, &status, __WALL) != tid ||
            !WIFSTOPPED(status)) {
            why = std::string("the thread did not stop: ") + std::strerror(errno);
            resume();
            return false;
        }
        if (currentSystemCall(pid, tid) == SYS_futex) return true;
        ::ptrace(PTRACE_CONT, tid, nullptr, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    why = "the thread never waited in a futex";
    resume();
    return false;
}

void StoppedThread::resume() {
    if (tid_ < 0) return;
    if (::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr) != 0 && errno == ESRCH) {
        // The process ended while the thread was held: the thread is this
        // tracer's to reap, or the process never ends for its parent.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(tid_, &status, __WALL | WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    tid_ = -1;
}
