#include "tests/support/handshake_wire.h"

namespace gamewire {

std::optional<Reject> parseReject(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kConnectionRejected) return std::nullopt;
    Reject reject;
    reject.reason = r.u8();
    reject.detail = r.i32();
    reject.value = r.i32();
    reject.limit = r.i32();
    if (!r.ok() || r.remaining() != 0) return std::nullopt;
    return reject;
}

std::optional<AcceptHead> parseAcceptHead(const Bytes& message) {
    Reader r(message);
    if (r.u8() != kConnectionAccepted) return std::nullopt;
    AcceptHead head;
    head.udpPort = r.u16();
    head.updateRate = r.u8();
    head.connectionId = r.u16();
    head.carId = r.i32();
    if (!r.ok()) return std::nullopt;
    return head;
}

namespace {

void skip(Reader& r, int bytes) {
    for (int i = 0; i < bytes; ++i) r.u8();
}

// A tqon string: a 16-bit byte count, then UTF-8.
void skipTqonString(Reader& r) { skip(r, r.u16()); }

void readCarForm(Reader& r, WelcomeCar& car) {
    skip(r, 8);  // car and team guid
    car.raceNumber = r.i32();
    skip(r, 1 + 1 + 4 + 1 + 12 + 1 + 3 + 8 + 2);  // padding .. rim materials
    r.wide();                                    // custom skin name
    skip(r, 1);                                  // banner template
    r.wide();                                    // team name
    skip(r, 2);                                  // nationality
    r.wide();                                    // display name
    r.wide();                                    // competitor name
    skip(r, 2 + 1);                              // competitor nationality, team template
    car.carModel = r.u8();
    car.cupCategory = r.u8();
    skip(r, 1 + 3);  // licence, endurance kit, two flags
}

std::wstring readDriverFormPlayerId(Reader& r) {
    for (int i = 0; i < 5; ++i) r.wide();  // first, second, last, nick, short name
    skip(r, 41);
    return r.wide();
}

}  // namespace

std::optional<Welcome> parseWelcome(const Bytes& message) {
    auto head = parseAcceptHead(message);
    if (!head) return std::nullopt;
    Reader r(message);
    skip(r, 1 + 2 + 1 + 2 + 4);
    Welcome welcome;
    welcome.head = *head;
    skipTqonString(r);  // server name
    skipTqonString(r);  // track name
    const uint8_t count = r.u8();
    for (int i = 0; i < count && r.ok(); ++i) {
        WelcomeCar car;
        car.carId = r.u16();
        car.pitBox = r.u8();
        car.gridNumber = r.u8();
        readCarForm(r, car);
        const uint8_t drivers = r.u8();
        for (int d = 0; d < drivers && r.ok(); ++d) car.driverPlayerIds.push_back(readDriverFormPlayerId(r));
        car.currentDriver = r.u8();
        skip(r, 8 + 1 + 1 + 5 + 5);  // car system, location, tyre, dirt, damage
        car.ballastKg = r.u16();
        car.restrictor = r.f32();
        welcome.cars.push_back(car);
    }
    if (!r.ok()) return std::nullopt;
    return welcome;
}

Bytes passwordOnlyRequest(uint16_t version, const std::wstring& password) {
    return Writer().u8(kRequestConnection).u16(version).wide(password).take();
}

}  // namespace gamewire
