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
    ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    tid_ = -1;
}
