#include "tests/support/monitor/scripted_monitor.h"

#include <cstring>

bool ScriptedMonitor::sendTokenHandshake(const std::wstring& token) {
    gamewire::HandshakeRequest request;
    request.password = token;
    return link_.sendHandshake(request);
}

bool ScriptedMonitor::sendRegistration(const ServerMonitorConnectionRequest& request) {
    const std::string body = request.SerializeAsString();
    // The request byte, then the body, written into a frame of the final
    // size (an insert behind a one-byte vector draws a false -Warray-bounds
    // from g++ 12 at -O2).
    gamewire::Bytes payload(1 + body.size());
    payload[0] = kRegisterForUpdates;
    std::memcpy(payload.data() + 1, body.data(), body.size());
    return link_.sendFrame(payload);
}

std::vector<uint8_t> ScriptedMonitor::types() const {
    std::vector<uint8_t> result;
    for (const auto& message : link_.received())
        if (!message.overUdp) result.push_back(message.id());
    return result;
}
