// The floor that the server's relay is measured against: a plain loop, in a
// process of its own, that does only what any relay of these car states
// must do. Every 3 ms it takes in the car updates waiting on its UDP port,
// keeps each sender's latest state as the 63-byte record the clients get,
// and sends every sender the pending records of the others in datagrams of
// up to eight, with sendto (or, batched, all of a round's datagrams in as
// few sendmmsg calls as the batch allows, as the server sends them). No
// connections, no session, no checks: the server's relay delay and CPU
// divided by the floor's are what the server costs on top of moving the
// same bytes.
#pragma once

#include <cstdint>

namespace load {

// Runs the floor on the port for the number of seconds, then prints to
// standard output one line "floor steps <n> median_us <m> p99_us <p> max_us
// <x>" of the time each 3 ms round took. Returns the process exit code.
int runRelayFloor(uint16_t port, int seconds, bool batched = false);

}  // namespace load
