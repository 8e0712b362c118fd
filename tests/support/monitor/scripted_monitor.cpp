#include "tests/support/monitor/scripted_monitor.h"

bool ScriptedMonitor::sendTokenHandshake(const std::wstring& token) {
    gamewire::HandshakeRequest request;
    request.password = token;
    return link_.sendHandshake(request);
}

bool ScriptedMonitor::sendRegistration(const ServerMonitorConnectionRequest& request) {
    const std::string body = request.SerializeAsString();
    gamewire::Bytes payload{kRegisterForUpdates};
    payload.insert(payload.end(), body.begin(), body.end());
    return link_.sendFrame(payload);
}

std::vector<uint8_t> ScriptedMonitor::types() const {
    std::vector<uint8_t> result;
    for (const auto& message : link_.received())
        if (!message.overUdp) result.push_back(message.id());
    return result;
}
