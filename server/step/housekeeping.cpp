// The client lists of RaceServer change only here: the removal of dead
// connections, once per step, and of cars that lost their driver, in a step
// after a change that may have left one without, and the additions and
// moves that the accept, the handshake and the admission ask for. Handlers
// only mark a connection dead; it is freed here, in the next step, so
// nothing is ever destroyed while one of its own calls runs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/invariant.h"
#include "core/log.h"
#include "core/log_gate.h"
#include "core/numeric.h"
#include "core/tcp_output.h"
#include "lobby/bv2_lobby_client.h"
#include "racing/control/official_timing.h"
#include "racing/control/session_manager.h"
#include "racing/vocab/timing_codes.h"
#include "server/config/configuration_part.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/race_server.h"
#include "server/weekend/weekend_part.h"

namespace {

// A full pass over every connection a second catches whatever a check in
// the order of time-outs would miss; the steps between ask only the
// connections that died or whose time-out came.
constexpr double kFullRemovalPassMs = 1000.0;
// A step frees at most this many connections; the others that went, asked
// again, are freed in the next steps. Strangers who reopen every socket the
// server closes make a few hundred go at once; spread over a few steps,
// that costs each step a little instead of one step more than its period.
constexpr int kMaxRemovalsPerStep = 128;

// A bit for each of 4096 hashes of the due connections.
constexpr size_t kDueFilterWords = 64;

size_t dueFilterBit(const Connection* connection) {
    const uint64_t hashed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(connection)) * 0x9E3779B97F4A7C15u;
    return static_cast<size_t>(hashed >> 52) % (kDueFilterWords * 64);
}

}  // namespace

void RaceServer::askRemovalAt(const Connection& connection, double when) { removalChecks_.push({when, &connection}); }

