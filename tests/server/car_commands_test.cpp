// The administrator's car commands on an in-process server: what each does
// to official timing (penalty sheets, the car's timing entry), to the car
// and to its driver's connection, reservations and the ban list; and the
// chat replies that only an in-process server can reach (a car whose driver
// is gone, a report longer than one chat line).
#include <gtest/gtest.h>

#include <algorithm>

#include "racing/control/official_timing.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/wire/message_bodies.h"
#include "server/weekend/weekend_part.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Bytes;

// The message id of a chat line sent back to a client.
constexpr uint8_t kChatMessage = 43;

Bytes chat(const std::wstring& text) { return gamewire::chatRequest(text); }

// The text of a chat line, which must be one whole message 43.
std::wstring chatText(const Bytes& m) {
    // A message that does not parse records a failure and yields an empty string, so the calling
    // test keeps running.
    const auto line = gamewire::parseChatLine(m);
    EXPECT_TRUE(line);
    return line ? line->text : std::wstring();
}

// Client a is the administrator, with race number 11. Client b has race number 22 and player id
// S22, and gets an official-timing entry so that penalty, ballast and restrictor commands have a
// CarEntry to act on.
class CarCommands : public ::testing::Test {
protected:
    void SetUp() override {
        a.connection->isAdmin = true;
        a.car->carInfo.raceNumber = 11;
        b.car->carInfo.raceNumber = 22;
        b.connection->driverInfo.playerID = L"S22";
        tqRacing::CarEntry entry;
        entry.carId = b.car->carId;
        race.srv->process.officialTiming->addCar(entry);
        // One step applies the setup. Clearing the log afterwards means each test counts only the
        // lines it caused.
        race.srv.step(race.now);
        log.clear();
    }

    // The administrator's line; the replies the administrator got.
    std::vector<std::wstring> say(const std::wstring& line) {
        // Sends the line over TCP and returns the text of every chat message that then reached a.
        race.sendTcp(a, chat(line));
        std::vector<std::wstring> texts;
        for (const Bytes& m : RaceClients::messages(a, kChatMessage)) texts.push_back(chatText(m));
        return texts;
    }

    // Searches either the live or the post-race sheet list for b's car. It returns nullptr when b
    // has no sheet in that list yet.
    const tqRacing::PenaltySheet* sheet(const std::vector<tqRacing::PenaltySheet>& sheets) {
        for (const auto& s : sheets)
            if (s.carId == b.car->carId) return &s;
        return nullptr;
    }

    LogCapture log;
    RaceClients race;
    RaceClient& a = race.addDriver(L"Ada", L"Admin");
    RaceClient& b = race.addDriver(L"Bob", L"Brabham");
};

TEST_F(CarCommands, PenaltiesComeFromRaceControlAndClearCommandsClearThem) {
    const double now = race.now;
    OfficialTiming& timing = *race.srv->process.officialTiming;
    struct Case {
        const wchar_t* line;
        PenaltyType type;
        int32_t weight;
    } pending[] = {
        {L"/dt 22", PenaltyType::DriveThrough, 3},
        {L"/sg30 22", PenaltyType::StopAndGo_30, 3},
        {L"/dq 22", PenaltyType::Disqualified, 3},
    };
    // The same sheet is reused across rounds, so each /clear must bring the pending penalty back
    // to None before the next command.
    for (const Case& c : pending) {
        SCOPED_TRACE(std::string(c.line, c.line + std::wstring(c.line).size()));
        EXPECT_EQ(say(c.line).size(), 1u);
        const auto* s = sheet(timing.penaltySheets);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->currentPenalty.penaltyType, c.type);
        EXPECT_EQ(s->currentPenalty.investigationType, PenaltyReason::RaceControl);
        EXPECT_EQ(s->currentPenalty.weight, c.weight);
        // No step runs between the command and this check, so the stamp equals race.now exactly.
        EXPECT_EQ(s->currentPenalty.assignedAtTimeMS, now);
        say(L"/clear 22");
        EXPECT_EQ(sheet(timing.penaltySheets)->currentPenalty.penaltyType, PenaltyType::None);
        // Clearing records the time on the last history entry, not on the current penalty.
        EXPECT_EQ(sheet(timing.penaltySheets)->history.back().cleanedAtTimeMS, now);
    }

    say(L"/tp15c 22");
    say(L"/tp5 22");
    ASSERT_TRUE(sheet(timing.postRacePenaltySheets));
    // Both commands land on one post-race penalty: 15 + 5 = 20.
    EXPECT_EQ(sheet(timing.postRacePenaltySheets)->currentPenalty.weight, 20) << "post-race seconds add up";
    say(L"/cleartp 22");
    EXPECT_EQ(sheet(timing.postRacePenaltySheets)->currentPenalty.penaltyType, PenaltyType::None);

    say(L"/dt 22");
    // /clear_all takes no race number and still clears b's pending drive-through.
    say(L"/clear_all");
    EXPECT_EQ(sheet(timing.penaltySheets)->currentPenalty.penaltyType, PenaltyType::None);
}

