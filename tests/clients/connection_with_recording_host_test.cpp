// One Connection on a real loopback socket with a recording host instead of
// the race server: where each frame goes before and after the handshake,
// when a connection times out, and what its message budget says, each as a
// table. This program links the client objects alone, so a client object
// that needs the race server fails to link here.
#include "server/clients/connection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/tcp_socket.h"
#include "server/clients/message_budget.h"
#include "tests/support/clients/recording_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"

namespace {

// The game's message ids, as the catalogue numbers them.
constexpr uint8_t kHandshake = 9;
// These ids match the GameMessage constants of message_ids.h (16 disconnect, 32 split, 33 lap, 42
// chat, 46 car system, 65 penalty report, 85 lap list request).
constexpr uint8_t kDisconnect = 16;
constexpr uint8_t kSectorSplit = 32;
constexpr uint8_t kLapCompleted = 33;
constexpr uint8_t kChatRequest = 42;
constexpr uint8_t kCarSystemUpdate = 46;
constexpr uint8_t kPenaltyReport = 65;
constexpr uint8_t kLapListRequest = 85;
// 200 has no row in the TCP table, so it takes the default row: dispatched after the handshake,
// fatal before it, budgeted as Other.
constexpr uint8_t kUnknown = 200;

// A connection accepted on a listener of its own, and the client's end.
class HostedConnection {
public:
    // Port 0 lets the listener pick a free port. host.now is set to connectTime so the host's
    // clock and the connection's start agree, and the timeout cases below measure from that start.
    explicit HostedConnection(double connectTime = 1000.0) {
        EXPECT_TRUE(listener.listen(0));
        EXPECT_TRUE(client.connectTo(loopback(listener.localPort())));
        const SocketHandle handle = waitAccepted(listener);
        EXPECT_NE(handle, net::kInvalidSocket);
        host.now = connectTime;
        connection = std::make_unique<Connection>(handle, host, connectTime, 0);
    }

    // The frame as the socket hands it over: the id, then a few body bytes.
    void deliver(uint8_t id) {
        // The message points into frame, which lives only for this call, so onTcpMessage has to
        // finish with the bytes before deliver returns.
        const std::vector<uint8_t> frame = {id, 0, 0, 0, 0};
        UDPMessage message;
        message.data = frame.data();
        message.size = static_cast<int32_t>(frame.size());
        message.isUdp = false;
        connection->onTcpMessage(message);
    }