bool RaceServer::removeDeadConnections(double now) {
    // Closes that a machine too busy for the closer thread left waiting are
    // made here, a few a step.
    makeStalledCloses();
    const size_t before = connections.size();
    std::vector<const Connection*>& due = housekeepingScratch_.due;
    due.clear();
    while (!removalChecks_.empty() && removalChecks_.top().first < now) {
        due.push_back(removalChecks_.top().second);
        removalChecks_.pop();
    }
    const bool fullPass = now < lastFullRemovalPass_ || now - lastFullRemovalPass_ >= kFullRemovalPassMs;
    if (due.empty() && !fullPass) {
        removeDeadMonitors(now);
        return false;
    }
    if (fullPass) lastFullRemovalPass_ = now;
    std::sort(due.begin(), due.end());
    due.erase(std::unique(due.begin(), due.end()), due.end());
    // The list is passed over with a bit per hash of the due connections
    // first: most connections of a long list are not due, and a bit costs
    // far less than a search among a few hundred due ones.
    std::array<uint64_t, kDueFilterWords> filter{};
    for (const Connection* connection : due) {
        const size_t bit = dueFilterBit(connection);
        filter[bit / 64] |= uint64_t{1} << (bit % 64);
    }
    const auto isDue = [&due, &filter](const Connection* connection) {
        const size_t bit = dueFilterBit(connection);
        return (filter[bit / 64] >> (bit % 64) & 1) != 0 && std::binary_search(due.begin(), due.end(), connection);
    };
    // Each connection is asked once: the question logs its time-out line.
    // The answers go into storage kept from step to step, and a step in
    // which none timed out stops here but for the monitors.
    std::vector<bool>& timedOut = housekeepingScratch_.timedOut;
    timedOut.clear();
    bool anyTimedOut = false;
    int going = 0;
    removalsDeferred_ = 0;
    for (const auto& connection : connections) {
        if (!fullPass && !isDue(connection.get())) {
            timedOut.push_back(false);
            continue;
        }
        // The gate is opened only for the few that go.
        if (!connection->wouldTimeOut(now)) {
            timedOut.push_back(false);
            // Asked before its time-out (one of an earlier state, or put
            // before it by rounding): asked again at it.
            if (isDue(connection.get()) && std::isfinite(connection->timeOutAt()))
                askRemovalAt(*connection, connection->timeOutAt());
            continue;
        }
        if (going == kMaxRemovalsPerStep) {
            // Past this step's share: left for the next step, which asks it
            // (and writes its time-out line) then.
            timedOut.push_back(false);
            askRemovalAt(*connection, connection->timeOutAt());
            ++removalsDeferred_;
            continue;
        }
        std::optional<ScopedLogGate> gate;
        if (connection->passwordAccepted == 0) gate.emplace(connection->strangerLines);
        timedOut.push_back(connection->isTimedOut(now));
        anyTimedOut = anyTimedOut || timedOut.back();
        going += timedOut.back() ? 1 : 0;
    }
    if (!anyTimedOut) {
        removeDeadMonitors(now);
        return false;
    }
    markDrivingChanged();

    // A team mate who leaves after the car went with its driver finds no
    // car: nothing is wrong then, and nobody is left to tell.
    for (size_t i = 0; i < connections.size(); ++i) {
        if (!timedOut[i] || connections[i]->carId < 0) continue;
        if (ConnectedCar* car = findCar(connections[i]->carId)) sendDriverSwapStates(*car);
    }

    bool admittedLeft = false;
    // The list is closed up in place, its marks beside it; the removed
    // connections are freed once it is whole again.
    syncedWaitingMarks();
    std::vector<std::unique_ptr<Connection>>& removed = housekeepingScratch_.removed;
    size_t kept = 0;
    for (size_t i = 0; i < connections_.size(); ++i) {
        if (!timedOut[i]) {
            if (kept != i) {
                connections_[kept] = std::move(connections_[i]);
                waitingMarks_[kept] = waitingMarks_[i];
            }
            ++kept;
            continue;
        }
        removed.push_back(std::move(connections_[i]));
        Connection& gone = *removed.back();
        process.strangerLimits.waiting.forget(gone);
        if (gone.passwordAccepted != 0) {
            admittedLeft = true;
            if (!admitLeaveLine(gone)) continue;
        } else if (!gone.strangerLines.admitLine()) {
            continue;
        }
        logMessage(L"Removing dead connection %d  (last lastUdpPaketReceived %d)", static_cast<int>(gone.connectionId),
                   saturatingInt32(now - gone.lastUdpPaketReceived));
    }
    connections_.resize(kept);
    waitingMarks_.resize(kept);
    removed.clear();  // closes the removed sockets

    removeDeadMonitors(now);

    // Connect-and-close churn changes the count every step: the count of a
    // step in which only strangers came and went is told a few times a
    // second.
    StrangerLimits& limits = process.strangerLimits;
    if (connections.size() != before &&
        (admittedLeft ? limits.leaveCounts.allow(now) : limits.clientCounts.allow(now)))
        logMessage(L"Alive connections: %d", static_cast<int>(connections.size()));
    return admittedLeft;
}

void RaceServer::removeDeadMonitors(double now) {
    std::erase_if(monitorConnections_, [now](const std::unique_ptr<Connection>& monitor) {
        if (!monitor->isTimedOut(now)) return false;
        logMessage(L"Removing dead server monitor connection %d  (%s)", static_cast<int>(monitor->connectionId),
                   monitor->monitor.monitorDisplayName.c_str());
        return true;
    });
}

