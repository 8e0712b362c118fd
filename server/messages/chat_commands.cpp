// Commands typed into the chat. Every chat line passes here before it is
// relayed: a line that begins with "/" is an administrator command, one
// that begins with "&" or "§" a player command, any other line plain chat.
// The rest of the line splits at blanks into a command word (compared
// exactly, case counts) and its arguments. A command answers with one chat
// line from the server: to the sender, or, for the administrator's
// announcements, to every client.
//
// Arguments are the player's own text: they go into replies and log lines
// only as arguments, never as formats.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "core/log.h"
#include "core/numeric.h"
#include "core/text.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/control/track_services.h"
#include "racing/control/weather_simulation.h"
#include "racing/vocab/track_table.h"
#include "server/messages/command_words.h"
#include "server/config/configuration_load.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/wire/message_bodies.h"
#include "server/wire/message_ids.h"
#include "server/weekend/queued_files.h"
#include "server/race_server.h"
#include "server/clients/secret_match.h"
#include "server/weekend/session_part.h"

namespace {

// Both "go" and "next" act one second after the command: the green flag comes 1000 ms after now,
// and the session ends 1000 ms after now.
constexpr double kCommandDelayMs = 1000.0;
// The highest mode that "latencymode" accepts.
constexpr int32_t kHighestLatencyMode = 1;
// The size limit passed when sending each UDP time check.
constexpr int kMaxDatagramBytes = 2048;
// Wrong administrator passwords a connection may give before it has to wait.
constexpr int32_t kFreeAdminLoginTries = 3;

// The commands that act on one car, named by its race number.
constexpr std::wstring_view kCarCommands[] = {
    L"kick", L"ban",  L"hellban", L"report", L"dq",   L"clear", L"cleartp", L"dt",      L"dtc",       L"tp5",
    L"tp5c", L"tp15", L"tp15c",   L"sg10",   L"sg20", L"sg30",  L"ballast", L"restrictor", L"controller",
};

// The compare is exact and case counts, so "Kick" is not a car command.
bool isCarCommand(const std::wstring& word) {
    for (std::wstring_view command : kCarCommands)
        if (word == command) return true;
    return false;
}

// Turns a 0-to-1 level into whole percent, for example 0.35 into 35; saturatingInt32 keeps
// out-of-range products within int32.
int32_t percent(float value) { return saturatingInt32(static_cast<double>(value) * 100.0); }

// A command's answer to its sender, in the sender's clock.
UDPPacket replyPacket(const Connection& connection, const std::wstring& text, double now) {
    ChatMessage answer;
    answer.text = text;
    // The fraction of the client time is dropped.
    answer.time = std::trunc(connection.serverToClientTime(now));
    answer.type = ChatType::ServerNotice;
    return chatMessagePacket(answer);
}

// What one command answers.
struct CommandReply {
    std::wstring text;
    // Only honoured for administrator commands; handleChatCommand sends a player command's reply
    // to its sender alone.
    bool broadcast = false;
};

// The administrator set, and the player set, on the split command line.
class ChatCommands {
public:
    // The server time is read once, so every step of one command uses the same now.
    ChatCommands(RaceServer& server, Connection& sender, const std::vector<std::wstring>& words)
        : server_(server), sender_(sender), words_(words), now_(*server.process.serverTime) {}

    // words_ holds at least one word, because handleChatCommand returns before this when the split
    // gives none.
    CommandReply runAdministratorCommand() {
        const std::wstring& word = words_[0];
        // Login is checked before the administrator test, so a connection that is not yet an
        // administrator can become one.
        if (word == L"admin") return {adminLogin()};
        // "report" is the one car command open to every player; it still goes through the
        // race-number lookup.
        if (!sender_.isAdmin && word != L"report") return {L"You are not a server administrator"};
        if (isCarCommand(word)) return carCommand();

        if (word == L"go") {
            server_.process.sessionManager->startGreenFlagAt(now_, kCommandDelayMs);
            return {L"Session started by administrator", true};
        }
        if (word == L"restart") {
            // The order matters: the session restarts first, then timing data is cleared, then
            // weekend time moves to the day and hour of the session definition read after the
            // restart.
            server_.process.sessionManager->restartSession();
            server_.process.officialTiming->clearSessionData();
            const tqRacing::SessionDef& session = server_.process.sessionManager->getSessionState().sessionDef;
            server_.advanceWeekendTime(session.raceDay, session.dateHour);
            server_.endAftercare();
            return {L"Session restarted by administrator", true};
        }
        if (word == L"next") {
            server_.process.sessionManager->endSessionNow(now_ + kCommandDelayMs);
            server_.endAftercare();
            return {L"Forwarding to next session", true};
        }
        if (word == L"clear_all") {
            for (const auto& car : server_.cars) server_.process.officialTiming->clearCurrentPenalty(car->carId, now_);
            return {L"All penalties cleared by administrator", true};
        }
        if (word == L"mp") {
            // A true result gives the regular-mode reply and false gives the legacy reply.
            const bool mega = server_.toggleMegaPakets();
            return {mega ? L"Server is now in regular mode" : L"Server now uses legacy netcode"};
        }
        if (word == L"wt") return {weatherLine()};
        if (word == L"manual") return {manual()};
        if (word == L"track") return {track()};
        if (word == L"controllers") return {controllers()};
        if (word == L"debug") return {debug()};
        if (word == L"latencymode") return {latencyMode()};
        // An unknown word gives an empty reply, so the line is consumed and nothing is answered.
        return {};
    }

