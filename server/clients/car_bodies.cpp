// The message bodies that carry a car on the server: its whole record and
// its balance of performance. The other bodies, which need nothing of the
// client objects, are in server/wire/message_bodies.cpp.
#include "server/clients/car_bodies.h"

#include "core/log.h"
#include "racing/records/rating_records.h"
#include "server/clients/connected_car.h"
#include "server/wire/message_bodies.h"
#include "server/wire/wire_numbers.h"

// Writes the fields in a fixed order that the reader must match. Pit slot and grid position go out
// one-based, so grid position 0 is sent as 1. The loop writes as many drivers as the count byte
// announces. The driver index is sent as one unsigned byte, so -1 goes out as 255.
void writeConnectedCar(UDPPacket& packet, const ConnectedCar& car, const std::vector<tqRacing::DriverInfo>& drivers,
                       int32_t currentDriverIndex) {
    const uint8_t gridNumber = static_cast<uint8_t>(car.gridPosition + 1);
    logMessage(L"Assigning gridNumber %d to new carId %d", static_cast<int>(gridNumber), static_cast<int>(car.carId));
    packet.write<uint16_t>(car.carId);
    packet.write<uint8_t>(static_cast<uint8_t>(car.pitSlot + 1));
    packet.write<uint8_t>(gridNumber);
    car.carInfo.writeToPacket(packet);
    const uint8_t driverCount = countByte(drivers.size());
    packet.write<uint8_t>(driverCount);
    for (uint8_t i = 0; i < driverCount; ++i) drivers[i].writeToPacket(packet);
    packet.write<uint8_t>(static_cast<uint8_t>(currentDriverIndex));
    packet.write<uint64_t>(car.carSystem);
    packet.write<uint8_t>(car.location);
    packet.write<uint8_t>(car.tyreCompound);
    writeCarDirtStatus(packet, car.dirtStatus);
    writeDamageZones(packet, car.damageZones);
    // Ballast travels as a 16-bit whole number, restrictor as a float.
    packet.write<uint16_t>(static_cast<uint16_t>(car.ballastKg));
    packet.write<float>(car.restrictor);
}

// Copies the car id, ballast and restrictor into the balance-of-performance record, which then
// writes itself to the packet.
void writeBopUpdate(UDPPacket& packet, const ConnectedCar& car) {
    tqRacing::MultiplayerBOPUpdate bop;
    bop.carId = car.carId;
    bop.ballastKg = car.ballastKg;
    bop.restrictor = car.restrictor;
    bop.writeToPacket(packet);
}
