// Chat commands on the real bvlServer: scripted game clients, admitted
// through the handshake, type administrator ("/") and player ("&", "§")
// commands into the chat. A table of lines checks each reply's text, that
// it comes from the server (empty name, type 4) and who receives it; further
// tests check what the commands do: a forwarded and a restarted session, a
// changed track, ballast and restrictor sent to the car's client, a kicked
// and a banned driver dropped and refused when they come back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/handshake_wire.h"
#include "tests/support/joined_player.h"
#include "tests/support/server_process.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;
using gamewire::Reader;

constexpr uint8_t kChatMessage = 43, kCarDisconnected = 36, kBopUpdate = 83;
constexpr uint8_t kControllerRequest = 91, kClientTimeCheck = 93;

// A practice that the administrator can forward into a qualifying.
constexpr char kWeekend[] =
    R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10},
                     {"hourOfDay": 14, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "Q",
                      "sessionDurationMinutes": 10}]})";
constexpr char kSettings[] = R"({"adminPassword": "pitwall"})";

// Every row is followed by this player command; its reply marks the end of
// the row's replies on the sender's side.
const std::wstring kSentinel = L"&delta";
// Reply to the sentinel "&delta" with no mode. No row may produce this text, or say() would stop
// reading the sender's replies too early.
const std::wstring kSentinelReply = L"please set the mode to use: default, error or diff";

Bytes chatRequest(const std::wstring& text) { return gamewire::chatRequest(text, 4242); }

using Chat = gamewire::ChatLine;

// A chat line, which must be one whole message 43.
Chat readChat(const Bytes& m) {
    // A message that does not parse records a non-fatal failure and yields a default Chat, so the
    // calling loop keeps running and the later checks report what is missing.
    const auto line = gamewire::parseChatLine(m);
    EXPECT_TRUE(line);
    return line.value_or(Chat());
}

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The first chat line with the text that the client gets, skipping others.
std::optional<Chat> waitForChat(ScriptedGameClient& client, const std::wstring& text,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The deadline is checked only after a 20 ms poll that brought no chat line, so queued lines
    // with other texts are always drained first. With a 0 ms timeout there is exactly one empty
    // poll before nullopt.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto message = client.waitFor(kChatMessage, 20ms)) {
            const Chat chat = readChat(message->bytes);
            if (chat.text == text) return chat;
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    }
}

using Player = JoinedPlayer;

// Each test gets its own server process running the two-session weekend and the administrator
// password. Alice (#11) and Bob (#22) are admitted, and neither is administrator until one sends
// "/admin pitwall".
class ChatCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ServerProcess::Options options;
        options.cfgFiles["event.json"] = kWeekend;
        options.cfgFiles["settings.json"] = kSettings;
        server = std::make_unique<ServerProcess>(options);
        // An ASSERT in SetUp ends the test before any TEST_F body runs, and the server log is
        // printed with the failure.
        ASSERT_TRUE(server->start()) << server->log();
        // The race numbers 11 and 22 are the ones the command rows and cases address, as in "/kick
        // 11" and "/dt 22".
        admit(a, L"S76561198000000011", L"Alice", L"Ascari", 11);
        admit(b, L"S76561198000000022", L"Bob", L"Brabham", 22);
    }

    // Only the player id, the two names and the race number are set. Every other handshake field
    // keeps the default of gamewire::HandshakeRequest.
    gamewire::HandshakeRequest request(const std::wstring& playerId, const std::wstring& first,
                                       const std::wstring& last, int32_t raceNumber) {
        gamewire::HandshakeRequest r;
        r.driver.playerID = playerId;
        r.driver.firstName = first;
        r.driver.lastName = last;
        r.car.raceNumber = raceNumber;
        return r;
    }

    void admit(Player& player, const std::wstring& playerId, const std::wstring& first, const std::wstring& last,
               int32_t raceNumber) {
        // joinPlayer fills in the player's client, carId and connectionId, which later tests
        // compare against message fields.
        joinPlayer(*server, player, request(playerId, first, last, raceNumber));
    }

    // Sends the line and the sentinel; the chat lines the sender got for
    // the line (up to the sentinel's reply) and those the other got.
    void say(Player& sender, Player& other, const std::wstring& text, std::vector<Chat>& toSender,
             std::vector<Chat>& toOther) {
        // The sentinel goes out right after the line on the same connection, so every reply to the
        // line reaches the sender before the sentinel's reply. The ASSERTs return only from this
        // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(sender.client->sendFrame(chatRequest(text)));
        ASSERT_TRUE(sender.client->sendFrame(chatRequest(kSentinel)));
        for (;;) {
            const auto message = sender.client->waitFor(kChatMessage, 5s);
            ASSERT_TRUE(message) << "no sentinel reply; " << server->log();
            const Chat chat = readChat(message->bytes);
            // The sentinel's own reply is not stored, and the loop ends on it.
            if (chat.text == kSentinelReply) break;
            toSender.push_back(chat);
        }
        // The other side has no sentinel, so it gets a fixed 150 ms, and then the chat messages
        // already received are drained with zero waits. A broadcast arriving later than that would
        // fall into the next row.
        other.client->collect(150ms);
        while (auto message = other.client->waitFor(kChatMessage, 0ms)) toOther.push_back(readChat(message->bytes));
    }

    // The server lives behind a pointer so SetUp can build it from options with both config files.
    std::unique_ptr<ServerProcess> server;
    Player a, b;
};

