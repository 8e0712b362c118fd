/*
 * Gives each record of an event two forms, a JSON object and a packet body, and nests them.
 * EventEntity holds a circuit, graphics limits, a car set of cars with drivers, a race part and
 * the start weather, and calls each part's method in turn. Each readFromPacket must take the
 * fields in exactly the order and widths its writeToPacket puts them, since nothing in the body
 * names a field. Lists travel as a uint16 count followed by the elements. Every list reader
 * appends to what the vector already holds rather than replacing it.
 */
#include "racing/records/event_entity.h"

#include "core/udp_packet.h"
#include "racing/records/json_helpers.h"
#include "racing/records/packet_lists.h"

namespace tqRacing {

namespace {

// The zero rule for an integer member of any width.
template <class T>
void readZero(const JsonValue& value, const wchar_t* key, T& member) {
    // getJsonInt gives 0 for a missing or non-integer key, after logging the error. For a narrow
    // member the cast then keeps only the low bits: 300 read into a uint8_t pitNumber becomes 44.
    member = static_cast<T>(getJsonInt(value, key));
}

}  // namespace

// --- CircuitEntity ---------------------------------------------------------

void CircuitEntity::readFromJson(const JsonValue& value) {
    // Only a missing key lands here; a key of another type still counts as read and gives false.
    // Either way the default of true is replaced.
    if (!tryReadJsonBool(value, L"enabled", enabled)) {
        logReadError(L"enabled");
        enabled = false;
    }
    readZero(value, L"pitNumber", pitNumber);
    readZero(value, L"sectorCount", sectorCount);
    // getJsonFloat gives 0 when the key is missing or not a number, not the member's default, so a
    // file without baseGrip sets it to 0 rather than 1.
    formationTriggerNormalizedRangeStart = getJsonFloat(value, L"formationTriggerNormalizedRangeStart");
    greenFlagTriggerNormalizedRangeStart = getJsonFloat(value, L"greenFlagTriggerNormalizedRangeStart");
    greenFlagTriggerNormalizedRangeEnd = getJsonFloat(value, L"greenFlagTriggerNormalizedRangeEnd");
    baseGrip = getJsonFloat(value, L"baseGrip");
}

void CircuitEntity::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonBool(writer, L"enabled", enabled);
    writeJsonUint(writer, L"pitNumber", pitNumber);
    writeJsonUint(writer, L"sectorCount", sectorCount);
    writeJsonFloat(writer, L"formationTriggerNormalizedRangeStart", formationTriggerNormalizedRangeStart);
    writeJsonFloat(writer, L"greenFlagTriggerNormalizedRangeStart", greenFlagTriggerNormalizedRangeStart);
    writeJsonFloat(writer, L"greenFlagTriggerNormalizedRangeEnd", greenFlagTriggerNormalizedRangeEnd);
    writeJsonFloat(writer, L"baseGrip", baseGrip);
    writer.EndObject();
}

// Seven fields of 1+1+1+4×4 = 19 bytes, the size kPacketBytes names; readFromPacket takes them
// back in the same order.
void CircuitEntity::writeToPacket(UDPPacket& packet) const {
    packet.write<bool>(enabled);
    packet.write<uint8_t>(pitNumber);
    packet.write<uint8_t>(sectorCount);
    packet.write<float>(formationTriggerNormalizedRangeStart);
    packet.write<float>(greenFlagTriggerNormalizedRangeStart);
    packet.write<float>(greenFlagTriggerNormalizedRangeEnd);
    packet.write<float>(baseGrip);
}

void CircuitEntity::readFromPacket(UDPPacket& packet) {
    // The bool is read as a byte, so any nonzero byte gives true.
    enabled = packet.read<uint8_t>() != 0;
    pitNumber = packet.read<uint8_t>();
    sectorCount = packet.read<uint8_t>();
    formationTriggerNormalizedRangeStart = packet.read<float>();
    greenFlagTriggerNormalizedRangeStart = packet.read<float>();
    greenFlagTriggerNormalizedRangeEnd = packet.read<float>();
    baseGrip = packet.read<float>();
}

// --- DriverEntity ----------------------------------------------------------

void DriverEntity::readFromJson(const JsonValue& value) { readJsonNested(value, L"info", info); }

void DriverEntity::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonNested(writer, L"info", info);
    writer.EndObject();
}

void DriverEntity::writeToPacket(UDPPacket& packet) const { info.writeToPacket(packet); }

void DriverEntity::readFromPacket(UDPPacket& packet) { info.readFromPacket(packet); }

// --- CarEntity -------------------------------------------------------------

void CarEntity::readFromJson(const JsonValue& value) {
    readJsonNested(value, L"info", info);
    readJsonList(value, L"drivers", drivers);
}

void CarEntity::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonNested(writer, L"info", info);
    writeJsonList(writer, L"drivers", drivers);
    writer.EndObject();
}

void CarEntity::writeToPacket(UDPPacket& packet) const {
    info.writeToPacket(packet);
    // The loop runs to the count writeListCount returns, not to drivers.size(), so the elements
    // that follow agree with the count in the packet.
    const std::size_t count = writeListCount<uint16_t>(packet, drivers.size());
    for (std::size_t i = 0; i < count; ++i) drivers[i].writeToPacket(packet);
}

