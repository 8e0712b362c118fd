/*
 * Starts a program with fork and execve, sends its output to files, and tracks it by pid until
 * waitpid reaps it. The constructor builds argv, the environment and the paths before forking.
 * reap is the only place that waits; it latches ended_ and status_, which the exit and signal
 * queries then read. waitForExit and running poll without blocking, while kill and the destructor
 * block.
 */
#include "tests/support/child_process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reads the whole file in binary mode each time it is called, so it returns what the child has
// written up to that call.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace

ChildProcess::ChildProcess(const Options& options)
    : stdoutFile_(options.stdoutFile), stderrFile_(options.stderrFile) {
    // Everything the child needs is built before the fork, so that the child
    // makes only async-signal-safe calls until exec.
    std::vector<std::string> argv{options.program};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    std::vector<std::string> env;
    // A parent variable whose name also appears in options.environment is dropped here, and the
    // new value is appended below: with PATH=/usr/bin inherited and {PATH, /opt/bin} given, only
    // PATH=/opt/bin reaches the child.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& extra : options.environment) replaced = replaced || extra.first == name;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [name, value] : options.environment) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string folder = options.workingDirectory.string();
    const std::string out = options.stdoutFile.empty() ? "/dev/null" : options.stdoutFile.string();
    const std::string err = options.stderrFile.empty() ? "/dev/null" : options.stderrFile.string();

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Exit code 126 marks a failed chdir or open and 127 a failed execve, so a test can tell a
        // setup failure from the program's own exit codes.
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (outFd < 0 || errFd < 0) _exit(126);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        // execve does not search PATH, so program must be the path to the file.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !ended_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

bool ChildProcess::reap(bool block) {
    if (ended_) return true;
    // With WNOHANG, waitpid returns 0 while the child runs. Only a result equal to pid_ fills
    // status_ and latches ended_, and after that waitpid is never called again for this child.
    const pid_t result = waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (result == pid_) ended_ = true;
    return ended_;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    return waitUntil([this] { return reap(false); }, timeout);
}

bool ChildProcess::running() { return !reap(false); }

void ChildProcess::sendSignal(int signal) {
    if (!ended_) ::kill(pid_, signal);
}

void ChildProcess::kill() {
    sendSignal(SIGKILL);
    reap(true);
}

bool ChildProcess::exited() const { return ended_ && WIFEXITED(status_); }
int ChildProcess::exitCode() const { return exited() ? WEXITSTATUS(status_) : -1; }
bool ChildProcess::killedBySignal() const { return ended_ && WIFSIGNALED(status_); }
int ChildProcess::terminationSignal() const { return killedBySignal() ? WTERMSIG(status_) : 0; }

std::string ChildProcess::output() const { return readAll(stdoutFile_); }
std::string ChildProcess::errorOutput() const { return readAll(stderrFile_); }
