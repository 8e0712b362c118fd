// The outbox over a real loopback connection, driven as a server step
// drives it: frames appended in batches, sent by the output thread, read by
// a peer at its own pace. The outbox reuses the storage of own bytes once
// they are sent whole, so what matters here is that the peer receives
// exactly the bytes appended, in order, whatever the socket takes at a time.
#include "core/tcp_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes of one frame: every frame's differ from every other's at nearly
// every offset, so stale bytes of an earlier frame cannot pass for it.
Bytes frameBytes(std::size_t size, uint32_t frame) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(frame * 7 + i * 13 + (i >> 8));
    return out;
}

// An outbox on one end of a loopback connection with a small send buffer
// (and the receive buffer of a game connection), so that the socket takes a
// frame in parts; the peer reads the raw stream.
struct OutboxToPeer {
    OutboxToPeer() {
        EXPECT_TRUE(listener.listen(0));
        const SocketHandle client = net::openTcp();
        EXPECT_NE(client, net::kInvalidSocket);
        net::setSendBufferSize(client, 4096);
        EXPECT_EQ(net::connect(client, loopback(listener.localPort())), 0);
        peer = waitAccepted(listener);
        EXPECT_NE(peer, net::kInvalidSocket);
        net::setReceiveBufferSize(peer, 65356);
        net::setNonBlocking(peer, true);
        outbox = std::make_shared<TcpOutbox>(client);
    }
    ~OutboxToPeer() {
        outbox->close();
        net::closeSocket(peer);
    }

    // Reads at most count bytes that are there now.
    void readSome(std::size_t count) {
        uint8_t chunk[4096];
        while (count > 0) {
            const int n = net::recv(peer, chunk, static_cast<int>(std::min(count, sizeof chunk)));
            if (n <= 0) return;
            received.insert(received.end(), chunk, chunk + n);
            count -= static_cast<std::size_t>(n);
        }
    }

    TCPSocket listener;
    SocketHandle peer = net::kInvalidSocket;
    std::shared_ptr<TcpOutbox> outbox;
    Bytes received;
};

// The first offset at which the streams differ, or their common size.
std::size_t firstDifference(const Bytes& a, const Bytes& b) {
    const std::size_t n = std::min(a.size(), b.size());
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()).first -
                                    a.begin());
}

struct StreamCase {
    const char* name;
    int rounds;
    std::size_t minOwn, maxOwn;  // payload sizes of own frames
    std::size_t maxShared;       // sizes of shared frames (0: none)
    std::size_t readChunk;       // the most the peer reads after a round
    int stalledRounds;           // rounds at the start in which the peer reads nothing
};

