// The TCP messages that change the state of the sender's own car and are
// passed on to the other clients: pair events, the car system word, the
// tyre compound, where the car is, damage, dirt and the rating. A message
// that names another car than the sender's is logged and goes nowhere.
#include <cmath>

#include "core/log.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/weekend/session_part.h"
#include "server/messages/tcp_messages.h"
#include "server/wire/wire_time.h"

namespace {

// An incoming tenths byte with its top bit set carries no value, whatever its other bits hold;
// 0x85 reads as none just as 0x80 does.
constexpr uint8_t kTenthsNoValue = 0x80;
constexpr uint8_t kRelayedNoValue = 255;
constexpr float kDirtScale = 255.0f;

// The relayed tenths byte: 255 for no value, else the value × 10, held
// below 255 so that a large value never reads as "no value".
uint8_t relayedTenths(uint8_t tenths) {
    if (tenths & kTenthsNoValue) return kRelayedNoValue;
    // The product is computed in int, so nothing wraps: 7 becomes 70, while 30 gives 300 and is
    // held at 254. The largest byte without the top bit, 127, gives 1270, which also becomes 254.
    return static_cast<uint8_t>(std::min(tenths * 10, kRelayedNoValue - 1));
}

// A car id in a body names the sender's own car.
bool namesOwnCar(const TcpMessage& message, uint16_t carId) { return carId == message.sender.carId; }

}  // namespace

void handlePairEvent(TcpMessage& message) {
    UDPPacket& packet = message.packet;
    const uint16_t a = packet.read<uint16_t>();
    const uint16_t b = packet.read<uint16_t>();
    // The sender's time stamp is brought into the server clock here, and forEachConnection puts it
    // into each recipient's own clock before the lambda writes it.
    const double time = clientTimeToServer(message.sender, packet.read<int32_t>());
    const uint8_t tenths = relayedTenths(packet.read<uint8_t>());
    // No connection is named to leave out, so the sender also gets the relay. The car handlers
    // below all leave the sender out.
    message.server.forEachConnection(time, [a, b, tenths](double clientTime, TCPSocket& socket) {
        UDPPacket relay;
        relay.write<uint8_t>(GameMessage::BVP_PAIR_EVENT_RELAY);
        relay.write<uint16_t>(a);
        relay.write<uint16_t>(b);
        relay.write<int32_t>(wireTime32(clientTime));
        relay.write<uint8_t>(tenths);
        relay.sendOverTCP(socket);
    });
}

void handleCarSystemUpdate(TcpMessage& message) {
    const uint16_t carId = message.packet.read<uint16_t>();
    const uint64_t carSystem = message.packet.read<uint64_t>();
    // The body is read in full before the check, and a message for another car is neither stored
    // nor relayed.
    if (!namesOwnCar(message, carId)) {
        logErrorChannel(11, L"Received BVP_CAR_SYSTEM_UPDATE for wrong car - senderId %d, carId %d",
                        static_cast<int>(carId), message.sender.carId);
        return;
    }
    message.car->carSystem = carSystem;
    UDPPacket relay;
    relay.write<uint8_t>(GameMessage::BVP_CAR_SYSTEM_UPDATE);
    writeCarSystemUpdate(relay, carId, carSystem);
    // The returned count is the number of connected clients other than the sender, and it is used
    // only for the log line.
    const int clients = message.server.sendToAllConnections(relay, &message.sender);
    // The word's low 32 bits, as the line has always shown it.
    logMessageChannel(11, L"Updated %d clients with new carSystem for car %d (%ul)", clients, static_cast<int>(carId),
                      static_cast<uint32_t>(carSystem));
}

