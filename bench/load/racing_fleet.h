// The load generator's racing clients: N scripted game clients on loopback,
// all driven by one thread. Each joins through the handshake and the UDP
// association, then sends its car update at 18 Hz, a split at a third and
// two thirds of a lap, a lap about every minute and now and then a chat
// line, and answers the server's pings. Every message body is written byte
// by byte from the protocol's tables (tests/support/game_wire.h).
//
// What comes back is measured: the relay delay of each car record (the
// time from the car update that a client sent to the record of it that
// another client received, on one clock since all clients live in this
// process), and the lap, split and chat relays, so that a lost one shows.
//
// Against the relay floor the same clients skip the TCP side and send the
// same car updates to the floor's port.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/load/socket_events.h"
#include "tests/support/game_wire.h"

namespace load {

using Clock = std::chrono::steady_clock;

// Microsecond buckets with the quantiles a report needs.
class Histogram {
public:
    explicit Histogram(int buckets = 100000) : counts_(static_cast<size_t>(buckets), 0) {}
    void add(int64_t micros);
    void clear();
    void merge(const Histogram& other);
    uint64_t count() const { return total_; }
    // The value below which the fraction of samples lies; 0 when empty.
    int64_t quantile(double fraction) const;
    int64_t max() const;
    double mean() const { return total_ ? static_cast<double>(sum_) / static_cast<double>(total_) : 0.0; }
    std::vector<uint64_t>& counts() { return counts_; }
    const std::vector<uint64_t>& counts() const { return counts_; }
    void recount();

private:
    std::vector<uint64_t> counts_;
    uint64_t total_ = 0;
    uint64_t sum_ = 0;
};

struct FleetStats {
    Histogram relayDelay;  // µs from a car update to a record of it at another client
    uint64_t carUpdatesSent = 0;
    uint64_t relayDatagrams = 0;
    uint64_t relayRecords = 0;
    uint64_t malformedRelays = 0;
    uint64_t lapsSent = 0, lapRelays = 0;
    uint64_t splitsSent = 0, splitRelays = 0;
    uint64_t chatsSent = 0, chatLines = 0;
    uint64_t pings = 0;
    int maxLoadPercent = 0;      // the server's own statistics, from its pings
    double averageLoadSum = 0;   // sum of the pings' average load (%)
    uint64_t serverClosed = 0;   // racing clients whose TCP connection the server ended
    std::array<uint64_t, 256> tcpFrames{};  // TCP messages received, by id
    size_t leaderboardBytes = 0, largestLeaderboard = 0;  // the last and the largest leaderboard message
    uint64_t lapListsAsked = 0, lapListAnswers = 0;
    size_t lapListBytes = 0, largestLapList = 0;  // the last and the largest lap-list answer
    // Driver swaps of the team cars: asked by the driving client at the end
    // of its stint, answered (message 73, 0 for done), and taken over by the
    // teammate (the forwarded message 72).
    uint64_t swapsAsked = 0, swapsDone = 0, swapsFailed = 0, swapsTakenOver = 0;
    // The floods of valid messages beside the racing (see Pace::flooders).
    uint64_t floodMessages = 0;
};

// How fast the clients race; the defaults are a real grid's pace.
struct Pace {
    int lapMillisMin = 54000, lapMillisMax = 66000;
    int chatMillisMin = 30000, chatMillisMax = 60000;
    int lapListsPerSecond = 0;  // lap-list requests from the whole fleet, each for a car drawn at random
    // Team cars: the first teamCars * 2 clients are the two drivers of
    // teamCars entry-list cars (client t and teamCars + t share car t); the
    // driving one hands the car over after stintLaps laps.
    int teamCars = 0;
    int stintLaps = 0;
    std::wstring password;  // the server's password, when it has one
};

// Floods of valid messages from some of the racing clients, each within the
// server's per-connection budgets (car-system updates, relayed to the
// grid; lap-list requests): switched on and off while the fleet runs.
struct Flood {
    int clients = 0;             // the last `clients` single-driver clients
    int carSystemPerSecond = 0;  // message 46 per client
    int lapListsPerSecond = 0;   // message 85 per client
};

class RacingFleet {
public:
    struct Target {
        bool floor = false;  // no TCP: send the car updates to the floor's port
        uint16_t tcpPort = 0;
        uint16_t udpPort = 0;
    };

    RacingFleet(Target target, int count, uint32_t seed, Pace pace = {});
    ~RacingFleet();

    // Connects and admits every client; false when not all were admitted
    // within the timeout (admitted() says how many).
    bool admit(std::chrono::milliseconds timeout);
    int admitted() const;

    // Runs the clients for the duration. With script off only car updates
    // (and pongs) go out, so that relays still in flight can arrive.
    void run(std::chrono::milliseconds duration, bool script);

    void resetStats();
    void setFlood(Flood flood) { flood_ = flood; }
    // The entry list (cfg/entrylist.json) that gives the team cars their
    // two drivers; the other clients are not on it.
    static std::string entryListJson(int teamCars);
    // The session the lap-list requests ask for.
    void setSessionIndex(uint8_t index) { sessionIndex_ = index; }
    const FleetStats& stats() const { return stats_; }
    int size() const { return static_cast<int>(clients_.size()); }

private:
    struct Client;
    void step(Client& client, Clock::time_point now, bool script);
    void readTcp(Client& client);
    void readUdp(Client& client, Clock::time_point now);
    void onFrame(Client& client, const uint8_t* data, size_t size);
    void onDatagram(Client& client, const uint8_t* data, size_t size, Clock::time_point now);
    void sendCarUpdate(Client& client, Clock::time_point now);
    // Runs until the time, or until done says so.
    void pump(Clock::time_point until, bool script, const std::function<bool()>& done);

    void askLapList(Clock::time_point now);
    void floodFrom(Client& client, Clock::time_point now);
    void sendHandshake(Client& client);
    void startStint(Client& client, Clock::time_point now);

    Target target_;
    Pace pace_;
    Flood flood_;
    uint8_t sessionIndex_ = 0;
    Clock::time_point nextLapList_{};
    std::vector<std::unique_ptr<Client>> clients_;
    SocketEvents events_;
    std::mt19937 random_;
    FleetStats stats_;
    Clock::time_point start_;
    // Send times of each car's updates by sequence number, by car index.
    std::vector<std::array<int64_t, 256>> sentAt_;
    // Client index by car id; -1 for cars of no client of this fleet.
    std::vector<int> clientOfCar_;
};

}  // namespace load
