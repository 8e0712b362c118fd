// RaceServer's parts are private and written only by their owners' files;
// everyone else sees them through const views. A member function of the
// server may still name a private member from any file, and the compiler
// cannot tell which file a member function lives in, so this test scans the
// sources: every file that names RaceServer may name a part's private
// member only when it is one of that part's owners, and a
// failure names the file and the member. Beside it: the services' slots are
// filled only by the start-up, nothing casts a part's constness away, the
// connection's files reach the server only through its host interface, and
// the folders of server/ include each other one way only, but for the pairs
// the README names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = BV_SOURCE_DIR;

// The start-up and teardown make and take down every part; the header
// declares them; the tests' seam hands them out.
const std::set<std::string> kEveryPart = {"server/race_server.h", "server/race_server.cpp",
                                          "tests/support/server/race_server_test_access.h"};

// Each private member and the files that own it.
const std::map<std::string, std::set<std::string>> kOwners = {
    {"connections_", {"server/step/housekeeping.cpp"}},
    {"cars_", {"server/step/housekeeping.cpp"}},
    {"monitorConnections_", {"server/step/housekeeping.cpp"}},
    {"gridPositionsCountFromOne_", {"server/step/housekeeping.cpp"}},
    {"configPart_", {}},
    {"config_", {"server/config/configuration_load.cpp"}},
    {"weekendPart_", {}},
    {"weekend_", {"server/weekend/weekend_reset.cpp", "server/admission/car_slots.cpp"}},
    {"sessionPart_", {}},
    {"session_", {"server/weekend/session_flow.cpp"}},
    {"stats_", {"server/step/server_step.cpp"}},
    {"tick_", {"server/step/server_tick.cpp"}},
};

// The client objects that reach the server only through ConnectionHost.
const std::vector<std::string> kConnectionFiles = {"server/clients/connection.h", "server/clients/connection.cpp",
                                                   "server/links/monitor_requests.cpp", "server/links/monitor_entries.cpp"};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The code of a source without its comments and the contents of its
// character and string literals (raw strings are not used here), so that
// only code is matched.
std::string codeOnly(const std::string& text) {
    std::string code;
    code.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
            code += '\n';
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            i += 2;
            while (i + 1 < text.size() && !(text[i] == '*' && text[i + 1] == '/')) {
                if (text[i] == '\n') code += '\n';
                ++i;
            }
            ++i;
        } else if (c == '"' || c == '\'') {
            code += c;
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
            code += c;
        } else {
            code += c;
        }
    }
    return code;
}

// The lines (from 1) on which the code names the identifier as a whole word.
std::vector<int> linesNaming(const std::string& code, const std::string& identifier) {
    if (code.find(identifier) == std::string::npos) return {};
    const std::regex word("(^|[^A-Za-z0-9_])" + identifier + "($|[^A-Za-z0-9_])");
    std::vector<int> lines;
    std::istringstream in(code);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (std::regex_search(line, word)) lines.push_back(number);
    return lines;
}

// The files whose code may touch the server's members: every file whose
// code names RaceServer (a member function's definition does, and so does
// any code that holds the server), relative to the source folder. Others
// may well have members of the same names.
std::map<std::string, std::string> serverReaders() {
    std::map<std::string, std::string> files;
    for (const char* folder : {"server", "tests", "fuzz", "bench", "lobby", "monitor"}) {
        if (!fs::exists(kSource / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(kSource / folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
            const std::string code = codeOnly(readFile(entry.path()));
            if (!linesNaming(code, "RaceServer").empty())
                files[fs::relative(entry.path(), kSource).generic_string()] = code;
        }
    }
    return files;
}

// "file:line names member" for each use of a private member outside its
// owners, over the given files.
std::vector<std::string> writesOutsideOwners(const std::map<std::string, std::string>& files) {
    std::vector<std::string> found;
    for (const auto& [name, code] : files) {
        if (kEveryPart.count(name)) continue;
        for (const auto& [member, owners] : kOwners) {
            if (owners.count(name)) continue;
            for (const int line : linesNaming(code, member)) {
                std::string owned;
                for (const std::string& owner : owners) owned += " " + owner;
                found.push_back(name + ":" + std::to_string(line) + " writes RaceServer::" + member +
                                " outside its owners (race_server.cpp" + owned + ")");
            }
        }
    }
    return found;
}

TEST(PartOwners, NoFileButAPartsOwnersNamesItsPrivateMember) {
    const auto files = serverReaders();
    ASSERT_GT(files.size(), 20u) << "the sources were not found under " << kSource;
    for (const std::string& problem : writesOutsideOwners(files)) ADD_FAILURE() << problem;
}

// The scan itself finds a writer that the compiler lets through: a member
// function of the server in a file that owns nothing.
TEST(PartOwners, TheScanNamesTheFileOfANewWriter) {
    const std::map<std::string, std::string> files = {
        {"server/messages/chat_commands.cpp", codeOnly("void RaceServer::toggle() {\n"
                                              "    // config_ in a comment is no write\n"
                                              "    logMessage(L\"session_ in a text is none either\");\n"
                                              "    config_.configuration.useMegaPakets = true;\n"
                                              "}\n")},
        {"server/weekend/session_flow.cpp", codeOnly("void RaceServer::f() { session_.sessionIndex = 1; }\n")},
        {"server/messages/udp_messages.cpp", codeOnly("void RaceServer::g() { ++stats_.strangerDatagramsDropped; }\n")},
    };
    const std::vector<std::string> found = writesOutsideOwners(files);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].rfind("server/messages/chat_commands.cpp:4 writes RaceServer::config_", 0), 0u) << found[0];
    EXPECT_EQ(found[1].rfind("server/messages/udp_messages.cpp:1 writes RaceServer::stats_", 0), 0u) << found[1];
}

