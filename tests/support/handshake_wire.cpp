#include "tests/support/handshake_wire.h"

namespace gamewire {

std::optional<Reject> parseReject(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kConnectionRejected) return std::nullopt;
    Reject reject;
    reject.reason = r.u8();
    reject.detail = r.i32();
    reject.value = r.i32();
    reject.limit = r.i32();
    if (!r.ok() || r.remaining() != 0) return std::nullopt;
    return reject;
}

std::optional<AcceptHead> parseAcceptHead(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kConnectionAccepted) return std::nullopt;
    AcceptHead head;
    head.udpPort = r.u16();
    head.updateRate = r.u8();
    head.connectionId = r.u16();
    head.carId = r.i32();
    if (!r.ok()) return std::nullopt;
    return head;
}

Bytes passwordOnlyRequest(uint16_t version, const std::wstring& password) {
    return Writer().u8(kRequestConnection).u16(version).wide(password).take();
}

}  // namespace gamewire
