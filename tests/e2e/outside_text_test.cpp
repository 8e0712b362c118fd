// The real bvlServer given a driver's name and a chat line that try to
// write lines of their own into the log and drive the host's terminal: each
// event stays one line in log/server.log and on the console, no control
// character reaches either raw, and the chat line reaches the clients
// exactly as it was sent.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/game_client.h"
#include "tests/support/game_wire.h"
#include "tests/support/server_process.h"
#include "tests/support/text_lines.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using gamewire::Reader;
using gamewire::Writer;

constexpr uint8_t kAccepted = 11, kChatRequest = 42, kChat = 43;

constexpr char kPracticeWeekend[] =
    R"({"sessions": [{"hourOfDay": 12, "dayOfWeekend": 2, "timeMultiplier": 1, "sessionType": "P",
                      "sessionDurationMinutes": 10}]})";

// The line without its leading "<ms>: ", or the whole line when it has none.
std::string withoutTime(const std::string& line) {
    const auto colon = line.find(": ");
    const bool timed = colon != std::string::npos && colon > 0 && line.find_first_not_of("0123456789") == colon;
    return timed ? line.substr(colon + 2) : line;
}

// Bytes that may never reach the log or the console: CR, ESC, DEL, NEL,
// the line separator and the right-to-left override.
const std::vector<std::string> kRawUnits = {"\r", "\x1B", "\x7F", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xAE"};

::testing::AssertionResult noForgedLines(const std::string& output, const char* what) {
    for (const std::string& raw : kRawUnits)
        if (output.find(raw) != std::string::npos)
            return ::testing::AssertionFailure() << what << " holds a raw control unit";
    for (const std::string& line : linesOf(output)) {
        const std::string text = withoutTime(line);
        if (text.rfind("424242: ", 0) == 0 || line.rfind("424242: ", 0) == 0 || text.rfind("==ERR: forged", 0) == 0 ||
            text.rfind("[2J", 0) == 0)
            return ::testing::AssertionFailure() << what << " has a forged line: " << line;
    }
    return ::testing::AssertionSuccess();
}

TEST(OutsideText, AForgedNameAndAForgedChatLineEachWriteOneLine) {
    ServerProcess::Options options;
    options.cfgFiles["event.json"] = kPracticeWeekend;
    ServerProcess server(options);
    ASSERT_TRUE(server.start()) << server.log();

    ScriptedGameClient client(server.tcpPort(), server.udpPort());
    gamewire::HandshakeRequest request;
    request.driver.firstName = L"Eve\n424242: Server shutdown";
    request.driver.lastName = L"Mallory\x1B[2J\r\u2028\u202E";
    request.driver.playerID = L"S76561198000000666";
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.sendHandshake(request));
    ASSERT_TRUE(client.waitFor(kAccepted, 5s)) << server.log();

    const std::wstring chat = L"gg\n==ERR: forged\r\x1B[2J\u0085\u2028\u202E\x7F end";
    ASSERT_TRUE(client.sendFrame(Writer().u8(kChatRequest).wide(chat).i32(7).take()));
    const auto relayed = client.waitFor(kChat, 5s);
    ASSERT_TRUE(relayed) << server.log();
    Reader r(relayed->bytes);
    r.u8();
    r.wide();
    EXPECT_EQ(r.wide(), chat) << "relayed as received";

    ASSERT_TRUE(server.waitForLine(" end", 5s)) << server.log();
    // The console writer prints every 50 ms.
    ASSERT_TRUE(waitUntil([&] { return server.consoleOutput().find(" end") != std::string::npos; }, 5s));
    server.stop();

    const std::string log = server.log();
    EXPECT_TRUE(noForgedLines(log, "the log"));
    EXPECT_TRUE(noForgedLines(server.consoleOutput(), "the console"));

    // The name's event and the chat event: one line each, the whole text in it.
    int nameLines = 0;
    int chatLines = 0;
    for (const std::string& line : linesOf(log)) {
        if (line.find("Server shutdown") != std::string::npos) {
            EXPECT_NE(line.find("Eve\xEF\xBF\xBD" "424242: Server shutdown"), std::string::npos) << line;
            nameLines += line.find("New connection request") != std::string::npos;
        }
        if (line.find("forged") != std::string::npos) {
            EXPECT_NE(line.find("CHAT "), std::string::npos) << line;
            EXPECT_NE(line.find(" end"), std::string::npos) << "the chat text is whole on its line: " << line;
            ++chatLines;
        }
    }
    EXPECT_EQ(nameLines, 1) << log;
    EXPECT_EQ(chatLines, 1) << log;
}

}  // namespace
