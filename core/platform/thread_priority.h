// The scheduling class of a thread whose work can wait a little.
#pragma once

namespace platform {

// The calling thread gets its share of the CPU as any other, but waking it
// never takes the CPU away from the thread that woke it: a step that hands
// work over goes on at once. False when the system refused.
bool runThisThreadInTheBackground();

// The calling thread runs on the CPU time that other threads leave: neither
// its wake-up nor its turn ever takes a core from a thread of the ordinary
// class, which runs first on a core they share. Only for work that has a
// bound of its own should the thread fall behind. False when the system
// refused.
bool runThisThreadWhenCoresAreFree();

}  // namespace platform