void CarEntity::readFromPacket(UDPPacket& packet) {
    info.readFromPacket(packet);
    // Passes the smallest size one driver can take and a label for the helper's error. Drivers
    // read here are appended, so a CarEntity read twice holds both lists.
    const std::size_t count = readListCount<uint16_t>(packet, DriverInfo::kMinPacketBytes, L"CarEntity driver");
    for (std::size_t i = 0; i < count; ++i) {
        DriverEntity driver;
        driver.readFromPacket(packet);
        drivers.push_back(std::move(driver));
    }
}

// --- CarSet ----------------------------------------------------------------

void CarSet::readFromJson(const JsonValue& value) { readJsonList(value, L"cars", cars); }

void CarSet::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonList(writer, L"cars", cars);
    writer.EndObject();
}

void CarSet::writeToPacket(UDPPacket& packet) const {
    const std::size_t count = writeListCount<uint16_t>(packet, cars.size());
    for (std::size_t i = 0; i < count; ++i) cars[i].writeToPacket(packet);
}

void CarSet::readFromPacket(UDPPacket& packet) {
    // As for the drivers, with a default CarEntity's form size as each car's smallest size; cars
    // are appended to those already held.
    const std::size_t count = readListCount<uint16_t>(packet, defaultFormBytes<CarEntity>(), L"CarSet car");
    for (std::size_t i = 0; i < count; ++i) {
        CarEntity car;
        car.readFromPacket(packet);
        cars.push_back(std::move(car));
    }
}

// --- RaceEntity ------------------------------------------------------------

void RaceEntity::readFromJson(const JsonValue& value) {
    // eventType is a uint8_t, so an integer above 255 keeps only its low byte.
    readZero(value, L"eventType", eventType);
    readJsonNested(value, L"eventRules", eventRules);
    readJsonList(value, L"sessions", sessions);
}

void RaceEntity::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonUint(writer, L"eventType", eventType);
    writeJsonNested(writer, L"eventRules", eventRules);
    writeJsonList(writer, L"sessions", sessions);
    writer.EndObject();
}

void RaceEntity::writeToPacket(UDPPacket& packet) const {
    packet.write<uint8_t>(eventType);
    eventRules.writeToPacket(packet);
    const std::size_t count = writeListCount<uint16_t>(packet, sessions.size());
    for (std::size_t i = 0; i < count; ++i) sessions[i].writeToPacket(packet);
}

void RaceEntity::readFromPacket(UDPPacket& packet) {
    eventType = packet.read<uint8_t>();
    eventRules.readFromPacket(packet);
    // Sessions have no bytes of their own, so only the uint16 bounds the count.
    const std::size_t count = readListCount<uint16_t>(packet, 0, L"RaceEntity session");
    // Reserves room beside the sessions already held, since new ones are appended.
    sessions.reserve(sessions.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        SessionDef session;
        session.readFromPacket(packet);
        sessions.push_back(std::move(session));
    }
}

// --- EventEntity -----------------------------------------------------------

void EventEntity::readFromJson(const JsonValue& value) {
    // true makes a missing or non-string trackName log its error; the name is then empty.
    trackName = getJsonString(value, L"trackName", true);
    readJsonNested(value, L"circuit", circuit);
    readJsonNested(value, L"graphics", graphics);
    readJsonNested(value, L"carSet", carSet);
    readJsonNested(value, L"race", race);
    readJsonNested(value, L"startupWeatherStatus", startupWeatherStatus);
    readJsonNested(value, L"startupWeatherData", startupWeatherData);
}

void EventEntity::writeToJson(JsonWriter& writer) const {
    writer.StartObject();
    writeJsonString(writer, L"trackName", trackName);
    writeJsonNested(writer, L"circuit", circuit);
    writeJsonNested(writer, L"graphics", graphics);
    writeJsonNested(writer, L"carSet", carSet);
    writeJsonNested(writer, L"race", race);
    writeJsonNested(writer, L"startupWeatherStatus", startupWeatherStatus);
    writeJsonNested(writer, L"startupWeatherData", startupWeatherData);
    writer.EndObject();
}

// A canary with value 1 follows the name and every part, seven in all, so the reader can tell at
// which part the two sides fell out of step. The order here and in readFromPacket must stay the
// same.
void EventEntity::writeToPacket(UDPPacket& packet) const {
    packet.writeString(trackName);
    packet.writeCanary(1);
    circuit.writeToPacket(packet);
    packet.writeCanary(1);
    graphics.writeToPacket(packet);
    packet.writeCanary(1);
    carSet.writeToPacket(packet);
    packet.writeCanary(1);
    race.writeToPacket(packet);
    packet.writeCanary(1);
    startupWeatherStatus.writeToPacket(packet);
    packet.writeCanary(1);
    startupWeatherData.writeToPacket(packet);
    packet.writeCanary(1);
}

void EventEntity::readFromPacket(UDPPacket& packet) {
    trackName = packet.readString();
    // Each check carries the label of the part just read, which names where a mismatch was found.
    packet.readCanary(L"EventEntity post trackName", 1);
    circuit.readFromPacket(packet);
    packet.readCanary(L"EventEntity post circuit", 1);
    graphics.readFromPacket(packet);
    packet.readCanary(L"EventEntity post graphics", 1);
    carSet.readFromPacket(packet);
    packet.readCanary(L"EventEntity post carSet", 1);
    race.readFromPacket(packet);
    packet.readCanary(L"EventEntity post race", 1);
    startupWeatherStatus.readFromPacket(packet);
    packet.readCanary(L"EventEntity post weatherStatus", 1);
    startupWeatherData.readFromPacket(packet);
    packet.readCanary(L"EventEntity post weatherData", 1);
}

}  // namespace tqRacing
