// The per-connection message budget and log limiter on their own: a client
// that races as fast as a car can lap is never cut, a flood is cut to the
// budget with one report a second, kinds do not share a bucket, a client
// that keeps flooding is told to go, and a client's log lines are cut to a
// few a second and summed up.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "core/log.h"
#include "core/log_gate.h"
#include "server/clients/message_budget.h"
#include "tests/support/log_capture.h"

namespace {

constexpr uint8_t kSplit = 32, kLap = 33, kChat = 42, kOutOfTrack = 61, kPenalty = 65, kLapList = 85;
constexpr uint8_t kCarSystem = 46, kUnmapped = 200;
using Verdict = MessageBudget::Verdict;

TEST(MessageBudget, ACarThatLapsEverySecondIsNeverCut) {
    LogCapture log;
    MessageBudget budget;
    // Ten minutes of one-second laps, each with its two splits, a cut, a
    // penalty and its service, a chat line, a lap-list request and a few
    // car-state changes.
    int dropped = 0;
    for (int second = 0; second < 600; ++second) {
        const double t = 1000.0 * second;
        for (uint8_t id : {kSplit, kSplit, kLap, kOutOfTrack, kPenalty, kChat, kLapList, kCarSystem, kCarSystem})
            if (budget.admit(id, 7, t) != Verdict::Handle) ++dropped;
    }
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(budget.droppedTotal(), 0);
    EXPECT_EQ(log.lines().size(), 0u);
}

struct FloodCase {
    const char* name;
    uint8_t id;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class Floods : public ::testing::TestWithParam<FloodCase> {};

TEST_P(Floods, PassOnlyTheBurstAndTheRefillAndAreReportedOnceASecond) {
    LogCapture log;
    MessageBudget budget;
    const MessageBudget::Allowance allowance = MessageBudget::allowance(MessageBudget::kindOf(GetParam().id));
    // 2.5 s at 2000 messages a second: far past any budget, but the drops
    // drain faster than the disconnect limit fills.
    int handled = 0;
    for (int i = 0; i < 5000; ++i)
        if (budget.admit(GetParam().id, 7, 1000.0 + i * 0.5) == Verdict::Handle) ++handled;
    const int expected = static_cast<int>(allowance.burst + 2.5 * allowance.perSecond);
    EXPECT_GE(handled, expected - 2);
    EXPECT_LE(handled, expected + 1);
    EXPECT_EQ(budget.droppedTotal(), 5000 - handled);
    // The first drop is reported at once, then one line a second at most.
    EXPECT_GE(log.count(L"sends messages faster than a game client does"), 2);
    EXPECT_LE(log.count(L"sends messages faster than a game client does"), 3);
    EXPECT_EQ(log.count(L"disconnecting"), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Floods,
                         ::testing::Values(FloodCase{"Laps", kLap}, FloodCase{"Splits", kSplit},
                                           FloodCase{"Penalties", kPenalty}, FloodCase{"StintResets", 79},
                                           FloodCase{"Chat", kChat}, FloodCase{"LapLists", kLapList},
                                           FloodCase{"CarSystem", kCarSystem}, FloodCase{"Unmapped", kUnmapped}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBudget, AChatFloodLeavesTheLapsAlone) {
    LogCapture log;
    MessageBudget budget;
    for (int i = 0; i < 1000; ++i) budget.admit(kChat, 7, 1000.0);
    EXPECT_EQ(budget.admit(kChat, 7, 1000.0), Verdict::Drop);
    EXPECT_EQ(budget.admit(kLap, 7, 1000.0), Verdict::Handle);
    EXPECT_EQ(budget.admit(kPenalty, 7, 1000.0), Verdict::Handle);
    EXPECT_EQ(budget.admit(kLapList, 7, 1000.0), Verdict::Handle);
}

TEST(MessageBudget, AClientThatKeepsFloodingIsDisconnectedOnceWithALine) {
    LogCapture log;
    MessageBudget budget;
    std::vector<Verdict> verdicts;
    int disconnects = 0, firstDisconnect = -1;
    // 100,000 laps a second.
    for (int i = 0; i < 20000; ++i) {
        const Verdict v = budget.admit(kLap, 7, 1000.0 + i * 0.01);
        if (v == Verdict::Disconnect && disconnects++ == 0) firstDisconnect = i;
    }
    EXPECT_EQ(disconnects, 1);
    EXPECT_GT(firstDisconnect, static_cast<int>(MessageBudget::kExcessLimit));
    EXPECT_LT(firstDisconnect, static_cast<int>(MessageBudget::kExcessLimit) + 500);
    EXPECT_EQ(log.count(L"Connection 7 keeps sending far more messages than a game client does"), 1);
    EXPECT_EQ(budget.admit(kChat, 7, 5000.0), Verdict::Drop) << "nothing more is handled";
}

TEST(MessageBudget, ASlightExcessIsDroppedButNeverDisconnects) {
    LogCapture log;
    MessageBudget budget;
    const double perSecond = MessageBudget::allowance(MessageBudget::Kind::Timing).perSecond;
    // Twice the refill rate for ten minutes.
    const int perSecondSent = static_cast<int>(perSecond * 2);
    for (int second = 0; second < 600; ++second)
        for (int k = 0; k < perSecondSent; ++k)
            EXPECT_NE(budget.admit(kSplit, 7, 1000.0 * second + k * (1000.0 / perSecondSent)), Verdict::Disconnect);
    EXPECT_GT(budget.droppedTotal(), 0);
    EXPECT_EQ(log.count(L"disconnecting"), 0);
    EXPECT_LE(log.count(L"sends messages faster"), 601) << "one report a second at most";
}

TEST(ClientLogLimiter, WritesAFewMessagesLinesASecondAndSumsUpTheRest) {
    LogCapture log;
    ClientLogLimiter limiter;
    // 200 messages of two lines each, all at once.
    for (int i = 0; i < 200; ++i) {
        limiter.beginMessage(9, 1000.0);
        const ScopedLogGate gate(limiter);
        logMessage(L"line one of message %d", i);
        logError(L"line two of message %d", i);
    }
    const int burst = static_cast<int>(ClientLogLimiter::kBurstMessages);
    EXPECT_EQ(log.count(L"line one of message"), burst);
    EXPECT_EQ(log.count(L"line two of message"), burst) << "a message is logged whole or not at all";
    EXPECT_EQ(limiter.linesLeftOut(), 2 * (200 - burst));

    // A second later a few messages are logged again, after the sum.
    log.clear();
    limiter.beginMessage(9, 2000.0);
    {
        const ScopedLogGate gate(limiter);
        logMessage(L"later line");
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, L"Connection 9: " + std::to_wstring(2 * (200 - burst)) +
                                 L" log lines of this client were left out (it made the server repeat them too often)");
    EXPECT_EQ(lines[1].text, L"later line");
}

TEST(ClientLogLimiter, LinesOutsideTheGateAreNeverHeldBack) {
    LogCapture log;
    ClientLogLimiter limiter;
    for (int i = 0; i < 100; ++i) {
        limiter.beginMessage(9, 1000.0);
        const ScopedLogGate gate(limiter);
        logMessage(L"gated");
    }
    logMessage(L"the server's own line");
    EXPECT_EQ(log.count(L"the server's own line"), 1);
}

// A client that reconnects gets a fresh budget of its own, but its
// address's budget goes on: room for eight clients, then the excess is
// dropped with one line a second; another address is not touched, and the
// address's budget refills at eight clients' rate.
TEST(AddressBudgets, ReconnectingDoesNotRefillTheAllowanceOfAnAddress) {
    LogCapture log;
    AddressBudgets budgets;
    const uint32_t address = 0x0200007F, other = 0x0300007F;  // 127.0.0.2, 127.0.0.3
    const double burst = MessageBudget::allowance(MessageBudget::Kind::Chat).burst;
    int handled = 0;
    for (int client = 0; client < 10; ++client) {
        MessageBudget fresh;  // each reconnect starts a budget of its own
        for (int i = 0; i < burst; ++i)
            if (fresh.admit(kChat, static_cast<uint16_t>(client), 1000.0) == MessageBudget::Verdict::Handle)
                handled += budgets.admit(address, kChat, 1000.0);
    }
    EXPECT_EQ(handled, static_cast<int>(burst * AddressBudgets::kPlayersPerAddress));
    EXPECT_EQ(budgets.droppedTotal(), static_cast<int64_t>(2 * burst));
    EXPECT_EQ(log.count(L"Connections from 127.0.0.2 send messages faster than the game clients behind one address "
                        L"do"),
              1);
    EXPECT_TRUE(budgets.admit(other, kChat, 1000.0));
    EXPECT_TRUE(budgets.admit(address, kLap, 1000.0)) << "each kind has its own budget";
    const double rate = MessageBudget::allowance(MessageBudget::Kind::Chat).perSecond;
    int refilled = 0;
    for (int i = 0; i < 1000; ++i) refilled += budgets.admit(address, kChat, 2000.0);
    EXPECT_EQ(refilled, static_cast<int>(rate * AddressBudgets::kPlayersPerAddress));
    // Once full again the address is forgotten; it starts from a full budget.
    budgets.forgetFull(1e9);
    for (int i = 0; i < burst * AddressBudgets::kPlayersPerAddress; ++i) ASSERT_TRUE(budgets.admit(address, kChat, 1e9));
}

// The log allowance the same way: each reconnect brings a limiter of its
// own, but the lines of all of them from one address stop at eight clients'
// burst, and refill at eight clients' rate; another address keeps its own.
TEST(ClientLogLimiter, ReconnectingDoesNotRefillTheLogAllowanceOfAnAddress) {
    LogCapture log;
    AddressBudgets budgets;
    const uint32_t address = 0x0200007F, other = 0x0300007F;  // 127.0.0.2, 127.0.0.3
    const int burst = static_cast<int>(ClientLogLimiter::kBurstMessages);
    const int players = static_cast<int>(AddressBudgets::kPlayersPerAddress);
    std::vector<std::unique_ptr<ClientLogLimiter>> limiters;
    auto logFrom = [&](ClientLogLimiter& limiter, uint32_t from, double now, const wchar_t* text) {
        limiter.beginMessage(7, now, &budgets, from);
        const ScopedLogGate gate(limiter);
        logMessage(L"%s", text);
    };
    for (int client = 0; client < 2 * players; ++client) {
        limiters.push_back(std::make_unique<ClientLogLimiter>());
        for (int i = 0; i < burst; ++i) logFrom(*limiters.back(), address, 1000.0, L"reconnecting line");
    }
    EXPECT_EQ(log.count(L"reconnecting line"), burst * players);
    ClientLogLimiter elsewhere;
    logFrom(elsewhere, other, 1000.0, L"other address line");
    EXPECT_EQ(log.count(L"other address line"), 1);

    // A second later the address has eight clients' rate again; the lines
    // it left out are summed up before the first of them.
    ClientLogLimiter later;
    for (int i = 0; i < burst; ++i) logFrom(later, address, 2000.0, L"line a second later");
    EXPECT_EQ(log.count(L"line a second later"), static_cast<int>(ClientLogLimiter::kMessagesPerSecond) * players);
    EXPECT_TRUE(log.contains(L"Connections from 127.0.0.2: " + std::to_wstring(burst * players) +
                             L" log lines of their clients were left out"));
    // Once full again the address is forgotten; it starts from a full allowance.
    budgets.forgetFull(1e9);
    for (int i = 0; i < burst * players; ++i) ASSERT_TRUE(budgets.admitLogLines(address, 1e9)) << i;
    EXPECT_FALSE(budgets.admitLogLines(address, 1e9));
}

}  // namespace