namespace {

// The alive connections as sorted (connection id, car id) keys, so that each
// car costs one lookup instead of a pass over every connection. The marks
// stand beside the connections (the server's waiting marks): a connection
// that waits unadmitted drives no car and is passed over unread.
template <class Marks>
void collectDriving(std::vector<uint32_t>& driving, const std::vector<std::unique_ptr<Connection>>& connections,
                    const Marks& marks) {
    driving.clear();
    for (size_t i = 0; i < connections.size(); ++i) {
        if (marks[i].unadmitted) continue;  // drives no car
        const auto& connection = connections[i];
        if (connection->isAlive() && connection->carId >= 0 && connection->carId <= UINT16_MAX)
            driving.push_back(static_cast<uint32_t>(connection->connectionId) << 16 |
                              static_cast<uint32_t>(connection->carId));
    }
    std::sort(driving.begin(), driving.end());
}

bool isDriven(const std::vector<uint32_t>& driving, const ConnectedCar& car) {
    return std::binary_search(driving.begin(), driving.end(),
                              static_cast<uint32_t>(car.drivingConnectionID()) << 16 | car.carId);
}

template <class Marks>
[[maybe_unused]] bool everyCarDriven(const std::vector<std::unique_ptr<Connection>>& connections,
                                     const std::vector<std::unique_ptr<ConnectedCar>>& cars, const Marks& marks) {
    std::vector<uint32_t> driving;
    collectDriving(driving, connections, marks);
    return std::all_of(cars.begin(), cars.end(), [&driving](const auto& car) { return isDriven(driving, *car); });
}

}  // namespace

void RaceServer::removeCarsWithoutDrivingConnectionIfChanged() {
    if (housekeepingScratch_.drivingChanged) {
        removeCarsWithoutDrivingConnection();
        return;
    }
    // Nothing the pass reads changed since it last ran, when it left only
    // cars with a driving connection.
    BV_ASSERT(everyCarDriven(connections, cars, syncedWaitingMarks()));
}

void RaceServer::removeCarsWithoutDrivingConnection() {
    housekeepingScratch_.drivingChanged = false;
    std::vector<uint32_t>& driving = housekeepingScratch_.driving;
    collectDriving(driving, connections, syncedWaitingMarks());
    bool removed = false;
    for (size_t i = 0; i < cars.size();) {
        const uint16_t carId = cars[i]->carId;
        if (isDriven(driving, *cars[i])) {
            ++i;
            continue;
        }
        // A car's leave writes a line per connection it is told to: they
        // draw from the budget of the address it came from.
        std::optional<AddressLogGate> leaveLines;
        std::optional<ScopedLogGate> gate;
        if (const auto stay = weekend.carStays.find(carId); stay != weekend.carStays.end()) {
            leaveLines.emplace(process.strangerLimits.joinLines, stay->second.address, *process.serverTime);
            gate.emplace(*leaveLines);
        }
        logMessageChannel(11, L"car %d has no driving connection anymore, will remove it", static_cast<int>(carId));
        noteCarLeft(carId, *process.serverTime);
        cars_.erase(cars_.begin() + static_cast<std::ptrdiff_t>(i));
        removed = true;
        sendCarDisconnected(carId);
        BV_ASSERT(process.sessionManager && process.officialTiming && process.lobbyClient);
        if (config.settings.isCPServer &&
            !isSessionOfType(process.sessionManager->getSessionState().sessionDef.sessionType, SessionType::Practice))
            logMessage(L"Jumping disconnect car; CP server is beyond FP");
        else
            process.officialTiming->disconnectCar(carId);
        process.lobbyClient->sendConnectedDrivers();
    }
    if (!removed) return;
    if (process.strangerLimits.leaveCounts.allow(*process.serverTime))
        logMessage(L"Alive cars: %d", static_cast<int>(cars.size()));
    trimDepartedCars();
}

namespace {

// Cars that left after a lap or a penalty: a weekend of a popular public
// server sees a few hundred drivers, and one address a handful of them.
// Past these bounds the oldest of them that stayed only briefly go first,
// then the oldest of the others, so that strangers who drive one lap per
// join cannot grow the timing, the results, the leaderboards or the car
// ids in use without end.
constexpr size_t kMaxDepartedOnRecord = 250;
constexpr size_t kMaxDepartedOnRecordPerAddress = 50;
// A stay shorter than this is short: a real driver's lap, his way to the
// track and back take longer.
constexpr double kShortStayMs = 5 * 60 * 1000.0;

}  // namespace

bool RaceServer::stayedShortly(int32_t carId) const {
    const auto stay = weekend.carStays.find(carId);
    return stay != weekend.carStays.end() && stay->second.leftAt >= 0 &&
           stay->second.leftAt - stay->second.joinedAt < kShortStayMs;
}

