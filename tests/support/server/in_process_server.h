// A RaceServer built inside the test process, in a temporary working folder
// with the cfg files a test gives, on free ports and without the lobby. Its
// clock is a plain number that the test sets: every step and per-second
// update runs at the time the test names, so time-outs and cadences can be
// driven to the millisecond, across any uptime.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "server/race_server.h"
#include "tests/support/temp_dir.h"

class InProcessServer {
public:
    struct Options {
        // Files under cfg/, by name, written as given.
        std::map<std::string, std::string> cfgFiles;
        // Extra members of cfg/configuration.json, as JSON text without braces.
        std::string configurationMembers;
    };

    InProcessServer() : InProcessServer(Options()) {}
    explicit InProcessServer(Options options);
    ~InProcessServer();

    RaceServer& server() { return *server_; }
    RaceServer* operator->() { return server_.get(); }
    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t udpPort() const { return udpPort_; }
    const TempDir& folder() const { return folder_; }

    // One step, and one per-second update, at the given server time.
    void step(double now);
    void perSecondUpdate(double now);
    // Steps at the given time until the accept thread has handed over a
    // new connection; the newest connection, or nullptr after the timeout.
    Connection* acceptConnection(double now, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    double clock = 0;  // the server time that the server reads

private:
    TempDir folder_;
    std::unique_ptr<ScopedWorkingDirectory> workingDirectory_;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    std::unique_ptr<RaceServer> server_;
};
