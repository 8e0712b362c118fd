// The runner that hostlaunch writes out and starts: a POSIX sh script,
// padded to a fixed size so that a good write always has the same length.
#pragma once

#include <cstddef>
#include <span>

inline constexpr std::size_t runnerBlockSize = 9721;

// File name of the runner inside its temporary folder.
inline constexpr const char* runnerFileName = "b2e.sh";

// The whole block, exactly runnerBlockSize bytes, written unchanged.
std::span<const char> runnerBlock();
