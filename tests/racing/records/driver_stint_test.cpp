// A driver's stints: how they add up, what they log and their JSON form.
#include "racing/records/driver_stint.h"

#include <gtest/gtest.h>

#include "core/text.h"
#include "tests/racing/records/record_json_text.h"
#include "tests/support/log_capture.h"

using namespace tqRacing;
using recordtest::parseJson;
using recordtest::toJsonText;

namespace {

// Two closed stints of 60000.5 and 30000 add up to a total of 90000.5.
TEST(DriverStintRecord, StintsAddUpAndAreListed) {
    LogCapture log;
    DriverStint stint(1003, 1);
    stint.startStint(1000.0);
    stint.endStint(61000.5);
    stint.startStint(70000.0);
    stint.endStint(100000.0);

    EXPECT_EQ(stint.totalTime, 90000.5);
    // After endStint the start is cleared and its value reset to -1, which lets the next
    // startStint proceed.
    EXPECT_FALSE(stint.startingTime.isSet);
    EXPECT_EQ(stint.startingTime.value, -1.0);
    ASSERT_EQ(stint.history.size(), 2u);
    EXPECT_EQ(stint.history[1], (std::pair<double, double>{70000.0, 100000.0}));

    // Times in the log lines carry six decimal places.
    EXPECT_TRUE(log.contains(L"Starting stint for car 1003 driver 1 at 70000.000000"));
    EXPECT_TRUE(log.contains(L"Ending stint: new total time for car 1003 driver 1 is 90000.500000"));
    // The list is logged after each endStint, so after two stints the header and stint 1 appear
    // twice and stint 2 once.
    EXPECT_EQ(log.count(L"List of Stints for car 1003 driver 1"), 2);
    EXPECT_EQ(log.count(L"Stint 1 car 1003 driver 1 started 1000.000000 ended 61000.500000"), 2);
    EXPECT_EQ(log.count(L"Stint 2 car 1003 driver 1 started 70000.000000 ended 100000.000000"), 1);
    // Every captured line is on channel 4 and none is marked as an error.
    for (const CapturedLine& line : log.lines()) {
        EXPECT_EQ(line.channel, 4) << toNarrow(line.text);
        EXPECT_FALSE(line.error);
    }
}

TEST(DriverStintRecord, CallsInTheWrongStateOnlyLog) {
    LogCapture log;
    DriverStint stint(1003, 0);
    // Ending with no stint open logs and changes nothing: no history entry and no time added.
    stint.endStint(500.0);
    EXPECT_TRUE(log.contains(L"startingTime is not set?"));
    EXPECT_TRUE(stint.history.empty());
    EXPECT_EQ(stint.totalTime, 0.0);

    stint.startStint(1000.0);
    // A second start while one is running logs and is ignored, so the first start time stays.
    stint.startStint(2000.0);
    EXPECT_TRUE(log.contains(L"startingTime is already set?"));
    EXPECT_EQ(stint.startingTime.value, 1000.0);
    stint.endStint(3000.0);
    // 3000 minus the kept 1000 gives 2000.
    EXPECT_EQ(stint.totalTime, 2000.0);
}

TEST(DriverStintRecord, JsonFormWithHistoryPairs) {
    LogCapture log;
    DriverStint stint(1003, 1);
    stint.startStint(1000.0);
    stint.endStint(61000.5);
    stint.startStint(70000.0);
    stint.endStint(100000.0);
    // The third stint is left open so that the text shows a set startingTime beside the two closed
    // pairs.
    stint.startStint(120000.0);

    const std::wstring text = toJsonText(stint);
    // The writer indents by four spaces and writes every double with a decimal part, as 1000.0.
    EXPECT_EQ(text, L"{\n"
                    L"    \"carId\": 1003,\n"
                    L"    \"driverIndex\": 1,\n"
                    L"    \"startingTime\": {\n"
                    L"        \"isSet\": true,\n"
                    L"        \"value\": 120000.0\n"
                    L"    },\n"
                    L"    \"totalTime\": 90000.5,\n"
                    L"    \"history\": [\n"
                    L"        [\n"
                    L"            1000.0,\n"
                    L"            61000.5\n"
                    L"        ],\n"
                    L"        [\n"
                    L"            70000.0,\n"
                    L"            100000.0\n"
                    L"        ]\n"
                    L"    ]\n"
                    L"}");

    log.clear();
    // back starts from other ids so the text must supply carId and driverIndex.
    DriverStint back(0, 0);
    back.readFromJson(parseJson(text));
    // Text made by the writer reads back with no error line.
    EXPECT_FALSE(log.contains(L"Error reading"));
    EXPECT_EQ(back.carId, 1003);
    EXPECT_EQ(back.driverIndex, 1);
    EXPECT_TRUE(back.startingTime.isSet);
    EXPECT_EQ(back.startingTime.value, 120000.0);
    EXPECT_EQ(back.totalTime, 90000.5);
    EXPECT_EQ(back.history, stint.history);

    // Elements that are no pair of numbers are skipped.
    DriverStint odd(0, 0);
    // [6, 7, 8] is kept as its first two numbers; [3], the bare 4 and ["a", 5] are dropped, and
    // the kept pairs stay in order.
    odd.readFromJson(parseJson(L"{\"history\": [[1, 2], [3], 4, [\"a\", 5], [6, 7, 8]]}"));
    EXPECT_EQ(odd.history, (std::vector<std::pair<double, double>>{{1, 2}, {6, 7}}));
}

TEST(DriverStintRecord, MissingKeysZeroNumbersAndKeepTheRest) {
    DriverStint stint(1003, 1);
    stint.startStint(1000.0);
    stint.endStint(2000.0);
    stint.startStint(3000.0);

    LogCapture log;
    // startingTime is not an object and history is not an array, so both count as missing along
    // with the three absent keys.
    stint.readFromJson(parseJson(L"{\"startingTime\": 5, \"history\": {}}"));
    for (const wchar_t* key : {L"carId", L"driverIndex", L"startingTime", L"totalTime", L"history"})
        EXPECT_EQ(log.count(std::wstring(L"Error reading ") + key), 1) << toNarrow(key);
    // One line per key and nothing else.
    EXPECT_EQ(log.lines().size(), 5u);
    // Missing numbers are set to zero, overwriting the ids given to the constructor.
    EXPECT_EQ(stint.carId, 0);
    EXPECT_EQ(stint.driverIndex, 0);
    EXPECT_EQ(stint.totalTime, 0.0);
    // The running stint and the closed ones stay.
    EXPECT_TRUE(stint.startingTime.isSet);
    EXPECT_EQ(stint.startingTime.value, 3000.0);
    // history keeps its one closed stint rather than being emptied.
    EXPECT_EQ(stint.history.size(), 1u);
}

}  // namespace
