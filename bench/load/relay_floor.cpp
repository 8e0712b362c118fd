/*
 * Runs the relay floor as one thread on a non-blocking UDP socket. Each 3 ms round reads every
 * waiting datagram and turns each car update into its sender's latest 63-byte record. It then
 * sends each known sender the pending records of all the other senders, eight to a datagram.
 * Senders are remembered by address for the whole run and never dropped. Each round's duration
 * goes into a histogram that is printed at the end.
 */
#include "bench/load/relay_floor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/load/racing_fleet.h"
#include "core/platform/net.h"
#include "tests/support/loopback.h"

namespace load {

namespace {

constexpr uint8_t kCarUpdate = 30, kBatch = 57;
constexpr size_t kHeader = 1 + 2 + 2 + 1 + 4;  // id, connection, car, sequence, time stamp
constexpr size_t kState = 58;
// 2 car-id bytes, 1 sequence, 4 time stamp and 2 latency bytes come first, then 47 + 7 state
// bytes, which add up to 63: the 58-byte state less its 4 lap-position bytes.
constexpr size_t kRecordBytes = 63;
constexpr size_t kPerBatch = 8;
constexpr auto kPeriod = std::chrono::milliseconds(3);
constexpr size_t kMaxPerCall = 1024;  // datagrams handed to one sendToMany

struct Peer {
    SocketAddress address;
    std::array<uint8_t, kRecordBytes> record{};
    bool pending = false;
};

// The relayed record: car id, sequence, time stamp, latency, then the state
// without its lap position.
void buildRecord(const uint8_t* update, std::array<uint8_t, kRecordBytes>& record) {
    uint8_t* out = record.data();
    std::memcpy(out, update + 3, 2);  // car id
    out += 2;
    *out++ = update[5];               // sequence
    std::memcpy(out, update + 6, 4);  // time stamp
    out += 4;
    *out++ = 0;  // latency
    *out++ = 0;
    const uint8_t* state = update + kHeader;
    std::memcpy(out, state, 47);  // vectors, state bytes and word
    out += 47;
    // Bytes 47 to 50 of the state are skipped, so this copy ends exactly at the record's 63rd
    // byte.
    std::memcpy(out, state + 51, 7);  // after the lap position: bytes and delta
}

}  // namespace

int runRelayFloor(uint16_t port, int seconds, bool batched) {
    const net::SocketHandle socket = net::openUdp();
    if (socket == net::kInvalidSocket || net::bindAnyAddress(socket, port) != 0) {
        std::printf("floor: cannot bind UDP port %d\n", port);
        return 1;
    }
    net::setNonBlocking(socket, true);
    net::setReceiveBufferSize(socket, 1 << 20);

    std::vector<Peer> peers;
    Histogram rounds(20000);
    uint8_t in[2048];
    // Sized for a full datagram: 2 leading bytes (message id, record count) plus eight records,
    // 506 bytes.
    std::vector<uint8_t> out(2 + kPerBatch * kRecordBytes);
    // Batched: every datagram of the round is written into a buffer of its
    // own and the round's datagrams go out together.
    std::vector<std::vector<uint8_t>> batch;
    std::vector<net::OutgoingDatagram> datagrams;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    auto next = Clock::now();
    while (Clock::now() < end) {
        // Rounds are kept on a fixed grid from the start, not from when the last one ended, so a
        // slow round shortens the next sleep.
        next += kPeriod;
        std::this_thread::sleep_until(next);
        const auto started = Clock::now();

        for (;;) {
            SocketAddress from{};
            const int n = receiveDatagram(socket, in, sizeof in, from);
            if (n < 0) break;
            // An update must hold at least the 10 header bytes plus the 58-byte state, 68 in all;
            // shorter datagrams and other message ids are dropped before their sender is
            // registered as a peer.
            if (n < static_cast<int>(kHeader + kState) || in[0] != kCarUpdate) continue;
            Peer* peer = nullptr;
            for (Peer& known : peers)
                if (known.address == from) peer = &known;
            // A repeat update from a known address overwrites its record, so only the latest state
            // within a round is relayed.
            if (!peer) peer = &peers.emplace_back(Peer{from, {}, false});
            buildRecord(in, peer->record);
            peer->pending = true;
        }

        datagrams.clear();
        for (const Peer& recipient : peers) {
            size_t count = 0;
            const auto flush = [&] {
                if (count == 0) return;
                out[0] = kBatch;
                out[1] = static_cast<uint8_t>(count);
                const int size = static_cast<int>(2 + count * kRecordBytes);
                if (batched) {
                    // Buffers persist across rounds and are reused by position; a new one is added
                    // only when a round has more datagrams than any round before it.
                    if (batch.size() <= datagrams.size()) batch.emplace_back(out.size());
                    std::vector<uint8_t>& copy = batch[datagrams.size()];
                    std::memcpy(copy.data(), out.data(), static_cast<size_t>(size));
                    datagrams.push_back({copy.data(), size, recipient.address});
                } else {
                    net::sendTo(socket, out.data(), size, recipient.address);
                }
                count = 0;
            };
            // Example: with ten pending peers, each recipient gets nine records, sent as one
            // datagram of eight (506 bytes) and one of one (65 bytes).
            for (const Peer& car : peers) {
                if (!car.pending || &car == &recipient) continue;
                std::memcpy(out.data() + 2 + count * kRecordBytes, car.record.data(), kRecordBytes);
                if (++count == kPerBatch) flush();
            }
            flush();
        }
        // When not batched, datagrams stays empty and this loop sends nothing.
        for (size_t first = 0; first < datagrams.size(); first += kMaxPerCall) {
            const size_t count = std::min(kMaxPerCall, datagrams.size() - first);
            net::sendToMany(socket, datagrams.data() + first, static_cast<int>(count));
        }
        // Clearing pending means a sender's record goes out only in the round after its update
        // came in, never twice.
        for (Peer& peer : peers) peer.pending = false;
        rounds.add(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
        // After falling more than a period behind, the grid restarts from now instead of running
        // rounds back to back to catch up.
        if (next < Clock::now() - kPeriod) next = Clock::now();
    }
    std::printf("floor steps %llu median_us %lld p99_us %lld max_us %lld\n",
                static_cast<unsigned long long>(rounds.count()), static_cast<long long>(rounds.quantile(0.5)),
                static_cast<long long>(rounds.quantile(0.99)), static_cast<long long>(rounds.max()));
    std::fflush(stdout);
    net::closeSocket(socket);
    return 0;
}

}  // namespace load
