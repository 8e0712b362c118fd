// Reassembly of length-framed messages from arbitrary read splits.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/tcp_socket.h"
#include "core/udp_packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the chunks in order, popping every complete frame after each one.
std::vector<Bytes> feed(TCPBuffer& buffer, const std::vector<Bytes>& chunks) {
    std::vector<Bytes> frames;
    for (const auto& chunk : chunks) {
        // The appends are checked non-fatally, so the frames popped so far are still returned and
        // compared.
        EXPECT_TRUE(buffer.append(chunk.data(), static_cast<uint32_t>(chunk.size())));
        while (auto frame = buffer.popFrame()) frames.push_back(*frame);
    }
    return frames;
}

Bytes pattern(std::size_t size, uint8_t seed) {
    Bytes out(size);
    // Each byte is (seed + 31·i + i/256) mod 256. For example, seed 3 at i = 1 gives 34. The term
    // i/256 shifts each 256-byte block, so a payload that slipped by some offset would not match.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

Bytes framed(const Bytes& payload) { return UDPPacket::frame(payload.data(), static_cast<uint32_t>(payload.size())); }

TEST(TCPBufferTest, FramesComeOutWhenCompleteAndInOrder) {
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<Bytes> frames;
        uint32_t fillAfter;
    };
    // 70000 is more than a 16-bit length can hold, so this frame uses the long form.
    const Bytes longFrame = framed(pattern(70000, 3));
    // A short header is a 2-byte little-endian length, so 03 00 means 3 payload bytes. FF FF
    // starts the long form, which is followed by a 32-bit little-endian length. A length of 0 is
    // dropped. In the case with fillAfter 3, the bytes 02 00 BB of the unfinished second frame
    // stay in the buffer.
    const std::vector<Case> cases = {
        {"one frame in one read", {{0x03, 0x00, 0x0B, 0x01, 0x02}}, {{0x0B, 0x01, 0x02}}, 0},
        {"length and one byte, then the rest", {{0x03, 0x00, 0x0B}, {0x01, 0x02}}, {{0x0B, 0x01, 0x02}}, 0},
        {"split inside the length", {{0x03}, {0x00, 0x0B, 0x01}, {0x02}}, {{0x0B, 0x01, 0x02}}, 0},
        {"two frames in one read", {{0x01, 0x00, 0xAA, 0x02, 0x00, 0xBB, 0xCC}}, {{0xAA}, {0xBB, 0xCC}}, 0},
        {"a frame and the start of the next", {{0x01, 0x00, 0xAA, 0x02, 0x00, 0xBB}}, {{0xAA}}, 3},
        {"empty frames are dropped, the rest still comes out",
         {{0x00, 0x00, 0x01, 0x00, 0xAA, 0x00, 0x00, 0x01, 0x00, 0xBB}}, {{0xAA}, {0xBB}}, 0},
        {"long form split inside its 32-bit length",
         {{0xFF, 0xFF, 0x03}, {0x00, 0x00, 0x00, 0x01, 0x02}, {0x03}}, {{0x01, 0x02, 0x03}}, 0},
        {"long form of 70000 bytes", {Bytes(longFrame.begin(), longFrame.end() - 1), {longFrame.back()}},
         {pattern(70000, 3)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TCPBuffer buffer;
        EXPECT_EQ(feed(buffer, c.chunks), c.frames);
        EXPECT_EQ(buffer.fill(), c.fillAfter);
        EXPECT_EQ(buffer.oversizedFrame(), 0u);
    }
}

TEST(TCPBufferTest, LongFrameIsHeldUntilItsLastByte) {
    TCPBuffer buffer;
    const Bytes stream = framed(pattern(70000, 9));
    // The stream is a 6-byte long-form header plus 70000 payload bytes, which makes 70006.
    ASSERT_EQ(stream.size(), 70006u);
    // Every byte but the last goes in as 2048-byte reads (n shrinks to stop one byte short), and
    // no frame may come out before the last byte arrives.
    for (std::size_t at = 0; at + 1 < stream.size(); at += 2048) {
        const std::size_t n = std::min<std::size_t>(2048, stream.size() - 1 - at);
        ASSERT_TRUE(buffer.append(stream.data() + at, static_cast<uint32_t>(n)));
        ASSERT_FALSE(buffer.popFrame().has_value());
    }
    ASSERT_TRUE(buffer.append(&stream.back(), 1));
    const auto frame = buffer.popFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, pattern(70000, 9));
    EXPECT_EQ(buffer.fill(), 0u);
}

TEST(TCPBufferTest, FrameThatCanNeverFitIsReportedAndNeverRead) {
    struct Case {
        Bytes header;
        uint64_t total;
    };
    // The reported size counts the 6-byte header plus the declared length, so all FF gives
    // 0xFFFFFFFF + 6; the second header declares a total one byte past kMaxFill.
    const std::vector<Case> cases = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFull + 6},
        {{0xFF, 0xFF, 0xFA, 0xFF, 0x09, 0x00}, TCPBuffer::kMaxFill + 1},
    };
    for (const auto& c : cases) {
        TCPBuffer buffer;
        ASSERT_TRUE(buffer.append(c.header.data(), static_cast<uint32_t>(c.header.size())));
        EXPECT_FALSE(buffer.popFrame().has_value());
        EXPECT_EQ(buffer.oversizedFrame(), c.total);
    }

    // The largest frame that fits fills the buffer exactly and completes.
    TCPBuffer buffer;
    // A payload of kMaxFill - 6 plus its 6-byte header fills the buffer exactly.
    const Bytes largest = framed(pattern(TCPBuffer::kMaxFill - 6, 1));
    ASSERT_EQ(largest.size(), TCPBuffer::kMaxFill);
    EXPECT_EQ(feed(buffer, {Bytes(largest.begin(), largest.begin() + 6)}).size(), 0u);
    EXPECT_EQ(buffer.oversizedFrame(), 0u);
    // The header stays in the buffer while it waits for the payload, so only kMaxFill - 6 bytes
    // are left for it.
    EXPECT_EQ(buffer.space(), TCPBuffer::kMaxFill - 6);
    const auto frames = feed(buffer, {Bytes(largest.begin() + 6, largest.end())});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], pattern(TCPBuffer::kMaxFill - 6, 1));
}

