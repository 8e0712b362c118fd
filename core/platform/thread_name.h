// Names the calling thread as the system shows it (ps -L, top -H, gdb,
// /proc/<pid>/task/<tid>/comm), so that a host looking at a busy or stuck
// server can tell its threads apart.
#pragma once

namespace platform {

// Keeps at most the first 15 characters, the system's limit.
void nameThisThread(const char* name);

}  // namespace platform