    std::wstring runPlayerCommand() {
        const std::wstring& word = words_[0];
        if (word == L"swap") {
            const std::wstring answer = server_.handleSwapCommand(words_, sender_);
            logMessage(L"Swap result: %s", answer.c_str());
            return answer;
        }
        if (word == L"connections") {
            checkClientTimes();
            // The clients answer over UDP themselves, so the command has no chat reply here.
            return {};
        }
        if (word == L"delta") return delta();
        if (word == L"formation") {
            const std::wstring text =
                RaceServer::describeStartStates(now_, sender_.carId, server_.cars, *server_.process.sessionManager);
            // One log line per line of the description: a line end inside a
            // log argument would not survive the log's cleaning.
            for (const std::wstring& line : splitString(text, L"\n")) logMessage(L"%s", line.c_str());
            return text;
        }
        return {};
    }

private:
    // Wrong passwords make the connection and its address wait before the
    // next one is checked; a try during the wait gets the same answer as a
    // wrong password.
    std::wstring adminLogin() {
        // Exactly two words are required: "/admin pw extra" is refused before any throttle is
        // consulted.
        if (words_.size() != 2) return L"wrong amount of parameters; please use /admin pw";
        // The peer address keys the server-wide throttle, so reconnecting from the same address
        // does not reset the wait.
        const uint32_t address = sender_.socket.getPeerAddress().address;
        PasswordTries& tries = sender_.adminLoginTries;
        // Either the connection's own tries or the address's tries can block the check.
        if (!tries.mayTry(now_) || !server_.process.passwordThrottle.mayTry(address, now_)) {
            if (tries.logThrottledTry(now_)) {
                const PasswordTries* addressTries = server_.process.passwordThrottle.find(address);
                // The wait logged is the longer of the two that remain; an address with no record
                // adds 0.
                const int32_t waitMs = std::max(tries.waitLeftMs(now_), addressTries ? addressTries->waitLeftMs(now_) : 0);
                logMessage(L"Connection %d: administrator password not checked after too many wrong ones; next try in %d ms",
                           static_cast<int>(sender_.connectionId), waitMs);
            }
            return L"Wrong password";
        }
        if (!matchesSetSecret(words_[1], server_.config.settings.adminPassword)) {
            // A wrong password counts against both the connection and its address. Only the
            // connection's count gets the allowance of free tries.
            tries.onFailure(now_, kFreeAdminLoginTries);
            server_.process.passwordThrottle.onFailure(address, now_);
            return L"Wrong password";
        }
        // The flag stays set for the rest of the connection's life; nothing here clears it.
        sender_.isAdmin = true;
        return L"You are now server admin";
    }

    // The car whose race number, in decimal, is the second word exactly.
    CommandReply carCommand() {
        if (words_.size() < 2) return {L"missing parameter: raceNumber"};
        const std::wstring& number = words_[1];
        bool carFound = false;
        for (const auto& car : server_.cars) {
            // The match is on the decimal text, so "07" does not name car 7.
            if (std::to_wstring(car->carInfo.raceNumber) != number) continue;
            carFound = true;
            Connection* driver = server_.getConnectionByConnectionID(car->drivingConnectionID());
            // A matching car with no driving connection does not end the search, because a later
            // car with the same number may have one. carFound tells apart the two failure replies
            // below.
            if (!driver) continue;
            CommandReply reply;
            // Words from the third onward become the parameters; for example, "/ballast 7 30"
            // passes "30". The handler fills in both the text and the broadcast flag.
            server_.handleCarAdminCommand(*car, *driver, sender_, words_[0], joinWords(words_, 2), reply.text,
                                          reply.broadcast);
            return reply;
        }
        if (!carFound) return {L"Couldn't locate car #" + number};
        return {L"Couldn't locate connection for car #" + number};
    }

