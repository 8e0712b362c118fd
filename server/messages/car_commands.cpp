// The administrator's commands on one car, named by its race number in the
// chat ("/dt 7"): remove its driver (kick, ban), report the driver to the
// lobby backend, give or clear penalties through official timing, change
// the car's ballast or restrictor, or ask the client for its controller
// report. The chat command handling has found the car and its driving
// connection; this file carries the command out and words the reply.
//
// Also here: the small operations that remove a driver or tell one
// connection something, which the lobby backend's requests use as well.
#include <algorithm>
#include <array>
#include <string_view>

#include "core/invariant.h"
#include "core/log.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/vocab/handicap_limits.h"
#include "racing/control/official_timing.h"
#include "server/clients/car_bodies.h"
#include "server/admission/admission.h"
#include "server/messages/command_words.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/wire/message_bodies.h"
#include "server/wire/message_ids.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

namespace {

constexpr size_t kCarCommandNameLength = 20;

// A penalty that a command gives, and how its reply reads around the race
// number.
struct PenaltyCommand {
    std::wstring_view word;
    PenaltyType type;
    int32_t value;
    bool autoDisqualify;
    std::wstring_view before;
    std::wstring_view after;
};

constexpr std::wstring_view kCollision = L" - causing a collision";

constexpr std::array<PenaltyCommand, 11> kPenaltyCommands{{
    {L"cleartp", PenaltyType::PostRaceTime, 0, true, L"Pending post race time penalties for #",
     L" cleared by Race Control"},
    {L"dq", PenaltyType::Disqualified, 3, true, L"Car #", L" was disqualified by Race Control"},
    {L"dt", PenaltyType::DriveThrough, 3, false, L"Drivethrough penalty for car #", L""},
    {L"dtc", PenaltyType::DriveThrough, 3, false, L"Drivethrough penalty for car #", kCollision},
    {L"sg10", PenaltyType::StopAndGo_10, 3, false, L"Stop and Go 10s penalty for car #", kCollision},
    {L"sg20", PenaltyType::StopAndGo_20, 3, false, L"Stop and Go 20s penalty for car #", kCollision},
    {L"sg30", PenaltyType::StopAndGo_30, 3, false, L"Stop and Go 30s penalty for car #", kCollision},
    {L"tp5", PenaltyType::PostRaceTime, 5, false, L"5s penalty for car #", L""},
    {L"tp5c", PenaltyType::PostRaceTime, 5, false, L"5s penalty for car #", kCollision},
    {L"tp15", PenaltyType::PostRaceTime, 15, false, L"15s penalty for car #", L""},
    {L"tp15c", PenaltyType::PostRaceTime, 15, false, L"15s penalty for car #", kCollision},
}};

// Message 83 with the car's balance of performance, to one connection.
void sendBopUpdate(const ConnectedCar& car, Connection& to) {
    UDPPacket packet;
    packet.write<uint8_t>(GameMessage::BVP_BOP_UPDATE);
    writeBopUpdate(packet, car);
    packet.sendOverTCP(to.socket);
}

void sendControllerRequest(Connection& to) {
    UDPPacket packet;
    packet.write<uint8_t>(GameMessage::BVP_CONTROLLER_INFO);
    packet.sendOverTCP(to.socket);
}

}  // namespace

void RaceServer::sendChatText(Connection& to, const std::wstring& senderName, const std::wstring& text, double time,
                              uint8_t type) {
    ChatMessage chat;
    chat.senderName = senderName;
    chat.text = text;
    chat.time = time;
    chat.type = type;
    chatMessagePacket(chat).sendOverTCP(to.socket);
}

void RaceServer::disqualifyAndDisconnect(ConnectedCar& car, Connection& connection, PenaltyReason reason) {
    process.officialTiming->addPenalty(car.carId, 0, reason, PenaltyType::Disqualified, *process.serverTime, 0, false);
    connection.markDead();
}

void RaceServer::handleCarAdminCommand(ConnectedCar& car, Connection& driver, Connection& sender,
                                       const std::wstring& command, const std::wstring& parameters,
                                       std::wstring& reply, bool& broadcast) {
    const double now = *process.serverTime;
    const std::wstring number = std::to_wstring(car.carInfo.raceNumber);
    const std::wstring& playerId = driver.driverInfo.playerID;

    if (command == L"kick" || command == L"ban") {
        const bool ban = command == L"ban";
        const std::wstring name = getDriverDisplayName(driver.driverInfo, kCarCommandNameLength);
        if (ban)
            banPlayerId(playerId);
        else
            markPlayerKicked(playerId);
        sendChatText(driver, std::wstring(),
                     ban ? L"You have been banned from the server" : L"You have been kicked from the server",
                     driver.serverToClientTime(now), ChatType::RemovalNotice);
        disqualifyAndDisconnect(car, driver, PenaltyReason::Cutting);
        reply = L"#" + number + L" " + name + (ban ? L" has been banned from the server" : L" has been kicked from the server");
        broadcast = true;
        return;
    }
    if (command == L"hellban") {
        reply = L"Hellban inactive";
        return;
    }
    if (command == L"report") {
        BV_ASSERT(process.lobbyClient);
        process.lobbyClient->sendWreckerReport(car.carId, playerId, parameters, sender.driverInfo.playerID);
        reply = L"Car #" + number + L" reported, thank you";
        return;
    }
    if (command == L"clear") {
        process.officialTiming->clearCurrentPenalty(car.carId, now);
        reply = L"Pending penalties for #" + number + L" cleared by Race Control";
        broadcast = true;
        return;
    }
    for (const PenaltyCommand& penalty : kPenaltyCommands) {
        if (command != penalty.word) continue;
        process.officialTiming->addPenalty(car.carId, 0, PenaltyReason::RaceControl, penalty.type, now, penalty.value,
                                           penalty.autoDisqualify);
        reply = std::wstring(penalty.before) + number + std::wstring(penalty.after);
        broadcast = true;
        return;
    }
    if (command == L"ballast" || command == L"restrictor") {
        const bool ballast = command == L"ballast";
        int32_t value = 0;
        if (!parseInt(parameters, value)) {
            reply = L"Wrong syntax '" + parameters +
                    (ballast ? L"' - please give the ballast in kg (0-999)" : L"' - please give the restrictor in % (0-99)");
            return;
        }
        if (ballast) {
            car.ballastKg = static_cast<int16_t>(clampBallastKg(value));
            process.officialTiming->updateCarEntry(car.carId, applyBallastToCarEntry(car));
        } else {
            // A percentage: 15 is a restrictor of 0.15, never a whole-number quotient.
            car.restrictor = clampRestrictor(static_cast<float>(value) / 100.0f);
            process.officialTiming->updateCarEntry(car.carId, applyRestrictorToCarEntry(car));
        }
        sendBopUpdate(car, driver);
        reply = L"Assigned " + std::to_wstring(value) + (ballast ? L" kg to car #" : L" % to car #") + number;
        return;
    }
    if (command == L"controller") {
        sendControllerRequest(driver);
        reply = L"Requested controller info for car #" + number;
    }
}
