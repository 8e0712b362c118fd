// Random ids that name one server process to the lobby backend.
#pragma once

#include <string>

// n characters (0 means 32) drawn uniformly from 49 letters and digits that
// cannot be mistaken for each other, from a per-thread Mersenne Twister that
// the system's random device seeds once.
std::wstring makeRandomId(int n);