TEST(TCPBufferTest, AppendRefusesWhatDoesNotFit) {
    TCPBuffer buffer;
    // The header FF FF followed by 00 00 10 00 declares a length of 0x100000.
    const Bytes header{0xFF, 0xFF, 0x00, 0x00, 0x10, 0x00};  // 1 MiB declared
    ASSERT_TRUE(buffer.append(header.data(), 6));
    const Bytes block(TCPBuffer::kMaxFill - 6, 0x55);
    ASSERT_TRUE(buffer.append(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_EQ(buffer.space(), 0u);
    const uint8_t one = 1;
    // A full buffer refuses even a single byte and leaves its fill unchanged.
    EXPECT_FALSE(buffer.append(&one, 1));
    EXPECT_EQ(buffer.fill(), TCPBuffer::kMaxFill);
}

TEST(TCPBufferTest, RandomStreamCutIntoRandomReadsComesOutWhole) {
    // The fixed seed makes the stream and the way it is cut the same on every run.
    std::mt19937 random(20240611);
    std::vector<Bytes> sent;
    Bytes stream;
    for (int i = 0; i < 400; ++i) {
        // About one frame in 20 is 65530 to 140000 bytes, which spans both sides of the short/long
        // boundary, and one in 20 is exactly 65534; the rest are 1 to 300 bytes.
        const int kind = std::uniform_int_distribution<int>(0, 19)(random);
        std::size_t size = std::uniform_int_distribution<std::size_t>(1, 300)(random);
        if (kind == 0) size = std::uniform_int_distribution<std::size_t>(65530, 140000)(random);
        if (kind == 1) size = 65534;
        sent.push_back(pattern(size, static_cast<uint8_t>(i)));
        const Bytes f = framed(sent.back());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    TCPBuffer buffer;
    std::vector<Bytes> received;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t want = std::uniform_int_distribution<std::size_t>(1, 2048)(random);
        // Each read is capped at the free space so that append never refuses it; n = 0 would mean
        // a frame has filled the buffer without completing.
        const std::size_t n = std::min({want, stream.size() - at, std::size_t{buffer.space()}});
        ASSERT_GT(n, 0u);
        ASSERT_TRUE(buffer.append(stream.data() + at, static_cast<uint32_t>(n)));
        at += n;
        while (auto frame = buffer.popFrame()) received.push_back(std::move(*frame));
    }
    // Once the whole stream has gone in, no partial frame may remain.
    EXPECT_EQ(buffer.fill(), 0u);
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(received[i], sent[i]) << "frame " << i;
}

}  // namespace
