// The season and event records' JSON forms: the swapped block keys, lists
// that are appended to, and the zero rule of the event parts.
#include "racing/records/season_entity.h"

#include <gtest/gtest.h>

#include "racing/records/json_helpers.h"
#include "racing/records/timestamp_struct.h"
#include "tests/racing/records/packet_bytes.h"
#include "tests/racing/records/record_json_text.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using recordtest::parseJson;
using recordtest::readFromText;
using recordtest::toJsonText;

// The JSON key names do not follow the members. The HUD block travels under "gameplay", where its
// seven members are the HudRules keys, while the gameplay rules travel under "sessionGameplay".
TEST(SeasonJson, HudTravelsUnderGameplayAndGameplayUnderSessionGameplay) {
    SeasonEntity season;
    season.hudRules.showRadar = 0;
    season.gameplayRules.skillMultiplier = 77;
    const auto doc = parseJson(toJsonText(season));
    const JsonValue* hud = findJsonMember(doc, L"gameplay");
    ASSERT_TRUE(hud && hud->IsObject());
    EXPECT_EQ(hud->MemberCount(), 7u);
    EXPECT_EQ((*hud)[L"showRadar"].GetInt(), 0);
    const JsonValue* gameplay = findJsonMember(doc, L"sessionGameplay");
    ASSERT_TRUE(gameplay && gameplay->IsObject());
    EXPECT_EQ((*gameplay)[L"skillMultiplier"].GetInt(), 77);

    std::vector<std::wstring> keys;
    // Collects the top-level names in document order. The expected list has eleven keys, and none
    // of them is for the race director rules.
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) keys.emplace_back(it->name.GetString());
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"assists", L"sessionRealism", L"sessionGameplay", L"gameplay", L"events",
                                               L"graphics", L"sessionOnline", L"sessionRealismOverride",
                                               L"sessionGameplayOverride", L"sessionOnlineOverride",
                                               L"eventOnlineReference"}));
}

TEST(SeasonJson, WrittenSeasonReadsBackEqual) {
    SeasonEntity season;
    season.hudRules.showRadar = 0;
    season.assistRules.autoGear = 1;
    season.onlineRules.maxPing = 150;
    season.realismOverrides.resize(1);
    EventEntity event;
    event.trackName = L"spa";
    event.race.sessions.resize(2);
    event.race.eventRules.tyreSetCount = 4;
    CarEntity car;
    car.info.raceNumber = 3;
    car.drivers.resize(1);
    car.drivers[0].info.playerID = L"S5";
    event.carSet.cars.push_back(car);
    season.events.push_back(event);
    season.raceDirectorRules.humanRaceDirector = 1;  // no key

    // Writing the read-back season must give the same text. humanRaceDirector has no key, though,
    // so the reader keeps its own 0 instead of the written 1.
    const auto text = toJsonText(season);
    SeasonEntity back;
    back.readFromJson(parseJson(text));
    EXPECT_EQ(toJsonText(back), text);
    EXPECT_EQ(back.raceDirectorRules.humanRaceDirector, 0) << "keeps the reader's own value";
    ASSERT_EQ(back.events.size(), 1u);
    EXPECT_EQ(back.events[0].carSet.cars[0].drivers[0].info.playerID, L"S5");
    // Members outside the JSON form aside, the packet forms agree.
    back.raceDirectorRules.humanRaceDirector = 1;
    // Once that one member is copied by hand, equal packet bytes show that the JSON form carries
    // every other packet field, down to the nested event, car and driver.
    EXPECT_EQ(packettest::written(back), packettest::written(season));
}

TEST(SeasonJson, EventsAreAppended) {
    SeasonEntity season;
    season.events.resize(1);
    // The two events are added after the one already there, giving three, with "b" last.
    season.readFromJson(parseJson(LR"({"events": [{"trackName": "a"}, {"trackName": "b"}]})"));
    ASSERT_EQ(season.events.size(), 3u);
    EXPECT_EQ(season.events[2].trackName, L"b");
}

TEST(SeasonJson, MissingKeysFollowTheZeroRule) {
    {
        LogCapture log;
        // With no circuit object, the read logs "circuit" once and leaves every circuit member at
        // its default. This differs from absent keys inside an object, which become 0, as the last
        // block below shows.
        auto event = readFromText<EventEntity>(LR"({"trackName": "monza"})");
        EXPECT_EQ(log.count(L"Error reading circuit"), 1);
        EXPECT_TRUE(event.circuit.enabled);
        EXPECT_EQ(event.circuit.pitNumber, 32);
        EXPECT_EQ(event.circuit.sectorCount, 3);
        EXPECT_EQ(event.circuit.baseGrip, 1.0f);
    }
    {
        LogCapture log;
        // Only eventType is absent and logged; the empty eventRules object and the empty sessions
        // array add no lines.
        auto race = readFromText<RaceEntity>(LR"({"eventRules": {}, "sessions": []})");
        EXPECT_EQ(race.eventType, 0);
        EXPECT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].channel, 6);
        EXPECT_EQ(log.lines()[0].text, L"Error reading eventType");
    }
    {
        LogCapture log;
        auto season = readFromText<SeasonEntity>(L"{}");
        EXPECT_EQ(season.eventOnlineReference, 0);
        EXPECT_EQ(log.count(L"Error reading eventOnlineReference"), 1);
    }
    {
        LogCapture log;
        // enabled 1 reads as false, and the keys that are absent, baseGrip among them, become 0
        // and log five lines.
        auto circuit = readFromText<CircuitEntity>(LR"({"enabled": 1, "pitNumber": 20})");
        EXPECT_FALSE(circuit.enabled) << "only the literal true";
        EXPECT_EQ(circuit.pitNumber, 20);
        EXPECT_EQ(circuit.baseGrip, 0.0f);
        EXPECT_EQ(log.count(L"Error reading "), 5);
    }
}

TEST(TimestampJson, OnlyTheLiteralTrueSets) {
    // isSet 1 leaves the timestamp unset, but value is still read. The written text then shows the
    // key order and 5.5 printed as a plain double.
    auto one = readFromText<TimestampStruct>(LR"({"isSet": 1, "value": 5.5})");
    EXPECT_FALSE(one.isSet);
    EXPECT_EQ(one.value, 5.5);
    auto yes = readFromText<TimestampStruct>(LR"({"isSet": true, "value": 5.5})");
    EXPECT_TRUE(yes.isSet);
    EXPECT_EQ(toJsonText(yes), L"{\n    \"isSet\": true,\n    \"value\": 5.5\n}");
    LogCapture log;
    // An empty object gives value 0.0 and logs both keys.
    auto none = readFromText<TimestampStruct>(L"{}");
    EXPECT_EQ(none.value, 0.0);
    EXPECT_EQ(log.count(L"Error reading "), 2);
}