// Own frames of varied sizes (also past what the outbox keeps for reuse),
// shared frames between them, a peer that stalls and then reads in small
// parts: the stream that arrives is exactly the frames in the order given.
TEST(TcpOutboxTest, PeerReceivesExactlyTheAppendedFramesAcrossReusedStorage) {
    const StreamCase cases[] = {
        {"small frames, a peer that keeps up", 300, 1, 200, 0, 1 << 16, 0},
        {"small and large own frames around shared ones, a slow peer", 80, 1, 70000, 30000, 3000, 20},
        {"frames that are kept for reuse, cut by a stalled socket", 60, 20000, 60000, 16, 1500, 30},
        {"tiny frames and a peer that reads a few bytes at a time", 400, 0, 40, 40, 25, 10},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutboxToPeer link;
        std::mt19937 random(1234);
        auto between = [&](std::size_t low, std::size_t high) {
            return std::uniform_int_distribution<std::size_t>(low, high)(random);
        };
        Bytes expected;
        uint32_t frame = 0;
        for (int round = 0; round < c.rounds; ++round) {
            {
                const TcpOutputBatch step;
                const std::size_t own = between(1, 3);
                for (std::size_t i = 0; i < own; ++i, ++frame) {
                    const uint8_t head[4] = {static_cast<uint8_t>(frame), static_cast<uint8_t>(frame >> 8), 0xEE, 0xEF};
                    const Bytes data = frameBytes(between(c.minOwn, c.maxOwn), frame);
                    ASSERT_TRUE(link.outbox->append(head, sizeof head, data.data(), data.size()));
                    expected.insert(expected.end(), head, head + sizeof head);
                    expected.insert(expected.end(), data.begin(), data.end());
                    if (c.maxShared == 0 || between(0, 2) == 0) continue;
                    ++frame;
                    const auto shared = std::make_shared<const Bytes>(frameBytes(between(1, c.maxShared), frame));
                    ASSERT_TRUE(link.outbox->appendShared(shared));
                    expected.insert(expected.end(), shared->begin(), shared->end());
                }
            }
            if (round >= c.stalledRounds) link.readSome(between(1, c.readChunk));
        }
        ASSERT_TRUE(waitUntil([&] {
            link.readSome(expected.size());
            return link.received.size() >= expected.size();
        }, std::chrono::milliseconds(20000), socketPoll))
            << link.received.size() << " of " << expected.size() << " bytes arrived";
        ASSERT_EQ(link.received.size(), expected.size());
        EXPECT_EQ(firstDifference(link.received, expected), expected.size()) << "the streams differ there";
        EXPECT_TRUE(waitUntil([&] { return link.outbox->unsent() == 0; }, socketWait, socketPoll));
        EXPECT_FALSE(link.outbox->failed());
    }
}

