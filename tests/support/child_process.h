// Runs a program as a child process for end-to-end tests: in a working
// folder of its own, with extra environment variables, its standard output
// and standard error written to files. The destructor kills a child that is
// still running and reaps it, so a failing test leaves no process behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/wait.h"

class ChildProcess {
public:
    struct Options {
        std::string program;
        std::vector<std::string> arguments;
        std::filesystem::path workingDirectory;
        std::vector<std::pair<std::string, std::string>> environment;  // added to the parent's
        std::filesystem::path stdoutFile;
        std::filesystem::path stderrFile;
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    // Waits at most the timeout for the child to end; true once it has ended.
    bool waitForExit(std::chrono::milliseconds timeout);
    bool running();
    void sendSignal(int signal);
    void kill();

    // After it ended: whether it exited (and with what code) or died of a signal.
    bool exited() const;
    int exitCode() const;
    bool killedBySignal() const;
    int terminationSignal() const;

    std::string output() const;       // standard output so far
    std::string errorOutput() const;  // standard error so far

private:
    bool reap(bool block);

    int pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
    std::filesystem::path stdoutFile_;
    std::filesystem::path stderrFile_;
};
