// What the datagrams that arrive from a connection's UDP address may make
// the server do to that connection.
//
// A datagram's sender address is easy to share (a neighbour behind the same
// NAT) or to forge, so none of them may take the connection's association
// away while its client is sending, freeze its car, or turn the server
// into an amplifier:
// - an association is moved to another port only after the address it
//   names has been quiet for a while, which a NAT that rebinds the port
//   leaves it, but a client that sends pongs and car updates never does;
// - a car update stamped far in the future, beyond any clock error of a
//   real client, is dropped before it touches the car or the clock;
// - a car's info is sent to one requester a few times a second at most.
// What is refused is counted and told at most once a second per kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/clients/message_budget.h"

class DatagramLimits {
public:
    // A client that sends nothing else answers a ping every second: an
    // association whose address was heard from this recently is alive.
    static constexpr double kLiveAssociationMs = 3000.0;
    // The clock offset of a real client is off by a second at the most
    // (it is reset when the measured one is that far away): a car update
    // this far ahead of the server's clock is no real client's.
    static constexpr int32_t kFarFutureMs = 2000;
    // A client asks for a car's info when it meets a car it does not know.
    static constexpr double kCarInfoBurst = 4;
    static constexpr double kCarInfoPerSecond = 2;
    // Cars whose info one requester had recently; past this the idle ones go.
    static constexpr std::size_t kMaxCarInfoCars = 256;

    // Whether the info of the car may be sent to this requester at now.
    bool allowCarInfo(uint16_t carId, double now);

    DropReport refusedAssociations;
    DropReport futureCarUpdates;
    DropReport repeatedCarInfos;
    // When the last car update that was not stamped far in the future came.
    double lastTimelyCarUpdate = -1.0;

private:
    struct CarInfoAllowance {
        uint16_t carId;
        TokenBucket bucket;
    };
    std::vector<CarInfoAllowance> carInfos_;
};