// A frame that the socket took only in part is still being sent from its
// storage: the frames appended meanwhile, into storage of frames sent
// before, must not take it over. The peer reads nothing until the socket is
// full in the middle of a frame, then little at a time with new frames
// appended between its reads.
TEST(TcpOutboxTest, FrameCutByAFullSocketKeepsItsBytesWhileLaterFramesReuseStorage) {
    OutboxToPeer link;
    Bytes expected;
    uint32_t frame = 0;
    auto appendOwn = [&](std::size_t size) {
        const Bytes data = frameBytes(size, frame++);
        ASSERT_TRUE(link.outbox->append(nullptr, 0, data.data(), data.size()));
        expected.insert(expected.end(), data.begin(), data.end());
    };
    auto appendShared = [&](std::size_t size) {
        const auto shared = std::make_shared<const Bytes>(frameBytes(size, frame++));
        ASSERT_TRUE(link.outbox->appendShared(shared));
        expected.insert(expected.end(), shared->begin(), shared->end());
    };
    // Frames sent whole first, whose storage the outbox then keeps.
    for (int i = 0; i < 6; ++i) {
        {
            const TcpOutputBatch step;
            appendOwn(100 + static_cast<std::size_t>(i) * 50);
        }
        ASSERT_TRUE(waitUntil([&] { return link.outbox->unsent() == 0; }, socketWait, socketPoll));
    }
    // More than the stalled connection holds, in pieces that are each small
    // enough to be kept, with a shared frame between them so that each is a
    // piece of its own.
    const std::size_t sentBefore = expected.size();
    {
        const TcpOutputBatch step;
        for (int i = 0; i < 12; ++i) {
            appendOwn(50000);
            appendShared(3);
        }
    }
    const std::size_t stalledFrames = expected.size() - sentBefore;
    ASSERT_TRUE(waitUntil([&] { return link.outbox->unsent() < stalledFrames; }, socketWait, socketPoll));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t stalledAt = link.outbox->unsent();
    ASSERT_GT(stalledAt, 0u) << "the connection took everything; the test needs a full socket";

    for (int round = 0; round < 200; ++round) {
        {
            const TcpOutputBatch step;
            appendOwn(1 + static_cast<std::size_t>(round * 37) % 700);
            if (round % 3 == 0) appendShared(5);
        }
        link.readSome(2000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(waitUntil([&] {
        link.readSome(expected.size());
        return link.received.size() >= expected.size();
    }, std::chrono::milliseconds(20000), socketPoll));
    ASSERT_EQ(link.received.size(), expected.size());
    EXPECT_EQ(firstDifference(link.received, expected), expected.size()) << "the streams differ there";
    EXPECT_TRUE(waitUntil([&] { return link.outbox->unsent() == 0; }, socketWait, socketPoll));
}

}  // namespace

namespace {

// Sockets closed in the background, from within a batch as a step closes
// them and on their own: each peer gets every frame appended before the
// close, then the end of the stream, and once all are closed no close is
// left waiting.
TEST(TcpOutboxTest, ABackgroundCloseSendsWhatWaitsThenEndsTheStream) {
    TCPSocket listener;
    ASSERT_TRUE(listener.listen(0));
    struct End {
        SocketHandle client, server;
        std::shared_ptr<TcpOutbox> outbox;
    };
    std::vector<End> ends(40);
    for (End& end : ends) {
        end.client = net::openTcp();
        ASSERT_EQ(net::connect(end.client, loopback(listener.localPort())), 0);
        end.server = waitAccepted(listener);
        ASSERT_NE(end.server, net::kInvalidSocket);
        end.outbox = std::make_shared<TcpOutbox>(end.server);
    }
    const Bytes frame = frameBytes(3000, 5);
    {
        const TcpOutputBatch batch;
        for (size_t i = 0; i < ends.size(); ++i) {
            ASSERT_TRUE(ends[i].outbox->append(nullptr, 0, frame.data(), frame.size()));
            // Half in the batch, half handed over one by one.
            if (i % 2 == 0) closeInTheBackground(std::move(ends[i].outbox));
        }
    }
    for (size_t i = 1; i < ends.size(); i += 2) closeInTheBackground(std::move(ends[i].outbox));
    for (End& end : ends) {
        net::setNonBlocking(end.client, true);
        Bytes received;
        ASSERT_TRUE(waitUntil(
            [&] {
                uint8_t chunk[4096];
                for (;;) {
                    const int n = net::recv(end.client, chunk, sizeof chunk);
                    if (n > 0) {
                        received.insert(received.end(), chunk, chunk + n);
                        continue;
                    }
                    return n == 0;
                }
            },
            socketWait, socketPoll));
        EXPECT_EQ(received, frame);
        net::closeSocket(end.client);
    }
    EXPECT_TRUE(waitUntil([] { return pendingCloses() == 0; }, socketWait, socketPoll));
}

}  // namespace

namespace {

// How a stream of batches ends in the test below.
enum class StreamEnd { Open, CloseInABatch, CloseAtOncePastTheBound };

struct HandOverCase {
    const char* name;
    bool appendsOutsideBatches;  // a frame appended on its own right after each batch
    StreamEnd end;
    int rounds;
    // A close races the output thread's spread of the last batch: the close
    // cases run many times.
    int repeats;
};

// A step's output goes to the output thread as one record, spread into the
// outboxes later: frames appended outside a batch right after one, and a
// close made right after the step that appended (in the background, or at
// once when the most closes wait already), still come after every byte of
// the batches before them, and nothing is lost.
TEST(TcpOutboxTest, BytesOfBatchesKeepTheirOrderWithAppendsOutsideABatchAndCloses) {
    const HandOverCase cases[] = {
        {"batches only", false, StreamEnd::Open, 300, 1},
        {"an append outside a batch after every batch", true, StreamEnd::Open, 300, 1},
        {"closed in the background by the last batch", true, StreamEnd::CloseInABatch, 20, 30},
        {"closed at once by the last batch, past the most closes that may wait", true,
         StreamEnd::CloseAtOncePastTheBound, 20, 30},
    };
    for (const HandOverCase& c : cases) {
        for (int repeat = 0; repeat < c.repeats; ++repeat) {
            SCOPED_TRACE(c.name);
            TCPSocket listener;
            ASSERT_TRUE(listener.listen(0));
            // Two connections: the second one's close is made at once when the
            // first one's already waits and only one may.
            SocketHandle clients[2];
            std::shared_ptr<TcpOutbox> outboxes[2];
            for (int i = 0; i < 2; ++i) {
                clients[i] = net::openTcp();
                ASSERT_EQ(net::connect(clients[i], loopback(listener.localPort())), 0);
                const SocketHandle server = waitAccepted(listener);
                ASSERT_NE(server, net::kInvalidSocket);
                outboxes[i] = std::make_shared<TcpOutbox>(server);
                net::setNonBlocking(clients[i], true);
            }
            TcpOutbox& outbox = *outboxes[1];
            std::mt19937 random(99);
            Bytes expected;
            uint32_t frame = 0;
            auto appendOwn = [&] {
                const Bytes data = frameBytes(std::uniform_int_distribution<std::size_t>(1, 3000)(random), frame++);
                ASSERT_TRUE(outbox.append(nullptr, 0, data.data(), data.size()));
                expected.insert(expected.end(), data.begin(), data.end());
            };
            Bytes received;
            bool ended = false;
            // Reads what is there; true once the stream ended or all arrived.
            auto readAvailable = [&] {
                uint8_t chunk[4096];
                for (;;) {
                    const int n = net::recv(clients[1], chunk, sizeof chunk);
                    if (n > 0) {
                        received.insert(received.end(), chunk, chunk + n);
                        continue;
                    }
                    ended = n == 0;
                    return ended || received.size() >= expected.size();
                }
            };
            const int last = c.rounds - 1;
            for (int round = 0; round <= last; ++round) {
                // A close hands the socket what waits once, without waiting: the
                // last batch, which closes, comes once the socket took the rest.
                if (round == last && c.end != StreamEnd::Open) {
                    ASSERT_TRUE(waitUntil(
                        [&] {
                            readAvailable();
                            return outbox.unsent() == 0 && received.size() == expected.size();
                        },
                        socketWait, socketPoll));
                }
                {
                    const TcpOutputBatch step;
                    appendOwn();
                    const auto shared = std::make_shared<const Bytes>(frameBytes(7, frame++));
                    ASSERT_TRUE(outbox.appendShared(shared));
                    expected.insert(expected.end(), shared->begin(), shared->end());
                    appendOwn();
                    if (round == last && c.end != StreamEnd::Open) {
                        if (c.end == StreamEnd::CloseAtOncePastTheBound) {
                            setMaxPendingCloses(1);
                            closeInTheBackground(std::move(outboxes[0]));
                        }
                        closeInTheBackground(std::move(outboxes[1]));
                    }
                }
                if (c.appendsOutsideBatches && round < last) appendOwn();
                // The peer keeps reading, so the socket takes the output as it
                // comes and a close finds little waiting.
                readAvailable();
            }
            setMaxPendingCloses(kDefaultPendingCloses);
            ASSERT_TRUE(waitUntil(readAvailable, std::chrono::milliseconds(20000), socketPoll))
                << received.size() << " of " << expected.size() << " bytes arrived";
            ASSERT_EQ(received.size(), expected.size());
            EXPECT_EQ(firstDifference(received, expected), expected.size()) << "the streams differ there";
            if (c.end != StreamEnd::Open) {
                EXPECT_TRUE(waitUntil(
                    [&] {
                        uint8_t byte;
                        return net::recv(clients[1], &byte, 1) == 0;
                    },
                    socketWait, socketPoll))
                    << "the stream did not end after its last frame";
            } else {
                EXPECT_TRUE(waitUntil([&] { return outbox.unsent() == 0; }, socketWait, socketPoll));
                EXPECT_FALSE(outbox.failed());
            }
            for (auto& open : outboxes)
                if (open) open->close();
            for (SocketHandle client : clients) net::closeSocket(client);
            EXPECT_TRUE(waitUntil([] { return pendingCloses() == 0; }, socketWait, socketPoll));
        }
    }
}

}  // namespace
