// Holds one named thread of a child process stopped while the others run
// on, as a debugger's non-stop mode does (ptrace). A test uses it to hold a
// server's background thread, say its file writer, so that work queued for
// that thread piles up however fast the machine is.
#pragma once

#include <string>
#include <sys/types.h>

class StoppedThread {
public:
    // Stops the thread of the process whose name (as the process set it) is
    // the given one, at a moment it is blocked waiting (in a futex), never
    // while it runs and may hold a lock. False with the reason when it cannot
    // here (no such thread, or ptrace refused).
    bool stop(pid_t pid, const std::string& threadName, std::string& why);
    // Lets it run on; also when the object goes.
    void resume();
    ~StoppedThread() { resume(); }

private:
    pid_t tid_ = -1;
};

// The thread of the process with that name, or -1.
pid_t findThread(pid_t pid, const std::string& threadName);

// The system call a thread of the process waits in, from /proc; -1 while it
// runs or when the kernel does not say.
long currentSystemCall(pid_t pid, pid_t tid);
