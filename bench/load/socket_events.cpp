/*
 * Wraps one epoll instance that reports readable sockets by caller-chosen tags, and reads a
 * process's CPU time and resident memory from /proc.
 */
#include "bench/load/socket_events.h"

#include <fstream>
#include <sstream>
#include <string>

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

namespace load {

SocketEvents::SocketEvents() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}

SocketEvents::~SocketEvents() {
    if (fd_ >= 0) close(fd_);
}

// Without EPOLLET the watch is level-triggered, so a socket that still holds data is reported
// again on the next wait.
bool SocketEvents::add(net::SocketHandle socket, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return epoll_ctl(fd_, EPOLL_CTL_ADD, static_cast<int>(socket), &event) == 0;
}

void SocketEvents::remove(net::SocketHandle socket) {
    epoll_ctl(fd_, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
}

int SocketEvents::wait(int64_t timeoutMicros, std::vector<uint64_t>& ready) {
    ready.clear();
    epoll_event events[256];
    timespec timeout{};
    timeout.tv_sec = timeoutMicros > 0 ? timeoutMicros / 1000000 : 0;
    // Example: 2,500,000 µs becomes 2 s and 500,000,000 ns; zero or a negative value means return
    // at once.
    timeout.tv_nsec = timeoutMicros > 0 ? (timeoutMicros % 1000000) * 1000 : 0;
    const int n = epoll_pwait2(fd_, events, 256, &timeout, nullptr);
    for (int i = 0; i < n; ++i) ready.push_back(events[i].data.u64);
    // On error, ready stays empty and zero is returned, as if nothing were readable; at most 256
    // tags come back per call.
    return n < 0 ? 0 : n;
}

ProcessUsage processUsage(int pid) {
    ProcessUsage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or parentheses, so fields are counted
    // from the last closing one; skipping it and the space after it lands on field 3.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return usage;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    // utime and stime are counted in clock ticks, hence the division by ticks per second.
    usage.cpuSeconds = (utime + stime) / ticks;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // VmRSS is given in kB, so dividing by 1024 yields MiB.
        if (line.rfind("VmRSS:", 0) == 0) usage.residentMiB = std::stod(line.substr(6)) / 1024.0;
    }
    usage.ok = true;
    return usage;
}

}  // namespace load
