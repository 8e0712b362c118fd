#include "tests/support/server_process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "tests/support/loopback.h"

#ifndef BVL_SERVER_PATH
#define BVL_SERVER_PATH "bvlServer"
#endif

namespace {

// The complete lines of a log file; a line still being written is left out.
std::vector<std::string> completeLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log.substr(0, log.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::start(std::chrono::milliseconds timeout) {
    // Ports picked here were free a moment ago; another process can take
    // one before the server binds it. The server then ends with exit code 1
    // or runs without that socket, and a fresh pair is tried. Ports that the
    // test chose are its own business.
    const bool ownPorts = !options_.tcpPort && !options_.udpPort && !options_.cfgFiles.count("configuration.json");
    constexpr int kAttempts = 10;
    for (int attempt = 1;; ++attempt) {
        const bool listening = launch(timeout);
        if (!ownPorts || attempt == kAttempts) return listening;
        const bool portTaken = listening ? !holdsTcpListener(process_->pid(), tcpPort_) ||
                                               !holdsUdpPort(process_->pid(), udpPort_)
                                         : !process_->running() && process_->exited() && process_->exitCode() == 1;
        if (!portTaken) return listening;
        // Said on the test's output, so that a start that fails after its
        // last attempt shows what the earlier ones met.
        std::fprintf(stderr, "server start, attempt %d of %d: TCP %u, UDP %u: %s; trying fresh ports\n", attempt,
                     kAttempts, static_cast<unsigned>(tcpPort_), static_cast<unsigned>(udpPort_),
                     listening ? "another process holds a port" : "the server could not bind a port");
        stop();
        process_.reset();
        std::filesystem::remove_all(folder_ / "log");
    }
}

bool ServerProcess::launch(std::chrono::milliseconds timeout) {
    tcpPort_ = options_.tcpPort ? options_.tcpPort : freeTcpPort();
    udpPort_ = options_.udpPort ? options_.udpPort : freeUdpPort();
    if (!options_.cfgFiles.count("configuration.json")) {
        std::string configuration = "{\"tcpPort\": " + std::to_string(tcpPort_) +
                                    ", \"udpPort\": " + std::to_string(udpPort_) + ", \"registerToLobby\": 0";
        if (!options_.configurationMembers.empty()) configuration += ", " + options_.configurationMembers;
        folder_.write("cfg/configuration.json", configuration + "}\n");
    }
    for (const auto& [name, content] : options_.cfgFiles) folder_.write("cfg/" + name, content);
    std::string program = options_.program;
    if (program.empty()) {
        const char* chosen = std::getenv("BVL_SERVER_PROGRAM");
        program = chosen && *chosen ? chosen : BVL_SERVER_PATH;
    }
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        program, {}, folder_.path(), options_.environment, options_.stdoutPath.empty() ? output_ / "server.out" : std::filesystem::path(options_.stdoutPath), output_ / "server.err"});
    // A server that ends before its line (a port taken, a bad file) is not
    // waited for any longer.
    waitUntil([&] { return count("Listening to TCP ") > 0 || !process_->running(); }, timeout);
    return count("Listening to TCP ") > 0;
}

void ServerProcess::stop() {
    if (process_ && process_->running()) process_->kill();
}

std::string ServerProcess::log() const { return folder_.read("log/server.log"); }

std::vector<std::string> ServerProcess::logLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : completeLines(log())) {
        const auto colon = line.find(": ");
        lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    }
    return lines;
}

int ServerProcess::count(const std::string& fragment) const {
    int n = 0;
    for (const std::string& line : completeLines(log())) n += line.find(fragment) != std::string::npos;
    return n;
}

bool ServerProcess::waitForLine(const std::string& fragment, std::chrono::milliseconds timeout,
                                int occurrences) const {
    return waitUntil([&] { return count(fragment) >= occurrences; }, timeout);
}

long ServerProcess::timeOf(const std::string& fragment) const {
    for (const std::string& line : completeLines(log())) {
        if (line.find(fragment) == std::string::npos) continue;
        try {
            return std::stol(line.substr(0, line.find(':')));
        } catch (...) {
            return -1;
        }
    }
    return -1;
}