// Nobody means no chat line reaches either client. Sender means exactly one reply, to the sender
// only. Everyone means the other client gets one line with the same text.
enum class To { Nobody, Sender, Everyone };

struct Row {
    char who;  // 'A' (who becomes the administrator) or 'B'
    std::wstring text;
    To to;
    std::wstring reply;  // a reply that ends in "..." is compared up to there
};

// Example: for "Standard weather: ..." (21 characters) only the first 18, "Standard weather: ",
// are compared. A got text shorter than that compares unequal. An expected value of exactly "..."
// is not a prefix and must match whole.
bool replyMatches(const std::wstring& got, const std::wstring& expected) {
    const std::wstring dots = L"...";
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, dots) == 0)
        return got.compare(0, expected.size() - 3, expected, 0, expected.size() - 3) == 0;
    return got == expected;
}

TEST_F(ChatCommands, RepliesReachTheSenderOrEveryoneWithTheirTexts) {
    // The rows share one server and run in order, so each row sees the state the earlier ones
    // left. A is refused until the "/admin pitwall" row and is administrator from then on. "/mp"
    // and each "/debug" topic flip on the first line and back on the second. B stays a plain
    // player through the last row.
    const Row rows[] = {
        {'B', L"/", To::Nobody, L""},
        {'B', L"&", To::Nobody, L""},
        {'B', L"/   ", To::Nobody, L""},
        {'B', L"/kick 11", To::Sender, L"You are not a server administrator"},
        {'B', L"/go", To::Sender, L"You are not a server administrator"},
        {'B', L"/report 11 rammed me in turn 1", To::Sender, L"Car #11 reported, thank you"},
        {'A', L"/admin pitwall extra", To::Sender, L"wrong amount of parameters; please use /admin pw"},
        {'A', L"/admin", To::Sender, L"wrong amount of parameters; please use /admin pw"},
        {'A', L"/admin Pitwall", To::Sender, L"Wrong password"},
        {'A', L"/admin pitwall", To::Sender, L"You are now server admin"},
        {'A', L"/GO", To::Nobody, L""},
        {'A', L"/nosuchcommand", To::Nobody, L""},
        {'A', L"/mp", To::Sender, L"Server now uses legacy netcode"},
        {'A', L"/mp", To::Sender, L"Server is now in regular mode"},
        {'A', L"/wt", To::Sender, L"Standard weather: ..."},
        {'A', L"/latencymode 2", To::Sender, L"unknown latency mode 2"},
        {'A', L"/latencymode fast", To::Sender, L"wrong parameter, fast is not a number"},
        {'A', L"/latencymode", To::Sender, L"wrong parameters, please use 'latencymode n' (with n between 0 and 1)"},
        {'A', L"/latencymode -1", To::Sender, L"Latency mode: -1"},
        {'A', L"/latencymode 0", To::Sender, L"Latency mode: 0"},
        {'A', L"/debug", To::Sender, L"missing parameter"},
        {'A', L"/debug qos", To::Sender, L"netcode stats are printed now"},
        {'A', L"/debug qos", To::Sender, L"netcode stats stopped printing"},
        {'A', L"/debug conditions", To::Sender, L"conditions are printed now"},
        {'A', L"/debug conditions", To::Sender, L"conditions stopped printing"},
        {'A', L"/debug bandwidth", To::Sender, L"bandwidth stats are printed now"},
        {'A', L"/debug bandwidth", To::Sender, L"bandwidth stats stopped printing"},
        {'A', L"/debug cpu", To::Sender, L"unknown debug request"},
        {'A', L"/manual", To::Sender, L"too few parameters"},
        {'A', L"/manual start", To::Sender, L"This cmd was replaced by the formationLapType setting"},
        {'A', L"/manual grid", To::Sender, L"unknown parameter"},
        {'A', L"/manual entrylist", To::Sender, L"Saved entry list to results/..."},
        {'A', L"/track", To::Sender, L"no track name specified"},
        {'A', L"/track MONZA", To::Sender, L"Please set a valid track"},
        {'A', L"/dt", To::Sender, L"missing parameter: raceNumber"},
        {'A', L"/dt 022", To::Sender, L"Couldn't locate car #022"},
        {'A', L"/dt 22", To::Everyone, L"Drivethrough penalty for car #22"},
        {'A', L"/clear 22", To::Everyone, L"Pending penalties for #22 cleared by Race Control"},
        {'A', L"/sg10 22", To::Everyone, L"Stop and Go 10s penalty for car #22 - causing a collision"},
        {'A', L"/clear_all", To::Everyone, L"All penalties cleared by administrator"},
        {'A', L"/tp5c 22", To::Everyone, L"5s penalty for car #22 - causing a collision"},
        {'A', L"/cleartp 22", To::Everyone, L"Pending post race time penalties for #22 cleared by Race Control"},
        {'A', L"/hellban 22", To::Sender, L"Hellban inactive"},
        {'A', L"/ballast 22", To::Sender, L"Wrong syntax '' - please give the ballast in kg (0-999)"},
        {'A', L"/restrictor 22 lots", To::Sender, L"Wrong syntax 'lots' - please give the restrictor in % (0-99)"},
        {'A', L"/controller 22", To::Sender, L"Requested controller info for car #22"},
        {'A', L"/go", To::Everyone, L"Session started by administrator"},
        {'B', L"&delta error", To::Sender, L"Showing (corrected) latency errors for netcars"},
        {'B', L"&delta diff", To::Sender, L"Showing difference between legacy and logstep latency"},
        {'B', L"&delta default", To::Sender, L"Showing regular laptime delta for netcars"},
        {'B', L"&delta sideways", To::Nobody, L""},
        {'B', L"\u00A7swap 2", To::Sender, L"Swaps only work in the pitlane"},
        {'B', L"&formation", To::Sender, L"car #11|..."},
        {'B', L"&unknown", To::Nobody, L""},
        {'B', L"/dt 22", To::Sender, L"You are not a server administrator"},
    };
    for (const Row& row : rows) {
        // The row's text names the failing row in every assertion message inside this iteration.
        SCOPED_TRACE(narrow(row.text));
        Player& sender = row.who == 'A' ? a : b;
        Player& other = row.who == 'A' ? b : a;
        std::vector<Chat> toSender, toOther;
        // A fatal failure inside say() ends the whole test here, so the rows after it are not run.
        ASSERT_NO_FATAL_FAILURE(say(sender, other, row.text, toSender, toOther));
        // A reply that waits for its file to reach the disk comes after the
        // sentinel's.
        if (row.to != To::Nobody && toSender.empty())
            if (const auto late = sender.client->waitFor(kChatMessage, 5s)) toSender.push_back(readChat(late->bytes));
        // On a Nobody row, every chat line either client got counts against it.
        if (row.to == To::Nobody) {
            // gtest evaluates the streamed text only when the expectation fails, so front() is
            // reached only when the vector is non-empty.
            EXPECT_TRUE(toSender.empty()) << narrow(toSender.front().text);
            EXPECT_TRUE(toOther.empty()) << narrow(toOther.front().text);
            continue;
        }
        // Exactly one line must reach the sender. A second reply to the same command fails here.
        ASSERT_EQ(toSender.size(), 1u);
        EXPECT_TRUE(replyMatches(toSender[0].text, row.reply)) << narrow(toSender[0].text);
        // Replies from the server carry an empty sender name and chat type 4, which tells them
        // apart from a player's own line.
        EXPECT_EQ(toSender[0].sender, L"");
        EXPECT_EQ(toSender[0].type, 4);
        if (row.to == To::Sender) {
            EXPECT_TRUE(toOther.empty());
        } else {
            ASSERT_EQ(toOther.size(), 1u);
            // A broadcast must reach both clients with identical text; the other client's sender
            // name is not checked.
            EXPECT_EQ(toOther[0].text, toSender[0].text);
            EXPECT_EQ(toOther[0].type, 4);
        }
    }
    // The commands' own texts reach the log only as arguments.
    EXPECT_EQ(server->count("CHAT BOB BRABHAM: /report 11 rammed me in turn 1"), 1);
    EXPECT_EQ(server->count("pitwall"), 0) << "the password is never logged";
    // The "/track MONZA" row answered "Please set a valid track", yet the log must still hold this
    // event-change line exactly once.
    EXPECT_EQ(server->count("Event change to MONZA"), 1);
    // The swap reply that went to B's chat is also written to the log, with this prefix.
    EXPECT_EQ(server->count("Swap result: Swaps only work in the pitlane"), 1);
}

