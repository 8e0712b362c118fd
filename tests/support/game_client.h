// A scripted game client on loopback: one TCP connection to the server's
// game port and one UDP socket of its own. It sends what a test scripts
// (frames, raw bytes, datagrams, the bodies of tests/support/game_wire.h)
// and collects everything that comes back, TCP frames and datagrams, in
// arrival order, so that a test can wait for one message by id or look at
// all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/platform/net.h"
#include "tests/support/game_wire.h"

class ScriptedGameClient {
public:
    struct Message {
        bool overUdp = false;
        gamewire::Bytes bytes;  // the whole message, id first
        uint8_t id() const { return bytes.empty() ? 0 : bytes[0]; }
    };

    // Opens the UDP socket; connects nothing yet. With a source address
    // (127.x in host byte order) both sockets send from it, as a client of
    // another host would; 0 leaves the choice to the system.
    ScriptedGameClient(uint16_t serverTcpPort, uint16_t serverUdpPort, uint32_t sourceHostAddress = 0);
    ~ScriptedGameClient();
    ScriptedGameClient(const ScriptedGameClient&) = delete;
    ScriptedGameClient& operator=(const ScriptedGameClient&) = delete;

    // Connects to 127.0.0.1 at the TCP port; true once connected.
    bool connect();
    // The same from another loopback address (127.x.y.z, as text), which
    // the UDP socket then sends from too: a client of another host.
    bool connectFrom(const char* localAddress);
    // Sends one framed TCP message / bytes as they are / one datagram.
    bool sendFrame(const gamewire::Bytes& payload);
    bool sendRaw(const gamewire::Bytes& bytes);
    bool sendDatagram(const gamewire::Bytes& datagram);
    // The handshake request (framed) and the UDP association.
    bool sendHandshake(const gamewire::HandshakeRequest& request = {});
    bool associate(uint16_t connectionId);
    // Closes the TCP side in order (the server reads 0 bytes).
    void closeTcp();
    // Closes only the sending side: the server reads 0 bytes, and what it
    // sends still arrives.
    void closeTcpSending();

    // Reads whatever arrived until the timeout, then everything received.
    const std::vector<Message>& collect(std::chrono::milliseconds timeout);
    // Waits for the first message with the id that was not handed out yet.
    std::optional<Message> waitFor(uint8_t id, std::chrono::milliseconds timeout);
    // Waits until the server closes the TCP connection; true when it did.
    bool waitForServerClose(std::chrono::milliseconds timeout);
    // Reads at most count bytes of what waits on the TCP connection, as a
    // client on a slow line would; the bytes read.
    std::size_t pumpAtMost(std::size_t count);
    const std::vector<Message>& received() const { return received_; }
    bool serverClosed() const { return serverClosed_; }
    uint16_t udpPort() const;

private:
    // Reads what is waiting without blocking.
    void pump();
    void splitFrames();

    uint16_t serverTcpPort_;
    uint16_t serverUdpPort_;
    uint32_t source_ = 0;
    SocketHandle tcp_ = net::kInvalidSocket;
    SocketHandle udp_ = net::kInvalidSocket;
    gamewire::Bytes stream_;
    std::vector<Message> received_;
    std::vector<bool> handedOut_;
    bool serverClosed_ = false;
};
