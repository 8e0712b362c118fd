/*
 * Simulates a grid of game clients on one thread and measures how the server relays their car
 * updates. The constructor opens one UDP socket per client. admit takes the clients through the
 * TCP handshake in waves, or marks them racing at once when target_.floor is set. pump is the
 * single loop: it calls step on every client, waits on events_, and dispatches by tag, where
 * index*2 is a client's TCP socket and index*2+1 its UDP socket. step sends timed car updates,
 * splits, laps, chats, swaps and flood traffic. readTcp, readUdp, onFrame and onDatagram move
 * clients from AwaitAccept through Associating to Racing, and sentAt_ with clientOfCar_ ties each
 * relayed record back to its sender, so its delay lands in a Histogram.
 */
#include "bench/load/racing_fleet.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/handshake_wire.h"
#include "tests/support/loopback.h"

namespace load {

namespace {

using gamewire::Bytes;
using gamewire::Writer;

constexpr uint8_t kAccepted = 11, kAssociate = 19, kPing = 20, kPong = 22, kCarUpdate = 30;
constexpr uint8_t kLocation = 50, kOnTrack = 1;
constexpr uint8_t kSplit = 32, kLap = 33, kChatRequest = 42, kChat = 43, kBatch = 57;
constexpr uint8_t kSplitRelay = 58, kLapRelay = 59, kLeaderboard = 54, kLapListRequest = 85, kLapList = 86;
constexpr uint8_t kCarSystem = 46, kExecuteSwap = 72, kSwapResult = 73;
// Size of one car record in a batch datagram; onDatagram requires exactly 2 + count * 63 bytes.
constexpr size_t kRecordBytes = 63;
// About 18 updates a second: 1000000 / 18 gives an interval of 55555 microseconds.
constexpr auto kUpdateEvery = std::chrono::microseconds(1000000 / 18);
// The interval between associate resends while no UDP reply has arrived.
constexpr auto kAssociateAgain = std::chrono::milliseconds(300);

enum class Phase { AwaitAccept, Associating, Racing };

// The fleet plays several hosts, eight clients behind each loopback address
// (127.0.0.2, 127.0.0.3, ...), as players of a real grid come from many
// addresses; the server holds each address to a share of a public grid.
uint32_t sourceOf(int index) { return loopbackHost(2 + static_cast<uint32_t>(index) / 8); }

int64_t micros(Clock::duration d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }

}  // namespace

// Each bucket holds one unit of value. Negative values land in bucket 0 and values past the end in
// the last bucket, so with 1000 buckets a value of 5000 counts in bucket 999. sum_ adds the value
// clamped only at zero, so the mean is not capped.
void Histogram::add(int64_t value) {
    const int64_t last = static_cast<int64_t>(counts_.size()) - 1;
    ++counts_[static_cast<size_t>(std::clamp<int64_t>(value, 0, last))];
    ++total_;
    sum_ += static_cast<uint64_t>(std::max<int64_t>(value, 0));
}

void Histogram::clear() {
    std::fill(counts_.begin(), counts_.end(), 0);
    total_ = 0;
    sum_ = 0;
}

// Adds only the buckets that both histograms have, and takes the other's total and sum whole.
void Histogram::merge(const Histogram& other) {
    for (size_t i = 0; i < counts_.size() && i < other.counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    sum_ += other.sum_;
}

// Rebuilds total_ and sum_ from the buckets, using each bucket index as its value, so values
// clamped into the last bucket now add only that index.
void Histogram::recount() {
    total_ = 0;
    sum_ = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
        total_ += counts_[i];
        sum_ += counts_[i] * i;
    }
}

// Nearest rank over the buckets: the rank is fraction*(total-1) rounded down, and the answer is
// the first bucket whose running count passes it. With counts {2,3} and fraction 0.5 the rank is
// 2; running counts are 2, then 5, so bucket 1.
int64_t Histogram::quantile(double fraction) const {
    if (total_ == 0) return 0;
    const uint64_t rank = static_cast<uint64_t>(fraction * static_cast<double>(total_ - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
        seen += counts_[i];
        if (seen > rank) return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(counts_.size()) - 1;
}

// Returns the highest non-empty bucket, or 0 when the histogram is empty.
int64_t Histogram::max() const {
    for (size_t i = counts_.size(); i-- > 0;)
        if (counts_[i]) return static_cast<int64_t>(i);
    return 0;
}

// Per-client state: the two sockets, the phase, the ids the server assigned, the TCP receive
// buffer with its read offset, and the timers step checks.
struct RacingFleet::Client {
    int index = 0;
    net::SocketHandle tcp = net::kInvalidSocket;
    net::SocketHandle udp = net::kInvalidSocket;
    Phase phase = Phase::AwaitAccept;
    uint16_t connectionId = 0;
    uint16_t carId = 0;
    // Wraps from 255 to 0; it indexes this client's row of sentAt_.
    uint8_t sequence = 0;
    float spline = 0;
    Bytes stream;
    // Offset of the first unparsed byte in stream, so consumed frames need not be erased one by
    // one.
    size_t streamStart = 0;
    bool closed = false;
    Clock::time_point nextUpdate, nextAssociate, lapStart, nextChat;
    // A game client's clock starts when it is admitted, as the server's
    // time offset for it assumes.
    Clock::time_point clockStart = Clock::now();
    Clock::duration lapLength{};
    int splitsThisLap = 0;
    // A team car's driver: the teammate's client, this driver's index in
    // the entry, whether it drives the car now, laps of its stint, and a
    // swap asked for and not yet answered.
    int partner = -1;
    uint8_t driverIndex = 0;
    bool driving = true;
    int stintLaps = 0;
    bool swapPending = false;
    Clock::time_point nextFloodSystem, nextFloodLapList;
    // Incremented before each car-system flood message and sent in it.
    uint64_t floodWord = 0;
};

// With teamCars 3, clients 0 to 2 start driving as driver 0 and clients 3 to 5 are their partners
// as driver 1, off the car; the rest drive alone. clientOfCar_ has one slot per 16-bit car id, and
// -1 means no fleet client.
RacingFleet::RacingFleet(Target target, int count, uint32_t seed, Pace pace)
    : target_(target), pace_(pace), random_(seed), start_(Clock::now()), sentAt_(static_cast<size_t>(count)),
      clientOfCar_(65536, -1) {
    for (auto& times : sentAt_) times.fill(-1);
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<Client>();
        client->index = i;
        client->udp = net::openUdp();
        bindLoopbackSource(client->udp, sourceOf(i));
        net::setNonBlocking(client->udp, true);
        net::setReceiveBufferSize(client->udp, 1 << 20);
        events_.add(client->udp, static_cast<uint64_t>(i) * 2 + 1);
        if (i < 2 * pace_.teamCars) {
            const bool first = i < pace_.teamCars;
            client->partner = first ? i + pace_.teamCars : i - pace_.teamCars;
            client->driverIndex = first ? 0 : 1;
            client->driving = first;
        }
        clients_.push_back(std::move(client));
    }
}

// Team t lists the same player ids that clients t and teamCars+t send in their handshakes, so with
// teamCars 2 index 0 pairs with 2 and 1 with 3. The race number t+1 matches client t's raceNumber.
std::string RacingFleet::entryListJson(int teamCars) {
    std::string text = "{\"entries\": [";
    const auto driver = [](int index) {
        return "{\"playerID\": \"S7656119" + std::to_string(80000000 + index) +
               "\", \"firstName\": \"Load\", \"lastName\": \"Racer" + std::to_string(index + 1) +
               "\", \"shortName\": \"LR" + std::to_string((index + 1) % 10) + "\"}";
    };
    for (int t = 0; t < teamCars; ++t) {
        if (t > 0) text += ", ";
        text += "{\"drivers\": [" + driver(t) + ", " + driver(teamCars + t) +
                "], \"overrideDriverInfo\": 1, \"raceNumber\": " + std::to_string(t + 1) + "}";
    }
    return text + "], \"forceEntryList\": 0}";
}

RacingFleet::~RacingFleet() {
    for (auto& client : clients_) {
        if (client->tcp != net::kInvalidSocket) net::closeSocket(client->tcp);
        if (client->udp != net::kInvalidSocket) net::closeSocket(client->udp);
    }
}

// Counts clients in Racing, which needs a UDP reply after association, not just acceptance.
int RacingFleet::admitted() const {
    return static_cast<int>(std::count_if(clients_.begin(), clients_.end(),
                                          [](const auto& c) { return c->phase == Phase::Racing; }));
}

// Each client draws a lap length between lapMillisMin and lapMillisMax and starts up to
// lapMillisMin into a lap, so laps do not end together.
bool RacingFleet::admit(std::chrono::milliseconds timeout) {
    const auto now = Clock::now();
    std::uniform_int_distribution<int> lapMs(pace_.lapMillisMin, pace_.lapMillisMax);
    for (auto& client : clients_) {
        Client& c = *client;
        c.lapLength = std::chrono::milliseconds(lapMs(random_));
        // Spread the laps and chat lines of the clients over a lap and a chat interval.
        c.lapStart = now - std::chrono::milliseconds(std::uniform_int_distribution<int>(0, pace_.lapMillisMin)(random_));
        c.nextChat = now + std::chrono::milliseconds(
                               std::uniform_int_distribution<int>(pace_.chatMillisMin / 6, pace_.chatMillisMax * 3 / 4)(random_));
        c.nextUpdate = now + std::chrono::microseconds(
                                 std::uniform_int_distribution<int64_t>(0, micros(kUpdateEvery))(random_));
        // In floor mode no handshake is sent: each client races at once with connection id equal
        // to its index and car id 1001 + index.
        if (target_.floor) {
            c.phase = Phase::Racing;
            c.connectionId = static_cast<uint16_t>(c.index);
            c.carId = static_cast<uint16_t>(1001 + c.index);
            clientOfCar_[c.carId] = c.index;
        }
    }
    if (target_.floor) return true;

    // The team cars' first drivers make the cars, then their teammates sit
    // on them, then the others fill the grid: a teammate is refused once
    // the track's pits are all taken.
    const auto deadline = Clock::now() + timeout;
    const auto wave = [&](int from, int to) {
        for (int i = from; i < to; ++i) sendHandshake(*clients_[static_cast<size_t>(i)]);
        pump(deadline, false, [&] {
            for (int i = from; i < to; ++i)
                if (clients_[static_cast<size_t>(i)]->phase != Phase::Racing) return false;
            return true;
        });
    };
    // The three waves share one deadline. Each wave's pump returns once all its clients race or
    // the deadline passes; after a timeout the later waves still send their handshakes but stop
    // waiting at once.
    const int teams = std::min(pace_.teamCars, size() / 2);
    wave(0, teams);
    wave(teams, 2 * teams);
    wave(2 * teams, size());
    // True only when every client reached Racing.
    return admitted() == size();
}

// If the open, bind or connect fails, the client has no events_ entry and stays in AwaitAccept;
// any socket already opened stays in tcp for the destructor to close.
void RacingFleet::sendHandshake(Client& c) {
    c.tcp = net::openTcp();
    if (c.tcp == net::kInvalidSocket || bindLoopbackSource(c.tcp, sourceOf(c.index)) != 0 ||
        net::connect(c.tcp, loopback(target_.tcpPort)) != 0)
        return;
    net::setNoDelay(c.tcp);
    net::setNonBlocking(c.tcp, true);
    events_.add(c.tcp, static_cast<uint64_t>(c.index) * 2);
    gamewire::HandshakeRequest request;
    request.password = pace_.password;
    request.driver.firstName = L"Load";
    request.driver.lastName = L"Racer" + std::to_wstring(c.index + 1);
    request.driver.shortName = L"LR" + std::to_wstring((c.index + 1) % 10);
    request.driver.playerID = L"S7656119" + std::to_wstring(80000000 + c.index);
    request.car.raceNumber = c.index + 1;
    const Bytes frame = gamewire::frame(gamewire::handshakeRequest(request));
    net::send(c.tcp, frame.data(), static_cast<int>(frame.size()));
}

// Only the counters and histograms start over; client phases and timers are kept.
void RacingFleet::resetStats() {
    stats_ = FleetStats();
}

void RacingFleet::run(std::chrono::milliseconds duration, bool script) { pump(Clock::now() + duration, script, {}); }

// Steps every client, then sleeps on events_ until the earliest next update among clients that
// send updates, or until the end. done is checked once per pass, so a wave ends at most one wait
// after its last client races.
void RacingFleet::pump(Clock::time_point until, bool script, const std::function<bool()>& done) {
    std::vector<uint64_t> ready;
    for (;;) {
        auto now = Clock::now();
        if (now >= until) return;
        if (done && done()) return;
        Clock::time_point next = until;
        for (auto& client : clients_) {
            step(*client, now, script);
            // A teammate off the car sends no car updates: only its pongs.
            if (client->phase != Phase::Racing || client->driving) next = std::min(next, client->nextUpdate);
        }
        // The lap-list schedule is fleet-wide, separate from each client's timers.
        if (script && pace_.lapListsPerSecond > 0 && now >= nextLapList_) askLapList(now);
        now = Clock::now();
        // A time already past gives a wait of 0, so events are polled without sleeping.
        events_.wait(next > now ? micros(next - now) : 0, ready);
        now = Clock::now();
        for (const uint64_t tag : ready) {
            // tag / 2 is the client index; an odd tag means the UDP socket.
            Client& client = *clients_[tag / 2];
            if (tag % 2)
                readUdp(client, now);
            else
                readTcp(client);
        }
    }
}

// A lap-list request (session index, car id, the client's time) from a
// client drawn at random, for a car of the fleet drawn at random.
void RacingFleet::askLapList(Clock::time_point now) {
    // The next slot is set before the checks, so a draw that is skipped still uses its slot; pump
    // calls this only with a positive rate, so the division is defined.
    nextLapList_ = now + std::chrono::microseconds(1000000 / pace_.lapListsPerSecond);
    std::uniform_int_distribution<size_t> pick(0, clients_.size() - 1);
    Client& asking = *clients_[pick(random_)];
    const Client& asked = *clients_[pick(random_)];
    // Only a car's driving client has its timing requests handled.
    if (asking.closed || asking.phase != Phase::Racing || asked.phase != Phase::Racing || !asking.driving) return;
    // Client time in milliseconds since clockStart, the same base its car updates and pongs use.
    const int32_t clientNow = static_cast<int32_t>(micros(now - asking.clockStart) / 1000);
    const Bytes request =
        gamewire::frame(Writer().u8(kLapListRequest).u8(sessionIndex_).u16(asked.carId).i32(clientNow).take());
    net::send(asking.tcp, request.data(), static_cast<int>(request.size()));
    ++stats_.lapListsAsked;
}

void RacingFleet::step(Client& c, Clock::time_point now, bool script) {
    if (c.closed) return;
    // Until a UDP reply arrives, the associate is resent every 300 ms, and nextUpdate moves with
    // it so pump does not wake early for an update it would not send.
    if (c.phase == Phase::Associating && now >= c.nextAssociate) {
        const Bytes associate = Writer().u8(kAssociate).u16(c.connectionId).take();
        net::sendTo(c.udp, associate.data(), static_cast<int>(associate.size()), loopback(target_.udpPort));
        c.nextAssociate = now + kAssociateAgain;
        c.nextUpdate = c.nextAssociate;
    }
    if (c.phase != Phase::Racing) return;
    const int32_t clientNow = static_cast<int32_t>(micros(now - c.clockStart) / 1000);
    if (!target_.floor && script && now >= c.nextChat) {
        const Bytes chat = gamewire::frame(
            Writer().u8(kChatRequest).wide(L"lap " + std::to_wstring(stats_.lapsSent) + L" ok").i32(clientNow).take());
        net::send(c.tcp, chat.data(), static_cast<int>(chat.size()));
        c.nextChat = now + std::chrono::milliseconds(
                               std::uniform_int_distribution<int>(pace_.chatMillisMin, pace_.chatMillisMax)(random_));
        ++stats_.chatsSent;
    }
    // A teammate off the car, or a driver whose swap is under way, only
    // chats and answers pings.
    if (!c.driving || c.swapPending) return;
    // At most one update per pass. If nextUpdate was reached 200 ms ago, the loop below adds 55.5
    // ms four times to pass now, so the three missed updates are skipped.
    if (now >= c.nextUpdate) {
        sendCarUpdate(c, now);
        // The client keeps its own phase: after a stall of the loop it skips
        // the updates it missed instead of starting over from now, which
        // would line up every stalled client on the same instant.
        do c.nextUpdate += kUpdateEvery;
        while (c.nextUpdate <= now);
    }
    // Flood, splits, laps and swaps run only in scripted runs that are not in floor mode.
    if (target_.floor || !script) return;
    floodFrom(c, now);

    // A split at a third and at two thirds of the lap, then the lap.
    const auto inLap = now - c.lapStart;
    // With splitsThisLap 0 the split fires at a third of lapLength, with 1 at two thirds: a 90 s
    // lap gives 30 s and 60 s.
    if (c.splitsThisLap < 2 && inLap >= c.lapLength * (c.splitsThisLap + 1) / 3) {
        // Each split reports a third of the lap length, not the time elapsed since lapStart.
        const int32_t splitTime = static_cast<int32_t>(micros(c.lapLength / 3) / 1000);
        const Bytes split = gamewire::frame(Writer()
                                                .u8(kSplit)
                                                .i32(splitTime)
                                                .u8(static_cast<uint8_t>(c.splitsThisLap))
                                                .i32(clientNow)
                                                .u16(0)
                                                .take());
        net::send(c.tcp, split.data(), static_cast<int>(split.size()));
        ++c.splitsThisLap;
        ++stats_.splitsSent;
    }
    // The lap time sent is the drawn lap length; lapStart resets to now, so any lateness from
    // pump's timing is dropped.
    if (inLap >= c.lapLength) {
        const int32_t lapTime = static_cast<int32_t>(micros(c.lapLength) / 1000);
        const Bytes lap =
            gamewire::frame(Writer().u8(kLap).i32(lapTime).i32(clientNow).u8(60).u16(0).u8(0).take());
        net::send(c.tcp, lap.data(), static_cast<int>(lap.size()));
        c.lapStart = now;
        c.splitsThisLap = 0;
        ++stats_.lapsSent;
        // The stint's end: the car goes to the teammate at the line (car
        // id, the teammate's driver index, a payload the server forwards).
        if (c.partner >= 0 && pace_.stintLaps > 0 && ++c.stintLaps >= pace_.stintLaps) {
            const Bytes swap = gamewire::frame(Writer()
                                                   .u8(kExecuteSwap)
                                                   .u16(c.carId)
                                                   .u8(clients_[static_cast<size_t>(c.partner)]->driverIndex)
                                                   .u32(static_cast<uint32_t>(stats_.swapsAsked))
                                                   .take());
            net::send(c.tcp, swap.data(), static_cast<int>(swap.size()));
            c.swapPending = true;
            ++stats_.swapsAsked;
        }
    }
}

// The flood: car-system updates and lap-list requests at the flood's rates,
// from the last clients of the fleet while it is on.
void RacingFleet::floodFrom(Client& c, Clock::time_point now) {
    // The flood uses the last flood_.clients indices, leaving out team drivers: with 40 clients
    // and 5 flooding, indices 35 to 39.
    if (flood_.clients <= 0 || c.index < size() - flood_.clients || c.partner >= 0) return;
    const int32_t clientNow = static_cast<int32_t>(micros(now - c.clockStart) / 1000);
    // Advances next by one interval; at 100 per second that is 10000 µs.
    const auto due = [now](Clock::time_point& next, int perSecond) {
        if (perSecond <= 0 || now < next) return false;
        next += std::chrono::microseconds(1000000 / perSecond);
        if (next < now - std::chrono::seconds(1)) next = now;  // no burst after a stall
        return true;
    };
    if (due(c.nextFloodSystem, flood_.carSystemPerSecond)) {
        const Bytes system = gamewire::frame(Writer().u8(kCarSystem).u16(c.carId).u32(static_cast<uint32_t>(++c.floodWord)).u32(0).take());
        net::send(c.tcp, system.data(), static_cast<int>(system.size()));
        ++stats_.floodMessages;
    }
    if (due(c.nextFloodLapList, flood_.lapListsPerSecond)) {
        // The asked car is drawn from the whole fleet without checking the client's phase.
        const uint16_t asked = clients_[std::uniform_int_distribution<size_t>(0, clients_.size() - 1)(random_)]->carId;
        const Bytes request =
            gamewire::frame(Writer().u8(kLapListRequest).u8(sessionIndex_).u16(asked).i32(clientNow).take());
        net::send(c.tcp, request.data(), static_cast<int>(request.size()));
        ++stats_.floodMessages;
        ++stats_.lapListsAsked;
    }
}

// The teammate takes the car over: a new stint from the line.
void RacingFleet::startStint(Client& c, Clock::time_point now) {
    // Runs when a teammate's swap payload arrives and when this driver's own swap fails. With
    // nextUpdate set to now, an update goes out on the next pass, and clientOfCar_ now credits
    // this car's relayed records to this client.
    c.driving = true;
    c.swapPending = false;
    c.stintLaps = 0;
    c.lapStart = now;
    c.splitsThisLap = 0;
    c.nextUpdate = now;
    clientOfCar_[c.carId] = c.index;
}

void RacingFleet::sendCarUpdate(Client& c, Clock::time_point now) {
    ++c.sequence;
    // Where the car is on its lap.
    c.spline = c.lapLength.count() > 0 ? std::clamp(static_cast<float>(micros(now - c.lapStart)) /
                                                        static_cast<float>(micros(c.lapLength)),
                                                    0.0f, 0.999f)
                                       : 0.0f;
    Writer w;
    w.u8(kCarUpdate).u16(c.connectionId).u16(c.carId).u8(c.sequence);
    w.u32(static_cast<uint32_t>(micros(now - c.clockStart) / 1000));
    // The car state: three vectors (the third the velocity, 180 km/h), the
    // state bytes and word, the lap position, more state bytes, the delta.
    w.f32(c.spline * 5000.0f).f32(0.0f).f32(static_cast<float>(c.index));
    w.f32(0.0f).f32(1.0f).f32(0.0f);
    w.f32(50.0f).f32(0.0f).f32(0.0f);
    w.u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u16(7).u8(8).u8(9).u8(10);
    w.f32(c.spline);
    w.u8(11).u8(12).u8(13).u8(14).u8(15).i16(static_cast<int16_t>(c.index));
    const Bytes& datagram = w.data();
    // Records the send time under this sequence so a relayed record with the same car and sequence
    // yields its delay; after 256 updates each slot is reused.
    sentAt_[static_cast<size_t>(c.index)][c.sequence] = micros(now - start_);
    net::sendTo(c.udp, datagram.data(), static_cast<int>(datagram.size()), loopback(target_.udpPort));
    ++stats_.carUpdatesSent;
}

// Drains the socket into stream first, then handles every whole frame buffered. A close or hard
// error marks the client closed and removes it from events_, but frames already received are still
// handled.
void RacingFleet::readTcp(Client& c) {
    uint8_t buffer[16384];
    for (;;) {
        const int n = net::recv(c.tcp, buffer, sizeof buffer);
        if (n > 0) {
            c.stream.insert(c.stream.end(), buffer, buffer + n);
            continue;
        }
        if (n == 0 || net::lastError() != net::wsa::WouldBlock) {
            if (!c.closed) ++stats_.serverClosed;
            c.closed = true;
            events_.remove(c.tcp);
        }
        break;
    }
    for (;;) {
        const size_t have = c.stream.size() - c.streamStart;
        const uint8_t* at = c.stream.data() + c.streamStart;
        if (have < 2) break;
        // Same framing as the monitor: a 16-bit little-endian length, where 0xFFFF announces a
        // 6-byte header with a 32-bit length.
        size_t length = at[0] | (at[1] << 8);
        size_t header = 2;
        if (length == 0xFFFF) {
            if (have < 6) break;
            uint32_t longLength;
            std::memcpy(&longLength, at + 2, 4);
            length = longLength;
            header = 6;
        }
        if (have < header + length) break;
        onFrame(c, at + header, length);
        c.streamStart += header + length;
    }
    // The buffer is reset when fully consumed; otherwise the consumed prefix is erased once it
    // passes 1 MiB, which bounds growth while a partial frame waits.
    if (c.streamStart > 0 && c.streamStart == c.stream.size()) {
        c.stream.clear();
        c.streamStart = 0;
    } else if (c.streamStart > (1u << 20)) {
        c.stream.erase(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(c.streamStart));
        c.streamStart = 0;
    }
}

void RacingFleet::onFrame(Client& c, const uint8_t* data, size_t size) {
    if (size == 0) return;
    // Counted by type byte before any checks, so repeated or unexpected frames also show.
    ++stats_.tcpFrames[data[0]];
    switch (data[0]) {
        case kAccepted: {
            if (c.phase != Phase::AwaitAccept) return;
            // At most the first 16 bytes go to parseAcceptHead.
            const auto head = gamewire::parseAcceptHead(Bytes(data, data + std::min<size_t>(size, 16)));
            if (!head) return;
            if (head->carId >= 0) {
                c.carId = static_cast<uint16_t>(head->carId);
                clientOfCar_[c.carId] = c.index;
            } else if (c.partner >= 0 && !c.driving) {
                // A teammate joins its team's car without driving it.
                c.carId = clients_[static_cast<size_t>(c.partner)]->carId;
            } else {
                // Accepted without a car and not a waiting teammate: the client stays in
                // AwaitAccept and never associates.
                return;
            }
            c.connectionId = head->connectionId;
            c.phase = Phase::Associating;
            // Client time starts at acceptance, and the first associate goes out on the next step.
            c.clockStart = c.nextAssociate = Clock::now();
            return;
        }
        case kSwapResult:
            if (!c.swapPending || size < 2) return;
            // 0 means the swap went through and this client gives up the car; any other value
            // resumes its stint from the line.
            if (data[1] == 0) {
                ++stats_.swapsDone;
                c.swapPending = false;
                c.driving = false;
            } else {
                ++stats_.swapsFailed;
                startStint(c, Clock::now());
            }
            return;
        case kExecuteSwap:
            // The swap's payload, forwarded to the new driver.
            if (c.driving) return;
            ++stats_.swapsTakenOver;
            startStint(c, Clock::now());
            return;
        case kLapRelay: ++stats_.lapRelays; return;
        case kSplitRelay: ++stats_.splitRelays; return;
        case kChat: ++stats_.chatLines; return;
        case kLeaderboard:
            // Size of the latest leaderboard frame, type byte included.
            stats_.leaderboardBytes = size;
            stats_.largestLeaderboard = std::max(stats_.largestLeaderboard, size);
            return;
        case kLapList:
            ++stats_.lapListAnswers;
            stats_.lapListBytes = size;
            stats_.largestLapList = std::max(stats_.largestLapList, size);
            return;
        default: return;
    }
}

// Reads until receiveDatagram returns a negative value; lengths are capped at the 4096-byte
// buffer.
void RacingFleet::readUdp(Client& c, Clock::time_point now) {
    uint8_t buffer[4096];
    for (;;) {
        SocketAddress from{};
        const int n = receiveDatagram(c.udp, buffer, sizeof buffer, from);
        if (n < 0) return;
        onDatagram(c, buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer)), now);
    }
}