TEST_F(CarCommands, BallastAndRestrictorReachTheCarAndItsTimingEntry) {
    const struct {
        const wchar_t* line;
        int16_t ballast;
        float restrictor;
    } cases[] = {
        {L"/ballast 22 100", 40, 0.0f},  {L"/ballast 22 -100", -40, 0.0f}, {L"/ballast 22 25", 25, 0.0f},
        {L"/restrictor 22 50", 25, 0.2f}, {L"/restrictor 22 7", 25, 0.07f}, {L"/restrictor 22 -5", 25, 0.0f},
        {L"/ballast 22 heavy", 25, 0.0f},
    };
    // The cases run in order and each one starts from the car's state left by the one before. A
    // restrictor line leaves the ballast at the 25 set earlier. The non-numeric "heavy" changes
    // nothing, so the ballast stays 25 and the restrictor stays 0 from the -5 case.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line, c.line + std::wstring(c.line).size()));
        say(c.line);
        EXPECT_EQ(b.car->ballastKg, c.ballast);
        EXPECT_EQ(b.car->restrictor, c.restrictor);
        // SetUp added only b's entry, so the front entry is b's.
        const tqRacing::CarEntry& entry = race.srv->process.officialTiming->carEntries.front();
        EXPECT_EQ(entry.ballastKg, c.ballast);
        EXPECT_EQ(entry.restrictor, c.restrictor);
    }
}

TEST_F(CarCommands, AKickMarksTheReservationAndABanTheListAndBothDropTheDriver) {
    const uint16_t kickedId = b.id();
    // Two reservations share player id S22. Only the first of them should be marked as kicked.
    RaceServerTestAccess::weekend(race.srv.server()).carReservations = {
        {L"S99", 1, 5, 0, false}, {L"S22", b.car->carId, 22, 0, false}, {L"S22", 77, 8, 0, false}};
    EXPECT_EQ(say(L"/kick 22"), std::vector<std::wstring>{L"#22 BOB BRABHAM has been kicked from the server"});
    // Still in the list until the next step frees it.
    ASSERT_TRUE(std::any_of(race.srv->connections.begin(), race.srv->connections.end(),
                            [&](const auto& c) { return c.get() == b.connection; }));
    EXPECT_EQ(b.connection->state(), ConnectionState::Dead);
    const auto& reservations = race.srv->weekend.carReservations;
    EXPECT_FALSE(reservations[0].kicked);
    EXPECT_TRUE(reservations[1].kicked) << "the player's first reservation";
    EXPECT_FALSE(reservations[2].kicked);
    const auto* s = sheet(race.srv->process.officialTiming->penaltySheets);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->currentPenalty.penaltyType, PenaltyType::Disqualified);
    // A kick also leaves a disqualification on b's sheet, with reason Cutting.
    EXPECT_EQ(s->currentPenalty.investigationType, PenaltyReason::Cutting);

    // The dead connection stays dead: its association and messages change nothing.
    ASSERT_TRUE(b.peer->associate(kickedId));
    race.srv.step(race.now);
    race.srv.step(race.now);
    EXPECT_TRUE(race.srv->process.bans.ids().empty());
    for (const auto& c : race.srv->connections) EXPECT_NE(c->connectionId, kickedId) << "removed by the step";
    EXPECT_EQ(log.count(L"Associated: connId " + std::to_wstring(kickedId)), 0);
    // The server also closes the kicked client's TCP link, within two seconds.
    EXPECT_TRUE(b.peer->waitForServerClose(2s));

    RaceClient& c = race.addDriver(L"Cleo", L"Cevert");
    c.car->carInfo.raceNumber = 33;
    c.connection->driverInfo.playerID = L"S33";
    say(L"/ban 33");
    // A ban adds the driver's player id to the ban list and drops the connection.
    EXPECT_EQ(race.srv->process.bans.ids(), std::unordered_set<std::wstring>{L"S33"});
    EXPECT_EQ(c.connection->state(), ConnectionState::Dead);

    RaceClient& anonymous = race.addDriver(L"No", L"Id");
    anonymous.car->carInfo.raceNumber = 44;
    anonymous.connection->driverInfo.playerID.clear();
    say(L"/ban 44");
    // With an empty player id the connection is still dropped, but nothing is added to the list.
    EXPECT_EQ(race.srv->process.bans.ids(), std::unordered_set<std::wstring>{L"S33"}) << "an empty id is never banned";
    EXPECT_EQ(anonymous.connection->state(), ConnectionState::Dead);
}