void handleTyreCompoundUpdate(TcpMessage& message) {
    const uint16_t carId = message.packet.read<uint16_t>();
    const uint8_t compound = message.packet.read<uint8_t>();
    if (!namesOwnCar(message, carId)) {
        logErrorChannel(11, L"Received BVP_TYRE_COMPOUND_UPDATE for wrong car - senderId %d, carId %d",
                        static_cast<int>(carId), message.sender.carId);
        return;
    }
    message.car->tyreCompound = compound;
    UDPPacket relay;
    relay.write<uint8_t>(GameMessage::BVP_TYRE_COMPOUND_UPDATE);
    relay.write<uint16_t>(carId);
    relay.write<uint8_t>(compound);
    const int clients = message.server.sendToAllConnections(relay, &message.sender);
    logMessageChannel(11, L"Updated %d clients with new tyreCompound for car %d", clients, static_cast<int>(carId));
}

void handleCarLocationUpdate(TcpMessage& message) {
    const uint16_t carId = message.packet.read<uint16_t>();
    const uint8_t location = message.packet.read<uint8_t>();
    if (!namesOwnCar(message, carId)) {
        logErrorChannel(11, L"Received BVP_CAR_LOCATION_UPDATE for wrong car - senderId %d, carId %d",
                        static_cast<int>(carId), message.sender.carId);
        return;
    }
    message.car->location = location;
    UDPPacket relay;
    relay.write<uint8_t>(GameMessage::BVP_CAR_LOCATION_UPDATE);
    relay.write<uint16_t>(carId);
    relay.write<uint8_t>(location);
    message.server.sendToAllConnections(relay, &message.sender);
}

void handleDamageZonesUpdate(TcpMessage& message) {
    ConnectedCar& car = *message.car;
    // Reads one byte per zone, as many bytes as damageZones has entries. Each byte is stored
    // unscaled, from 0 to 255, unlike the dirt values.
    for (float& zone : car.damageZones) zone = message.packet.read<uint8_t>();

    UDPPacket relay;
    relay.write<uint8_t>(GameMessage::BVP_DAMAGE_ZONES_RELAY);
    relay.write<uint16_t>(car.carId);
    writeDamageZones(relay, car.damageZones);
    RaceServer& server = message.server;
    int clients = 0;
    // This relay goes over UDP rather than TCP. It skips every connection on this car, not only
    // the sender, and any client whose UDP address is still unknown.
    for (const auto& connection : server.connections) {
        if (!connection->isConnected() || connection->carId == car.carId) continue;
        if (connection->udpAddress == SocketAddress{}) continue;
        relay.peer = connection->udpAddress;
        relay.sendOverUDP(server.process.socketUDP, UDPSocket::kMaxDatagram);
        ++clients;
    }
    logMessageChannel(11, L"Updated %d clients with new damage zones for car %d", clients, static_cast<int>(car.carId));
}

void handleCarDirtUpdate(TcpMessage& message) {
    // Each byte is scaled into 0 to 1: 255 gives 1.0 and 128 gives about 0.502. The five reads
    // must follow the body's field order.
    const auto next = [&message] { return message.packet.read<uint8_t>() / kDirtScale; };
    tqRacing::CarDirtStatus& dirt = message.car->dirtStatus;
    dirt.pickup = next();
    dirt.dust = next();
    dirt.dirt = next();
    dirt.windshieldScratch = next();
    dirt.windshieldDirt = next();

    UDPPacket relay;
    relay.write<uint8_t>(GameMessage::BVP_CAR_DIRT_RELAY);
    relay.write<uint16_t>(message.car->carId);
    writeCarDirtStatus(relay, dirt);
    message.server.sendToAllConnections(relay, &message.sender);
}

void handleRatingUpdate(TcpMessage& message) {
    const uint16_t rating = message.packet.read<uint16_t>();
    // This second value only reaches the log line; it is not stored.
    const uint16_t second = message.packet.read<uint16_t>();
    ConnectedCar& car = *message.car;
    logMessage(L"Car %d elo update %d => %d (%d)", static_cast<int>(car.carId), car.rating, static_cast<int>(rating),
               static_cast<int>(second));
    car.rating = rating;
    // The new rating is not relayed from here; only the car's stored rating and the changed mark
    // are updated.
    message.server.markCarRatingsChanged(false);
}
