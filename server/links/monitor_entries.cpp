// Connections and cars as a monitor sees them. Ids and the 8-bit car values
// widen to int32 without sign extension (65535 stays 65535); text goes out
// as UTF-8.
#include "bvl_server_protocol.pb.h"
#include "core/text.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"

// Fills the fixed identity of one connection; the names and the player id are converted from wide
// strings to UTF-8.
void Connection::toMonitorConnectionEntry(ServerMonitorConnectionEntry& message) const {
    message.set_connectionid(connectionId);
    message.set_firstname(wideToUtf8(driverInfo.firstName));
    message.set_lastname(wideToUtf8(driverInfo.lastName));
    message.set_shortname(wideToUtf8(driverInfo.shortName));
    message.set_playerid(wideToUtf8(driverInfo.playerID));
}

// A snapshot of the connection's clock and its last UDP receipt, taken fresh for each real-time
// update.
void Connection::toMonitorRealtimeState(ServerMonitorRealtimeConnectionState& message) const {
    message.set_connectionid(connectionId);
    message.set_lastping(getLastPing());
    message.set_currentaverageping(clock.currentAveragePing);
    message.set_legacylatencyoffset(clock.legacyLatencyOffset);
    message.set_lockstepreferenceping(clock.lockstepReferencePing);
    // The lockstep latency offset is not stored but derived as reference ping plus accumulated
    // error; for example, 40 and -2.5 give 37.5.
    message.set_locksteplatencyoffset(static_cast<double>(clock.lockstepReferencePing) +
                                      clock.lockstepAccumulatedLatencyError);
    message.set_lockstepaccumulatedlatencyerror(clock.lockstepAccumulatedLatencyError);
    message.set_lastudppaketreceived(lastUdpPaketReceived);
}

void ConnectedCar::toMonitorCarEntry(ServerMonitorCarEntry& message) const {
    message.set_carid(carId);
    // The car model and cup category are cast directly into the protocol enums, so their numeric
    // values must match the protocol's.
    message.set_carmodel(static_cast<ServerMonitorCarModelType>(carInfo.carModelType));
    message.set_drivingconnectionid(drivingConnectionID_);
    message.set_racenumber(carInfo.raceNumber);
    message.set_cupcategory(static_cast<ServerMonitorCupCategory>(carInfo.cupCategory));
}

// The real-time car state carries only the car id and its driving connection; model, number and
// category go only in the car entry.
void ConnectedCar::toMonitorRealtimeCarState(ServerMonitorRealtimeCarState& message) const {
    message.set_carid(carId);
    message.set_drivingconnectionid(drivingConnectionID_);
}