RaceServer::DepartedCars RaceServer::departedCars() const {
    BV_ASSERT(process.officialTiming);
    std::vector<int32_t> onServer;
    onServer.reserve(cars.size());
    for (const auto& car : cars) onServer.push_back(car->carId);
    std::sort(onServer.begin(), onServer.end());
    DepartedCars departed;
    const OfficialTiming& timing = *process.officialTiming;
    for (const tqRacing::CarEntry& entry : timing.carEntries) {
        if (entry.isConnected || std::binary_search(onServer.begin(), onServer.end(), entry.carId)) continue;
        (timing.isCarOnRecord(entry.carId) ? departed.onRecord : departed.withoutRecord).push_back(entry.carId);
    }
    return departed;
}

void RaceServer::trimDepartedCars() {
    // A player who drove a lap or got a penalty stays in the weekend's
    // results, and so does every car on the server. Cars that came and went
    // without either are let go once there are more of them than the server
    // has car slots: the oldest leave the timing and give their car ids and
    // race numbers back. Those with a lap or a penalty are let go the same
    // way only past bounds far above a real weekend's, per address and in
    // all.
    DepartedCars departed = departedCars();
    const size_t keep = static_cast<size_t>(std::max(getMaxCarSlots(false), 1));
    if (departed.withoutRecord.size() > keep) {
        departed.withoutRecord.resize(departed.withoutRecord.size() - keep);
        releaseDepartedCars(departed.withoutRecord);
    }
    std::vector<int32_t>& onRecord = departed.onRecord;
    if (onRecord.empty()) return;
    // Short stays first, each group oldest first.
    std::stable_partition(onRecord.begin(), onRecord.end(), [this](int32_t carId) { return stayedShortly(carId); });
    std::unordered_map<uint32_t, size_t> perAddress;
    for (const int32_t carId : onRecord) {
        const auto stay = weekend.carStays.find(carId);
        if (stay != weekend.carStays.end()) ++perAddress[stay->second.address];
    }
    size_t left = onRecord.size();
    std::vector<int32_t> released;
    for (const int32_t carId : onRecord) {
        const auto stay = weekend.carStays.find(carId);
        size_t* fromAddress = stay == weekend.carStays.end() ? nullptr : &perAddress[stay->second.address];
        const bool overAddress = fromAddress && *fromAddress > kMaxDepartedOnRecordPerAddress;
        if (left <= kMaxDepartedOnRecord && !overAddress) continue;
        released.push_back(carId);
        --left;
        if (fromAddress) --*fromAddress;
    }
    releaseDepartedCars(released, true);
}

void RaceServer::freeRaceNumberFromDepartedCars(int64_t wanted) {
    // While the weekend keeps as many cars that left after a short stay (or
    // without a lap or a penalty) as it has car slots, such cars come and
    // go by the hundred: then the number a joining player asks for is taken
    // from the one that holds it, so strangers cannot squat the numbers of
    // those who drive.
    if (wanted <= 0 || wanted > INT32_MAX) return;
    const DepartedCars departed = departedCars();
    std::vector<int32_t> brief;
    for (const int32_t carId : departed.onRecord)
        if (stayedShortly(carId)) brief.push_back(carId);
    const size_t slots = static_cast<size_t>(std::max(getMaxCarSlots(false), 1));
    const auto holds = [&](const std::vector<int32_t>& carIds) {
        std::vector<int32_t> holders;
        for (const CarSlotReservation& reservation : weekend.carReservations)
            if (reservation.raceNumber == wanted && !reservation.kicked &&
                std::find(carIds.begin(), carIds.end(), reservation.carId) != carIds.end())
                holders.push_back(reservation.carId);
        return holders;
    };
    if (departed.withoutRecord.size() >= slots) releaseDepartedCars(holds(departed.withoutRecord));
    if (brief.size() >= slots) releaseDepartedCars(holds(brief), true);
}