TEST_F(CarCommands, RepliesThatNeedACarWithoutItsDriverOrAVeryLongReport) {
    // Called directly: a step would remove a car without its driver.
    RaceServerTestAccess::cars(race.srv.server())
        .push_back(
            std::make_unique<ConnectedCar>(tqRacing::CarInfo(), 1900, kNoConnectionId, 0, 0, -1, true, 1500, 0, 0.0f));
    race.srv->cars.back()->carInfo.raceNumber = 33;
    ChatMessage line;
    line.text = L"/dt 33";
    // The car has no connection, so the command cannot reach a driver and answers with a single
    // reply line.
    EXPECT_TRUE(race.srv->handleChatCommand(*a.connection, line));
    auto replies = RaceClients::messages(a, kChatMessage);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(chatText(replies[0]), L"Couldn't locate connection for car #33");

    // Thirty extra cars make the &formation report longer than one chat line can carry.
    for (int i = 0; i < 30; ++i)
        RaceServerTestAccess::cars(race.srv.server())
            .push_back(std::make_unique<ConnectedCar>(tqRacing::CarInfo(), 2000 + i, kNoConnectionId, 0,
                                                      static_cast<uint8_t>(i), -1, true, 1500, 0, 0.0f));
    line.text = L"&formation";
    EXPECT_TRUE(race.srv->handleChatCommand(*b.connection, line));
    replies = RaceClients::messages(b, kChatMessage);
    ASSERT_EQ(replies.size(), 1u);
    const std::wstring report = chatText(replies[0]);
    // The reply is cut to 254 characters. It begins with the first car in the list, race number
    // 11, and the full report is logged once.
    EXPECT_EQ(report.size(), 254u) << "cut to one wire string";
    EXPECT_EQ(report.rfind(L"car #11|", 0), 0u);
    EXPECT_EQ(log.count(L"Starts: "), 1) << "the whole report goes to the log";
}

TEST_F(CarCommands, AnEntryListIsSavedOnlyOnAPrivateServer) {
    // Registered with the lobby and without a password counts as public, so the save is refused at
    // once.
    RaceServerTestAccess::config(race.srv.server()).configuration.registerToLobby = true;
    RaceServerTestAccess::config(race.srv.server()).settings.password.clear();
    EXPECT_EQ(say(L"/manual entrylist"), std::vector<std::wstring>{L"Entry list cannot be saved on public servers"});
    RaceServerTestAccess::config(race.srv.server()).settings.password = L"closed";
    // The reply waits for the file to be on disk: it comes with a later step.
    race.sendTcp(a, chat(L"/manual entrylist"));
    std::vector<std::wstring> replies;
    // Sets the password so the server counts as private. The reply comes only after the file is
    // written, in a later step, so each poll waits 10 ms for chat messages until one arrives.
    ASSERT_TRUE(race.stepUntil([&] {
        for (const Bytes& m : RaceClients::messages(a, kChatMessage, std::chrono::milliseconds(10)))
            replies.push_back(chatText(m));
        return !replies.empty();
    }));
    ASSERT_EQ(replies.size(), 1u);
    // Only the start of the reply is checked, up to the results directory.
    EXPECT_EQ(replies[0].rfind(L"Saved entry list to results/", 0), 0u);
}

}  // namespace