void RacingFleet::onDatagram(Client& c, const uint8_t* data, size_t size, Clock::time_point now) {
    if (size == 0) return;
    // The first non-empty datagram of any type after associating is taken as the server knowing
    // this UDP address.
    if (c.phase == Phase::Associating) {
        // Clients admitted together would otherwise all send at the same
        // instants; real ones have phases of their own.
        c.phase = Phase::Racing;
        c.nextUpdate = now + std::chrono::microseconds(
                                 std::uniform_int_distribution<int64_t>(0, micros(kUpdateEvery))(random_));
        // The car is on the track, driving: a race's formation waits for that.
        if (c.driving) {
            const Bytes location = gamewire::frame(Writer().u8(kLocation).u16(c.carId).u8(kOnTrack).take());
            net::send(c.tcp, location.data(), static_cast<int>(location.size()));
        }
    }
    if (data[0] == kPing) {
        const auto ping = gamewire::parsePingRequest(Bytes(data, data + size));
        if (!ping) return;
        ++stats_.pings;
        stats_.maxLoadPercent = std::max<int>(stats_.maxLoadPercent, ping->maxLoad);
        stats_.averageLoadSum += ping->averageLoad;
        const Bytes pong = gamewire::pong(c.connectionId, ping->serverTime,
                                          static_cast<int32_t>(micros(now - c.clockStart) / 1000));
        net::sendTo(c.udp, pong.data(), static_cast<int>(pong.size()), loopback(target_.udpPort));
        return;
    }
    if (data[0] != kBatch) return;
    ++stats_.relayDatagrams;
    // A batch is a type byte, a count, then count 63-byte records: 3 records need exactly 2 + 189
    // = 191 bytes, and counts of 0 or above 8 count as malformed.
    const size_t count = size >= 2 ? data[1] : 0;
    if (size != 2 + count * kRecordBytes || count == 0 || count > 8) {
        ++stats_.malformedRelays;
        return;
    }
    const int64_t at = micros(now - start_);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* record = data + 2 + i * kRecordBytes;
        const uint16_t carId = static_cast<uint16_t>(record[0] | (record[1] << 8));
        const uint8_t sequence = record[2];
        ++stats_.relayRecords;
        // For team cars the owner follows startStint, so records are timed against whichever
        // client drives now.
        const int owner = clientOfCar_[carId];
        if (owner == c.index) ++stats_.malformedRelays;  // a client's own car comes back
        if (owner < 0 || owner == c.index) continue;     // or a car of the abuse's drivers
        // A slot still at -1 means the owner never sent this sequence, so no delay is recorded.
        const int64_t sent = sentAt_[static_cast<size_t>(owner)][sequence];
        if (sent >= 0) stats_.relayDelay.add(at - sent);
    }
}

}  // namespace load
