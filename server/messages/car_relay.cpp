// The relay of car states to the clients, once per step, and the TCP
// fan-outs that the message handlers share.
//
// A driving client's car update (UDP message 30) is stored in its car and
// marked pending; the step after it arrived, the relay sends the latest
// state of every pending car to every other connected client, either one
// datagram per car and recipient (message 30) or in batches of up to eight
// cars (message 57). Each datagram is built for its recipient, since the
// time stamp is put into the recipient's clock (and, batched, the delta
// field follows the recipient's display mode). A client's own car is left
// out; a spectator, driving no car, gets every car. Clients that have not
// told us their UDP address yet get nothing. A pending car's record is
// written once per step and copied for each recipient with its two fields
// put in. The datagrams are written in place in the game socket's send
// queue, so the step only builds them and a thread of the socket does the
// sending.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/log.h"
#include "server/clients/connected_car.h"
#include "server/clients/connection.h"
#include "server/wire/message_ids.h"
#include "server/race_server.h"
#include "server/wire/wire_time.h"

namespace {

constexpr size_t kCarsPerBatch = 8;
constexpr uint32_t kCarRecordBytes = 63;

constexpr int32_t kDeltaCarOwn = 0;
constexpr int32_t kDeltaLatencyError = 1;
constexpr int32_t kDeltaLockstepOffset = 2;

int16_t clampToInt16(int64_t value) {
    return static_cast<int16_t>(std::clamp<int64_t>(value, INT16_MIN, INT16_MAX));
}

// Latencies are held as int32 and go out as uint16.
uint16_t latencyField(int32_t latency) { return static_cast<uint16_t>(std::clamp<int32_t>(latency, 0, UINT16_MAX)); }

// The delta field of a batched record for this recipient.
int16_t deltaFor(const ConnectedCar& car, const Connection& recipient) {
    switch (recipient.deltaDisplayMode) {
        case kDeltaLatencyError: {
            const double error = recipient.clock.lockstepAccumulatedLatencyError;
            if (std::isnan(error)) return 0;
            return static_cast<int16_t>(std::clamp(error, -32768.0, 32767.0));
        }
        case kDeltaLockstepOffset:
            return clampToInt16(recipient.getLockstepOffsetDelta());
        case kDeltaCarOwn:
        default:
            return clampToInt16(car.delta);
    }
}

// The 63-byte record of a car with the time stamp and delta given.
void writeCarRecord(UDPPacket& packet, const ConnectedCar& car, int32_t timestamp, int16_t delta) {
    const auto writeFloats = [&packet](const std::array<float, 3>& values) {
        for (const float value : values) packet.write<float>(value);
    };
    const auto writeBytes = [&packet](const std::array<uint8_t, 4>& values) {
        for (const uint8_t value : values) packet.write<uint8_t>(value);
    };
    packet.write<uint16_t>(car.carId);
    packet.write<uint8_t>(car.lastUpdateSequence);
    packet.write<int32_t>(timestamp);
    packet.write<uint16_t>(latencyField(car.latency));
    writeFloats(car.vector1);
    writeFloats(car.vector2);
    writeFloats(car.vector3);
    writeBytes(car.stateBytes1);
    packet.write<uint8_t>(car.stateByteB);
    packet.write<uint8_t>(car.stateByteC);
    packet.write<uint16_t>(car.stateWord);
    packet.write<uint8_t>(car.stateByteA);
    packet.write<uint8_t>(car.stateByteD);
    packet.write<uint8_t>(car.stateByteE);
    writeBytes(car.stateBytes2);
    packet.write<uint8_t>(car.stateByteF);
    packet.write<int16_t>(delta);
}

// A pending car's record, written once per step: every recipient gets the
// same bytes but for the time stamp (its own clock) and, batched, the delta
// (its display mode), which are put in for each recipient.
struct PendingRecord {
    const ConnectedCar* car;
    uint16_t drivingConnectionId;  // the car's, so that a recipient's pass reads no car
    std::array<uint8_t, kCarRecordBytes> bytes;
};
constexpr size_t kRecordTimestampAt = 3;  // after the car id and the sequence
constexpr size_t kRecordDeltaAt = kCarRecordBytes - 2;

PendingRecord recordOf(const ConnectedCar& car, UDPPacket& scratch) {
    scratch.bytes.clear();
    writeCarRecord(scratch, car, 0, 0);
    PendingRecord record{&car, car.drivingConnectionID(), {}};
    std::copy_n(scratch.bytes.begin(), std::min<size_t>(scratch.bytes.size(), kCarRecordBytes), record.bytes.begin());
    return record;
}

// Writes the record with the recipient's fields at out, as the packet's own
// writer lays numbers out.
void writeRecordAt(uint8_t* out, const PendingRecord& record, int32_t timestamp, int16_t delta) {
    std::memcpy(out, record.bytes.data(), kCarRecordBytes);
    std::memcpy(out + kRecordTimestampAt, &timestamp, sizeof timestamp);
    std::memcpy(out + kRecordDeltaAt, &delta, sizeof delta);
}

// The time stamp of the car's latest state in the clock of a recipient
// whose time offset is given.
int32_t timestampAt(const ConnectedCar& car, int32_t timeOffset) {
    return wireTime32(static_cast<int64_t>(car.serverTimestamp) - timeOffset);
}

bool hasUdpAddress(const Connection& connection) { return connection.udpAddress != SocketAddress{}; }

constexpr int kSingleBytes = 1 + static_cast<int>(kCarRecordBytes);
constexpr int kBatchHeaderBytes = 2;
static_assert(kBatchHeaderBytes + kCarsPerBatch * kCarRecordBytes <= UDPSocket::kMaxDatagram);

// The step's records, kept from step to step so that a relay allocates
// nothing once warm (the relay runs on the tick alone).
std::vector<PendingRecord>& keptRecords() {
    thread_local std::vector<PendingRecord> records;
    records.clear();
    return records;
}

}  // namespace