    std::wstring weatherLine() {
        const WeatherSimulation& weather = *server_.process.weatherSimulation;
        const TrackStatus& surface = server_.process.trackServices->getTrackStatus();
        // The line reads: rain now|rain forecast-wet/dry line|wet|puddles, each in percent, for
        // example "Standard weather: 20|40-10|5|0".
        return std::wstring(server_.config.eventConfig.simracerWeatherConditions ? L"Razozovov weather:"
                                                                                 : L"Standard weather:") +
               L" " + std::to_wstring(percent(weather.currentStatus.rainLevel)) + L"|" +
               std::to_wstring(percent(weather.rainForecast30Min)) + L"-" +
               std::to_wstring(percent(surface.wetDryLineLevel)) + L"|" + std::to_wstring(percent(surface.wetLevel)) +
               L"|" + std::to_wstring(percent(surface.puddlesLevel));
    }

    std::wstring manual() {
        if (words_.size() < 2) return L"too few parameters";
        if (words_[1] == L"start") return L"This cmd was replaced by the formationLapType setting";
        if (words_[1] != L"entrylist") return L"unknown parameter";
        if (server_.isPublicServer()) return L"Entry list cannot be saved on public servers";
        // The dump is only queued here. A queued dump gets an empty reply now, and its sender is
        // answered by sendDumpReplies once the write settles.
        const QueuedDump dump = server_.dumpEntryListJson(server_.cars, true);
        if (!dump.queued()) return L"Entry list not saved: " + dump.whyNot;
        // Answered once the file is on disk (sendDumpReplies).
        server_.process.dumpReplies.add(dump, sender_.connectionId);
        return {};
    }

    std::wstring track() {
        if (words_.size() < 2) return L"no track name specified";
        const std::wstring& name = words_[1];
        logMessage(L"Event change to %s", name.c_str());
        const std::vector<TrackInfo> tracks = trackListFor(server_.config.settings);
        // The name must be in the track list built from the current settings.
        if (!findTrack(tracks, name)) return L"Please set a valid track";
        // On success nothing is answered here.
        server_.setTrackAndResetWeekend(name);
        return {};
    }

    // The driving connection of the car, when it is alive; no log line,
    // since a car between drivers is normal here.
    Connection* drivingConnection(const ConnectedCar& car) {
        // This uses isAlive rather than isConnected, so a connection that is not alive is passed
        // over.
        for (const auto& connection : server_.connections)
            if (connection->isAlive() && connection->connectionId == car.drivingConnectionID()) return connection.get();
        return nullptr;
    }

    std::wstring controllers() {
        int requests = 0;
        for (const auto& car : server_.cars) {
            Connection* driver = drivingConnection(*car);
            if (!driver) continue;
            UDPPacket packet;
            packet.write<uint8_t>(GameMessage::BVP_CONTROLLER_INFO);
            packet.sendOverTCP(driver->socket);
            ++requests;
        }
        return L"Requesting controllers for " + std::to_wstring(requests) + L" clients";
    }

    std::wstring debug() {
        if (words_.size() < 2) return L"missing parameter";
        using Switch = RaceServer::PrintSwitch;
        const std::wstring& what = words_[1];
        if (what == L"conditions")
            return server_.togglePrintSwitch(Switch::Conditions) ? L"conditions are printed now"
                                                                 : L"conditions stopped printing";
        if (what == L"bandwidth")
            return server_.togglePrintSwitch(Switch::Bandwidth) ? L"bandwidth stats are printed now"
                                                                : L"bandwidth stats stopped printing";
        if (what == L"qos")
            return server_.togglePrintSwitch(Switch::Netcode) ? L"netcode stats are printed now"
                                                              : L"netcode stats stopped printing";
        return L"unknown debug request";
    }