    // Members are destroyed in reverse order, so the connection goes before the sockets and the
    // host it was given.
    RecordingHost host;
    TCPSocket listener;
    TCPSocket client;
    std::unique_ptr<Connection> connection;
};

// Where the connection stands before the frame.
enum class Before { New, Admitted, AdmittedActive, AdmittedDead, HandshakingNotAdmitted, Monitor };

// Each state is reached by setting only what routing reads. passwordAccepted stands for an
// admitted password. onUdpConnected is called without startHandshake, yet the cases expect Active
// after it.
void bringTo(Connection& connection, Before before) {
    switch (before) {
        case Before::New: return;
        case Before::Admitted:
            connection.startHandshake();
            connection.passwordAccepted = 1;
            return;
        case Before::AdmittedActive:
            connection.passwordAccepted = 1;
            connection.onUdpConnected(1000.0);
            return;
        case Before::AdmittedDead:
            connection.passwordAccepted = 1;
            connection.onUdpConnected(1000.0);
            connection.markDead();
            return;
        case Before::HandshakingNotAdmitted: connection.startHandshake(); return;
        case Before::Monitor:
            connection.passwordAccepted = 1;
            connection.becomeMonitor();
            return;
    }
}

// The expected state after the frame, and how many times the host saw a handshake, a dispatch or a
// monitor frame.
struct RoutingCase {
    const char* what;
    Before before;
    uint8_t id;
    bool hostAdmits;
    ConnectionState after;
    int handshakes;
    int dispatched;
    int monitorFrames;
};

TEST(ConnectionWithRecordingHost, RoutesEachFrameByItsIdAndTheConnectionsState) {
    using S = ConnectionState;
    // The handshaking, not-admitted case is the one where a dispatch id is neither dispatched nor
    // fatal. The frame is held back and the connection stays Handshaking.
    const RoutingCase cases[] = {
        {"a new connection's handshake, admitted", Before::New, kHandshake, true, S::Handshaking, 1, 0, 0},
        {"a new connection's handshake, refused", Before::New, kHandshake, false, S::Dead, 1, 0, 0},
        {"a new connection's lap: nothing before the handshake", Before::New, kLapCompleted, true, S::Dead, 0, 0, 0},
        {"a new connection's close", Before::New, kDisconnect, true, S::Dead, 0, 0, 0},
        {"an unknown id before the handshake", Before::New, kUnknown, true, S::Dead, 0, 0, 0},
        {"an admitted client's lap while handshaking", Before::Admitted, kLapCompleted, true, S::Handshaking, 0, 1, 0},
        {"an admitted client's chat", Before::AdmittedActive, kChatRequest, true, S::Active, 0, 1, 0},
        {"an admitted client's unknown id goes to the dispatcher", Before::AdmittedActive, kUnknown, true, S::Active,
         0, 1, 0},
        {"an admitted client's close", Before::AdmittedActive, kDisconnect, true, S::Dead, 0, 0, 0},
        {"a second handshake goes to the host, which refuses it", Before::AdmittedActive, kHandshake, false, S::Dead, 1,
         0, 0},
        {"a dead client's lap reaches nothing", Before::AdmittedDead, kLapCompleted, true, S::Dead, 0, 0, 0},
        {"a handshaking connection whose password was not accepted", Before::HandshakingNotAdmitted, kChatRequest,
         true, S::Handshaking, 0, 0, 0},
        {"a monitor's frame, whatever its first byte", Before::Monitor, kLapCompleted, true, S::Active, 0, 0, 1},
    };
    LogCapture log;
    for (const RoutingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh connection and host for each case, so every count starts at zero.
        HostedConnection hosted;
        bringTo(*hosted.connection, c.before);
        // This is set after bringTo, which never calls the host, so it governs only the handshake
        // of the delivered frame.
        hosted.host.admitHandshakes = c.hostAdmits;
        hosted.deliver(c.id);
        EXPECT_EQ(hosted.connection->state(), c.after);
        EXPECT_EQ(hosted.host.handshakes, c.handshakes);
        // ASSERT ends the case before dispatched[0] is read when the count is wrong.
        ASSERT_EQ(static_cast<int>(hosted.host.dispatched.size()), c.dispatched);
        if (c.dispatched == 1) {
            EXPECT_EQ(hosted.host.dispatched[0].messageId, c.id);
        }
        EXPECT_EQ(hosted.host.monitorFrames, c.monitorFrames);
    }
}

struct TimeoutCase {
    const char* what;
    Before before;
    double elapsedMs;
    bool timedOut;
};

// The limits are 2 s for a new connection and 60 s while handshaking, and the test checks that
// neither applies once active. A dead connection times out at once. The check is strict: connected
// at 1000, a check at 3000 passes and one at 3000.5 times out.
TEST(ConnectionWithRecordingHost, TimesOutOnlyBeforeItsHandshakeEnds) {
    const TimeoutCase cases[] = {
        {"new, at 2 s", Before::New, 2000.0, false},
        {"new, past 2 s", Before::New, 2000.5, true},
        {"handshaking, at 60 s", Before::Admitted, 60000.0, false},
        {"handshaking, past 60 s", Before::Admitted, 60000.5, true},
        {"active, after a day", Before::AdmittedActive, 86400000.0, false},
        {"dead, at once", Before::AdmittedDead, 0.0, true},
    };
    LogCapture log;
    for (const TimeoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        HostedConnection hosted(1000.0);
        bringTo(*hosted.connection, c.before);
        EXPECT_EQ(hosted.connection->isTimedOut(1000.0 + c.elapsedMs), c.timedOut);
    }
    // At least one of the timed-out cases must log this line.
    EXPECT_TRUE(log.contains(L"timed out during handshake"));
}

TEST(ConnectionWithRecordingHost, RestartedHandshakeCountsItsTimeOutFromTheRestart) {
    LogCapture log;
    HostedConnection hosted(1000.0);
    bringTo(*hosted.connection, Before::AdmittedActive);
    // Without the restart, 559 s since the connect at 1000 would already be past the 60 s
    // handshake limit.
    hosted.connection->restartHandshake(500000.0);
    EXPECT_EQ(hosted.connection->state(), ConnectionState::Handshaking);
    // 500000 + 60000 = 560000 is still within the limit; half a millisecond later is not.
    EXPECT_FALSE(hosted.connection->isTimedOut(560000.0));
    EXPECT_TRUE(hosted.connection->isTimedOut(560000.5));
}

struct BudgetCase {
    const char* what;
    uint8_t id;
    int burst;      // messages handled at one instant
    int perSecond;  // messages handled again one second later
};

// Each kind is checked twice, with the second-round drops left uncounted. First, burst + 5
// messages at one instant must give exactly burst handled and 5 dropped. Then, one second later,
// exactly perSecond are handled. For laps: 105 at t=1000 gives 100 handled, and 15 at t=2000 gives
// 10.
TEST(ConnectionWithRecordingHost, TheBudgetHandlesABurstOfEachKindThenDropsThenDisconnects) {
    const BudgetCase cases[] = {
        {"laps and splits", kLapCompleted, 100, 10},
        {"splits share the laps' bucket", kSectorSplit, 100, 10},
        {"penalties", kPenaltyReport, 50, 2},
        {"chat", kChatRequest, 200, 10},
        {"requests", kLapListRequest, 100, 20},
        {"the others", kCarSystemUpdate, 500, 100},
    };
    LogCapture log;
    for (const BudgetCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh budget for each kind, so droppedTotal counts only this case's five extra
        // messages.
        MessageBudget budget;
        int handled = 0;
        for (int i = 0; i < c.burst + 5; ++i)
            if (budget.admit(c.id, 7, 1000.0) == MessageBudget::Verdict::Handle) ++handled;
        EXPECT_EQ(handled, c.burst);
        EXPECT_EQ(budget.droppedTotal(), 5);
        handled = 0;
        for (int i = 0; i < c.perSecond + 5; ++i)
            if (budget.admit(c.id, 7, 2000.0) == MessageBudget::Verdict::Handle) ++handled;
        EXPECT_EQ(handled, c.perSecond);
    }

    // Drops that pile up far faster than they drain end in one disconnect;
    // what comes after is only dropped.
    MessageBudget flooded;
    int disconnects = 0;
    // All 20000 messages arrive at t=1000, so nothing drains between them.
    for (int i = 0; i < 20000; ++i)
        if (flooded.admit(kLapCompleted, 7, 1000.0) == MessageBudget::Verdict::Disconnect) ++disconnects;
    EXPECT_EQ(disconnects, 1);
    // 99 s later the Timing bucket would have refilled, yet the verdict is Drop, not Handle.
    EXPECT_EQ(flooded.admit(kLapCompleted, 7, 100000.0), MessageBudget::Verdict::Drop);
    EXPECT_TRUE(log.contains(L"disconnecting"));
}

}  // namespace