TEST(PartOwners, EveryOwnerFileExists) {
    for (const auto& [member, owners] : kOwners)
        for (const std::string& owner : owners) EXPECT_TRUE(fs::exists(kSource / owner)) << member << ": " << owner;
    for (const std::string& name : kEveryPart) EXPECT_TRUE(fs::exists(kSource / name)) << name;
}

// The services live for the process: only the start-up fills a slot (and
// the teardown empties it), whoever calls a service's methods.
TEST(PartOwners, OnlyTheStartUpFillsTheServicesSlots) {
    const std::regex slotWrite(
        "process\\s*\\.\\s*(socketUDP|socketLANDiscoveryUDP|passwordThrottle|tcpListener|serverTime|lobbyClient|bans|"
        "officialTiming|sessionManager|weatherSimulation|trackServices|strangerLimits)\\s*(=[^=]|\\.\\s*reset\\s*\\()");
    for (const auto& [name, code] : serverReaders()) {
        if (name == "server/race_server.cpp") continue;
        std::istringstream in(code);
        std::string line;
        for (int number = 1; std::getline(in, line); ++number)
            if (std::regex_search(line, slotWrite)) ADD_FAILURE() << name << ":" << number << " fills a service slot";
    }
}

// A const view stays a view.
TEST(PartOwners, NoFileThatReachesTheServerCastsConstAway) {
    for (const auto& [name, code] : serverReaders())
        for (const int line : linesNaming(code, "const_cast"))
            ADD_FAILURE() << name << ":" << line << " casts const away";
}

TEST(PartOwners, TheConnectionReachesTheServerOnlyThroughItsHost) {
    for (const std::string& name : kConnectionFiles) {
        const std::string text = readFile(kSource / name);
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_EQ(text.find("server/race_server.h"), std::string::npos) << name << " includes race_server.h";
        EXPECT_TRUE(linesNaming(codeOnly(text), "RaceServer").empty()) << name << " names RaceServer";
    }
}

// The folder of a file under server/ ("" for the top: race_server.*,
// main.cpp), from a path relative to server/.
std::string folderOf(const std::string& relative) {
    const std::size_t slash = relative.find('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

TEST(PartOwners, TheFoldersOfTheServerIncludeEachOtherOneWayOnly) {
    // folder -> folder it includes -> one file that does, for the message
    std::map<std::string, std::map<std::string, std::string>> includes;
    const std::regex include(R"re(^\s*#\s*include\s*"server/([^"]+)")re");
    for (const auto& entry : fs::recursive_directory_iterator(kSource / "server")) {
        if (!entry.is_regular_file()) continue;
        const std::string from = fs::relative(entry.path(), kSource / "server").generic_string();
        std::istringstream lines(readFile(entry.path()));
        std::string line;
        std::smatch match;
        while (std::getline(lines, line)) {
            if (!std::regex_search(line, match, include)) continue;
            const std::string target = folderOf(match[1].str());
            if (target != folderOf(from)) includes[folderOf(from)].emplace(target, from);
        }
    }
    ASSERT_GT(includes.size(), 5u) << "the sources were not found under " << kSource;
    // The server object holds each part, whose header lives with its owners,
    // who implement its members; the configuration load fills the weekend's
    // season, and the weekend reset reads the rule files through it.
    const auto named = [](const std::string& a, const std::string& b) {
        return a.empty() || b.empty() || (a == "config" && b == "weekend") || (a == "weekend" && b == "config");
    };
    for (const auto& [from, targets] : includes)
        for (const auto& [to, file] : targets) {
            if (from >= to || named(from, to)) continue;
            const auto back = includes.find(to);
            if (back == includes.end() || !back->second.count(from)) continue;
            ADD_FAILURE() << "server/" << from << " and server/" << to << " include each other: "
                          << file << " and " << back->second.at(from);
        }
    // The client objects and the wire are the library below the rest.
    for (const auto& [to, file] : includes["wire"]) ADD_FAILURE() << file << " includes server/" << to;
    for (const auto& [to, file] : includes["clients"])
        if (to != "wire") ADD_FAILURE() << file << " includes server/" << to;
}

}  // namespace