// The chat reply echoes the value as typed, while message 83 carries the value clamped. Ballast
// ±100 becomes ±40, "12kg" is read as 12, and a restrictor of 50 % becomes 0.2 while -5 becomes 0.
// The ballast stays at 12 through the restrictor cases, so every message 83 carries both current
// values.
TEST_F(ChatCommands, BallastAndRestrictorGoToTheCarsClientClamped) {
    std::vector<Chat> toA, toB;
    // The reply to "/admin" lands in toA/toB, which each case clears before use.
    ASSERT_NO_FATAL_FAILURE(say(a, b, L"/admin pitwall", toA, toB));
    struct Case {
        std::wstring line, reply;
        int16_t ballast;
        float restrictor;
    } cases[] = {
        {L"/ballast 22 100", L"Assigned 100 kg to car #22", 40, 0.0f},
        {L"/ballast 22 -100", L"Assigned -100 kg to car #22", -40, 0.0f},
        {L"/ballast 22 12kg", L"Assigned 12 kg to car #22", 12, 0.0f},
        {L"/restrictor 22 50", L"Assigned 50 % to car #22", 12, 0.2f},
        {L"/restrictor 22 15", L"Assigned 15 % to car #22", 12, 0.15f},
        {L"/restrictor 22 -5", L"Assigned -5 % to car #22", 12, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(narrow(c.line));
        toA.clear();
        toB.clear();
        ASSERT_NO_FATAL_FAILURE(say(a, b, c.line, toA, toB));
        ASSERT_EQ(toA.size(), 1u);
        EXPECT_EQ(toA[0].text, c.reply);
        EXPECT_TRUE(toB.empty());
        // Car #22 is B's car, so only B's client should receive message 83.
        const auto update = b.client->waitFor(kBopUpdate, 2s);
        ASSERT_TRUE(update) << "message 83 to the car's driving client";
        // Layout: message id, car id (u16), ballast in kg (i16), restrictor as a fraction (f32,
        // e.g. 15 % is 0.15), and nothing after.
        Reader r(update->bytes);
        r.u8();
        EXPECT_EQ(r.u16(), b.carId);
        EXPECT_EQ(r.i16(), c.ballast);
        // Floats are compared with ==, so the server's value must be exactly the float the literal
        // gives.
        EXPECT_EQ(r.f32(), c.restrictor);
        EXPECT_EQ(r.remaining(), 0u);
        // A zero wait only looks at what A has already received, which is enough because B's
        // message 83 was already seen.
        EXPECT_FALSE(a.client->waitFor(kBopUpdate, 0ms)) << "only the car's own client";
    }
}

TEST_F(ChatCommands, ControllerRequestsAndClockChecksGoToEveryDrivingClient) {
    std::vector<Chat> toA, toB;
    ASSERT_NO_FATAL_FAILURE(say(a, b, L"/admin pitwall", toA, toB));
    toA.clear();
    ASSERT_NO_FATAL_FAILURE(say(a, b, L"/controllers", toA, toB));
    ASSERT_EQ(toA.size(), 1u);
    // Both admitted clients are counted, the administrator's own included.
    EXPECT_EQ(toA[0].text, L"Requesting controllers for 2 clients");
    for (Player* p : {&a, &b}) {
        const auto request = p->client->waitFor(kControllerRequest, 2s);
        ASSERT_TRUE(request);
        // The request is the bare message id with no payload.
        EXPECT_EQ(request->bytes, Bytes{kControllerRequest});
    }

    toA.clear();
    // The roles are swapped here: B sends and A is the other. "&connections" is a player command,
    // so B needs no administrator rights.
    ASSERT_NO_FATAL_FAILURE(say(b, a, L"&connections", toB, toA));
    // toB was never cleared, so this also requires that "/admin" and "/controllers" sent B no chat
    // line.
    EXPECT_TRUE(toB.empty());
    for (Player* p : {&a, &b}) {
        const auto check = p->client->waitFor(kClientTimeCheck, 2s);
        ASSERT_TRUE(check) << "datagram 93";
        // This message comes as a UDP datagram, not over the TCP connection that carries the chat.
        EXPECT_TRUE(check->overUdp);
        Reader r(check->bytes);
        r.u8();
        r.u32();
        r.u32();  // the float64 time, skipped
        // After the message id and eight bytes of time, each datagram holds a u8 that must be 1,
        // then the asker's connection id.
        EXPECT_EQ(r.u8(), 1);
        EXPECT_EQ(r.u16(), b.connectionId) << "the asker, to whom the answers go";
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST_F(ChatCommands, NextForwardsRestartRestartsAndTrackChangesTheWeekend) {
    // The first session must have started before the restart, or the later start line could be
    // that first start.
    ASSERT_TRUE(server->waitForLine("Driver(s) detected, starting session", 5s)) << server->log();
    std::vector<Chat> toA, toB;
    ASSERT_NO_FATAL_FAILURE(say(a, b, L"/admin pitwall", toA, toB));

    // The start line is counted before the restart. The wait below asks for one more than this
    // count, so the earlier line cannot satisfy it.
    const int started = server->count("Driver(s) detected, starting session");
    toA.clear();
    ASSERT_NO_FATAL_FAILURE(say(a, b, L"/restart", toA, toB));
    // B is not the sender, so receiving the text shows the restart is announced to everyone.
    ASSERT_EQ(toB.size(), 1u);
    EXPECT_EQ(toB[0].text, L"Session restarted by administrator");
    EXPECT_TRUE(server->waitForLine("Driver(s) detected, starting session", 5s, started + 1))
        << "the session waits for drivers again and starts anew";
    // A restart keeps the session type, so the weekend must still be in practice.
    EXPECT_EQ(server->count("Session changed: Practice -> Qualifying"), 0);

    toA.clear();
    toB.clear();
    ASSERT_NO_FATAL_FAILURE(say(a, b, L"/next", toA, toB));
    ASSERT_EQ(toB.size(), 1u);
    EXPECT_EQ(toB[0].text, L"Forwarding to next session");
    // The weekend defined in kWeekend goes from its P session to its Q session.
    EXPECT_TRUE(server->waitForLine("Session changed: Practice -> Qualifying", 5s)) << server->log();

    toA.clear();
    toB.clear();
    ASSERT_NO_FATAL_FAILURE(say(a, b, L"/track brands_hatch", toA, toB));
    // Unlike "/track" with no name or "/track MONZA" in the table, an accepted track name gives no
    // chat reply to anyone.
    EXPECT_TRUE(toA.empty()) << "a taken track is not answered";
    EXPECT_TRUE(toB.empty());
    EXPECT_TRUE(server->waitForLine("Track brands_hatch was set and updated", 5s)) << server->log();
    EXPECT_EQ(server->count("Event change to brands_hatch"), 1);
}

TEST_F(ChatCommands, AKickedOrBannedDriverIsDroppedAndRefusedOnItsReturn) {
    Player c;
    // Carla joins only in this test, so the kick of B and the ban of C each remove a separate
    // driver while A, the administrator, stays connected.
    admit(c, L"S76561198000000033", L"Carla", L"Cevert", 33);
    std::vector<Chat> toA, toB;
    ASSERT_NO_FATAL_FAILURE(say(a, b, L"/admin pitwall", toA, toB));

    struct Case {
        Player* target;
        std::wstring line, announcement, notice;
        std::wstring playerId;
        uint8_t reason;
    } cases[] = {
        {&b, L"/kick 22", L"#22 BOB BRABHAM has been kicked from the server", L"You have been kicked from the server",
         L"S76561198000000022", 4},
        {&c, L"/ban 33", L"#33 CARLA CEVERT has been banned from the server", L"You have been banned from the server",
         L"S76561198000000033", 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(narrow(k.line));
        Player& target = *k.target;
        // The line is sent without say() because the target is being dropped. waitForChat finds
        // the announcement and skips any other chat lines A receives.
        ASSERT_TRUE(a.client->sendFrame(chatRequest(k.line)));
        EXPECT_TRUE(waitForChat(*a.client, k.announcement)) << "the administrator sees the announcement";

        const auto notice = waitForChat(*target.client, k.notice);
        ASSERT_TRUE(notice) << server->log();
        EXPECT_EQ(notice->sender, L"");
        // The notice to the dropped driver uses chat type 5, not the type 4 of ordinary server
        // replies.
        EXPECT_EQ(notice->type, 5);
        EXPECT_TRUE(target.client->waitForServerClose(5s)) << "the driver is dropped";
        // With a 0 ms timeout this drains what is already queued and polls once for 20 ms, so a
        // late announcement to the closed client would still be caught.
        EXPECT_FALSE(waitForChat(*target.client, k.announcement, 0ms)) << "and gets no announcement";

        const auto gone = a.client->waitFor(kCarDisconnected, 5s);
        ASSERT_TRUE(gone) << "the car leaves with its driver";
        Reader r(gone->bytes);
        r.u8();
        // The car that leaves has the target's car id, as carried in message 36.
        EXPECT_EQ(r.u16(), target.carId);

        // A fresh client reuses only the player id, with new names and race number 44, so the
        // refusal can rest only on that id.
        ScriptedGameClient again(server->tcpPort(), server->udpPort());
        ASSERT_TRUE(again.connect());
        ASSERT_TRUE(again.sendHandshake(request(k.playerId, L"Back", L"Again", 44)));
        const auto reply = again.waitFor(gamewire::kConnectionRejected, 5s);
        ASSERT_TRUE(reply) << server->log();
        const auto reject = gamewire::parseReject(reply->bytes);
        ASSERT_TRUE(reject);
        // The rejection reason is expected to be 4 for the kick and 5 for the ban, as the cases
        // give it.
        EXPECT_EQ(reject->reason, k.reason);
        EXPECT_TRUE(again.waitForServerClose(5s));
    }
    // Both refusals must also appear in the server log, one line for each reason.
    EXPECT_TRUE(server->waitForLine("rejecting new connection, player was kicked", 5s));
    EXPECT_TRUE(server->waitForLine("rejecting new connection, player was banned", 5s));
}

}  // namespace
