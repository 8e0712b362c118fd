// What an entry-list item gives a driver at admission (profile, admin
// right, race number, forced model, custom car, team car, grid slot and
// handicap) and the changes the handshake and the car commands make to a
// car's timing entry.
#include "core/files.h"
#include "core/log.h"
#include "racing/records/read_notes.h"
#include "server/admission/admission.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

// Gives the request the item's entryListId; when the item overrides driver info, the connection's
// profile becomes the first listed driver with the same player id, and an admin item raises
// isAdmin but never clears it.
void attachEntryDriverInfo(RaceServer&, DriverRequest& request, const tqRacing::ServerEntryListItem& item) {
    Connection& connection = request.connection;
    request.entryListId = item.entryListId;
    if (item.overrideDriverInfo) {
        for (const tqRacing::DriverInfo& driver : item.drivers) {
            if (driver.playerID != connection.driverInfo.playerID) continue;
            connection.driverInfo = driver;
            break;
        }
    }
    if (item.isServerAdmin) connection.isAdmin = true;
}

void loadCustomCarForEntry(RaceServer& server, DriverRequest& request, const tqRacing::ServerEntryListItem& item) {
    tqRacing::CarInfo& carInfo = request.carInfo;
    // The entry's race number goes into the candidates before the driver's own wish, which
    // admitDriver adds after this call, so it is the front candidate that reserveCarSlot frees
    // from departed cars.
    if (item.raceNumber >= 1 && item.raceNumber <= 999) request.raceNumberCandidates.push_back(item.raceNumber);
    // A forced model that differs from the chosen one only records forcedCarModel and returns, so
    // no custom car, team car, grid slot or handicap is loaded; admitDriver then refuses the
    // driver.
    if (item.forcedCarModel >= 0 && item.forcedCarModel != carInfo.carModelType) {
        request.forcedCarModel = item.forcedCarModel;
        return;
    }

    if (!item.customCar.empty()) {
        const std::wstring& central = server.config.settings.centralEntryListPath;
        // Custom car files live in cfg/cars, or in the cars folder under the central entry list
        // path when one is set.
        const std::wstring folder = central.empty() ? std::wstring(L"cfg/cars") : joinPath(central, L"cars");
        const std::wstring path = joinPath(folder, item.customCar);
        if (fileExists(path)) {
            // The chosen model is saved before the file is read and written back afterwards unless
            // the item lets the custom car set the model.
            const uint8_t chosenModel = carInfo.carModelType;
            tqRacing::ReadNotes notes(path);
            carInfo.FileToStruct(path, false);
            notes.log();
            if (!item.overrideCarModelForCustomCar) carInfo.carModelType = chosenModel;
        } else {
            logError(L"CustomCarInfoFile %s is defined, but not found", path.c_str());
        }
    }

    // The first car on the server with the same entryListId lends its car id, so findCarToJoin
    // later picks that team car instead of making a new one.
    for (const auto& car : server.cars) {
        if (car->entryListId != item.entryListId) continue;
        request.carId = car->carId;
        break;
    }
    // These are the item's raw values; applyTrackBalance adds the track's lines and clamps them
    // afterwards.
    request.gridPosition = item.defaultGridPosition;
    request.ballastKg = item.ballastKg;
    request.restrictor = item.restrictor;
}

void addTeamDriverReservations(RaceServer& server, const CarSlotReservation& reservation,
                               const tqRacing::ServerEntryListItem& item) {
    // Every other listed driver gets a copy of the reservation with the same car id, model and
    // race number, so recognizeReconnect gives a teammate the same car.
    for (const tqRacing::DriverInfo& driver : item.drivers) {
        if (driver.playerID == reservation.playerId) continue;
        CarSlotReservation teammate = reservation;
        teammate.playerId = driver.playerID;
        server.addCarReservation(teammate);
    }
}

std::vector<tqRacing::DriverEntry> buildCarEntryDrivers(const Connection& connection,
                                                        const tqRacing::ServerEntryListItem& item) {
    std::vector<tqRacing::DriverEntry> drivers;
    drivers.reserve(item.drivers.size());
    for (const tqRacing::DriverInfo& listed : item.drivers) {
        // The connecting driver's own profile, unless the entry overrides it.
        const bool isThisDriver = !listed.playerID.empty() && listed.playerID == connection.driverInfo.playerID;
        const tqRacing::DriverInfo& source =
            isThisDriver && !item.overrideDriverInfo ? connection.driverInfo : listed;
        tqRacing::DriverEntry driver = driverEntryFrom(source);
        // The listed player id is kept even when the profile comes from the connection.
        driver.playerId = listed.playerID;
        drivers.push_back(driver);
    }
    return drivers;
}

std::function<void(tqRacing::CarEntry&)> applyBopToCarEntry(int32_t ballastKg, float restrictor) {
    // The values are captured by copy, so the closure can be run on the timing entry later without
    // the request.
    return [ballastKg, restrictor](tqRacing::CarEntry& entry) {
        entry.ballastKg = ballastKg;
        entry.restrictor = restrictor;
    };
}

std::function<void(tqRacing::CarEntry&)> applyBallastToCarEntry(const ConnectedCar& car) {
    // The car's ballast is read now; later changes to the car do not reach this closure.
    const int32_t ballastKg = car.ballastKg;
    return [ballastKg](tqRacing::CarEntry& entry) { entry.ballastKg = ballastKg; };
}

std::function<void(tqRacing::CarEntry&)> applyRestrictorToCarEntry(const ConnectedCar& car) {
    const float restrictor = car.restrictor;
    return [restrictor](tqRacing::CarEntry& entry) { entry.restrictor = restrictor; };
}

tqRacing::DriverEntry driverEntryFrom(const tqRacing::DriverInfo& info) {
    tqRacing::DriverEntry driver;
    driver.firstName = info.firstName;
    driver.lastName = info.lastName;
    driver.shortName = info.shortName;
    driver.playerId = info.playerID;
    driver.driverCategory = info.driverCategory;
    driver.nationality = info.nationality;
    return driver;
}

OptionalEntryListItem findEntryItemByPlayerId(const std::wstring& playerId,
                                              const tqRacing::ServerEntryList& entryList) {
    if (playerId.empty()) return {};
    for (const tqRacing::ServerEntryListItem& entry : entryList.entries) {
        for (const tqRacing::DriverInfo& driver : entry.drivers)
            if (driver.playerID == playerId) return OptionalEntryListItem(entry);
    }
    return {};
}
