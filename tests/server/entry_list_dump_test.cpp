// The entry-list dump read back through the entry-list reader, as a host
// reads it when the dump becomes the next entrylist.json: every car gets
// back the grid slot it had, both with the slots of the entry list and the
// handshake (counted from 0) and with the places of a finished qualifying
// session (counted from 1, pole being 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/background_writer.h"
#include "racing/records/entry_list.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "tests/server/race_clients.h"
#include "tests/support/log_capture.h"
#include "tests/support/server/race_server_test_access.h"

namespace {

namespace fs = std::filesystem;

constexpr char kQualifyingFirst[] = R"({
  "track": "monza", "preRaceWaitingTimeSeconds": 5, "sessionOverTimeSeconds": 5,
  "postQualySeconds": 3, "postRaceSeconds": 4, "weatherRandomness": 0,
  "sessions": [
    {"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "Q", "sessionDurationMinutes": 1},
    {"hourOfDay": 14, "dayOfWeekend": 3, "timeMultiplier": 1, "sessionType": "R", "sessionDurationMinutes": 1}
  ]})";

InProcessServer::Options qualifyingOptions() {
    InProcessServer::Options options;
    options.cfgFiles["event.json"] = kQualifyingFirst;
    options.cfgFiles["settings.json"] = R"({"dumpEntryList": 1})";
    return options;
}

// The entry-list dumps under results/, once the background writer is idle.
std::vector<fs::path> entryListDumps(const InProcessServer& srv) {
    backgroundWriter().waitUntilIdle();
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(srv.folder() / "results"))
        if (entry.path().filename().string().find("_entrylist") != std::string::npos) found.push_back(entry.path());
    return found;
}

// The slot (member, counted from 0) that reading the dump gives each race number.
std::map<int32_t, int32_t> slotsReadBack(const fs::path& dump) {
    tqRacing::ServerEntryList list;
    EXPECT_TRUE(list.FileToStruct(dump.wstring(), false)) << dump;
    std::map<int32_t, int32_t> slots;
    for (const auto& item : list.entries) slots[item.raceNumber] = item.defaultGridPosition;
    return slots;
}

class EntryListDump : public ::testing::Test {
protected:
    EntryListDump() : race(qualifyingOptions()) {}

    // Three drivers, each with a race number and a slot counted from 0 (as
    // the entry list and the handshake's fallback give them), admitted.
    void addCars() {
        const std::vector<std::pair<int32_t, uint8_t>> cars = {{11, 2}, {22, 0}, {33, 5}};
        for (const auto& [raceNumber, slot] : cars) {
            RaceClient& client = race.addDriver();
            client.connection->setStateForTest(ConnectionState::Active);
            client.car->carInfo.raceNumber = raceNumber;
            client.car->gridPosition = slot;
        }
    }

    LogCapture log;
    RaceClients race;
};

TEST_F(EntryListDump, GivesEveryCarItsSlotBackBeforeAndAfterAQualifyingSession) {
    addCars();

    // Before the session ends: the slots as the cars hold them.
    race.srv->dumpEntryListJson(race.srv->cars);
    auto dumps = entryListDumps(race.srv);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(slotsReadBack(dumps[0]), (std::map<int32_t, int32_t>{{11, 2}, {22, 0}, {33, 5}}));
    fs::remove(dumps[0]);

    // Through the end of the qualifying session, which places the cars and
    // dumps the entry list. Without laps the places go in car-list order.
    double now = race.now;
    for (int i = 0; i < 3000 && !log.contains(L"Sending grid positions:"); ++i) {
        now += 100;
        race.srv.step(now);
    }
    ASSERT_TRUE(log.contains(L"Sending grid positions:"));
    std::vector<int> places;
    for (const auto& car : race.srv->cars) places.push_back(car->gridPosition);
    ASSERT_EQ(places, (std::vector<int>{1, 2, 3})) << "pole is 1";

    dumps = entryListDumps(race.srv);
    ASSERT_EQ(dumps.size(), 1u);
    // Read back, pole is slot 0 again: the first place on the grid, not the second.
    EXPECT_EQ(slotsReadBack(dumps[0]), (std::map<int32_t, int32_t>{{11, 0}, {22, 1}, {33, 2}}));
}

TEST_F(EntryListDump, AnEmptyServerNumbersItsGridFromZeroAgain) {
    RaceServerTestAccess::gridPositionsCountFromOne(race.srv.server()) = true;  // as a past qualifying session left it
    ASSERT_TRUE(race.srv->cars.empty());
    // Two real handshakes: the cars come onto the empty server at the
    // fallback slots 0 and 1.
    std::vector<std::unique_ptr<ScriptedGameClient>> peers;
    for (const int32_t raceNumber : {77, 88}) {
        peers.push_back(std::make_unique<ScriptedGameClient>(race.srv.tcpPort(), race.srv.udpPort()));
        ASSERT_TRUE(peers.back()->connect());
        Connection* connection = race.srv.acceptConnection(race.now);
        ASSERT_NE(connection, nullptr);
        gamewire::HandshakeRequest request;
        request.driver.playerID = L"S7656119800000" + std::to_wstring(raceNumber);
        request.car.raceNumber = raceNumber;
        const gamewire::Bytes frame = gamewire::handshakeRequest(request);
        UDPMessage message;
        message.data = frame.data();
        message.size = static_cast<int32_t>(frame.size());
        message.isUdp = false;
        connection->onTcpMessage(message);
    }
    ASSERT_EQ(race.srv->cars.size(), 2u) << "both admitted with a car";
    EXPECT_EQ(race.srv->cars[0]->gridPosition, 0);
    EXPECT_EQ(race.srv->cars[1]->gridPosition, 1);

    race.srv->dumpEntryListJson(race.srv->cars);
    const auto dumps = entryListDumps(race.srv);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(slotsReadBack(dumps[0]), (std::map<int32_t, int32_t>{{77, 0}, {88, 1}}));
}

}  // namespace
