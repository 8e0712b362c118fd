// The scheduling class of a thread whose work can wait a little.
#pragma once

namespace platform {

// The calling thread gets its share of the CPU as any other, but waking it
// never takes the CPU away from the thread that woke it: a step that hands
// work over goes on at once. False when the system refused.
bool runThisThreadInTheBackground();

}  // namespace platform
