// The real bvlServer for end-to-end tests: started in a temporary working
// folder of its own with the cfg files a test gives, on free TCP and UDP
// ports and without the lobby, watched through its log file, and killed
// when the object goes. Every server also binds LAN port 8999, which has no
// file key; a test file that talks to that port names the CTest lock in a
// comment ("RESOURCE_LOCK lan_discovery_port"), and the build gives its
// tests that lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

class ServerProcess {
public:
    struct Options {
        // Files under cfg/, by name ("settings.json", ...), written as given.
        std::map<std::string, std::string> cfgFiles;
        // Extra members of cfg/configuration.json, as JSON text without the
        // braces ("\"maxConnections\": 5"); ignored when cfgFiles holds a
        // configuration.json of its own.
        std::string configurationMembers;
        // 0: a free port.
        uint16_t tcpPort = 0;
        uint16_t udpPort = 0;
        std::vector<std::pair<std::string, std::string>> environment;
        // The program to start; empty: the program named by the environment
        // variable BVL_SERVER_PROGRAM (a Release build for a measurement),
        // else the normal bvlServer build.
        std::string program;
        // Where standard output goes (a FIFO, for a console nobody reads);
        // empty: a file of the server's own.
        std::string stdoutPath;
    };

    ServerProcess() : ServerProcess(Options()) {}
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server and waits for its "Listening to TCP" line; false
    // when it did not come in time (the log is in log()).
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void stop();

    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t udpPort() const { return udpPort_; }
    const TempDir& folder() const { return folder_; }
    ChildProcess& process() { return *process_; }

    // The whole log file, and its complete lines without their time.
    std::string log() const;
    std::vector<std::string> logLines() const;
    // Complete lines that contain the fragment.
    int count(const std::string& fragment) const;
    bool waitForLine(const std::string& fragment, std::chrono::milliseconds timeout, int occurrences = 1) const;
    // The server time (ms) of the first line that contains the fragment; -1 when none.
    long timeOf(const std::string& fragment) const;
    // What the process wrote to standard output (the console) and to
    // standard error so far.
    std::string consoleOutput() const { return output_.read("server.out"); }
    std::string errorOutput() const { return output_.read("server.err"); }

private:
    // One start on the ports of the options, or on free ones.
    bool launch(std::chrono::milliseconds timeout);

    Options options_;
    TempDir folder_;
    TempDir output_;
    uint16_t tcpPort_ = 0;
    uint16_t udpPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
};