void RaceServer::releaseDepartedCars(const std::vector<int32_t>& carIds, bool onRecord) {
    if (carIds.empty()) return;
    process.officialTiming->removeCars(carIds);
    releaseCarSlots(carIds);
    const double now = *process.serverTime;
    LogBudget& budget = onRecord ? process.strangerLimits.departedRecordTrims : process.strangerLimits.departedCarTrims;
    for (const int32_t carId : carIds) {
        if (!budget.allow(now)) continue;
        if (onRecord)
            logMessage(L"Car_id %d left with a lap or a penalty, dropped from the timing and the results: past the "
                       L"bound of such cars (%d in all, %d per address)",
                       carId, static_cast<int>(kMaxDepartedOnRecord), static_cast<int>(kMaxDepartedOnRecordPerAddress));
        else
            logMessage(L"Car_id %d left without a lap or a penalty, dropped from the timing and the results", carId);
    }
}

RaceServer::WaitingMark RaceServer::waitingMarkOf(const Connection& connection) {
    return {&connection,
            connection.passwordAccepted == 0 && !connection.isServerMonitor &&
                connection.state() != ConnectionState::Active,
            connection.socket.inputWatched(), connection.socket.handle()};
}

const std::vector<RaceServer::WaitingMark>& RaceServer::syncedWaitingMarks(bool wholeList) {
    bool inStep = waitingMarks_.size() == connections_.size();
    if (inStep && !connections_.empty() && !wholeList)
        inStep = waitingMarks_.front().connection == connections_.front().get() &&
                 waitingMarks_.back().connection == connections_.back().get();
    for (size_t i = 0; inStep && wholeList && i < connections_.size(); ++i)
        inStep = waitingMarks_[i].connection == connections_[i].get();
    if (!inStep) {
        waitingMarks_.clear();
        for (const auto& connection : connections_) waitingMarks_.push_back(waitingMarkOf(*connection));
    }
    return waitingMarks_;
}

void RaceServer::addConnection(std::unique_ptr<Connection> connection) {
    // A list changed past these methods is caught by the step's check.
    if (waitingMarks_.size() != connections_.size()) syncedWaitingMarks();
    waitingMarks_.push_back(waitingMarkOf(*connection));
    connections_.push_back(std::move(connection));
}

void RaceServer::moveToMonitors(Connection& connection) {
    const auto it = std::find_if(connections_.begin(), connections_.end(),
                                 [&connection](const auto& c) { return c.get() == &connection; });
    if (it == connections_.end()) return;
    syncedWaitingMarks();
    waitingMarks_.erase(waitingMarks_.begin() + (it - connections_.begin()));
    process.strangerLimits.waiting.forget(connection);
    monitorConnections_.push_back(std::move(*it));
    connections_.erase(it);
    markDrivingChanged();
}

bool RaceServer::admitLeaveLine(const Connection& connection) {
    return process.strangerLimits.joinLines.allow(connection.socket.getPeerAddress().address, *process.serverTime);
}

void RaceServer::connectionChanged(const Connection& connection) {
    syncedWaitingMarks();
    const auto mark = std::find_if(waitingMarks_.begin(), waitingMarks_.end(),
                                   [&connection](const WaitingMark& m) { return m.connection == &connection; });
    if (mark != waitingMarks_.end()) *mark = waitingMarkOf(connection);
}

void RaceServer::addCar(std::unique_ptr<ConnectedCar> car) {
    // On an empty server the grid starts over from the entry list's slots
    // and the fallback's 0, both counted from 0.
    if (cars_.empty()) gridPositionsCountFromOne_ = false;
    cars_.push_back(std::move(car));
    markDrivingChanged();
}

void RaceServer::replaceCar(const ConnectedCar& old, std::unique_ptr<ConnectedCar> car) {
    for (auto& listed : cars_) {
        if (listed.get() != &old) continue;
        listed = std::move(car);
        carsById_.invalidate();
        markDrivingChanged();
        return;
    }
}

void RaceServer::markGridCountedFromOne() { gridPositionsCountFromOne_ = true; }