    // Only a number above the highest mode is refused here.
    std::wstring latencyMode() {
        if (words_.size() != 2)
            return L"wrong parameters, please use 'latencymode n' (with n between 0 and " +
                   std::to_wstring(kHighestLatencyMode) + L")";
        int32_t mode = 0;
        if (!parseInt(words_[1], mode)) return L"wrong parameter, " + words_[1] + L" is not a number";
        if (mode > kHighestLatencyMode) return L"unknown latency mode " + std::to_wstring(mode);
        // The server's strategy is set first, then every connection's clock is given the same
        // mode.
        server_.setLatencyStrategy(mode);
        for (const auto& connection : server_.connections) connection->clock.latencyMode = mode;
        return L"Latency mode: " + std::to_wstring(mode);
    }

    // Asks every driving client for its clock against the server's; each
    // answers over UDP with a line for the sender.
    void checkClientTimes() {
        for (const auto& car : server_.cars) {
            Connection* driver = drivingConnection(*car);
            if (!driver) continue;
            UDPPacket packet;
            packet.write<uint8_t>(GameMessage::CLIENT_TIME_CHECK);
            // The time sent is server now plus half the car's latency, in the driver's clock; for
            // example, a latency of 80 puts it 40 ahead.
            packet.write<double>(driver->serverToClientTime(now_ + car->latency * 0.5));
            packet.write<uint8_t>(1);
            // The asking connection's id goes with the check, so that the answer can name the
            // sender it is for.
            packet.write<uint16_t>(sender_.connectionId);
            packet.peer = driver->udpAddress;
            packet.sendOverUDP(server_.process.socketUDP, kMaxDatagramBytes);
        }
    }

    std::wstring delta() {
        if (words_.size() < 2) return L"please set the mode to use: default, error or diff";
        const std::wstring& mode = words_[1];
        if (mode == L"default") {
            // The values 0, 1 and 2 are the delta display modes that the batched car relay reads
            // for each recipient. An unknown mode word gets an empty reply.
            sender_.deltaDisplayMode = 0;
            return L"Showing regular laptime delta for netcars";
        }
        if (mode == L"error") {
            sender_.deltaDisplayMode = 1;
            return L"Showing (corrected) latency errors for netcars";
        }
        if (mode == L"diff") {
            sender_.deltaDisplayMode = 2;
            return L"Showing difference between legacy and logstep latency";
        }
        return {};
    }

    RaceServer& server_;
    Connection& sender_;
    const std::vector<std::wstring>& words_;
    double now_;
};

}  // namespace

bool RaceServer::handleChatCommand(Connection& connection, ChatMessage message) {
    const std::wstring& text = message.text;
    // An empty line counts as handled, so it is not relayed as chat. A false result means plain
    // chat that the caller relays.
    if (text.empty()) return true;
    const bool administratorSet = text[0] == L'/';
    // U+00A7 is the "§" sign.
    const bool playerSet = text[0] == L'&' || text[0] == L'\u00A7';
    if (!administratorSet && !playerSet) return false;

    // The prefix character is dropped and the rest is split at blanks; for example, "/dt 7"
    // becomes {"dt", "7"}.
    const std::vector<std::wstring> words = splitString(text.substr(1), L" ");
    // A prefix with nothing to split is consumed without an answer.
    if (words.empty()) return true;

    ChatCommands commands(*this, connection, words);
    CommandReply reply;
    if (administratorSet)
        reply = commands.runAdministratorCommand();
    else
        reply.text = commands.runPlayerCommand();
    // An empty reply means the line is consumed with nothing sent back.
    if (reply.text.empty()) return true;

    const UDPPacket packet = replyPacket(connection, reply.text, *process.serverTime);
    // Only administrator replies go to all clients; for a player command the broadcast flag is
    // ignored.
    if (reply.broadcast && administratorSet)
        sendToAllConnections(packet);
    else
        packet.sendOverTCP(connection.socket);
    return true;
}

void RaceServer::sendDumpReplies() {
    // takeSettled hands over each settled dump once, so each sender is answered at most once.
    for (const DumpReplies::Settled& settled : process.dumpReplies.takeSettled()) {
        Connection* sender = nullptr;
        for (const auto& connection : connections)
            if (connection->isAlive() && connection->connectionId == settled.connectionId) sender = connection.get();
        if (!sender) continue;  // gone meanwhile; the log has the file's fate
        const std::wstring text = settled.written ? L"Saved entry list to " + settled.fileName
                                                  : L"Entry list not saved: cannot write " + settled.fileName +
                                                        L" (" + settled.error + L"); it is kept and tried again";
        replyPacket(*sender, text, *process.serverTime).sendOverTCP(sender->socket);
    }
}