void RaceServer::sendCarUpdates() {
    // Each datagram is written once, in the socket's send queue.
    thread_local UDPPacket scratch;
    const std::vector<WaitingMark>& marks = syncedWaitingMarks();
    for (const auto& car : cars) {
        if (!car->updatePending()) continue;
        const PendingRecord record = recordOf(*car, scratch);
        const int16_t delta = clampToInt16(car->delta);
        for (size_t i = 0; i < connections.size(); ++i) {
            if (marks[i].unadmitted) continue;  // not connected
            const auto& recipient = connections[i];
            if (!recipient->isConnected() || !hasUdpAddress(*recipient)) continue;
            if (recipient->connectionId == car->drivingConnectionID()) continue;
            uint8_t* out = process.socketUDP.queueRoom(kSingleBytes, recipient->udpAddress);
            if (!out) continue;
            out[0] = GameMessage::BVP_CAR_UPDATE;
            writeRecordAt(out + 1, record, timestampAt(*car, recipient->getTimeOffset()), delta);
        }
        car->markRelayed();
    }
    process.socketUDP.flushQueued();
}

void RaceServer::sendCarUpdatesBatched() {
    thread_local UDPPacket scratch;
    thread_local std::vector<const PendingRecord*> pending;
    std::vector<PendingRecord>& records = keptRecords();
    for (const auto& car : cars) {
        if (!car->updatePending()) continue;
        records.push_back(recordOf(*car, scratch));
        // recordOf leaves the record it wrote in the packet.
        if (scratch.getSize() != kCarRecordBytes)
            logMessageChannel(11,
                              L"CarUpdate size is unexpected; did you forget to update the megapak? (%d byte, "
                              L"%d byte expected)",
                              static_cast<int>(scratch.getSize()), static_cast<int>(kCarRecordBytes));
    }

    // A step without a pending car sends nothing: no recipient is looked at.
    if (!records.empty()) {
        const std::vector<WaitingMark>& marks = syncedWaitingMarks();
        for (size_t r = 0; r < connections.size(); ++r) {
            if (marks[r].unadmitted) continue;  // not connected
            const Connection& recipient = *connections[r];
            if (!recipient.isConnected() || !hasUdpAddress(recipient)) continue;
            pending.clear();
            for (const PendingRecord& record : records)
                if (record.drivingConnectionId != recipient.connectionId) pending.push_back(&record);

            const int32_t timeOffset = recipient.getTimeOffset();
            for (size_t first = 0; first < pending.size(); first += kCarsPerBatch) {
                const size_t count = std::min(kCarsPerBatch, pending.size() - first);
                uint8_t* out = process.socketUDP.queueRoom(
                    kBatchHeaderBytes + static_cast<int>(count * kCarRecordBytes), recipient.udpAddress);
                if (!out) continue;
                out[0] = GameMessage::BVP_CAR_UPDATE_BATCH;
                out[1] = static_cast<uint8_t>(count);
                uint8_t* at = out + kBatchHeaderBytes;
                for (size_t i = first; i < first + count; ++i, at += kCarRecordBytes) {
                    const ConnectedCar& car = *pending[i]->car;
                    writeRecordAt(at, *pending[i], timestampAt(car, timeOffset), deltaFor(car, recipient));
                }
            }
        }
    }
    process.socketUDP.flushQueued();
    for (const auto& car : cars) car->markRelayed();
}

void RaceServer::sendCarDisconnected(uint16_t carId) {
    UDPPacket packet;
    packet.write<uint8_t>(GameMessage::BVP_CAR_DISCONNECTED);
    packet.write<uint16_t>(carId);
    for (const auto& connection : connections) {
        if (!connection->isConnected() || connection->carId == carId) continue;
        packet.sendOverTCP(connection->socket);
        logMessageChannel(11, L"Sent car %d disco to connection %d", static_cast<int>(carId),
                          static_cast<int>(connection->connectionId));
    }
}

int RaceServer::sendToAllConnections(const UDPPacket& packet, const Connection* excluded) {
    // One framed copy for every recipient (the leaderboard is tens of KB).
    const SharedBytes frame =
        std::make_shared<const std::vector<uint8_t>>(UDPPacket::frame(packet.bytes.data(), packet.getSize()));
    int recipients = 0;
    for (const auto& connection : connections) {
        if (connection.get() == excluded || !connection->isConnected()) continue;
        connection->socket.sendShared(frame);
        ++recipients;
    }
    return recipients;
}

int RaceServer::forEachConnection(double serverTime, PerConnectionSend send, const Connection* excluded) {
    const PerConnectionSend consumed = std::move(send);
    int recipients = 0;
    for (const auto& connection : connections) {
        if (connection.get() == excluded || !connection->isConnected()) continue;
        consumed(connection->serverToClientTime(serverTime), connection->socket);
        ++recipients;
    }
    return recipients;
}
