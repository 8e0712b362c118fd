// The TCP reassembly over arbitrary bytes cut into arbitrary reads. The
// frames that come out, in order, are those an independent one-pass parse
// of the whole stream finds; a frame that can never fit is reported once
// its header is in, and no read ever needs more room than the buffer has.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/tcp_socket.h"
#include "silent_log.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

struct Parsed {
    std::vector<std::vector<uint8_t>> frames;  // non-empty payloads, in order
    std::size_t consumed = 0;                  // bytes of whole frames
    bool oversized = false;                    // stopped at a frame that can never fit
};

Parsed parse(const std::vector<uint8_t>& s) {
    Parsed out;
    std::size_t at = 0;
    for (;;) {
        if (s.size() - at < 2) break;
        uint64_t header = 2, length = s[at] | (s[at + 1] << 8);
        if (length == 0xFFFF) {
            if (s.size() - at < 6) break;
            header = 6;
            length = uint64_t{s[at + 2]} | (uint64_t{s[at + 3]} << 8) | (uint64_t{s[at + 4]} << 16) |
                     (uint64_t{s[at + 5]} << 24);
        }
        if (header + length > TCPBuffer::kMaxFill) {
            out.oversized = true;
            break;
        }
        if (s.size() - at < header + length) break;
        if (length > 0) out.frames.emplace_back(s.begin() + at + header, s.begin() + at + header + length);
        at += header + length;
    }
    out.consumed = at;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silenceLog();
    FuzzedDataProvider input(data, size);
    const uint32_t seed = input.ConsumeIntegral<uint32_t>();
    const int maxRead = input.ConsumeIntegralInRange<int>(1, TCPSocket::kReadSize);
    const std::vector<uint8_t> stream = input.ConsumeRemainingBytes<uint8_t>();
    const Parsed expected = parse(stream);

    static TCPBuffer buffer;  // large; made once and emptied for every input
    buffer.clear();
    std::minstd_rand random(seed);
    std::vector<std::vector<uint8_t>> frames;
    std::size_t at = 0;
    bool oversized = false;
    while (at < stream.size()) {
        const std::size_t want = std::uniform_int_distribution<int>(1, maxRead)(random);
        const std::size_t n = std::min({want, stream.size() - at, std::size_t{buffer.space()}});
        require(n > 0);
        require(buffer.append(stream.data() + at, static_cast<uint32_t>(n)));
        at += n;
        while (auto frame = buffer.popFrame()) {
            require(!frame->empty());
            frames.push_back(std::move(*frame));
        }
        if (buffer.oversizedFrame() > 0) {
            oversized = true;
            break;
        }
    }
    require(frames == expected.frames);
    require(oversized == expected.oversized);
    if (!oversized) require(buffer.fill() == stream.size() - expected.consumed);
    return 0;
}
