// What the handshake files share: the values a driver's request gathers on
// its way through the handshake, the reply senders, and the entry-list and
// timing-entry callbacks. Used by handshake.cpp, driver_admission.cpp,
// car_slots.cpp and entry_items.cpp only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tcp_socket.h"
#include "core/udp_packet.h"
#include "racing/records/car_entry.h"
#include "racing/records/car_info.h"
#include "server/admission/entry_lookup.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

// Message 12 with its reason, detail, value and limit.
void sendHandshakeReject(uint8_t reason, int32_t detail, int32_t value, int32_t limit, TCPSocket& socket);

// Message 46 for every other car and, while stints count, message 79 with
// the start of each car's running stint in the connection's clock.
void sendExistingCarsToConnection(Connection& connection, const std::vector<std::unique_ptr<ConnectedCar>>& cars,
                                  const OfficialTiming& officialTiming, bool stintsActive);

// The values a driver's request gathers between the password check and its
// car. Race-number candidates are 64-bit so that no candidate plus offset
// can overflow.
struct DriverRequest {
    explicit DriverRequest(Connection& c) : connection(c) {}

    Connection& connection;
    OptionalEntryListItem entryItem;
    int32_t entryListId = -1;
    int32_t carId = -1;
    int32_t gridPosition = -1;
    int32_t forcedCarModel = -1;
    int32_t ballastKg = 0;
    float restrictor = 0.0f;
    std::vector<int64_t> raceNumberCandidates;
    int32_t raceNumber = -1;
    uint8_t trackMedals = 0;
    int8_t safetyRating = 0;
    int8_t racecraftRating = 0;
    int8_t competitionRating = 0;
    int16_t rating = 0;
    tqRacing::CarInfo carInfo;
};

// The driver path from the CarInfo on: the car, its slots and the reply.
// The packet stands at the CarInfo. False when the driver was refused (the
// reject is sent); the caller marks the connection dead.
bool admitDriver(RaceServer& server, DriverRequest& request, UDPPacket& packet);

// Sends message 12 and marks the connection dead; always false. The caller
// logs the refusal's line, with joinerText at its end.
bool refuseConnection(Connection& connection, uint8_t reason, int32_t detail, int32_t value, int32_t limit);

// Who a refused join is, for the end of its log line, so that a host can
// tell which player was turned away and from where: "player <id>, address
// <a.b.c.d:port>", or "no player id, ..." when the request's profile was not
// read (yet). Never the password.
std::wstring joinerText(const Connection& connection, bool profileRead = true);

// The game connections that take one of maxConnections: those whose
// password was accepted and that are not dead (the one being admitted
// included). A connection that has not been admitted takes no slot, so
// strangers that connect and say nothing cannot lock players out; the
// caps of server/clients/stranger_limits.h bound them instead.
int32_t countAdmittedConnections(const RaceServer& server);

// Whether driver stints count (the first event has a stint time).
bool isStintAccountingActive(const RaceServer& server);

// Sends message 11 and logs its size.
void sendHandshakeResponse(RaceServer& server, Connection& connection, int32_t carId);

// Keeps, in order, the reservations whose car is still on the server.
void pruneCarReservations(std::vector<CarSlotReservation>& reservations,
                          const std::vector<std::unique_ptr<ConnectedCar>>& cars);

// The race number of a new car: the first candidate plus offset 0..9 that
// is above 0 and unused by any reservation, else the first free one of
// 1..999, else 999 (each fallback logged).
int32_t chooseRaceNumber(const std::vector<int64_t>& candidates, const std::vector<CarSlotReservation>& reservations);

// Reservations the server keeps at most. Every new car adds one (and one
// per teammate); a weekend reset prunes them, but a server that runs
// practice for days would keep every player who ever joined.
inline constexpr size_t kMaxCarReservations = 4096;
// WeekendPart::boundReservations drops the oldest reservations of players
// who are not connected until at most kMaxCarReservations are left; kicked
// marks go last.

// At a slot limit: closes the admitted game connection, other than the
// newcomer, that has waited longest for a UDP association that never came,
// and, with removeCar, takes its car off the server at once. False when
// there is none. A client that does not associate never keeps one that does
// out. keep: a car whose driving connection is not picked (null: none).
bool makeRoomFromUnassociated(RaceServer& server, const Connection& newcomer, bool removeCar,
                              const ConnectedCar* keep = nullptr);

// The least used pit slot among the track's public pit count (0 when that
// is 0), lowest first on ties.
int leastUsedPitSlot(const RaceServer& server);

// Entry-item callbacks, run through OptionalEntryListItem::ifPresent.
void attachEntryDriverInfo(RaceServer& server, DriverRequest& request, const tqRacing::ServerEntryListItem& item);
void loadCustomCarForEntry(RaceServer& server, DriverRequest& request, const tqRacing::ServerEntryListItem& item);
void addTeamDriverReservations(RaceServer& server, const CarSlotReservation& reservation,
                               const tqRacing::ServerEntryListItem& item);
// A timing entry's driver from a player's profile.
tqRacing::DriverEntry driverEntryFrom(const tqRacing::DriverInfo& info);
std::vector<tqRacing::DriverEntry> buildCarEntryDrivers(const Connection& connection,
                                                        const tqRacing::ServerEntryListItem& item);

// Timing-entry callbacks, run by OfficialTiming::updateCarEntry.
std::function<void(tqRacing::CarEntry&)> applyBopToCarEntry(int32_t ballastKg, float restrictor);
std::function<void(tqRacing::CarEntry&)> applyBallastToCarEntry(const ConnectedCar& car);
std::function<void(tqRacing::CarEntry&)> applyRestrictorToCarEntry(const ConnectedCar& car);
