#include "tests/support/server/in_process_server.h"

#include <filesystem>
#include <thread>

#include <unistd.h>

#include "core/background_writer.h"
#include "server/config/configuration_part.h"
#include "server/clients/connection.h"
#include "tests/support/loopback.h"
#include "tests/support/server/race_server_test_access.h"

InProcessServer::InProcessServer(Options options) {
    // Ports picked here were free a moment ago; another process can take
    // one before the server binds it, and the server then runs without that
    // socket. A fresh pair is tried.
    const bool ownPorts = !options.cfgFiles.count("configuration.json");
    for (int attempt = 1; attempt <= 5; ++attempt) {
        tcpPort_ = freeTcpPort();
        udpPort_ = freeUdpPort();
        if (ownPorts) {
            std::string configuration = "{\"tcpPort\": " + std::to_string(tcpPort_) +
                                        ", \"udpPort\": " + std::to_string(udpPort_) + ", \"registerToLobby\": 0";
            if (!options.configurationMembers.empty()) configuration += ", " + options.configurationMembers;
            folder_.write("cfg/configuration.json", configuration + "}\n");
        }
        for (const auto& [name, content] : options.cfgFiles) folder_.write("cfg/" + name, content);
        // The folders that the program makes before the server starts.
        std::filesystem::create_directories(folder_ / "cfg" / "current");
        std::filesystem::create_directories(folder_ / "results");
        workingDirectory_ = std::make_unique<ScopedWorkingDirectory>(folder_.path());
        server_ = std::make_unique<RaceServer>(&clock);
        if (!ownPorts || attempt == 5 || (holdsTcpListener(getpid(), tcpPort_) && holdsUdpPort(getpid(), udpPort_)))
            return;
        server_.reset();
        backgroundWriter().waitUntilIdle();
        workingDirectory_.reset();
    }
}

InProcessServer::~InProcessServer() {
    server_.reset();
    // The files the server queued belong in this folder, before it goes.
    backgroundWriter().waitUntilIdle();
    workingDirectory_.reset();
}

void InProcessServer::step(double now) {
    clock = now;
    server_->step(now, 3.0);
}

void InProcessServer::perSecondUpdate(double now) {
    clock = now;
    server_->perSecondUpdate();
}

Connection* InProcessServer::acceptConnection(double now, std::chrono::milliseconds timeout) {
    const size_t before = server_->connections.size();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        clock = now;
        TCPSocket::Accepted accepted;
        // Only the accept part of the step, so that nothing else moves.
        while (server_->process.tcpListener.popAccepted(accepted))
            RaceServerTestAccess::connections(*server_).push_back(
                std::make_unique<Connection>(accepted, *server_, now, server_->config.latencyStrategy));
        if (server_->connections.size() > before) return server_->connections.back().get();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
}
