// A scripted server monitor on loopback: a game-port TCP client that speaks
// the monitor protocol with the generated protobuf classes. It frames its
// own requests (type byte, then the serialised request) and splits what
// comes back into messages by their type byte; the framing and the type
// numbers are written out here, not taken from the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bvl_server_protocol.pb.h"
#include "tests/support/game_client.h"

class ScriptedMonitor {
public:
    // Type bytes of the frames to a monitor.
    static constexpr uint8_t kRegistrationResult = 1;
    static constexpr uint8_t kServerConfiguration = 2;
    static constexpr uint8_t kSessionState = 3;
    static constexpr uint8_t kCarEntry = 4;
    static constexpr uint8_t kConnectionEntry = 5;
    static constexpr uint8_t kRealtimeUpdate = 6;
    static constexpr uint8_t kLeaderboardUpdate = 7;
    // Request bytes of the frames from a monitor.
    static constexpr uint8_t kRegisterForUpdates = 1;

    ScriptedMonitor(uint16_t serverTcpPort, uint16_t serverUdpPort) : link_(serverTcpPort, serverUdpPort) {}

    bool connect() { return link_.connect(); }
    // The game handshake with the token as its password.
    bool sendTokenHandshake(const std::wstring& token);
    // A registration frame: byte 1 and the serialised request.
    bool sendRegistration(const ServerMonitorConnectionRequest& request);
    // Byte 1 alone: a registration without body.
    bool sendEmptyRegistration() { return link_.sendFrame({kRegisterForUpdates}); }
    bool sendFrame(const gamewire::Bytes& payload) { return link_.sendFrame(payload); }
    bool sendRaw(const gamewire::Bytes& bytes) { return link_.sendRaw(bytes); }
    void close() { link_.closeTcp(); }
    void closeSending() { link_.closeTcpSending(); }

    // Every message received so far after waiting for the timeout.
    const std::vector<ScriptedGameClient::Message>& collect(std::chrono::milliseconds timeout) {
        return link_.collect(timeout);
    }
    // Waits for the next message of the type; its body parsed into out.
    template <class Message>
    bool waitFor(uint8_t type, Message& out, std::chrono::milliseconds timeout) {
        auto message = link_.waitFor(type, timeout);
        return message && parseBody(message->bytes, out);
    }
    std::optional<ScriptedGameClient::Message> waitForRaw(uint8_t type, std::chrono::milliseconds timeout) {
        return link_.waitFor(type, timeout);
    }
    bool waitForServerClose(std::chrono::milliseconds timeout) { return link_.waitForServerClose(timeout); }
    const std::vector<ScriptedGameClient::Message>& received() const { return link_.received(); }
    // The type bytes of every message received so far, in order.
    std::vector<uint8_t> types() const;

    // The body behind the type byte, parsed; false when it does not parse.
    template <class Message>
    static bool parseBody(const gamewire::Bytes& message, Message& out) {
        if (message.empty()) return false;
        return out.ParseFromArray(message.data() + 1, static_cast<int>(message.size() - 1));
    }

private:
    ScriptedGameClient link_;
};
